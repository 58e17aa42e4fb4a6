// The "AMBA" video source of one encoder stream: reads the stream's frames from the video
// driver's bitstream ring by descriptor, as the camera's own library does, and hands each
// one to the RTSP clients' application sources.
//
// The source reads from Start to Stop whether or not clients watch, so that it always knows
// what the stream carries (codec and size of its last frame) when a client asks. Every
// client gets its own copy of the frames from a key frame on, so that it can decode from its
// first picture; a client whose codec is no longer the stream's is ended.
#pragma once

#include "platform/Iav.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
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

    // The stream's format once two frames have come (their distance gives the rate) and it
    // is describable, waiting up to `timeoutMs`; a streamType of 0 when no frame came.
    StreamFormat waitForFormat(int64_t timeoutMs);

    // A client's application source of `streamType` frames, from the next key frame on.
    void addClient(GstAppSrc* source, uint32_t streamType);
    void removeClient(GstAppSrc* source);
    size_t clientCount() const;

private:
    struct Client {
        GstAppSrc* source;
        uint32_t streamType;
        bool started;
    };

    int _open();
    void _close();
    void doReadLoop();
    void _onFrame(const platform::IavDescQuery& record);

    const uint32_t m_stream;
    int m_fd = -1;
    const uint8_t* m_ring = nullptr;
    size_t m_ringSize = 0;
    size_t m_mappedLength = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_formatKnown;
    StreamFormat m_format;
    uint64_t m_lastPts = 0;
    std::vector<Client> m_clients;
};

} // namespace sim
