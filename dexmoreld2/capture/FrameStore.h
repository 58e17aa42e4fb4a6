// The frames waiting to go out over GigE Vision: their bytes in a ring inside an
// anonymous video-driver buffer, their records in a queue, oldest first.
//
// The frame sink pushes: the push copies the frame with the driver's DMA engine out of
// the bitstream buffer (JPEG) or the DSP buffer (canvas region) into the ring and queues
// its record. The transfer thread peeks at the oldest record, sends the frame from the
// ring and pops it. When the ring runs full the oldest frames whose space is needed are
// dropped, never the one being sent (the head record after a peek).
//
// The transfer thread sleeps in waitPeek while the queue is empty; a push wakes it.
//
// Every slot starts with kChunkReserve bytes the push leaves alone: the GVSP sender puts
// a frame's chunk bytes there. The frame's bytes are at ring() + offset + kChunkReserve.
#pragma once

#include "frame/FrameInfo.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class FrameStore {
public:
    static constexpr uint64_t kCapacity = 17713664;   // 0x10E4A00
    static constexpr uint32_t kChunkReserve = 2560;   // unwritten head of every slot
    static constexpr int64_t kMaxHoldNs = 200000000;  // see holdSent

    FrameStore();
    ~FrameStore();
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // Allocates and maps the ring (allocAnonBuffer) and remembers the bitstream source of
    // JPEG copies: the driver's bitstream mapping and the buffer's size. 0, or -1 when the
    // ring could not be had (every push then fails).
    int setup(int iavFd, const uint8_t* bitstreamMap, uint32_t bitstreamSize);

    // Frees the ring an earlier run of this program left behind (its id is recorded in
    // /tmp/anon_buf_id), then allocates and maps `size` bytes (at least kCapacity: the
    // slots span the whole capacity). A ring this store already holds is freed first. 0, or
    // -1 when the size is refused or the allocation or the mapping failed.
    int allocAnonBuffer(int iavFd, uint64_t size);
    // Unmaps and frees the ring and forgets the queued frames; a second call does nothing.
    void freeAnonBuffer();

    // Stores the frame and queues its record; on success `info` says where it went
    // (offset: slot in the ring, length: bytes stored, slotSize). 0 stored and queued,
    // -1 not (nothing queued). Pushes are serialised among themselves.
    int push(FrameInfo& info);
    // -1 when empty (out.length = 0); else marks the oldest record in use, copies it into
    // `out` and returns the number of queued records.
    int peek(FrameInfo& out);
    // As peek, but while the queue is empty it waits for a push, as long as `waiting`
    // holds: -1 when it gave up because `waiting` turned false. Whoever clears `waiting`
    // calls wake() afterwards.
    int waitPeek(FrameInfo& out, const std::atomic<bool>& waiting);
    // The same while `keepWaiting` holds; it is tested under the store's lock, so whoever
    // changes what it tests calls wake() afterwards.
    int waitPeek(FrameInfo& out, const std::function<bool()>& keepWaiting);
    // Makes every waitPeek look at its `waiting` flag again.
    void wake();
    // Removes the oldest record, but only once peek has marked it in use. With keepSent
    // the record is kept aside as sent, its bytes in place, until a later push needs
    // them or `count` newer frames have been sent.
    void pop();
    void keepSent(size_t count);
    // A sent frame still kept: its record (when `record` is not null) and `length` of its
    // bytes from `from` on, copied into `out`. 0, or -1 when the frame is gone or the
    // range lies outside it.
    int readSent(uint64_t sequence, FrameInfo* record, uint64_t from, uint8_t* out,
                 size_t length) const;

    // Keeps a sent frame's bytes for `forNs` from now (a host is asking for some of
    // them again): a push that would take them is refused instead. No frame is held
    // longer than kMaxHoldNs after it was sent, so a host cannot stop the stream.
    void holdSent(uint64_t sequence, int64_t forNs);
    // Keeps a frame just sent for `forNs` whether a host asks for it or not, among the
    // newest sent frames whose slots take at most `maxBytes` together: an older one loses
    // this keep (not a hold a host asked for), so new frames always have the rest of
    // the ring.
    void keepRecentSent(uint64_t sequence, int64_t forNs, uint64_t maxBytes);
    // Pushes refused because they would have taken a held frame's bytes.
    uint64_t refusedForHeld() const;

    // The ring's mapping, nullptr without one.
    uint8_t* ring() const { return m_ring.load(); }
    size_t queued() const;

private:
    int _allocLocked(int iavFd, uint64_t size);
    void _freeLocked();
    void _freeStaleRing(int iavFd);
    int _measure(const FrameInfo& info, uint64_t* stored, uint64_t* slotSize) const;
    // Reserves a slot of `slotSize` at the write offset, dropping the queued frames it
    // overlaps (never the one being sent); called with the mutex held. 0, or -1 when full.
    int evict(uint64_t slotSize, uint64_t* slotOffset);
    void _copyJpeg(const FrameInfo& info, uint64_t slotOffset);
    void _dropUpToLocked(size_t last);
    void _copyCanvas(const FrameInfo& info, uint64_t slotOffset);
    void _copyPlane(uint64_t plane, uint64_t planeBytes, uint32_t planeRows, uint32_t pitch, uint32_t x,
                    uint32_t y, uint32_t width, uint32_t rows, uint64_t destination);
    int _dmaCopy(uint32_t sourceBuffer, uint64_t sourceOffset, uint32_t sourcePitch,
                 uint64_t destinationOffset, uint32_t destinationPitch, uint32_t width,
                 uint32_t rows);
    void _copyBitstreamRun(uint64_t source, uint64_t bytes, uint64_t destination);

    // Serialises whole pushes and the ring's set-up and release: a reservation is only
    // published at the append, so two pushes must never overlap.
    std::mutex m_pushMutex;

    // The anonymous buffer; changed only under m_pushMutex.
    int m_iavFd = -1;
    uint32_t m_bufferId = 0;
    uint64_t m_size = 0;
    std::atomic<uint8_t*> m_ring{nullptr};
    bool m_allocated = false;

    const uint8_t* m_bitstreamMap = nullptr;
    uint32_t m_bitstreamSize = 0;

    int _peekLocked(FrameInfo& out);

    // Guards the queue and the write offset, never held during a copy.
    mutable std::mutex m_mutex;
    // Signalled when a record is queued, when the queue is cleared and by wake().
    std::condition_variable m_queueChanged;
    std::deque<FrameInfo> m_queue;
    // Sent frames whose bytes are still in the ring, oldest first; at most m_keepSent.
    struct SentFrame {
        FrameInfo info;
        int64_t sentAtNs = 0;
        int64_t heldUntilNs = 0;   // a host asked for it
        int64_t keptUntilNs = 0;   // just sent (keepRecentSent)
    };
    std::deque<SentFrame> m_sent;
    uint64_t m_refusedForHeld = 0;
    size_t m_keepSent = 0;
    const uint64_t m_capacity = kCapacity;
    uint64_t m_writeOffset = 0;
};
