// Driver buffers: the fixed ones, anonymous ones, mapping them and DMA between them.
#include "IavSim.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

using namespace platform;

namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t MiB = 1024 * 1024;

// Where the fixed buffers sit in the driver's address space, and how big they are. The
// DSP buffer holds canvas slots and, at its top, the two EFM partitions.
constexpr uint32_t kDspLength = 64 * MiB;
// The fixed ranges must not overlap, because bufferByOffsetLocked returns the first one that holds
// an offset. They touch in places: the DSP buffer ends at 0x10000000 + 64 MiB = 0x14000000, where
// the bitstream buffer starts, and that one ends at 0x15000000, where the user buffer starts.
constexpr uint64_t kDspOffset = 0x10000000;
constexpr uint32_t kEfmPartitionLength = 1 * MiB;
constexpr uint32_t kEfmPartitions = 2;
// Below the partitions, the canvases' slots and motion-estimation buffers.
constexpr size_t kCanvasArea = kDspLength - kEfmPartitions * kEfmPartitionLength;
constexpr uint32_t kCanvasSlots = 8;
constexpr uint32_t kBitstreamLength = 16 * MiB;
constexpr uint64_t kBitstreamOffset = 0x14000000;
constexpr uint32_t kUserLength = 1 * MiB;
constexpr uint64_t kUserOffset = 0x15000000;
constexpr uint32_t kOverlayLength = 2 * MiB;
constexpr uint64_t kOverlayOffset = 0x15200000;

// Anonymous buffers: ids from 8 (below are the fixed kinds), offsets in a window that
// stays below 2 GiB so that they print as plain ints.
constexpr uint32_t kFirstAnonId = 8;
constexpr uint64_t kAnonBase = 0x20000000;
constexpr uint64_t kAnonEnd = 0x7FFFF000;
// Caps the sum of all anonymous lengths. The window itself is about 1.5 GiB, so address space is
// left over for the gaps that freed buffers leave.
constexpr uint64_t kAnonLimit = 512ull * MiB;

// Adding kPage - 1 and clearing the low bits works because kPage is a power of two: 1 gives 4096,
// 4096 stays as it is and 4097 gives 8192.
uint64_t roundUpPage(uint64_t n)
{
    return (n + kPage - 1) & ~static_cast<uint64_t>(kPage - 1);
}

// The last byte a row-wise transfer touches, plus one; false when it overflows.
bool transferEnd(uint64_t offset, uint32_t pitch, uint32_t width, uint32_t height, uint64_t* end)
{
    // The last row counts with its width, not its pitch, so a picture may end flush with its
    // buffer: offset 100, pitch 64, width 16 and height 3 give 100 + 2 * 64 + 16 = 244. Height
    // must be at least 1, or height - 1 wraps; gdmaCopy turns away 0 before it calls this.
    const uint64_t rows = static_cast<uint64_t>(height - 1) * pitch;
    if (offset > UINT64_MAX - rows - width)
        return false;
    *end = offset + rows + width;
    return true;
}

} // namespace

// Runs when the last BufferPtr goes. A copy under way holds its own, so freeBuf cannot unmap the
// memory beneath it.
SimBuffer::~SimBuffer()
{
    // The memfd closes after the view is gone.
    if (map != nullptr)
        ::munmap(map, mapLength);
}

// Maps the same memfd pages twice in a row, so that an access running past the first half goes on
// at the buffer's start. The length must be a whole number of pages, as the second half is placed
// at base + length. On failure it returns MAP_FAILED with errno set, like mmap itself.
void* mapMirror(int memfd, size_t length, int prot, int share, void* fixedAddress)
{
    const int reserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | (fixedAddress != nullptr ? MAP_FIXED : 0);
    // Reserving both halves in one go finds a free stretch of address space; the MAP_FIXED calls
    // below then replace only pages of this reservation and not some other mapping.
    void* reserved = ::mmap(fixedAddress, 2 * length, PROT_NONE, reserveFlags, -1, 0);
    if (reserved == MAP_FAILED)
        return MAP_FAILED;
    uint8_t* base = static_cast<uint8_t*>(reserved);
    for (int half = 0; half < 2; ++half) {
        void* at = ::mmap(base + half * length, length, prot, share | MAP_FIXED, memfd, 0);
        if (at == MAP_FAILED) {
            // munmap may change errno, and the caller should see why the mapping failed.
            const int saved = errno;
            ::munmap(reserved, 2 * length);
            errno = saved;
            return MAP_FAILED;
        }
    }
    return reserved;
}

