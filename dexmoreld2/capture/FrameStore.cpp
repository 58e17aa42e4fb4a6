// The frame ring: DMA copies into an anonymous driver buffer, the record queue and the
// reservation that drops the oldest frames.
#include "capture/FrameStore.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/Iav.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace {

platform::VideoDriver& driver()
{
    return platform::videoDriver();
}

// JPEG frames travel in rows of this many bytes.
constexpr uint64_t kJpegRow = 1024;
// A JPEG slot holds the chunk reserve, the frame rounded down to whole rows, the row the
// whole-row copy runs past the frame's end and one row to spare.
constexpr uint64_t kJpegSlotExtra = 4608;
static_assert(kJpegSlotExtra >= FrameStore::kChunkReserve + 2 * kJpegRow,
              "a JPEG slot must take the copy's whole rows");

// The driver rounds buffers up to whole pages; a ring left by an earlier run shows this
// length in the query.
constexpr uint32_t kRingBufferLength = (FrameStore::kCapacity + 4095) / 4096 * 4096;
static_assert(kRingBufferLength == 17715200, "the ring's page-rounded length");

// The id of the ring this program allocated last, kept so that the next start can free a
// ring that a crash left behind.
constexpr const char* kRingIdFile = "/tmp/anon_buf_id";

bool overlaps(uint64_t begin, uint64_t size, const FrameInfo& record)
{
    return begin < uint64_t(record.offset) + record.slotSize && begin + size > record.offset;
}

// Rings held by live stores of this process: the start-up clean-up must never free one
// of them, even when the id file names it (a second store in the same process).
std::mutex g_liveRingsMutex;
std::multiset<uint32_t> g_liveRings;

bool isLiveRing(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_liveRingsMutex);
    return g_liveRings.count(id) != 0;
}

void addLiveRing(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_liveRingsMutex);
    g_liveRings.insert(id);
}

void removeLiveRing(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_liveRingsMutex);
    auto it = g_liveRings.find(id);
    if (it != g_liveRings.end())
        g_liveRings.erase(it);
}

} // namespace

FrameStore::FrameStore() = default;

FrameStore::~FrameStore()
{
    std::lock_guard<std::mutex> lock(m_pushMutex);
    _freeLocked();
}

int FrameStore::setup(int iavFd, const uint8_t* bitstreamMap, uint32_t bitstreamSize)
{
    std::lock_guard<std::mutex> lock(m_pushMutex);
    const int result = _allocLocked(iavFd, m_capacity);
    m_bitstreamMap = bitstreamMap;
    m_bitstreamSize = bitstreamSize;
    return result;
}

int FrameStore::allocAnonBuffer(int iavFd, uint64_t size)
{
    std::lock_guard<std::mutex> lock(m_pushMutex);
    return _allocLocked(iavFd, size);
}

void FrameStore::freeAnonBuffer()
{
    std::lock_guard<std::mutex> lock(m_pushMutex);
    _freeLocked();
}

void FrameStore::_freeStaleRing(int iavFd)
{
    // Only the ring recorded by an earlier run is freed: other buffers of the same length
    // may belong to other programs.
    const int recorded = platform::readNumberFile(kRingIdFile, -1);
    for (uint32_t id = 0; id <= platform::kIavMaxBufferId; ++id) {
        platform::IavQueryBuf query{};
        query.bufferId = id;
        if (driver().ioctl(iavFd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)) < 0)
            continue;
        dlog::print("\t%d | %d %d\n", static_cast<int>(id), static_cast<int>(query.length),
                    static_cast<int>(query.offset));
        if (recorded < 0 || id != static_cast<uint32_t>(recorded) || query.length != kRingBufferLength ||
            isLiveRing(id))
            continue;
        uint32_t stale = id;
        if (driver().ioctl(iavFd, platform::IAV_IOC_FREE_BUF, reinterpret_cast<uintptr_t>(&stale)) == 0)
            dlog::print("----------- free anon buf by temp buf id [%d]\n", static_cast<int>(id));
    }
}

