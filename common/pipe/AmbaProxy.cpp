// Register exchanges over the pipe, and the video-driver buffers a proxy maps.
#include "pipe/AmbaProxy.h"

#include "log/Log.h"
#include "pipe/PipeProtocol.h"
#include "platform/Iav.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace pipe_protocol;

namespace {

// Datagrams that answer earlier requests are skipped, but not for ever: a peer that keeps
// sending them cannot hold an exchange open.
constexpr int kMaxStaleReplies = 16;

// The header goes in as the raw bytes of the struct, in host byte order; memcpy spares the
// datagram buffer any alignment requirement. The caller provides at least a header's worth of
// room.
void putHeader(uint8_t* datagram, uint32_t command, uint32_t param1, uint32_t param2)
{
    const PipeHeader header{command, param1, param2};
    std::memcpy(datagram, &header, sizeof(header));
}

// Maps driver buffer `id` (`factor` times its length); nullptr when the query or the map
// fails.
void* mapBuffer(platform::VideoDriver& driver, int fd, uint32_t id, uint32_t* size, uint32_t factor,
                int protection)
{
    platform::IavQueryBuf query{};
    query.bufferId = id;
    if (driver.ioctl(fd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)) < 0) {
        dlog::print("IAV_IOC_QUERY_BUF: %s", std::strerror(errno));
        return nullptr;
    }
    // The length is widened to size_t before it is multiplied, so where size_t is 64 bits a
    // doubled length cannot wrap at 32.
    void* mapped = driver.mmap(nullptr, static_cast<size_t>(query.length) * factor, protection, MAP_SHARED,
                               fd, static_cast<off_t>(query.offset));
    if (mapped == MAP_FAILED) {
        dlog::print("mmap (%d) failed: %s\n", errno, std::strerror(errno));
        return nullptr;
    }
    *size = query.length;
    // The size handed back is the single length, not the mapped one: with factor 2, a
    // 0x100000-byte buffer maps 0x200000 bytes but reports 0x100000, so whoever unmaps it must
    // multiply again. On failure `*size` is left untouched.
    return mapped;
}

} // namespace

AmbaProxy::AmbaProxy(const char* ownPath, platform::VideoDriver* driver)
    : PipeClient(ownPath), m_driver(driver)
{
    initIAV();
}

AmbaProxy::~AmbaProxy()
{
    // Mappings outlive the descriptor they came from; none is left behind.
    unmapCanvases();
    // This releases the DSP and bitstream mappings but not the canvases, which is why those are
    // unmapped separately.
    closeIAV();
}

int AmbaProxy::awaitReply(uint32_t ackCode, uint32_t address, uint32_t count, uint8_t* reply,
                          int* length)
{
    // Counting from 0 to 16 inclusive allows 17 datagrams: 16 stale ones and the answer. Each
    // receive() starts its own reply timeout, so the limit is on datagrams and not on total time.
    for (int stale = 0; stale <= kMaxStaleReplies; ++stale) {
        uint32_t size = PIPE_MAX_DATAGRAM;
        const int received = receive(reply, &size);
        // An empty datagram from the listener (0 bytes) ends the wait just as a timeout does.
        if (received <= 0) {
            dlog::print("recv error\n");
            return -1;
        }
        PipeHeader header;
        if (!parseHeader(reply, static_cast<size_t>(received), &header) || header.command != ackCode)
            return -2;
        // A reply of the right kind for another address or count is taken as stale, and the loop
        // goes on; a reply of another kind has already ended the wait with -2.
        if (header.param1 == address && header.param2 == count) {
            *length = received;
            return 0;
        }
    }
    dlog::print("recv error\n");
    return -1;
}

int AmbaProxy::_exchange(const Request& request, uint32_t ackCode, uint32_t ackCount,
                         uint8_t* reply, int* length, const char* unsentText)
{
    // Held through both the send and the wait, so two threads cannot take each other's answers; a
    // second caller may block until the first has its reply or gives up.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isOpen())
        open();
    // Only an exchange that ended without its answer can have left one to arrive late.
    if (m_answerMayBeLate)
        drainPending();
    // Set before the send so that every early exit leaves it set; only a matched answer clears it
    // below.
    m_answerMayBeLate = true;
    // The request is built in the caller's `reply` buffer, which the answer then overwrites.
    if (_send(request, reply) < 0) {
        if (unsentText != nullptr)
            dlog::print("%s\n", unsentText);
        // The next exchange finds the client closed and binds a new socket.
        close();
        return -1;
    }
    const int result = awaitReply(ackCode, request.param1, ackCount, reply, length);
    m_answerMayBeLate = result != 0;
    return result;
}

