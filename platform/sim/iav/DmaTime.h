// The processor time of the simulated DMA engine's copies, per thread that asked for them.
//
// On the camera the engine copies while the caller sleeps; here the copy runs on the
// caller's thread, so its time would count as the caller's. Each copy's thread time is
// added up in a memfd of its own, "sim-dma-time", that a benchmark reads from outside the
// process (/proc/PID/fd) to count that time as the platform's.
#pragma once

#include "platform/UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace sim {

// One thread's copies. Little-endian, as the process writes it: tid at 0 (0: free record),
// nanoseconds at 8, copies at 16.
struct DmaTimeRecord {
    std::atomic<int32_t> tid{0};
    uint32_t reserved = 0;
    std::atomic<uint64_t> ns{0};
    std::atomic<uint64_t> copies{0};
};
static_assert(sizeof(DmaTimeRecord) == 24, "DMA time record");
static_assert(offsetof(DmaTimeRecord, ns) == 8 && offsetof(DmaTimeRecord, copies) == 16, "DMA time fields");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "records read by another process");

class DmaTime {
public:
    static constexpr size_t kRecords = 128;   // threads beyond these are not counted

    DmaTime() = default;
    ~DmaTime();
    DmaTime(const DmaTime&) = delete;
    DmaTime& operator=(const DmaTime&) = delete;

    // Adds one copy of `ns` to the calling thread's record (the memfd is made at the first).
    void add(uint64_t ns);

    // The calling thread's processor time, for the span of a copy.
    static uint64_t threadNs();

private:
    DmaTimeRecord* recordOf(int32_t tid);

    std::mutex m_mutex;
    platform::UniqueFd m_memfd;
    DmaTimeRecord* m_records = nullptr;
    bool m_failed = false;
};

} // namespace sim
