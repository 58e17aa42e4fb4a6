// The "AMBA" video source of one encoder stream: reads the stream's frames from the video
// driver's bitstream ring by descriptor, as the camera's own library does, and hands each
// one to the RTSP clients' application sources.
//
// The source reads each frame as it comes while a client watches or asks what the stream
// carries. With nobody watching it sleeps, as the camera's library does with no pipeline
// playing, and when a client asks it first takes up the frames the driver logged meanwhile
// (the driver keeps an H.264 or H.265 frame's bytes in its log), so it knows what the
// stream carries (codec and size of its last frame) as if it had read them all. Every
// client gets its own copy of the frames from a key frame on, so that it can decode from its
// first picture: an H.264 or H.265 client starts with the frames since the stream's last
// IDR, kept for that, so that it need not wait up to a GOP for the next one; an MJPEG
// client with the next picture. A client's buffers are stamped with the frames' capture
// times (the descriptors' 90 kHz PTS), counted from its first frame. A client whose codec
// is no longer the stream's is ended.
#pragma once

#include "platform/Iav.h"
#include "sim/IavControl.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

// What a stream carries, from its last frame.
struct StreamFormat {
    uint32_t streamType = 0; // platform::kIavStreamH264 / Mjpeg / H265; 0 before the first frame
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t ptsStep = 0;    // 90 kHz ticks between its last two frames; 0 until two came
    uint32_t rateNum = 0;    // the rate the encoder is set up for (rateNum / rateDen), 0 when
    uint32_t rateDen = 1;    // the stream does not encode
    // H.264 and H.265: a key frame carried its parameter sets, without which no client can
    // be told what the stream is. Always true for MJPEG.
    bool describable = false;
};

class AmbaSource {
public:
    explicit AmbaSource(uint32_t stream);
    ~AmbaSource();
    AmbaSource(const AmbaSource&) = delete;
    AmbaSource& operator=(const AmbaSource&) = delete;

    uint32_t stream() const { return m_stream; }

    // Opens "/dev/iav", maps the bitstream ring and starts reading; -1 when the driver
    // cannot be opened or mapped.
    int start();
    // Stops reading, ends every client's stream and lets go of them.
    void stop();

    // The stream's format once two frames have come and it is describable, waiting up to
    // `timeoutMs`; a streamType of 0 when no frame came.
    StreamFormat waitForFormat(int64_t timeoutMs);
    // Whether the encoder has the stream set up (the driver's encoder state), encoding or
    // stopped for the moment: a stream it has not is not served at all.
    bool configured() const;

    // A client's application source of `streamType` frames, from the next key frame on.
    void addClient(GstAppSrc* source, uint32_t streamType);
    void removeClient(GstAppSrc* source);
    size_t clientCount() const;

private:
    struct Client {
        GstAppSrc* source;
        uint32_t streamType;
        bool started;
        uint64_t firstPts;   // the capture time of its first frame: its running time 0
    };
    struct Frame {
        GstBuffer* buffer;
        uint64_t pts;
    };

    int _open();
    void _close();
    void doReadLoop();
    bool _awaitWatcher();
    bool _watchedLocked() const;
    void _onFrame(const platform::IavDescQuery& record, const IavLoggedFrame* logged);
    static void _push(Client& client, GstBuffer* buffer, uint64_t pts);
    void _clearGop();

    const uint32_t m_stream;
    int m_fd = -1;
    const uint8_t* m_ring = nullptr;
    size_t m_ringSize = 0;
    size_t m_mappedLength = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_formatKnown;  // also when the reader has taken up the log
    std::condition_variable m_wake;         // the reader's sleep while nobody watches
    // The reader reads frames as they come; false while it sleeps and until it has taken
    // up what the driver logged meanwhile.
    bool m_live = true;
    int m_waiters = 0;                      // callers that wait for the reader to be live
    // Until then the reader keeps reading with nobody watching, to learn the stream's
    // format once (an H.264 stream's parameter sets come only with an IDR).
    std::chrono::steady_clock::time_point m_learnUntil;
    StreamFormat m_format;
    uint64_t m_lastPts = 0;
    std::vector<Client> m_clients;
    // H.264 and H.265: the frames from the last IDR on (none while they would outgrow
    // kGopBytes), what a client that joins starts with.
    std::vector<Frame> m_gop;
    size_t m_gopBytes = 0;
};

} // namespace sim