int AmbaProxy::_send(const Request& request, uint8_t* datagram)
{
    putHeader(datagram, request.command, request.param1, request.param2);
    // The payload size is not checked against the buffer here: Read and Write limit the count
    // beforehand, and notices carry no payload.
    if (request.payloadSize > 0)
        std::memcpy(datagram + PIPE_HEADER_SIZE, request.payload, request.payloadSize);
    return send(datagram, PIPE_HEADER_SIZE + request.payloadSize);
}

int AmbaProxy::Read(uint32_t address, void* destination, uint32_t count)
{
    if (count > PIPE_MAX_DATA || (destination == nullptr && count > 0))
        return -1;
    uint8_t datagram[PIPE_MAX_DATAGRAM];
    int length = 0;
    // The listener cuts a larger read short and its reply carries the count it sends.
    const uint32_t answered = std::min(count, PIPE_MAX_READ);
    // The request carries the full count while the reply is matched against the capped one;
    // matching on `count` would make every read above PIPE_MAX_READ look stale.
    const int result = _exchange({PIPE_CMD_READ_REGISTER, address, count, nullptr, 0},
                                 PIPE_ACK_READ_REGISTER, answered, datagram, &length,
                                 "AmbaProxy::Read() error");
    if (result != 0)
        return result;
    // The subtraction is unsigned and relies on parseHeader having refused anything shorter than a
    // header.
    const size_t carried = static_cast<size_t>(length) - PIPE_HEADER_SIZE;
    // Bounded by both the bytes received and the caller's count. A reply with fewer bytes leaves
    // the rest of `destination` as it was, and the result is still 0.
    std::memcpy(destination, datagram + PIPE_HEADER_SIZE, std::min<size_t>(carried, count));
    return 0;
}

int AmbaProxy::Write(uint32_t address, const void* source, uint32_t count)
{
    if (count > PIPE_MAX_DATA || (source == nullptr && count > 0))
        return -1;
    uint8_t datagram[PIPE_MAX_DATAGRAM];
    int length = 0;
    // The request states the byte count, but a write reply is matched with a count of 0. The
    // buffer is full size because it also receives that reply.
    return _exchange({PIPE_CMD_WRITE_REGISTER, address, count, source, count},
                     PIPE_ACK_WRITE_REGISTER, 0, datagram, &length, nullptr);
}

void AmbaProxy::startStream(int param1)
{
    _notify({PIPE_CMD_START_STREAM, static_cast<uint32_t>(param1), 0, nullptr, 0});
}

void AmbaProxy::stopStream()
{
    _notify({PIPE_CMD_STOP_STREAM, 0, 0, nullptr, 0});
}

void AmbaProxy::_notify(const Request& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Room for a header only, so a notice must have a payload size of 0.
    uint8_t datagram[PIPE_HEADER_SIZE];
    // The result is dropped: send() opens the client if needed, and a notice that fails to go out
    // is not repeated.
    _send(request, datagram);
}

void AmbaProxy::initIAV()
{
    // Releases an earlier descriptor and its mappings first, so calling this again does not leak
    // them.
    closeIAV();
    m_iavFd = m_driver->open("/dev/iav", O_RDWR | O_SYNC);
    if (m_iavFd < 0) {
        dlog::print("failed to open /dev/iav\n");
        return;
    }
    dlog::print("--------------------------------------- initIAV()\n");
    // The two mappings are independent: if one fails, the other is still tried and the driver
    // stays open.
    mapDSP();
    mapBSB();
}

void AmbaProxy::closeIAV()
{
    // DSP and bitstream buffers are mapped only while the descriptor is open, so without one there
    // is nothing to unmap.
    if (m_iavFd < 0)
        return;
    m_driver->close(m_iavFd);
    m_iavFd = -1;
    unmapDSP();
    unmapBSB();
}

int AmbaProxy::unmapDSP()
{
    if (m_dspMap != nullptr)
        m_driver->munmap(m_dspMap, m_dspSize);
    m_dspMap = nullptr;
    m_dspSize = 0;
    return 0;
}

int AmbaProxy::unmapBSB()
{
    // Must match the doubled length mapBSB asked for, since m_bsbSize holds the single length.
    if (m_bsbMap != nullptr)
        m_driver->munmap(m_bsbMap, static_cast<size_t>(m_bsbSize) * 2);
    m_bsbMap = nullptr;
    m_bsbSize = 0;
    return 0;
}

int AmbaProxy::mapDSP()
{
    m_dspMap = mapBuffer(*m_driver, m_iavFd, platform::kIavBufferDsp, &m_dspSize, 1, PROT_READ | PROT_WRITE);
    if (m_dspMap == nullptr)
        return -1;
    dlog::print("dsp_mem = %p, size = 0x%x\n", m_dspMap, m_dspSize);
    return 0;
}