// Builds the buffer on a memfd, so that the simulator's own view and those handed out by
// SimIav::mmap can share the same pages, which start out as zeros. Returns null on failure; the
// half-built SimBuffer then closes its memfd as it goes.
BufferPtr makeBuffer(uint32_t id, uint32_t length, uint64_t offset, bool mirrored)
{
    auto buffer = std::make_shared<SimBuffer>();
    buffer->id = id;
    buffer->length = length;
    buffer->offset = offset;
    buffer->mirrored = mirrored;
    char name[32];
    std::snprintf(name, sizeof(name), "iav-buffer-%u", id);
    buffer->memfd.reset(::memfd_create(name, MFD_CLOEXEC));
    if (!buffer->memfd)
        return nullptr;
    // A new memfd is empty, and touching a mapping beyond the file's end raises SIGBUS, so it gets
    // its full size before it is mapped.
    if (::ftruncate(buffer->memfd.get(), length) != 0)
        return nullptr;
    void* map = MAP_FAILED;
    if (mirrored) {
        map = mapMirror(buffer->memfd.get(), length, PROT_READ | PROT_WRITE, MAP_SHARED, nullptr);
        // Both halves count here, since the destructor unmaps the whole view in one call.
        buffer->mapLength = 2 * static_cast<size_t>(length);
    } else {
        map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->memfd.get(), 0);
        buffer->mapLength = length;
    }
    if (map == MAP_FAILED)
        return nullptr;
    // Stored only after the check above, so that the destructor does not pass MAP_FAILED to
    // munmap.
    buffer->map = static_cast<uint8_t*>(map);
    return buffer;
}

// Creates the four fixed buffers on first use and returns 0 or an errno value. The caller holds
// m_mutex.
int SimIav::ensureBuffersLocked()
{
    // The DSP buffer stands for the whole set: the four are made in one pass, and a failure
    // part-way goes through releaseAllLocked.
    if (m_fixed[kIavBufferDsp])
        return 0;
    struct Fixed {
        uint32_t id;
        uint32_t length;
        uint64_t offset;
    };
    const Fixed fixed[] = {
        {kIavBufferDsp, kDspLength, kDspOffset},
        {kIavBufferBitstream, kBitstreamLength, kBitstreamOffset},
        {kIavBufferUser, kUserLength, kUserOffset},
        {kIavBufferOverlay, kOverlayLength, kOverlayOffset},
    };
    for (const Fixed& f : fixed) {
        // Only the bitstream buffer is mirrored, which makes its view 32 MiB long for 16 MiB of
        // memory.
        BufferPtr buffer = makeBuffer(f.id, f.length, f.offset, f.id == kIavBufferBitstream);
        if (!buffer) {
            // Taken before fprintf, which may change errno.
            const int error = errno != 0 ? errno : ENOMEM;
            std::fprintf(stderr, "sim iav: cannot create buffer %u: %s\n", f.id, std::strerror(error));
            releaseAllLocked();
            return error;
        }
        m_fixed[f.id] = buffer;
        publishBufferLocked(f.id, buffer.get());
    }
    return 0;
}

// Null for an id that has no buffer, be it an empty fixed slot or an unknown anonymous id, so
// callers must test the result.
BufferPtr SimIav::bufferByIdLocked(uint32_t id) const
{
    if (id < m_fixed.size())
        return m_fixed[id];
    auto it = m_anon.find(id);
    return it == m_anon.end() ? nullptr : it->second;
}

// Finds the buffer that holds the offset, which may lie anywhere inside it and not just at its
// start; null when it falls in a gap.
BufferPtr SimIav::bufferByOffsetLocked(uint64_t offset) const
{
    for (const BufferPtr& buffer : m_fixed) {
        if (buffer && offset >= buffer->offset && offset < buffer->offset + buffer->length)
            return buffer;
    }
    // upper_bound gives the first range that starts after the offset, so the one before it is the
    // only candidate. With ranges at 0x20000000 and 0x20003000, offset 0x20001000 steps back to
    // the first, and the length check below then tells whether it reaches that far.
    auto it = m_anonRanges.upper_bound(offset);
    if (it == m_anonRanges.begin())
        return nullptr;
    --it;
    BufferPtr buffer = bufferByIdLocked(it->second);
    if (!buffer || offset >= buffer->offset + buffer->length)
        return nullptr;
    return buffer;
}

