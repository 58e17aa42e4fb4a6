// The simulated media library's RTSP server.
#include "RtspService.h"

#include "MediaLog.h"
#include "RtpPacer.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <condition_variable>
#include <numeric>
#include <mutex>

namespace sim {

namespace {

// Frames a client's source may hold before the oldest are dropped: a client that stalls
// costs memory only up to this.
constexpr guint64 kClientQueueBytes = 8 * 1024 * 1024;
// Client threads of the server's pool; more clients share them.
constexpr int kClientThreads = 64;
constexpr uint32_t kPtsRate = 90000;

// The elements of a client's media: the source, the codec's parser, and the payloader
// with the pacer behind it.
struct MediaElements {
    const char* parser;      // nullptr: none
    const char* payloader;
    unsigned payloadType;
};

bool mediaElementsFor(uint32_t streamType, MediaElements* out)
{
    switch (streamType) {
    case platform::kIavStreamH264:
        *out = {"h264parse", "rtph264pay", 96};
        return true;
    case platform::kIavStreamH265:
        *out = {"h265parse", "rtph265pay", 96};
        return true;
    case platform::kIavStreamMjpeg:
        *out = {nullptr, "rtpjpegpay", 26};
        return true;
    default:
        return false;
    }
}

// The rate the encoder is set up for; the frames' distance while it tells none.
void frameRate(const StreamFormat& format, int* num, int* den)
{
    if (format.rateNum != 0 && format.rateDen != 0) {
        *num = static_cast<int>(format.rateNum);
        *den = static_cast<int>(format.rateDen);
        return;
    }
    const uint32_t step = std::max<uint32_t>(format.ptsStep, 1);
    const uint32_t divisor = std::gcd(kPtsRate, step);
    *num = static_cast<int>(kPtsRate / divisor);
    *den = static_cast<int>(step / divisor);
}

// The source's caps; JPEG also needs the size, which the payloader checks each picture's
// header against.
GstCaps* capsFor(const StreamFormat& format)
{
    int num = 0;
    int den = 1;
    frameRate(format, &num, &den);
    if (format.streamType == platform::kIavStreamMjpeg)
        return gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, int(format.width), "height", G_TYPE_INT,
                                   int(format.height), "framerate", GST_TYPE_FRACTION, num, den, nullptr);
    const char* media = format.streamType == platform::kIavStreamH265 ? "video/x-h265" : "video/x-h264";
    return gst_caps_new_simple(media, "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au",
                               "framerate", GST_TYPE_FRACTION, num, den, nullptr);
}

constexpr const char* kStreamTypeKey = "amba-stream-type";

// What the "unprepared" handler of a client's media needs: the source outlives the engine
// if a media does.
struct ClientLink {
    std::shared_ptr<AmbaSource> source;
    GstAppSrc* appsrc;
};

void onMediaUnprepared(GstRTSPMedia*, gpointer data)
{
    ClientLink* link = static_cast<ClientLink*>(data);
    link->source->removeClient(link->appsrc);
}

void freeClientLink(gpointer data, GClosure*)
{
    ClientLink* link = static_cast<ClientLink*>(data);
    gst_object_unref(link->appsrc);
    delete link;
}

} // namespace

} // namespace sim

// The media factory of one stream: the pipeline follows the codec the stream carries when
// the client asks, and each client's source is fed from the stream's AmbaSource.
extern "C" {
struct SimMediaFactory {
    GstRTSPMediaFactory parent;
    std::shared_ptr<sim::AmbaSource>* source;
};
struct SimMediaFactoryClass {
    GstRTSPMediaFactoryClass parentClass;
};
}