int AmbaProxy::mapBSB()
{
    // Twice its length: the driver mirrors the ring, so a frame that wraps reads as one piece.
    m_bsbMap = mapBuffer(*m_driver, m_iavFd, platform::kIavBufferBitstream, &m_bsbSize, 2, PROT_READ | PROT_WRITE);
    if (m_bsbMap == nullptr)
        return -1;
    dlog::print("bsb_mem = %p, size = 0x%x\n", m_bsbMap, m_bsbSize);
    return 0;
}

static_assert(AmbaProxy::kMaxCanvases == platform::kIavCanvasMaskBits, "a mask bit for every canvas");

int AmbaProxy::mapCanvases()
{
    if (m_iavFd < 0)
        return -1;
    // Zeroed so that an entry the driver does not fill has size 0, which _mapCanvasBuffer takes as
    // no buffer.
    platform::IavCanvasMemBlock block{};
    block.canvasMask = m_canvasMask;
    if (m_driver->ioctl(m_iavFd, platform::IAV_IOC_QUERY_CANVAS_MEMBLOCK, reinterpret_cast<uintptr_t>(&block)) < 0) {
        dlog::print("IAV_IOC_QUERY_CANVAS_MEMBLOCK: %s", std::strerror(errno));
        return -1;
    }
    for (int canvas = 0; canvas < kMaxCanvases; ++canvas) {
        // A mask of 0x5 selects canvases 0 and 2. A canvas no longer selected keeps the mapping it
        // had.
        if ((m_canvasMask & (1u << canvas)) == 0)
            continue;
        CanvasMapping& mapping = m_canvases[canvas];
        const platform::IavCanvasMemory& memory = block.canvas[canvas];
        // The first failure stops the whole pass: if the YUV mapping fails, that canvas's motion
        // buffer and all later canvases are not attempted.
        if (_mapCanvasBuffer(memory.yuv, canvas, "yuv", &mapping.yuv, &mapping.yuvSize) != 0 ||
            _mapCanvasBuffer(memory.me, canvas, "me", &mapping.me, &mapping.meSize) != 0)
            return -1;
    }
    return 0;
}

int AmbaProxy::_mapCanvasBuffer(const platform::IavCanvasBufferPlace& place, int canvas, const char* kind,
                                void** mapping, uint32_t* size)
{
    // The old mapping is released with its old size, so this has to come before `*size` is
    // overwritten.
    if (*mapping != nullptr)
        m_driver->munmap(*mapping, *size);
    *mapping = nullptr;
    *size = place.size;
    // A buffer the driver does not give counts as success with a null mapping; mmap would reject a
    // zero length.
    if (place.size == 0)
        return 0;
    dlog::print("\t\tdsp canvas %s buf[%d] %x %x\n", kind, canvas, static_cast<unsigned>(place.offset), place.size);
    void* mapped = m_driver->mmap(nullptr, place.size, PROT_READ, MAP_SHARED, m_iavFd, static_cast<off_t>(place.offset));
    if (mapped == MAP_FAILED) {
        dlog::print("mmap failed\n: %s", std::strerror(errno));
        *size = 0;
        return -1;
    }
    *mapping = mapped;
    return 0;
}

int AmbaProxy::unmapCanvases()
{
    // Walks every canvas rather than the mask, which may have changed since they were mapped.
    for (CanvasMapping& mapping : m_canvases) {
        if (mapping.yuv != nullptr)
            m_driver->munmap(mapping.yuv, mapping.yuvSize);
        if (mapping.me != nullptr)
            m_driver->munmap(mapping.me, mapping.meSize);
        // Clearing the entry makes a second call harmless and lets the accessors report nullptr
        // and 0.
        mapping = CanvasMapping();
    }
    return 0;
}

const uint8_t* AmbaProxy::_canvasBuffer(int canvas, bool motion, uint32_t* size) const
{
    // An index outside 0 to 14 reads from this empty entry, giving the same nullptr and 0 as an
    // unmapped canvas.
    const CanvasMapping empty;
    const CanvasMapping& mapping = canvas >= 0 && canvas < kMaxCanvases ? m_canvases[canvas] : empty;
    if (size != nullptr)
        *size = motion ? mapping.meSize : mapping.yuvSize;
    // The pointer is valid only until the canvas is mapped afresh or unmapped; m_mutex does not
    // cover the canvas mappings.
    return static_cast<const uint8_t*>(motion ? mapping.me : mapping.yuv);
}