int FrameStore::_allocLocked(int iavFd, uint64_t size)
{
    _freeLocked();
    // Slots are laid out over the whole capacity: a smaller ring would be written past.
    if (size < m_capacity || size > UINT32_MAX) {
        dlog::print("FrameStore: a ring of %llu bytes is refused (%llu needed)",
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(m_capacity));
        return -1;
    }
    _freeStaleRing(iavFd);

    dlog::print("----------- alloc mem test");
    platform::IavAnonBufAlloc request{};
    request.flags = platform::kIavAnonAllocate;
    request.length = static_cast<uint32_t>(size);
    const int allocResult =
        driver().ioctl(iavFd, platform::IAV_IOC_ALLOC_ANON_BUF, reinterpret_cast<uintptr_t>(&request));
    if (allocResult < 0) {
        dlog::print("---------- ioctl(IAV_IOC_ALLOC_ANON_BUF) = %d\n", allocResult);
        return -1;
    }
    platform::runCommand("/bin/echo " + std::to_string(request.bufferId) + " > " + kRingIdFile);
    dlog::print("---------- ioctl(IAV_IOC_ALLOC_ANON_BUF) = %d\n", allocResult);
    dlog::print("---------- src_buf_id = %d\n", static_cast<int>(request.bufferId));
    m_iavFd = iavFd;
    m_bufferId = request.bufferId;
    m_size = size;
    m_allocated = true;
    addLiveRing(m_bufferId);

    platform::IavQueryBuf query{};
    query.bufferId = m_bufferId;
    const int queryResult =
        driver().ioctl(iavFd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query));
    dlog::print("---------- ioctl(IAV_IOC_QUERY_BUF) = %d, id = %d, length = %d\n", queryResult,
                static_cast<int>(m_bufferId), static_cast<int>(size));

    void* map = driver().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, iavFd,
                              static_cast<off_t>(request.offset));
    if (map == MAP_FAILED) {
        dlog::print("---------- mmap() fail");
        return -1;
    }
    m_ring = static_cast<uint8_t*>(map);
    return 0;
}

void FrameStore::_freeLocked()
{
    {
        // The records describe bytes of the ring that goes now.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.clear();
        m_sent.clear();
        m_writeOffset = 0;
        m_queueChanged.notify_all();
    }
    if (uint8_t* ring = m_ring.exchange(nullptr))
        driver().munmap(ring, m_size);
    if (m_allocated) {
        uint32_t id = m_bufferId;
        const int result = driver().ioctl(m_iavFd, platform::IAV_IOC_FREE_BUF, reinterpret_cast<uintptr_t>(&id));
        dlog::print("---------- ioctl(IAV_IOC_FREE_BUF) = %d\n", result);
        platform::runCommand(std::string("/bin/rm ") + kRingIdFile);
        removeLiveRing(m_bufferId);
    }
    m_allocated = false;
    m_size = 0;
}

int FrameStore::push(FrameInfo& info)
{
    std::lock_guard<std::mutex> pushLock(m_pushMutex);
    if (info.length == 0 || static_cast<int32_t>(info.length) < 0)
        return -1;
    if (m_ring.load() == nullptr)
        return -1;
    uint64_t stored = 0;
    uint64_t slotSize = 0;
    if (_measure(info, &stored, &slotSize) < 0)
        return -1;

    uint64_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (evict(slotSize, &slot) < 0)
            return -1;
    }

    // Outside the queue lock: the transfer thread keeps sending meanwhile. No record left
    // in the queue overlaps the reserved slot.
    if (info.format == kFrameFormatJpeg)
        _copyJpeg(info, slot);
    else if (info.format == kFrameFormatYuv420 || info.format == kFrameFormatMono8)
        _copyCanvas(info, slot);

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeOffset = slot + slotSize;
        // Every stored size fits 32 bits: the slot fits the ring.
        info.offset = static_cast<uint32_t>(slot);
        info.length = static_cast<uint32_t>(stored);
        info.slotSize = static_cast<uint32_t>(slotSize);
        m_queue.push_back(info);
        // Only peek marks a record in use; a stale mark would pin the slot for ever.
        m_queue.back().inUse = 0;
    }
    // After the unlock: a transfer thread woken while the lock is still held only goes
    // back to sleep on it, one more wake-up of it every frame.
    m_queueChanged.notify_all();
    return 0;
}

