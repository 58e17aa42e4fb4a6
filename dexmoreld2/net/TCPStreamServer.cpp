// The TCP frame stream server and its frame header.
#include "net/TCPStreamServer.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "registers/Registers.h"
#include "util/ByteOrder.h"

#include <cstring>
#include <sys/uio.h>

// Turns frames into header-led units, and packets into length-prefixed ones, for the clients of
// the base server. A caller builds the header from the frame's record and hands it to sendFrame()
// with the buffers, which must agree with it before anything is sent. Start() and Stop() run under
// one mutex and keep m_started in step with the base server; the send methods take neither and
// leave locking and slow clients to the base.
StreamFrameHeader makeStreamFrameHeader(const FrameInfo& frame)
{
    StreamFrameHeader header{};
    header.magic[0] = 'W';
    header.magic[1] = 'Q';
    header.magic[2] = 'X';
    header.magic[3] = 0x01;
    const uint64_t pixels = static_cast<uint64_t>(frame.rw) * frame.rh;
    switch (frame.format) {
    case kFrameFormatJpeg:
        header.kind = kStreamKindJpeg;
        header.pixelFormat = kPixelFormatJpeg;
        header.dataSize = frame.length;
        break;
    case kFrameFormatYuv420:
        header.kind = kStreamKindImage;
        header.width = frame.rw;
        header.height = frame.rh;
        header.pixelFormat = kPixelFormatYuv420;
        // One full-size plane plus half as many bytes again: 640 x 480 gives 307200 pixels and
        // 460800 bytes. The product is formed in 64 bits, so the multiplication by 3 happens
        // before any narrowing.
        header.dataSize = static_cast<uint32_t>(pixels * 3 / 2);
        break;
    case kFrameFormatMono8:
        header.kind = kStreamKindImage;
        header.width = frame.rw;
        header.height = frame.rh;
        header.pixelFormat = kPixelFormatMono8;
        header.dataSize = static_cast<uint32_t>(pixels);
        break;
    // dataSize stays 0 here, so sendFrame() accepts a null data pointer and sends just the header
    // and any chunk bytes.
    default:
        break;
    }
    header.sequence = frame.sequence;
    header.timestamp = frame.monotonicUs;
    header.chunkLength = frame.chunkLength;
    return header;
}

TCPStreamServer::TCPStreamServer()
{
    setReceiveThreads(true);
    setGreetingRequired(true);
}

TCPStreamServer::~TCPStreamServer()
{
    // The receive threads call onReceive(), so they must end while this class's override still
    // exists; the base destructor would be too late.
    Stop();
    TCPServer::Stop();
}

int TCPStreamServer::Start()
{
    return Start(static_cast<uint16_t>(platform::portSetting("DEXMOREL_TCP_STREAM_PORT", kDefaultPort)));
}

int TCPStreamServer::Start(uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_lifecycleMutex);
    if (m_started)
        return -1;
    dlog::print("TCPStreamServer::Start()");
    if (TCPServer::Start(port) != 0)
        return -1;
    // Set only after the base server listens, so a failed start can be tried again.
    m_started = true;
    return 0;
}

int TCPStreamServer::Stop()
{
    std::lock_guard<std::mutex> lock(m_lifecycleMutex);
    if (!m_started)
        return -1;
    dlog::print("TCPStreamServer::Stop()");
    TCPServer::Stop();
    m_started = false;
    return 0;
}

void TCPStreamServer::sendFrame(const StreamFrameHeader& header, const uint8_t* data,
                                uint32_t length, uint32_t chunkLength, const uint8_t* chunk)
{
    platform::sleepFor(int64_t(kFramePauseUs) * 1000);
    // Clients find the next header by counting bytes, so a mismatch would put every later frame
    // out of step.
    if (chunkLength != header.chunkLength || (chunkLength > 0 && chunk == nullptr) ||
        length < header.dataSize || (header.dataSize > 0 && data == nullptr)) {
        dlog::print("TCP stream: frame %llu not sent (%u of %u bytes, chunk %u of %u)\n",
                    static_cast<unsigned long long>(header.sequence), length, header.dataSize,
                    chunkLength, header.chunkLength);
        return;
    }
    iovec parts[3];
    parts[0].iov_base = const_cast<StreamFrameHeader*>(&header);
    parts[0].iov_len = sizeof(header);
    parts[1].iov_base = const_cast<uint8_t*>(chunk);
    parts[1].iov_len = chunkLength;
    parts[2].iov_base = const_cast<uint8_t*>(data);
    // The header's count, not length: surplus buffer bytes would be read as the next header.
    parts[2].iov_len = header.dataSize;
    sendUnitToAll(parts, 3, kStallLimitMs);
}

void TCPStreamServer::sendPacket(const uint8_t* data, uint32_t length)
{
    if (length > 0 && data == nullptr)
        return;
    uint8_t prefix[4];
    // A length of 5 goes out as 00 00 00 05; a length of 0 sends the prefix alone.
    byteorder::putBe32(prefix, length);
    iovec parts[2];
    parts[0].iov_base = prefix;
    parts[0].iov_len = sizeof(prefix);
    parts[1].iov_base = const_cast<uint8_t*>(data);
    parts[1].iov_len = length;
    sendGatherToAll(parts, 2);
}

int TCPStreamServer::onReceive(int index, const uint8_t*, int)
{
    // The bytes themselves are ignored; their arrival only marks the client as active.
    stampActivity(index);
    return 0;
}

int TCPStreamServer::onError(int, int, const char*)
{
    return 0;
}