// Stands in for mmap on a driver descriptor: the offset selects the buffer, and the mapping is
// made on that buffer's memfd. The lock covers only the lookup; the BufferPtr keeps the buffer
// alive after that.
void* SimIav::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    BufferPtr buffer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_handles.count(fd) == 0) {
            errno = EBADF;
            return MAP_FAILED;
        }
        // A negative offset leaves the buffer null and ends as ENXIO, like an offset that belongs
        // to no buffer.
        if (offset >= 0)
            buffer = bufferByOffsetLocked(static_cast<uint64_t>(offset));
    }
    if (!buffer) {
        errno = ENXIO;
        return MAP_FAILED;
    }
    // An injected failure is asked for only once the buffer is known, as it is looked up by buffer
    // id.
    if (int error = m_failures.take(sim::kIavMmap, buffer->id)) {
        errno = error;
        return MAP_FAILED;
    }
    const int share = flags & (MAP_SHARED | MAP_PRIVATE);
    // The offset relative to the buffer is also the offset in its memfd, and mmap accepts only
    // whole pages there.
    const uint64_t within = static_cast<uint64_t>(offset) - buffer->offset;
    if (length == 0 || within % kPage != 0 || share == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // The bitstream buffer mapped at twice its size is the mirror the callers rely on:
    // its second half shows the buffer's start again, so a wrapped frame reads in one
    // piece.
    if (buffer->mirrored && within == 0 && length == 2 * static_cast<size_t>(buffer->length))
        return mapMirror(buffer->memfd.get(), buffer->length, prot, share, (flags & MAP_FIXED) != 0 ? addr : nullptr);
    if (within + length > buffer->length) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return ::mmap(addr, length, prot, flags, buffer->memfd.get(), static_cast<off_t>(within));
}

int SimIav::munmap(void* addr, size_t length)
{
    return ::munmap(addr, length);
}

// Returns an errno value instead of setting errno, as the other request handlers here do.
// Descriptors below kFastHandles are checked through atomics without taking m_mutex; the rest need
// the lock to look in m_handles.
int SimIav::queryBuf(int fd, uintptr_t arg)
{
    IavQueryBuf query;
    std::memcpy(&query, reinterpret_cast<const void*>(arg), sizeof(query));
    // The value is dropped; the ordering is what counts. The relaxed reads below cannot move ahead
    // of an acquire load.
    m_published.load(std::memory_order_acquire);
    if (fd >= 0 && fd < kFastHandles) {
        if (!m_openHandles[fd].load(std::memory_order_relaxed))
            return EBADF;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_handles.count(fd) == 0)
            return EBADF;
    }
    if (query.bufferId > kIavMaxBufferId)
        return EINVAL;
    const BufferSlot& slot = m_bufferSlots[query.bufferId];
    const uint32_t length = slot.length.load(std::memory_order_relaxed);
    // Length 0 marks a slot without a buffer, so it must be read before the offset is used.
    if (length == 0)
        return EINVAL;
    query.length = length;
    query.offset = slot.offset.load(std::memory_order_relaxed);
    std::memcpy(reinterpret_cast<void*>(arg), &query, sizeof(query));
    return 0;
}

int SimIav::querySubBuf(int fd, uintptr_t arg)
{
    IavSubBufferQuery query;
    std::memcpy(&query, reinterpret_cast<const void*>(arg), sizeof(query));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    if (query.bufferId != kIavBufferDsp || !m_fixed[kIavBufferDsp])
        return EINVAL;
    // Bits for partitions that do not exist are dropped, not refused: a map of 5 goes back to the
    // caller as 1.
    query.partitionMap &= (1u << kEfmPartitions) - 1;
    // 0x10000000 + 64 MiB - 2 MiB = 0x13E00000 for partition 0, and partition 1 follows at
    // 0x13F00000.
    const uint64_t efmBase = kDspOffset + kDspLength - kEfmPartitions * kEfmPartitionLength;
    for (uint32_t p = 0; p < kIavMaxPartitions; ++p) {
        const bool present = (query.partitionMap & (1u << p)) != 0;
        query.length[p] = present ? kEfmPartitionLength : 0;
        query.offset[p] = present ? efmBase + p * kEfmPartitionLength : 0;
    }
    std::memcpy(reinterpret_cast<void*>(arg), &query, sizeof(query));
    return 0;
}

