// The camera registers one request reads, in as few pipe exchanges as the protocol allows.
//
// What the services answer with lies in contiguous register blocks: the stream settings
// (codec up to bitrate) of streams 1 and 2, which the two profiles serve, those of stream 3,
// and the device identity (MAC address and serial number). The first read that falls
// inside a block fetches the whole block in one exchange; the request's later reads inside
// it are served from that copy. A new request forgets every copy, so each request still
// shows the camera's current registers. Reads outside the blocks, and reads outside a
// request, go to the pipe one by one.
#pragma once

#include "model/StreamProfile.h"

#include <atomic>
#include <cstdint>
#include <vector>

class AmbaProxy;

class LiveRegisters {
public:
    explicit LiveRegisters(AmbaProxy* proxy);

    // The block every profile answer comes from: codec to bitrate of streams 1 and 2.
    static constexpr uint32_t kProfileBlockFirst = REG_STREAM_ENCODE_TYPE;
    static constexpr uint32_t kProfileBlockSize = REG_STREAM_BITRATE + kStreamRegisterStride + 4 - REG_STREAM_ENCODE_TYPE;

    // Between these two, reads share the blocks fetched since startRequest(); outside a
    // request every read is an exchange of its own.
    void startRequest();
    void endRequest();
    // `count` register bytes at `address`: 0, or -1 when the pipe read failed (then
    // `destination` is left as it was).
    int read(uint32_t address, void* destination, uint32_t count);
    // Whether a read of the current request failed: what the request answers would then
    // hold values the camera did not give.
    bool requestReadFailed() const { return m_requestReadFailed; }
    // A register that was read but holds its "not known" value: an answer carrying it
    // would give it as the camera's, so the current request fails as after a failed read.
    void markValueUnknown()
    {
        if (m_inRequest)
            m_requestReadFailed = true;
    }

    // Pipe exchanges made so far (for the daemon's statistics).
    uint64_t pipeReads() const { return m_pipeReads.load(std::memory_order_relaxed); }

private:
    struct Block {
        Block(uint32_t firstAddress, uint32_t byteCount) : first(firstAddress), size(byteCount) {}
        uint32_t first;
        uint32_t size;
        bool fetched = false;
        bool ok = false;
        std::vector<uint8_t> bytes;
    };
    Block* blockOf(uint32_t address, uint32_t count);

    AmbaProxy* m_proxy;
    bool m_inRequest = false;
    bool m_requestReadFailed = false;
    std::vector<Block> m_blocks;
    std::atomic<uint64_t> m_pipeReads{0};
};