int FrameStore::_measure(const FrameInfo& info, uint64_t* stored, uint64_t* slotSize) const
{
    switch (info.format) {
    case kFrameFormatJpeg:
        if (m_bitstreamMap == nullptr || m_bitstreamSize == 0) {
            dlog::print("push() jpeg without a bitstream buffer");
            return -1;
        }
        // The copy reads offset .. offset + length, wrapping once at the buffer's end.
        if (info.offset >= m_bitstreamSize || info.length > m_bitstreamSize) {
            dlog::print("push() jpeg of %u bytes at %u outside the bitstream buffer of %u bytes",
                        info.length, info.offset, m_bitstreamSize);
            return -1;
        }
        *stored = info.length;
        *slotSize = *stored / kJpegRow * kJpegRow + kJpegSlotExtra;
        return 0;
    case kFrameFormatYuv420:
    case kFrameFormatMono8: {
        // In 64 bits: the region comes from client-written registers.
        const uint64_t right = uint64_t(info.rx) + info.rw;
        const uint64_t bottom = uint64_t(info.ry) + info.rh;
        if (info.rw == 0 || info.rh == 0 || right > info.pitch || bottom > info.height) {
            dlog::print("push() region %u,%u %ux%u outside the canvas %ux%u", info.rx, info.ry,
                        info.rw, info.rh, info.pitch, info.height);
            return -1;
        }
        const uint64_t luma = uint64_t(info.rw) * info.rh;
        *stored = info.format == kFrameFormatYuv420 ? luma * 3 / 2 : luma;
        *slotSize = *stored + kChunkReserve;
        return 0;
    }
    default:
        *stored = info.length;
        *slotSize = info.length;
        return 0;
    }
}

int FrameStore::evict(uint64_t slotSize, uint64_t* slotOffset)
{
    // A frame that can never fit costs no queued frame.
    if (slotSize > m_capacity) {
        dlog::print("buffer full");
        return -1;
    }
    if (m_queue.empty() && m_sent.empty()) {
        m_writeOffset = 0;
        *slotOffset = 0;
        return 0;
    }
    const uint64_t writeOffset = m_writeOffset;
    // Kept frames are overwritten in the order they were written: the ring goes on.
    if (m_queue.empty() && m_writeOffset + slotSize >= m_capacity)
        m_writeOffset = 0;

    constexpr size_t kNone = SIZE_MAX;
    size_t last = kNone;
    for (size_t j = 0; j < m_queue.size(); ++j) {
        const FrameInfo& record = m_queue[j];
        if (m_writeOffset + slotSize >= m_capacity)
            m_writeOffset = 0;
        if (overlaps(m_writeOffset, slotSize, record)) {
            // The frame being sent stays: the new slot goes behind it.
            if (j == 0 && record.inUse)
                m_writeOffset = uint64_t(record.offset) + record.slotSize;
            last = j;
        }
    }
    // A sent frame a host is still asking for keeps its bytes: the new frame is the one
    // dropped (while the sensor outruns the link one frame goes either way), nothing else.
    const int64_t now = platform::monotonicNs();
    for (const SentFrame& sent : m_sent) {
        if (std::max(sent.heldUntilNs, sent.keptUntilNs) > now && overlaps(m_writeOffset, slotSize, sent.info)) {
            m_writeOffset = writeOffset;
            ++m_refusedForHeld;
            return -1;
        }
    }
    if (last != kNone)
        _dropUpToLocked(last);

    // A wrap after moving behind the frame being sent can land on it again; every kept
    // record is checked against the final range.
    bool fits = m_writeOffset + slotSize <= m_capacity;
    for (const FrameInfo& record : m_queue) {
        if (overlaps(m_writeOffset, slotSize, record))
            fits = false;
    }
    if (!fits) {
        dlog::print("buffer full");
        return -1;
    }
    // A sent frame is only kept while nothing needs its bytes.
    for (auto it = m_sent.begin(); it != m_sent.end();) {
        if (overlaps(m_writeOffset, slotSize, it->info))
            it = m_sent.erase(it);
        else
            ++it;
    }
    *slotOffset = m_writeOffset;
    return 0;
}

// Drops the records up to index `last`, but not the one in use; the rest keep their order.
void FrameStore::_dropUpToLocked(size_t last)
{
    size_t kept = 0;
    for (size_t j = 0; j < m_queue.size(); ++j) {
        if (m_queue[j].inUse || j > last) {
            if (kept != j)
                m_queue[kept] = m_queue[j];
            ++kept;
        }
    }
    m_queue.resize(kept);
}