G_DEFINE_TYPE(SimMediaFactory, sim_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace {

SimMediaFactory* simFactory(GstRTSPMediaFactory* factory)
{
    return reinterpret_cast<SimMediaFactory*>(factory);
}

// The stream's format when a client can be served it: frames came, and an H.264 or H.265
// key frame carried the parameter sets; a streamType of 0 otherwise.
sim::StreamFormat servableFormat(sim::AmbaSource& source)
{
    const sim::StreamFormat format = source.waitForFormat(sim::kFirstFrameWaitMs);
    sim::MediaElements elements;
    if (!sim::mediaElementsFor(format.streamType, &elements)) {
        sim::mediaLog(platform::kMediaLogWarning, "stream %u has no frames: not served", source.stream());
        return {};
    }
    if (!format.describable) {
        sim::mediaLog(platform::kMediaLogWarning, "stream %u: no key frame with parameter sets: not served",
                      source.stream());
        return {};
    }
    return format;
}

GstElement* makeElement(const char* factory, const char* name, const sim::AmbaSource& source)
{
    GstElement* element = gst_element_factory_make(factory, name);
    if (element == nullptr)
        sim::mediaLog(platform::kMediaLogError, "pipeline of stream %u: no element %s", source.stream(), factory);
    return element;
}

// appsrc ! [parser] ! (payloader ! pacer): the RTSP server takes the bin named "pay0" as the
// stream's payloader and finds the real one in it by its name "pay".
GstElement* createElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*)
{
    sim::AmbaSource& source = **simFactory(factory)->source;
    const sim::StreamFormat format = servableFormat(source);
    sim::MediaElements kinds;
    if (!sim::mediaElementsFor(format.streamType, &kinds))
        return nullptr;
    GstElement* appsrc = makeElement("appsrc", "src", source);
    GstElement* parser = kinds.parser != nullptr ? makeElement(kinds.parser, nullptr, source) : nullptr;
    GstElement* payloader = makeElement(kinds.payloader, "pay", source);
    if (appsrc == nullptr || payloader == nullptr || (kinds.parser != nullptr && parser == nullptr)) {
        for (GstElement* made : {appsrc, parser, payloader}) {
            if (made != nullptr)
                gst_object_unref(gst_object_ref_sink(made));
        }
        return nullptr;
    }
    int num = 0;
    int den = 1;
    sim::frameRate(format, &num, &den);
    GstElement* pacer = sim::newRtpPacer(gst_util_uint64_scale_int(GST_SECOND, den, std::max(num, 1)));

    // The encoder puts the parameter sets in front of every IDR's first slice; the parser
    // adds them there to one that lacks them. The payloader adds none of its own: it would
    // put them in front of every slice of the picture.
    g_object_set(payloader, "pt", kinds.payloadType, nullptr);
    if (parser != nullptr) {
        g_object_set(parser, "config-interval", -1, nullptr);
        g_object_set(payloader, "config-interval", 0, nullptr);
    }
    GstElement* paced = gst_bin_new("pay0");
    gst_bin_add_many(GST_BIN(paced), payloader, pacer, nullptr);
    gst_element_link(payloader, pacer);
    GstPad* pad = gst_element_get_static_pad(payloader, "sink");
    gst_element_add_pad(paced, gst_ghost_pad_new("sink", pad));
    gst_object_unref(pad);
    pad = gst_element_get_static_pad(pacer, "src");
    gst_element_add_pad(paced, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);

    GstElement* element = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(element), appsrc, paced, nullptr);
    if (parser != nullptr) {
        gst_bin_add(GST_BIN(element), parser);
        gst_element_link_many(appsrc, parser, paced, nullptr);
    } else {
        gst_element_link(appsrc, paced);
    }

    GstCaps* caps = sim::capsFor(format);
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
    gst_caps_unref(caps);
    // The source stamps each frame with its capture time.
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "max-bytes", sim::kClientQueueBytes, nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    g_object_set_data(G_OBJECT(appsrc), sim::kStreamTypeKey, GUINT_TO_POINTER(format.streamType));
    return element;
}

void mediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media)
{
    std::shared_ptr<sim::AmbaSource> source = *simFactory(factory)->source;
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(element), "src");
    gst_object_unref(element);
    if (appsrc == nullptr)
        return;
    const uint32_t streamType = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(appsrc), sim::kStreamTypeKey));
    source->addClient(GST_APP_SRC(appsrc), streamType);
    g_signal_connect_data(media, "unprepared", G_CALLBACK(sim::onMediaUnprepared),
                          new sim::ClientLink{source, GST_APP_SRC(appsrc)}, sim::freeClientLink, GConnectFlags(0));
}

// A stream the encoder has not set up is "404 Not Found" to a client's DESCRIBE, one that
// cannot be served yet "503 Service Unavailable".
GstRTSPStatusCode onPreDescribe(GstRTSPClient* client, GstRTSPContext* context, gpointer)
{
    if (context->uri == nullptr)
        return GST_RTSP_STS_OK;
    GstRTSPMountPoints* mounts = gst_rtsp_client_get_mount_points(client);
    if (mounts == nullptr)
        return GST_RTSP_STS_OK;
    GstRTSPMediaFactory* factory = gst_rtsp_mount_points_match(mounts, context->uri->abspath, nullptr);
    g_object_unref(mounts);
    if (factory == nullptr)
        return GST_RTSP_STS_OK;
    GstRTSPStatusCode status = GST_RTSP_STS_OK;
    if (G_TYPE_CHECK_INSTANCE_TYPE(factory, sim_media_factory_get_type())) {
        sim::AmbaSource& source = **simFactory(factory)->source;
        if (!source.configured())
            status = GST_RTSP_STS_NOT_FOUND;
        else if (servableFormat(source).streamType == 0)
            status = GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
    g_object_unref(factory);
    return status;
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(onPreDescribe), nullptr);
}

} // namespace

