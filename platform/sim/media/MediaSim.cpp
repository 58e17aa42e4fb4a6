// The simulated media library: its functions and the engine, which keeps the components,
// connections and pipelines a caller sets up, checks their order as the camera's library
// does and serves each named pipeline's encoder stream over RTSP.
#include "AmbaSource.h"
#include "MediaLog.h"
#include "RtspService.h"
#include "platform/Iav.h"
#include "platform/Media.h"
#include "platform/Settings.h"
#include "sim/IavControl.h"
#include "sim/MediaControl.h"

#include <gst/gst.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

namespace {

using platform::EECode;
using platform::EECode_BadParam;
using platform::EECode_BadState;
using platform::EECode_Error;
using platform::EECode_NotSupported;
using platform::EECode_OK;

constexpr uint32_t kDspModeIdle = 1;

// GStreamer is set up once per process, on the first engine's processing.
bool gstreamerReady()
{
    static std::once_flag once;
    static bool ready = false;
    // A failed set-up is not tried again: later calls return the same false. call_once also makes
    // callers on other threads wait until the result is written.
    std::call_once(once, [] {
        GError* error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error) != FALSE;
        if (!ready) {
            mediaLog(platform::kMediaLogError, "GStreamer: %s", error != nullptr ? error->message : "?");
            g_clear_error(&error);
        }
    });
    return ready;
}

// One caller's media setup, driven through a fixed order of states: Initialize, then components,
// connections and pipelines, FinalizeConfigProcessPipeline, the URLs, RunProcessing and Start.
// Stop and ExitProcessing lead back to Processing and Finalized. A call made in the wrong state
// returns EECode_BadState and changes nothing. The engine has no lock of its own, so its caller
// must not make calls from several threads at once.
class SimEngine final : public platform::MediaEngine {
public:
    void Delete() override { Destroy(); }
    EECode Initialize(uint32_t mode) override;
    EECode FinalizeConfigProcessPipeline() override;
    EECode CreateComponent(uint32_t kind, uint32_t* id, const char* name) override;
    EECode ConnectComponent(uint32_t* connection, uint32_t upstream, uint32_t downstream, uint32_t flags) override;
    EECode SetupStreamingPipeline(uint32_t* pipeline, uint32_t transmitter, uint32_t server, uint32_t videoSource,
                                  uint32_t audioSource, uint32_t videoConnection, uint32_t audioConnection) override;
    EECode GenericControl(uint32_t id, void* parameter) override;
    EECode SetStreamingUrl(uint32_t pipeline, const char* url) override;
    EECode RunProcessing() override;
    EECode ExitProcessing() override;
    EECode Start() override;
    EECode Stop() override;
    void Destroy() override;

private:
    // Setup is accepted in Initialized, URLs in Finalized; no call leads back to Initialized, so
    // the setup cannot change once it is finalized.
    enum class State { Created, Initialized, Finalized, Processing, Serving };

    struct Component {
        uint32_t id;
        uint32_t kind;
    };
    struct Connection {
        uint32_t id;
        uint32_t upstream;
        uint32_t downstream;
    };
    struct Pipeline {
        uint32_t id;
        uint32_t stream;  // the encoder stream, in the order the pipelines were set up
        std::string url;
        // Shared because RunProcessing hands the same source to the RTSP service.
        std::shared_ptr<AmbaSource> source;
    };

    // Private, so that callers end an engine through Destroy or Delete, which shut it down first;
    // it cannot be a local variable.
    ~SimEngine() = default;
    bool _isComponent(uint32_t id, uint32_t kind) const;
    bool _isConnection(uint32_t id, uint32_t upstream, uint32_t downstream) const;
    Pipeline* _pipeline(uint32_t id);
    // Components, connections and pipelines draw from one counter, so an id of one sort is not
    // found among the others. Numbers start at 1, which leaves 0 free to mean "none", as for the
    // audio ids. Three components, a connection and a pipeline get 1, 2, 3, 4 and 5.
    uint32_t _newId() { return ++m_lastId; }