int FrameStore::_dmaCopy(uint32_t sourceBuffer, uint64_t sourceOffset, uint32_t sourcePitch,
                         uint64_t destinationOffset, uint32_t destinationPitch, uint32_t width,
                         uint32_t rows)
{
    platform::IavGdmaCopy copy{};
    copy.srcBuffer = sourceBuffer;
    copy.dstBuffer = m_bufferId;
    copy.srcOffset = sourceOffset;
    copy.dstOffset = destinationOffset;
    copy.srcPitch = sourcePitch;
    copy.dstPitch = destinationPitch;
    copy.width = width;
    copy.height = rows;
    return driver().ioctl(m_iavFd, platform::IAV_IOC_GDMA_COPY, reinterpret_cast<uintptr_t>(&copy));
}

// `bytes` bytes from bitstream offset `source` to ring offset `destination`, where a copy
// of whole rows would read past the buffer's end: the whole rows by DMA, the rest by the
// processor (from the last whole row on; a run shorter than a row goes by processor alone).
void FrameStore::_copyBitstreamRun(uint64_t source, uint64_t bytes, uint64_t destination)
{
    const uint64_t rows = bytes / kJpegRow;
    if (rows > 0 &&
        _dmaCopy(platform::kIavBufferBitstream, source, kJpegRow, destination, kJpegRow, kJpegRow,
                 static_cast<uint32_t>(rows)) < 0)
        dlog::print("Copy - IAV_IOC_GDMA_COPY error %d\n", static_cast<int>(source + (rows - 1) * kJpegRow));
    const uint64_t from = rows > 0 ? (rows - 1) * kJpegRow : 0;
    std::memcpy(m_ring.load() + destination + from, m_bitstreamMap + source + from, bytes - from);
}

void FrameStore::_copyJpeg(const FrameInfo& info, uint64_t slot)
{
    const uint64_t offset = info.offset;
    const uint64_t length = info.length;
    const uint64_t size = m_bitstreamSize;
    const uint64_t destination = slot + kChunkReserve;
    const uint64_t rows = length / kJpegRow;

    int path;
    if (offset + (rows + 1) * kJpegRow <= size) {
        path = 0;
        if (_dmaCopy(platform::kIavBufferBitstream, offset, kJpegRow, destination, kJpegRow, kJpegRow,
                     static_cast<uint32_t>(rows + 1)) < 0)
            dlog::print("Copy - IAV_IOC_GDMA_COPY error %d\n", static_cast<int>(offset + length));
    } else if (offset + length <= size) {
        path = 2;
        _copyBitstreamRun(offset, length, destination);
    } else {
        // The frame continues at the start of the buffer; it is stored in one piece.
        path = 1;
        const uint64_t first = size - offset;
        _copyBitstreamRun(offset, first, destination);
        const uint64_t rest = offset + length - size;
        const uint64_t restRows = rest / kJpegRow + 1;
        if (restRows * kJpegRow <= size) {
            if (_dmaCopy(platform::kIavBufferBitstream, 0, kJpegRow, destination + first, kJpegRow,
                         kJpegRow, static_cast<uint32_t>(restRows)) < 0)
                dlog::print("Copy - IAV_IOC_GDMA_COPY error %d\n", static_cast<int>(rest));
        } else {
            // Only a buffer that is not whole rows long gets here.
            _copyBitstreamRun(0, rest, destination + first);
        }
    }

    const uint8_t* end = m_ring.load() + destination + length;
    if (length < 2 || end[-2] != 0xFF || end[-1] != 0xD9)
        dlog::print("push() jpeg image eoi error [%d %d]\n", path, static_cast<int>(length % kJpegRow));
}

void FrameStore::_copyCanvas(const FrameInfo& info, uint64_t slot)
{
    const uint64_t planeBytes = uint64_t(info.pitch) * info.height;
    const uint64_t destination = slot + kChunkReserve;
    _copyPlane(info.offset, planeBytes, info.height, info.pitch, info.rx, info.ry, info.rw, info.rh,
               destination);
    // A one-row region has no chroma row.
    if (info.format != kFrameFormatYuv420 || info.rh / 2 == 0)
        return;
    _copyPlane(info.length, planeBytes / 2, info.height / 2, info.pitch, info.rx, info.ry / 2, info.rw,
               info.rh / 2, destination + uint64_t(info.rw) * info.rh);
}

