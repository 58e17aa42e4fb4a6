// Block-wise register reads, cached for one request.
#include "model/LiveRegisters.h"

#include "model/ServiceContext.h"
#include "model/StreamProfile.h"
#include "pipe/AmbaProxy.h"
#include "pipe/PipeProtocol.h"

#include <cstring>

namespace {

// Streams 1 and 2 are the daemon's two profiles and share a block; stream 3 has its own.
// The device-control daemon prints a line for every read above PIPE_QUIET_READ_MAX bytes,
// so the block every profile answer reads stays within it.
constexpr uint32_t kStream3BlockFirst = LiveRegisters::kProfileBlockFirst + 2 * kStreamRegisterStride;
// The 4 takes in the bitrate register itself, which ends the block. The two-stream block is one
// register stride longer: 0x88 + 0x100 = 0x188.
constexpr uint32_t kStream3BlockSize = REG_STREAM_BITRATE + 4 - REG_STREAM_ENCODE_TYPE;
constexpr uint32_t kIdentityBlockFirst = REG_MAC_ADDRESS;
constexpr uint32_t kIdentityBlockEnd = REG_SERIAL_NUMBER + kSerialNumberSize;
static_assert(LiveRegisters::kProfileBlockSize == 0x188, "codec to bitrate of streams 1 and 2");
static_assert(kStream3BlockSize == 0x88, "codec to bitrate of stream 3");
static_assert(kIdentityBlockEnd - kIdentityBlockFirst == 0x30, "MAC address to serial number");
static_assert(LiveRegisters::kProfileBlockSize <= pipe_protocol::PIPE_QUIET_READ_MAX,
              "one pipe read the daemon does not log");

} // namespace

LiveRegisters::LiveRegisters(AmbaProxy* proxy)
    : m_proxy(proxy)
{
    m_blocks.emplace_back(kProfileBlockFirst, kProfileBlockSize);
    m_blocks.emplace_back(kStream3BlockFirst, kStream3BlockSize);
    m_blocks.emplace_back(kIdentityBlockFirst, kIdentityBlockEnd - kIdentityBlockFirst);
}

void LiveRegisters::startRequest()
{
    m_inRequest = true;
    // Only this call clears the failure mark. endRequest() leaves it standing, so
    // requestReadFailed() can still be asked after the request has ended.
    m_requestReadFailed = false;
    for (Block& block : m_blocks)
        block.fetched = false;
}

void LiveRegisters::endRequest()
{
    m_inRequest = false;
    for (Block& block : m_blocks)
        block.fetched = false;
}

LiveRegisters::Block* LiveRegisters::blockOf(uint32_t address, uint32_t count)
{
    for (Block& block : m_blocks) {
        // The size test comes first so that the unsigned `block.size - count` cannot wrap, and no
        // sum of address and count is formed that could overflow. In the 0x30-byte identity block
        // a 6-byte read may start at most 0x2a bytes in. A read that straddles a block's end
        // matches nothing and goes to the pipe by itself.
        if (address >= block.first && count <= block.size && address - block.first <= block.size - count)
            return &block;
    }
    return nullptr;
}

int LiveRegisters::read(uint32_t address, void* destination, uint32_t count)
{
    if (m_proxy == nullptr)
        return -1;
    Block* block = m_inRequest ? blockOf(address, count) : nullptr;
    if (block == nullptr) {
        // Counted before the exchange, so failed reads are in the statistics too.
        m_pipeReads.fetch_add(1, std::memory_order_relaxed);
        if (m_proxy->Read(address, destination, count) == 0)
            return 0;
        if (m_inRequest)
            m_requestReadFailed = true;
        return -1;
    }
    if (!block->fetched) {
        block->bytes.assign(block->size, 0);
        m_pipeReads.fetch_add(1, std::memory_order_relaxed);
        block->ok = m_proxy->Read(block->first, block->bytes.data(), block->size) == 0;
        // Set after a failure as well: a block that could not be read is asked for once per
        // request, and later reads inside it fail at once without another exchange.
        block->fetched = true;
    }
    if (!block->ok) {
        m_requestReadFailed = true;
        return -1;
    }
    // The caller's buffer is written only once the whole block is known to be good, which keeps it
    // untouched on failure.
    std::memcpy(destination, block->bytes.data() + (address - block->first), count);
    return 0;
}