    State m_state = State::Created;
    uint32_t m_lastId = 0;
    std::vector<Component> m_components;
    std::vector<Connection> m_connections;
    std::vector<Pipeline> m_pipelines;
    RtspService m_rtsp;
};

// False both for an unknown id and for a component of another kind; callers answer EECode_BadParam
// to either.
bool SimEngine::_isComponent(uint32_t id, uint32_t kind) const
{
    for (const Component& component : m_components) {
        if (component.id == id)
            return component.kind == kind;
    }
    return false;
}

bool SimEngine::_isConnection(uint32_t id, uint32_t upstream, uint32_t downstream) const
{
    for (const Connection& connection : m_connections) {
        if (connection.id == id)
            return connection.upstream == upstream && connection.downstream == downstream;
    }
    return false;
}

// The pointer goes into m_pipelines and would dangle if the vector grew. SetStreamingUrl uses it
// in Finalized, when no pipeline can be added any more.
SimEngine::Pipeline* SimEngine::_pipeline(uint32_t id)
{
    for (Pipeline& pipeline : m_pipelines) {
        if (pipeline.id == id)
            return &pipeline;
    }
    return nullptr;
}

EECode SimEngine::Initialize(uint32_t)
{
    if (m_state != State::Created)
        return EECode_BadState;
    m_state = State::Initialized;
    return EECode_OK;
}

EECode SimEngine::GenericControl(uint32_t id, void* parameter)
{
    if (parameter == nullptr)
        return EECode_BadParam;
    if (id != platform::kMediaConfigArrivalTimestamps)
        return EECode_BadParam;
    uint32_t value = 0;
    // Copied rather than read through a cast pointer, so the caller's value needs no alignment,
    // but four bytes must be readable there.
    std::memcpy(&value, parameter, sizeof(value));
    // The library stamps the frames itself, with the encoder's capture times: the only way
    // this library's source has.
    return value == 1 ? EECode_OK : EECode_NotSupported;
}

EECode SimEngine::CreateComponent(uint32_t kind, uint32_t* id, const char* name)
{
    // The name must be checked before it is made into a std::string below, which a null pointer
    // would break.
    if (id == nullptr || name == nullptr)
        return EECode_BadParam;
    if (m_state != State::Initialized)
        return EECode_BadState;
    // The components this library has: the encoder streams' source, a transmitter that
    // picks the RTP payload from the stream's codec, and the RTSP server.
    const bool known = (kind == platform::kMediaComponentVideoSource && std::string(name) == "AMBA") ||
                       (kind == platform::kMediaComponentRtspTransmitter && std::string(name) == "AUTO") ||
                       (kind == platform::kMediaComponentStreamingServer && std::string(name) == "PRRTSP");
    if (!known)
        return EECode_NotSupported;
    *id = _newId();
    m_components.push_back({*id, kind});
    return EECode_OK;
}

EECode SimEngine::ConnectComponent(uint32_t* connection, uint32_t upstream, uint32_t downstream, uint32_t)
{
    if (connection == nullptr)
        return EECode_BadParam;
    if (m_state != State::Initialized)
        return EECode_BadState;
    // A connection runs from a video source to a transmitter; swapped ends are refused, as are ids
    // that were not given out.
    if (!_isComponent(upstream, platform::kMediaComponentVideoSource) ||
        !_isComponent(downstream, platform::kMediaComponentRtspTransmitter))
        return EECode_BadParam;
    *connection = _newId();
    m_connections.push_back({*connection, upstream, downstream});
    return EECode_OK;
}

