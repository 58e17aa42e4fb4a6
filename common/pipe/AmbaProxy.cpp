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
    void* mapped = driver.mmap(nullptr, static_cast<size_t>(query.length) * factor, protection, MAP_SHARED,
                               fd, static_cast<off_t>(query.offset));
    if (mapped == MAP_FAILED) {
        dlog::print("mmap (%d) failed: %s\n", errno, std::strerror(errno));
        return nullptr;
    }
    *size = query.length;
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
    closeIAV();
}

int AmbaProxy::awaitReply(uint32_t ackCode, uint32_t address, uint32_t count, uint8_t* reply,
                          int* length)
{
    for (int stale = 0; stale <= kMaxStaleReplies; ++stale) {
        uint32_t size = PIPE_MAX_DATAGRAM;
        const int received = receive(reply, &size);
        if (received <= 0) {
            dlog::print("recv error\n");
            return -1;
        }
        PipeHeader header;
        if (!parseHeader(reply, static_cast<size_t>(received), &header) || header.command != ackCode)
            return -2;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isOpen())
        open();
    // Only an exchange that ended without its answer can have left one to arrive late.
    if (m_answerMayBeLate)
        drainPending();
    m_answerMayBeLate = true;
    if (_send(request, reply) < 0) {
        if (unsentText != nullptr)
            dlog::print("%s\n", unsentText);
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
    const int result = _exchange({PIPE_CMD_READ_REGISTER, address, count, nullptr, 0},
                                 PIPE_ACK_READ_REGISTER, answered, datagram, &length,
                                 "AmbaProxy::Read() error");
    if (result != 0)
        return result;
    const size_t carried = static_cast<size_t>(length) - PIPE_HEADER_SIZE;
    std::memcpy(destination, datagram + PIPE_HEADER_SIZE, std::min<size_t>(carried, count));
    return 0;
}

int AmbaProxy::Write(uint32_t address, const void* source, uint32_t count)
{
    if (count > PIPE_MAX_DATA || (source == nullptr && count > 0))
        return -1;
    uint8_t datagram[PIPE_MAX_DATAGRAM];
    int length = 0;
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
    uint8_t datagram[PIPE_HEADER_SIZE];
    _send(request, datagram);
}

void AmbaProxy::initIAV()
{
    closeIAV();
    m_iavFd = m_driver->open("/dev/iav", O_RDWR | O_SYNC);
    if (m_iavFd < 0) {
        dlog::print("failed to open /dev/iav\n");
        return;
    }
    dlog::print("--------------------------------------- initIAV()\n");
    mapDSP();
    mapBSB();
}

void AmbaProxy::closeIAV()
{
    if (m_iavFd < 0)
        return;
    m_driver->close(m_iavFd);
    m_iavFd = -1;
    if (m_dspMap != nullptr)
        m_driver->munmap(m_dspMap, m_dspSize);
    if (m_bsbMap != nullptr)
        m_driver->munmap(m_bsbMap, static_cast<size_t>(m_bsbSize) * 2);
    m_dspMap = nullptr;
    m_bsbMap = nullptr;
    m_dspSize = 0;
    m_bsbSize = 0;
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

int AmbaProxy::mapCanvases()
{
    if (m_iavFd < 0)
        return -1;
    // Canvas offsets are relative to the DSP buffer, which is mapped from its own offset.
    platform::IavQueryBuf dsp{};
    dsp.bufferId = platform::kIavBufferDsp;
    if (m_driver->ioctl(m_iavFd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&dsp)) < 0) {
        dlog::print("IAV_IOC_QUERY_BUF: %s", std::strerror(errno));
        return -1;
    }
    for (int canvas = 0; canvas < kMaxCanvases; ++canvas) {
        if ((m_canvasMask & (1u << canvas)) == 0)
            continue;
        platform::IavCanvasMemBlock block{};
        block.canvasId = static_cast<uint32_t>(canvas);
        if (m_driver->ioctl(m_iavFd, platform::IAV_IOC_QUERY_CANVAS_MEMBLOCK,
                            reinterpret_cast<uintptr_t>(&block)) < 0) {
            dlog::print("IAV_IOC_QUERY_CANVAS_MEMBLOCK: %s", std::strerror(errno));
            return -1;
        }
        CanvasMapping& mapping = m_canvases[canvas];
        if (mapping.yuv != nullptr)
            m_driver->munmap(mapping.yuv, mapping.yuvSize);
        mapping.yuv = nullptr;
        // The frame slots follow one another: from the first slot's luma to the end of
        // the last slot's chroma (half the luma plane in 4:2:0).
        const uint32_t slots = std::min<uint32_t>(block.slotCount, platform::kIavMaxCanvasSlots);
        const uint32_t lumaBytes = uint32_t{block.pitch} * block.height;
        mapping.yuvSize = slots == 0 ? 0
                                     : block.chromaOffset[slots - 1] + lumaBytes / 2 - block.lumaOffset[0];
        if (slots == 0 || mapping.yuvSize == 0)
            continue;
        const uint64_t offset = dsp.offset + block.lumaOffset[0];
        if (uint64_t{block.lumaOffset[0]} + mapping.yuvSize > dsp.length) {
            dlog::print("canvas %d lies outside the DSP buffer\n", canvas);
            mapping.yuvSize = 0;
            return -1;
        }
        dlog::print("\t\tdsp canvas yuv buf[%d] %x %x\n", canvas, static_cast<unsigned>(offset), mapping.yuvSize);
        void* mapped = m_driver->mmap(nullptr, mapping.yuvSize, PROT_READ, MAP_SHARED, m_iavFd,
                                      static_cast<off_t>(offset));
        if (mapped == MAP_FAILED) {
            dlog::print("mmap failed\n: %s", std::strerror(errno));
            mapping.yuvSize = 0;
            return -1;
        }
        mapping.yuv = mapped;
        // This driver keeps no motion-estimation buffer beside a canvas: nothing to map.
    }
    return 0;
}

int AmbaProxy::unmapCanvases()
{
    for (CanvasMapping& mapping : m_canvases) {
        if (mapping.yuv != nullptr)
            m_driver->munmap(mapping.yuv, mapping.yuvSize);
        if (mapping.me != nullptr)
            m_driver->munmap(mapping.me, mapping.meSize);
        mapping = CanvasMapping();
    }
    return 0;
}

const uint8_t* AmbaProxy::canvasYuv(int canvas, uint32_t* size) const
{
    const bool valid = canvas >= 0 && canvas < kMaxCanvases;
    if (size != nullptr)
        *size = valid ? m_canvases[canvas].yuvSize : 0;
    return valid ? static_cast<const uint8_t*>(m_canvases[canvas].yuv) : nullptr;
}