// Picks the lowest free id and the lowest gap that fits, then records the buffer in m_anon,
// m_anonRanges, m_anonBytes and its published slot. freeBuf has to undo all four. Nothing is
// recorded until makeBuffer has succeeded.
int SimIav::allocAnon(int fd, uintptr_t arg)
{
    IavAnonBufAlloc request;
    std::memcpy(&request, reinterpret_cast<const void*>(arg), sizeof(request));
    if ((request.flags & kIavAnonAllocate) == 0 || request.length == 0)
        return EINVAL;
    const uint64_t length = roundUpPage(request.length);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    if (m_anonBytes + length > kAnonLimit)
        return ENOMEM;
    uint32_t id = kFirstAnonId;
    while (id <= kIavMaxBufferId && m_anon.count(id) != 0)
        ++id;
    if (id > kIavMaxBufferId)
        return ENOMEM;
    // First fit among the ranges in use, so that freed space is used again.
    uint64_t offset = kAnonBase;
    // The map runs in order of offset. With one page in use at 0x20000000 and one at 0x20003000, a
    // request for 0x2000 bytes moves past the first to 0x20001000, ends exactly at 0x20003000 and
    // is placed there; one for 0x3000 bytes goes on to 0x20004000.
    for (const auto& range : m_anonRanges) {
        if (offset + length <= range.first)
            break;
        offset = std::max<uint64_t>(offset, range.first + m_anon.at(range.second)->length);
    }
    if (offset + length > kAnonEnd)
        return ENOMEM;

    BufferPtr buffer = makeBuffer(id, static_cast<uint32_t>(length), offset, false);
    if (!buffer)
        return errno != 0 ? errno : ENOMEM;
    m_anon[id] = buffer;
    publishBufferLocked(id, buffer.get());
    m_anonRanges[offset] = id;
    m_anonBytes += length;

    request.bufferId = id;
    request.offset = offset;
    std::memcpy(reinterpret_cast<void*>(arg), &request, sizeof(request));
    return 0;
}

int SimIav::freeBuf(int fd, uintptr_t arg)
{
    uint32_t id = 0;
    std::memcpy(&id, reinterpret_cast<const void*>(arg), sizeof(id));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    // A fixed buffer that exists cannot be freed and gives EPERM; an empty fixed slot is simply an
    // unknown buffer.
    if (id < m_fixed.size())
        return m_fixed[id] ? EPERM : EINVAL;
    auto it = m_anon.find(id);
    if (it == m_anon.end())
        return EINVAL;
    // Mappings the callers still hold keep the memory; the id and the range are free.
    m_anonRanges.erase(it->second->offset);
    m_anonBytes -= it->second->length;
    publishBufferLocked(id, nullptr);
    // Comes last, since the lines above still read the offset and length through the iterator.
    m_anon.erase(it);
    return 0;
}

// Copies a rectangle row by row between two buffers, or within one. m_mutex is held only to look
// the buffers up; the pixels move under m_content, so a long copy does not hold up the other
// requests.
int SimIav::gdmaCopy(int fd, uintptr_t arg)
{
    IavGdmaCopy copy;
    std::memcpy(&copy, reinterpret_cast<const void*>(arg), sizeof(copy));
    BufferPtr source;
    BufferPtr destination;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_handles.count(fd) == 0)
            return EBADF;
        source = bufferByIdLocked(copy.srcBuffer);
        destination = bufferByIdLocked(copy.dstBuffer);
    }
    if (!source || !destination || copy.width == 0 || copy.height == 0)
        return EINVAL;
    // A row wider than its pitch would run into the next one. A single row has no next one, so its
    // pitch does not matter.
    if (copy.height > 1 && (copy.width > copy.srcPitch || copy.width > copy.dstPitch))
        return EINVAL;
    uint64_t sourceEnd = 0;
    uint64_t destinationEnd = 0;
    if (!transferEnd(copy.srcOffset, copy.srcPitch, copy.width, copy.height, &sourceEnd) ||
        !transferEnd(copy.dstOffset, copy.dstPitch, copy.width, copy.height, &destinationEnd))
        return EINVAL;
    // The engine works on the buffer itself, never through the bitstream mirror.
    if (sourceEnd > source->length || destinationEnd > destination->length)
        return EINVAL;

    std::lock_guard<std::mutex> content(m_content);
    // The copy is the engine's time, not the driver's.
    const SimCallPause engine;
    // Read after the lock is taken, so m_dmaTime leaves out the wait for m_content but includes
    // any canvas painting below.
    const uint64_t startNs = ThreadTime::clockNs();
    // A canvas not yet painted past its head is painted before the engine reads it, and
    // before it writes into one, so that the bytes it leaves are those of its frame.
    finishCanvasesLocked(*source, copy.srcOffset, sourceEnd);
    finishCanvasesLocked(*destination, copy.dstOffset, destinationEnd);
    for (uint32_t row = 0; row < copy.height; ++row) {
        // The row is widened to 64 bits before the multiplication, which could wrap in 32.
        std::memmove(destination->map + copy.dstOffset + static_cast<uint64_t>(row) * copy.dstPitch,
                     source->map + copy.srcOffset + static_cast<uint64_t>(row) * copy.srcPitch, copy.width);
    }
    m_dmaTime.add(ThreadTime::clockNs() - startNs);
    return 0;
}

