// Replayed pictures in a memfd of their own, one mapping each.
#include "EncoderCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

namespace {

uint64_t pageSize()
{
    static const uint64_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uint64_t>(size) : 4096u;
    }();
    return page;
}

// Rounds up to whole pages, since mmap takes only page-aligned file offsets: with 4096-byte pages,
// 1 and 4096 both give 4096, and 4097 gives 8192.
uint64_t wholePages(size_t size)
{
    const uint64_t page = pageSize();
    return (static_cast<uint64_t>(size) + page - 1) / page * page;
}

class HeapBytes : public EncodedBytes {
public:
    HeapBytes(const uint8_t* data, size_t size)
        : m_bytes(data, data + size)
    {
    }
    const uint8_t* data() const override { return m_bytes.data(); }
    size_t size() const override { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

} // namespace

EncodedPtr heapBytes(const uint8_t* data, size_t size)
{
    return std::make_shared<const HeapBytes>(data, size);
}

// One stored picture: it owns its mapping and its range of the file, and gives both back when the
// last EncodedPtr to it goes. It keeps a reference to the cache, which must therefore outlive it.
class EncoderCache::Block : public EncodedBytes {
public:
    Block(EncoderCache& cache, uint8_t* map, uint64_t offset, uint64_t length, size_t size)
        : m_cache(cache)
        , m_map(map)
        , m_offset(offset)
        , m_length(length)
        , m_size(size)
    {
    }
    ~Block() override
    {
        ::munmap(m_map, m_length);
        // Comes after the unmapping, because from here on another thread's store() may be given
        // the same range.
        m_cache.release(m_offset, m_length);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const uint8_t* data() const override { return m_map; }
    size_t size() const override { return m_size; }

private:
    EncoderCache& m_cache;
    uint8_t* m_map;
    uint64_t m_offset;
    uint64_t m_length;
    size_t m_size;
};

EncoderCache& EncoderCache::instance()
{
    // Never destroyed: pictures held by the sensor thread may go while the process exits.
    static EncoderCache* cache = new EncoderCache();
    return *cache;
}

bool EncoderCache::allocateLocked(uint64_t length, uint64_t* offset)
{
    // First fit, lowest offset first; what is left of the range stays free. With {0: 8192} free, a
    // request for 4096 gets offset 0 and leaves {4096: 4096}.
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->second < length)
            continue;
        *offset = it->first;
        const uint64_t rest = it->second - length;
        m_free.erase(it);
        if (rest != 0)
            m_free[*offset + length] = rest;
        return true;
    }
    // The file grows by what is missing; a free range at its end is taken into the new one.
    uint64_t start = m_fileLength;
    if (!m_free.empty()) {
        auto last = std::prev(m_free.end());
        // Such a range was too short for the loop above. With a file of 12288 bytes whose last
        // 4096 are free, a request for 8192 starts at 8192 and the file grows to 16384 only.
        if (last->first + last->second == m_fileLength) {
            start = last->first;
            m_free.erase(last);
        }
    }
    if (::ftruncate(m_memfd.get(), static_cast<off_t>(start + length)) != 0) {
        // The file kept its length, so the range taken off its end goes back on the free list.
        if (start != m_fileLength)
            m_free[start] = m_fileLength - start;
        return false;
    }
    m_fileLength = start + length;
    *offset = start;
    return true;
}

EncodedPtr EncoderCache::store(const uint8_t* data, size_t size)
{
    if (size == 0)
        return nullptr;
    const uint64_t length = wholePages(size);
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set once and never cleared, so the message below appears once. A failure to grow the
        // file or to map does not set it, and the next picture tries again.
        if (m_failed)
            return nullptr;
        if (!m_memfd) {
            m_memfd.reset(::memfd_create("sim-encoder-cache", MFD_CLOEXEC));
            if (!m_memfd) {
                std::fprintf(stderr, "sim iav: no memory for replayed pictures (%s), they are encoded each time\n",
                             std::strerror(errno));
                m_failed = true;
                return nullptr;
            }
        }
        if (!allocateLocked(length, &offset))
            return nullptr;
        m_held += length;
    }
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_memfd.get(), static_cast<off_t>(offset));
    if (map == MAP_FAILED) {
        // release() takes m_mutex itself, so this has to stand outside the locked block above.
        release(offset, length);
        return nullptr;
    }
    // Written before the mapping turns read-only; readers get the block only after that.
    std::memcpy(map, data, size);
    ::mprotect(map, length, PROT_READ);
    return std::make_shared<const Block>(*this, static_cast<uint8_t*>(map), offset, length, size);
}

void EncoderCache::release(uint64_t offset, uint64_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pages go back to the system; the range stays in the file as a hole.
    ::fallocate(m_memfd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length));
    m_held -= length;
    // Joins the range with its free neighbours, so that no two free ranges touch. With {0: 4096,
    // 12288: 4096} free, releasing 8192 bytes at 4096 first takes in the range behind, then
    // extends the one in front to {0: 16384}.
    auto next = m_free.lower_bound(offset);
    if (next != m_free.end() && offset + length == next->first) {
        length += next->second;
        next = m_free.erase(next);
    }
    if (next != m_free.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            previous->second += length;
            return;
        }
    }
    m_free[offset] = length;
}

uint64_t EncoderCache::bytesHeld()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

} // namespace sim