EECode SimEngine::SetupStreamingPipeline(uint32_t* pipeline, uint32_t transmitter, uint32_t server,
                                         uint32_t videoSource, uint32_t audioSource, uint32_t videoConnection,
                                         uint32_t audioConnection)
{
    if (pipeline == nullptr)
        return EECode_BadParam;
    if (m_state != State::Initialized)
        return EECode_BadState;
    // The connection must join exactly this source and this transmitter, not merely exist. Audio
    // is not supported, so both of its ids must be 0.
    if (!_isComponent(transmitter, platform::kMediaComponentRtspTransmitter) ||
        !_isComponent(server, platform::kMediaComponentStreamingServer) ||
        !_isComponent(videoSource, platform::kMediaComponentVideoSource) ||
        !_isConnection(videoConnection, videoSource, transmitter) || audioSource != 0 || audioConnection != 0)
        return EECode_BadParam;
    // The count before this pipeline is added is its encoder stream: the first pipeline set up
    // serves stream 0, the second stream 1. Callers therefore choose the stream by the order of
    // their calls, not by the component ids.
    const uint32_t stream = static_cast<uint32_t>(m_pipelines.size());
    if (stream >= kSimEncoderStreams)
        return EECode_NotSupported;
    *pipeline = _newId();
    m_pipelines.push_back({*pipeline, stream, std::string(), std::make_shared<AmbaSource>(stream)});
    return EECode_OK;
}

EECode SimEngine::FinalizeConfigProcessPipeline()
{
    if (m_state != State::Initialized)
        return EECode_BadState;
    m_state = State::Finalized;
    return EECode_OK;
}

EECode SimEngine::SetStreamingUrl(uint32_t id, const char* url)
{
    // The name is kept without its leading slash, which the log line in Start puts in front.
    if (url == nullptr || url[0] == '\0' || url[0] == '/')
        return EECode_BadParam;
    if (m_state != State::Finalized)
        return EECode_BadState;
    Pipeline* pipeline = _pipeline(id);
    if (pipeline == nullptr)
        return EECode_BadParam;
    // Two pipelines cannot share a name, but a pipeline may be given its own name again or a new
    // one.
    for (const Pipeline& other : m_pipelines) {
        if (other.id != id && other.url == url)
            return EECode_BadParam;
    }
    pipeline->url = url;
    return EECode_OK;
}

EECode SimEngine::RunProcessing()
{
    if (m_state != State::Finalized)
        return EECode_BadState;
    // GStreamer has to be initialised before any other use of it, so this comes ahead of the RTSP
    // service. On a failure here or in the open below, the state stays Finalized.
    if (!gstreamerReady())
        return EECode_Error;
    if (m_rtsp.open(static_cast<uint16_t>(rtspPort())) < 0)
        return EECode_Error;
    for (const Pipeline& pipeline : m_pipelines) {
        // A pipeline without a URL is left out here and is not started in Start either.
        if (!pipeline.url.empty())
            m_rtsp.addStream(pipeline.url, pipeline.source);
    }
    m_state = State::Processing;
    return EECode_OK;
}

EECode SimEngine::Start()
{
    if (m_state != State::Processing)
        return EECode_BadState;
    for (Pipeline& pipeline : m_pipelines) {
        // The sources run before the service starts serving, so that a client finds its source
        // already reading.
        if (!pipeline.url.empty() && pipeline.source->start() < 0) {
            // All sources are stopped, including those not reached yet: stop() on a source that
            // never started finds no thread, mapping or device to release. The state stays
            // Processing, so Start may be called again.
            for (Pipeline& started : m_pipelines)
                started.source->stop();
            return EECode_Error;
        }
    }
    if (m_rtsp.startServing() < 0) {
        for (Pipeline& pipeline : m_pipelines)
            pipeline.source->stop();
        return EECode_Error;
    }
    // Only what a client can be served: a stream the encoder has not set up (stream D
    // on every model) answers 404, and naming it here would say otherwise.
    for (const Pipeline& pipeline : m_pipelines) {
        if (!pipeline.url.empty() && pipeline.source->configured())
            mediaLog(platform::kMediaLogInfo, "serving encoder stream %u as /%s", pipeline.stream, pipeline.url.c_str());
    }
    m_state = State::Serving;
    return EECode_OK;
}

EECode SimEngine::Stop()
{
    if (m_state != State::Serving)
        return EECode_BadState;
    // The reverse of Start: serving ends before the sources go, and each source then ends the
    // streams of the clients it still has.
    m_rtsp.stopServing();
    for (Pipeline& pipeline : m_pipelines)
        pipeline.source->stop();
    m_state = State::Processing;
    return EECode_OK;
}