int SimIav::queryCanvasMemBlock(int fd, uintptr_t arg)
{
    IavCanvasMemBlock block;
    std::memcpy(&block, reinterpret_cast<const void*>(arg), sizeof(block));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handles.count(fd) == 0)
        return EBADF;
    if ((block.canvasMask >> kIavMaxCanvases) != 0)
        return EINVAL;
    // The mask is kept across the memset, so that canvases which hold nothing go back as zeros.
    const uint32_t mask = block.canvasMask;
    std::memset(&block, 0, sizeof(block));
    block.canvasMask = mask;
    // Only canvas 0 (the main buffer's) holds frames: its slots from the DSP buffer's
    // start, then its motion-estimation buffer, a quarter-size luma plane per slot. The
    // DSP runs no motion estimation here, so that buffer stays zero.
    const CanvasLayout layout = canvasLayoutLocked();
    if ((mask & 1u) != 0 && layout.slots > 0) {
        IavCanvasMemory& canvas = block.canvas[0];
        canvas.yuv.offset = kDspOffset;
        // The last slot counts without its page padding. For 1920x1080 that is 7 * 3112960 +
        // 3110400 = 24901120 bytes.
        canvas.yuv.size = static_cast<uint32_t>((layout.slots - 1) * layout.slotBytes + layout.lumaBytes * 3 / 2);
        const uint64_t meStart = layout.slots * layout.slotBytes;
        const uint64_t meBytes = roundUpPage(uint64_t{layout.pitch / 4} * (layout.height / 4) * layout.slots);
        // The buffer is reported only if it ends below the EFM partitions; otherwise its offset
        // and size stay 0.
        if (meStart + meBytes <= kCanvasArea) {
            canvas.me.offset = kDspOffset + meStart;
            canvas.me.size = static_cast<uint32_t>(meBytes);
        }
    }
    std::memcpy(reinterpret_cast<void*>(arg), &block, sizeof(block));
    return 0;
}

// Derives the slots from the encoder's main buffer at each call, so a changed size takes effect at
// once. At 1920x1080 the pitch is 1920, luma takes 2073600 bytes, and luma with chroma 3110400,
// rounded up to 3112960 per slot. The canvas area would hold 20 of these, so kCanvasSlots limits
// it to 8; at 4096x4096 a slot takes 24 MiB and only 2 fit.
SimIav::CanvasLayout SimIav::canvasLayoutLocked() const
{
    CanvasLayout layout;
    const IavBufferState& main = m_encoder.buffer[0];
    if (!main.enabled || main.width == 0 || main.height == 0)
        return layout;
    layout.width = std::min<uint32_t>(main.width, 4096) & ~1u;
    layout.height = std::min<uint32_t>(main.height, 4096) & ~1u;
    layout.pitch = (layout.width + 31) & ~31u;
    layout.lumaBytes = static_cast<size_t>(layout.pitch) * layout.height;
    layout.slotBytes = roundUpPage(layout.lumaBytes + layout.lumaBytes / 2);
    layout.slots = static_cast<uint32_t>(std::min<size_t>(kCanvasSlots, kCanvasArea / layout.slotBytes));
    if (layout.slots == 0)
        layout = CanvasLayout();
    return layout;
}

} // namespace sim