static void sim_media_factory_finalize(GObject* object)
{
    delete reinterpret_cast<SimMediaFactory*>(object)->source;
    G_OBJECT_CLASS(sim_media_factory_parent_class)->finalize(object);
}

static void sim_media_factory_class_init(SimMediaFactoryClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = sim_media_factory_finalize;
    klass->parentClass.create_element = createElement;
    klass->parentClass.media_configure = mediaConfigure;
}

static void sim_media_factory_init(SimMediaFactory* factory)
{
    factory->source = nullptr;
}

namespace sim {

RtspService::~RtspService()
{
    close();
}

template <typename Work>
void RtspService::_runInLoop(Work work)
{
    struct Call {
        Work* work;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    } call{&work, {}, {}, false};
    g_main_context_invoke(
        m_context,
        [](gpointer data) -> gboolean {
            Call* c = static_cast<Call*>(data);
            (*c->work)();
            std::lock_guard<std::mutex> lock(c->mutex);
            c->finished = true;
            c->done.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> lock(call.mutex);
    call.done.wait(lock, [&] { return call.finished; });
}

int RtspService::open(uint16_t port)
{
    if (m_server != nullptr)
        return 0;
    m_port = port;
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_server = gst_rtsp_server_new();
    const std::string service = std::to_string(port);
    gst_rtsp_server_set_service(m_server, service.c_str());
    GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(m_server);
    gst_rtsp_thread_pool_set_max_threads(pool, kClientThreads);
    g_object_unref(pool);
    g_signal_connect(m_server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
    try {
        m_loopThread = std::thread(&RtspService::doMainLoop, this);
    } catch (const std::exception& error) {
        // As in AmbaSource::start: the engine's start fails instead of the daemon.
        mediaLog(platform::kMediaLogError, "RTSP service: no main loop thread (%s)", error.what());
        _release();
        return -1;
    }
    return 0;
}

void RtspService::doMainLoop()
{
    platform::nameThisThread("sim-rtsp");
    g_main_context_push_thread_default(m_context);
    g_main_loop_run(m_loop);
    g_main_context_pop_thread_default(m_context);
}

int RtspService::addStream(const std::string& name, std::shared_ptr<AmbaSource> source)
{
    if (m_server == nullptr)
        return -1;
    GstRTSPMediaFactory* factory = GST_RTSP_MEDIA_FACTORY(g_object_new(sim_media_factory_get_type(), nullptr));
    reinterpret_cast<SimMediaFactory*>(factory)->source = new std::shared_ptr<AmbaSource>(std::move(source));
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(m_server);
    gst_rtsp_mount_points_add_factory(mounts, ("/" + name).c_str(), factory);
    g_object_unref(mounts);
    return 0;
}

int RtspService::startServing()
{
    if (m_server == nullptr)
        return -1;
    if (m_listener != nullptr)
        return 0;
    int result = 0;
    _runInLoop([&] {
        GError* error = nullptr;
        m_listener = gst_rtsp_server_create_source(m_server, nullptr, &error);
        if (m_listener == nullptr) {
            mediaLog(platform::kMediaLogError, "RTSP port %u: %s", m_port, error != nullptr ? error->message : "?");
            g_clear_error(&error);
            result = -1;
            return;
        }
        g_source_attach(m_listener, m_context);
    });
    if (result == 0)
        mediaLog(platform::kMediaLogInfo, "RTSP server listens on port %u", m_port);
    return result;
}

void RtspService::stopServing()
{
    if (m_server == nullptr || m_listener == nullptr)
        return;
    _runInLoop([this] {
        g_source_destroy(m_listener);
        g_source_unref(m_listener);
        m_listener = nullptr;
        gst_rtsp_server_client_filter(
            m_server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
        GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(m_server);
        gst_rtsp_session_pool_filter(
            sessions, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
        g_object_unref(sessions);
    });
}

void RtspService::close()
{
    if (m_server == nullptr)
        return;
    stopServing();
    g_main_loop_quit(m_loop);
    if (m_loopThread.joinable())
        m_loopThread.join();
    _release();
    // The clients' threads end with their clients; this waits for them.
    gst_rtsp_thread_pool_cleanup();
}

void RtspService::_release()
{
    g_object_unref(m_server);
    m_server = nullptr;
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
    g_main_context_unref(m_context);
    m_context = nullptr;
}

} // namespace sim
