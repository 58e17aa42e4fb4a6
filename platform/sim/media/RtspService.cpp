// The simulated media library's RTSP server.
#include "RtspService.h"

#include "MediaLog.h"
#include "platform/ThreadName.h"

#include <algorithm>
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

const char* launchFor(uint32_t streamType)
{
    switch (streamType) {
    case platform::kIavStreamH264:
        return "( appsrc name=src ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
    case platform::kIavStreamH265:
        return "( appsrc name=src ! h265parse config-interval=-1 ! rtph265pay name=pay0 pt=96 config-interval=-1 )";
    case platform::kIavStreamMjpeg:
        return "( appsrc name=src ! rtpjpegpay name=pay0 pt=26 )";
    default:
        return nullptr;
    }
}

// The source's caps: the rate from the frames' distance; JPEG also needs the size, which
// the payloader checks each picture's header against.
GstCaps* capsFor(const StreamFormat& format)
{
    const uint32_t step = std::max<uint32_t>(format.ptsStep, 1);
    const uint32_t divisor = std::gcd(kPtsRate, step);
    const int num = static_cast<int>(kPtsRate / divisor);
    const int den = static_cast<int>(step / divisor);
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
    if (sim::launchFor(format.streamType) == nullptr) {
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

GstElement* createElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*)
{
    sim::AmbaSource& source = **simFactory(factory)->source;
    const sim::StreamFormat format = servableFormat(source);
    const char* launch = sim::launchFor(format.streamType);
    if (launch == nullptr)
        return nullptr;
    GError* error = nullptr;
    GstElement* element = gst_parse_launch_full(launch, nullptr, GST_PARSE_FLAG_PLACE_IN_BIN, &error);
    if (element == nullptr) {
        sim::mediaLog(platform::kMediaLogError, "pipeline of stream %u: %s", source.stream(),
                      error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    g_clear_error(&error);
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(element), "src");
    GstCaps* caps = sim::capsFor(format);
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
    gst_caps_unref(caps);
    // Frames are stamped as they arrive, the way a live camera source is.
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "max-bytes", sim::kClientQueueBytes, nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    g_object_set_data(G_OBJECT(appsrc), sim::kStreamTypeKey, GUINT_TO_POINTER(format.streamType));
    gst_object_unref(appsrc);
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

// A stream that cannot be served yet is "503 Service Unavailable" to a client's DESCRIBE.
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
    if (G_TYPE_CHECK_INSTANCE_TYPE(factory, sim_media_factory_get_type()) &&
        servableFormat(**simFactory(factory)->source).streamType == 0)
        status = GST_RTSP_STS_SERVICE_UNAVAILABLE;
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
    m_loopThread = std::thread(&RtspService::doMainLoop, this);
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
    g_object_unref(m_server);
    m_server = nullptr;
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
    g_main_context_unref(m_context);
    m_context = nullptr;
    // The clients' threads end with their clients; this waits for them.
    gst_rtsp_thread_pool_cleanup();
}

} // namespace sim
