// The TCP frame stream: greeted clients on port 4902 receive every frame of a TCP-mode
// acquisition as a 128-byte StreamFrameHeader, the frame's chunk bytes (when the header
// counts any) and the frame's bytes, back to back.
#pragma once

#include "frame/FrameInfo.h"
#include "net/TCPServer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

// Little-endian host struct, like the frame records; every byte not named is 0.
struct StreamFrameHeader {
    uint8_t magic[4];     // 'W', 'Q', 'X', 0x01
    uint32_t kind;        // 6 JPEG, 1 raw image, 0 unknown
    uint32_t width;       // raw images only
    uint32_t height;
    uint32_t pixelFormat;
    uint32_t dataSize;    // frame bytes after the chunk bytes
    uint64_t sequence;
    uint64_t timestamp;   // microseconds of the monotonic clock
    uint32_t chunkLength; // chunk bytes between the header and the frame bytes
    uint8_t reserved[84];
};
static_assert(sizeof(StreamFrameHeader) == 128, "StreamFrameHeader size");
static_assert(offsetof(StreamFrameHeader, kind) == 4, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, width) == 8, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, height) == 12, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, pixelFormat) == 16, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, dataSize) == 20, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, sequence) == 24, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, timestamp) == 32, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, chunkLength) == 40, "StreamFrameHeader layout");
static_assert(offsetof(StreamFrameHeader, reserved) == 44, "StreamFrameHeader layout");
static_assert(std::is_trivially_copyable<StreamFrameHeader>::value &&
                  std::is_standard_layout<StreamFrameHeader>::value,
              "StreamFrameHeader travels as raw bytes");

constexpr uint32_t kStreamKindJpeg = 6;
constexpr uint32_t kStreamKindImage = 1;

// The header of one frame; a format other than JPEG, YUV 4:2:0 and Mono8 leaves kind,
// sizes and pixel format 0.
StreamFrameHeader makeStreamFrameHeader(const FrameInfo& frame);

class TCPStreamServer : public TCPServer {
public:
    static constexpr int kDefaultPort = 4902;
    // The pause before each frame.
    static constexpr int kFramePauseUs = 100;
    // A client that reads too slowly skips whole frames; one that has taken nothing for
    // this long is dropped.
    static constexpr int kStallLimitMs = 5000;

    TCPStreamServer();
    ~TCPStreamServer() override;

    // Listens on DEXMOREL_TCP_STREAM_PORT (default 4902); -1 when already started or the
    // port cannot be opened.
    int Start();
    // The same on `port` (0: any free port, see boundPort()).
    int Start(uint16_t port);
    // -1 when not started.
    int Stop();
    bool isStarted() const { return m_started; }

    // One frame to every client: the header, `chunkLength` bytes of `chunk` and the
    // frame's bytes, as one unit per client; a client that has fallen behind skips it. The header is what the client goes by, so a
    // frame whose chunk length differs from it, or with fewer than its data size bytes,
    // is not sent; only data-size bytes of `data` go.
    void sendFrame(const StreamFrameHeader& header, const uint8_t* data, uint32_t length,
                   uint32_t chunkLength, const uint8_t* chunk);
    // `length` as a big-endian u32, then the bytes.
    void sendPacket(const uint8_t* data, uint32_t length);

protected:
    int onReceive(int index, const uint8_t* data, int length) override;
    int onError(int level, int code, const char* text) override;

private:
    std::mutex m_lifecycleMutex;
    std::atomic<bool> m_started{false};
};
