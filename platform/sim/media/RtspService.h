// The RTSP server of the simulated media library, on GStreamer's RTSP server library.
//
// One thread runs the server's main context (accepting clients, RTSP requests); each
// client gets a thread of the server's pool. A stream is a mount point whose media is made
// for each client: an application source fed by the stream's AmbaSource, the codec's parser
// and RTP payloader, and a pacer that spreads a large picture's packets over the frame time.
// H.264 and H.265 carry their parameter sets in front of every IDR's first slice; MJPEG of
// more than 2040 pixels a side, which RFC 2435's header cannot hold, is described by the
// payloader's "x-dimensions" attribute in the SDP.
#pragma once

#include "AmbaSource.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace sim {

class RtspService {
public:
    RtspService() = default;
    ~RtspService();
    RtspService(const RtspService&) = delete;
    RtspService& operator=(const RtspService&) = delete;

    // Starts the server's thread; nothing listens yet. -1 when GStreamer is not usable.
    int open(uint16_t port);
    // Serves `source` as "rtsp://<address>:<port>/<name>".
    int addStream(const std::string& name, std::shared_ptr<AmbaSource> source);
    // Listens; -1 when the port cannot be had.
    int startServing();
    // Closes every client and session and stops listening.
    void stopServing();
    // Ends the server's thread and the clients' threads.
    void close();

    uint16_t port() const { return m_port; }

private:
    template <typename Work>
    void _runInLoop(Work work);
    // Gives up the server, its loop and context; no loop thread runs.
    void _release();
    void doMainLoop();

    uint16_t m_port = 0;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GstRTSPServer* m_server = nullptr;
    GSource* m_listener = nullptr;
    std::thread m_loopThread;
};

// The factory's wait at a client's first request for a stream that has had no frame yet.
constexpr int64_t kFirstFrameWaitMs = 2000;

} // namespace sim