// The region (x, y, width, rows) of one canvas plane, packed into rows of `width` bytes.
void FrameStore::_copyPlane(uint64_t plane, uint64_t planeBytes, uint32_t planeRows, uint32_t pitch,
                            uint32_t x, uint32_t y, uint32_t width, uint32_t rows, uint64_t destination)
{
    if (_dmaCopy(platform::kIavBufferDsp, plane + uint64_t(y) * pitch + x, pitch, destination, width,
                 width, rows) < 0)
        dlog::print("IAV_IOC_GDMA_COPY error %d %d %d w=%d h=%d rx=%d ry=%d rw=%d rh=%d\n",
                    static_cast<int>(plane), static_cast<int>(planeBytes), static_cast<int>(destination),
                    static_cast<int>(pitch), static_cast<int>(planeRows), static_cast<int>(x),
                    static_cast<int>(y), static_cast<int>(width), static_cast<int>(rows));
}

int FrameStore::peek(FrameInfo& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return _peekLocked(out);
}

int FrameStore::waitPeek(FrameInfo& out, const std::atomic<bool>& waiting)
{
    return waitPeek(out, [&waiting] { return waiting.load(); });
}

int FrameStore::waitPeek(FrameInfo& out, const std::function<bool()>& keepWaiting)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queueChanged.wait(lock, [&] { return !m_queue.empty() || !keepWaiting(); });
    return _peekLocked(out);
}

void FrameStore::wake()
{
    // Under the lock, so a waiter between its test of the flag and its sleep cannot miss it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queueChanged.notify_all();
}

int FrameStore::_peekLocked(FrameInfo& out)
{
    if (m_queue.empty()) {
        out.length = 0;
        return -1;
    }
    m_queue.front().inUse = 1;
    out = m_queue.front();
    return static_cast<int>(m_queue.size());
}

void FrameStore::pop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty() || !m_queue.front().inUse)
        return;
    if (m_keepSent > 0) {
        if (m_sent.size() >= m_keepSent)
            m_sent.pop_front();
        SentFrame sent;
        sent.info = m_queue.front();
        sent.info.inUse = 0;
        sent.sentAtNs = platform::monotonicNs();
        m_sent.push_back(sent);
    }
    m_queue.pop_front();
}

void FrameStore::keepSent(size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepSent = count;
    while (m_sent.size() > m_keepSent)
        m_sent.pop_front();
}

int FrameStore::readSent(uint64_t sequence, FrameInfo* record, uint64_t from, uint8_t* out,
                         size_t length) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t* ring = m_ring.load();
    for (const SentFrame& held : m_sent) {
        const FrameInfo& sent = held.info;
        if (sent.sequence != sequence)
            continue;
        if (from > sent.length || length > sent.length - from || ring == nullptr)
            return -1;
        if (record != nullptr)
            *record = sent;
        // Under the lock: no reservation can take these bytes meanwhile.
        if (length > 0)
            std::memcpy(out, ring + sent.offset + kChunkReserve + from, length);
        return 0;
    }
    return -1;
}

void FrameStore::holdSent(uint64_t sequence, int64_t forNs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (SentFrame& sent : m_sent) {
        if (sent.info.sequence == sequence)
            sent.heldUntilNs = std::min(platform::monotonicNs() + forNs, sent.sentAtNs + kMaxHoldNs);
    }
}

void FrameStore::keepRecentSent(uint64_t sequence, int64_t forNs, uint64_t maxBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = platform::monotonicNs();
    uint64_t kept = 0;
    for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it) {
        if (it->info.sequence == sequence)
            it->keptUntilNs = now + forNs;
        if (it->keptUntilNs <= now) {
            it->keptUntilNs = 0;
            continue;
        }
        kept += it->info.slotSize;
        if (kept > maxBytes)
            it->keptUntilNs = 0;
    }
}

uint64_t FrameStore::refusedForHeld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusedForHeld;
}

size_t FrameStore::queued() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}
