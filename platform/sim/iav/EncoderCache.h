// The encoded pictures the simulated encoders keep to replay, in memory of their own.
//
// An idle camera's streams replay a few hundred pictures, tens of megabytes that belong to
// the simulated platform and not to the daemon. Held in one memfd, "sim-encoder-cache",
// every picture mapped on its own at a page-aligned offset of it, they show apart from the
// heap in the process's memory map (the kernel may refuse to name anonymous mappings). A
// picture that goes is unmapped and its pages are punched out of the file, so the memory
// goes back at once; its range is used again by later pictures.
#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace sim {

// Bytes of an encoded picture: in the cache, or on the heap when they are not kept.
class EncodedBytes {
public:
    virtual ~EncodedBytes() = default;
    virtual const uint8_t* data() const = 0;
    virtual size_t size() const = 0;
};
using EncodedPtr = std::shared_ptr<const EncodedBytes>;

// A copy on the heap (a picture encoded live, never replayed).
EncodedPtr heapBytes(const uint8_t* data, size_t size);

class EncoderCache {
public:
    // The process's one cache (its memfd is made at the first picture).
    static EncoderCache& instance();

    EncoderCache() = default;
    EncoderCache(const EncoderCache&) = delete;
    EncoderCache& operator=(const EncoderCache&) = delete;

    // A copy of the bytes in the cache, freed when the last owner lets go; nullptr when
    // the cache cannot hold it (no memfd, no mapping), and the caller then keeps none.
    EncodedPtr store(const uint8_t* data, size_t size);
    // Bytes the cache's pictures hold now, in whole pages.
    uint64_t bytesHeld();

private:
    class Block;
    // The offset of `length` free bytes (whole pages) of the file, which grows when no
    // freed range fits; false when it cannot be had. Under m_mutex.
    bool allocateLocked(uint64_t length, uint64_t* offset);
    void release(uint64_t offset, uint64_t length);

    std::mutex m_mutex;
    platform::UniqueFd m_memfd;
    bool m_failed = false;               // the memfd could not be made: keep nothing
    uint64_t m_fileLength = 0;
    uint64_t m_held = 0;
    std::map<uint64_t, uint64_t> m_free;  // offset -> length, ranges of the file not in use
};

} // namespace sim