EECode SimEngine::ExitProcessing()
{
    // A serving engine is refused, so Stop has to come first. Pipelines and their URLs are kept,
    // and RunProcessing may follow again without a new setup.
    if (m_state != State::Processing)
        return EECode_BadState;
    m_rtsp.close();
    m_state = State::Finalized;
    return EECode_OK;
}

void SimEngine::Destroy()
{
    // Stop leaves the state at Processing, which the next test then picks up, so a serving engine
    // goes through both steps. An else between them would skip ExitProcessing.
    if (m_state == State::Serving)
        Stop();
    if (m_state == State::Processing)
        ExitProcessing();
    // The caller's pointer is dead from here on, and no member may be touched after this line.
    delete this;
}

class SimMediaLibrary final : public platform::MediaLibrary {
public:
    EECode gfAmbaDSPGetMode(uint32_t* mode) override;
    // The level lives in the process's one log facility, so it applies to every engine and not to
    // a single one.
    void gfSetLogLevel(uint32_t level) override { mediaLogFacility().level = level; }
    void gfPreSetAllLogLevel(uint32_t level) override;
    EECode gfOpenLogFile(const char* name) override
    {
        return name != nullptr && openMediaLogFile(name) == 0 ? EECode_OK : EECode_Error;
    }
    void gfCloseLogFile() override { closeMediaLogFile(); }
    // The caller owns the engine and must end it with Destroy or Delete.
    platform::MediaEngine* CreateLWMDEngine() override { return new SimEngine; }
    uint32_t gfGetMaxEncodingStreamNumber() override { return kSimEncoderStreams; }
    platform::MediaLogFacility& logFacility() override { return mediaLogFacility(); }
};

// The DSP carries video once the main buffer is up, and encodes once a stream runs; the
// driver must be there to ask.
EECode SimMediaLibrary::gfAmbaDSPGetMode(uint32_t* mode)
{
    if (mode == nullptr)
        return EECode_BadParam;
    // The device is opened merely to see that the driver answers; the mode itself comes from the
    // encoder state read afterwards.
    platform::VideoDriver& driver = platform::videoDriver();
    const int fd = driver.open("/dev/iav", O_RDWR);
    if (fd < 0)
        return EECode_Error;
    driver.close(fd);
    const IavEncoderState state = IavControl::encoderState();
    *mode = kDspModeIdle;
    if (state.buffer[0].enabled)
        *mode = platform::kDspModePreview;
    // An encoding stream outranks the main buffer. With the buffer enabled and no stream encoding
    // the answer is preview; one encoding stream makes it encoding; with neither it stays idle.
    for (const IavStreamState& stream : state.stream) {
        if (stream.encoding)
            *mode = platform::kDspModeEncoding;
    }
    return EECode_OK;
}

// The level the library's modules are made with: the GStreamer elements behind the server
// report their warnings from the debug level on.
void SimMediaLibrary::gfPreSetAllLogLevel(uint32_t level)
{
    mediaLogFacility().level = level;
    // Below the debug level GStreamer is not even initialised here, and a threshold set by an
    // earlier call stays as it was. Debug itself gives warnings, verbose and above also
    // information messages.
    if (level >= platform::kMediaLogDebug && gstreamerReady())
        gst_debug_set_default_threshold(level >= platform::kMediaLogVerbose ? GST_LEVEL_INFO : GST_LEVEL_WARNING);
}

} // namespace

int rtspPort()
{
    // RunProcessing narrows the result to 16 bits, so a port has to lie within 0 to 65535 to
    // arrive unchanged.
    return platform::portSetting("DEXMOREL_RTSP_PORT", kDefaultRtspPort);
}

} // namespace sim

platform::MediaLibrary& platform::linkedMediaLibrary()
{
    // Built on the first call, which C++ makes thread-safe, and shared by all callers until the
    // process ends; they must not delete it.
    static sim::SimMediaLibrary library;
    return library;
}
