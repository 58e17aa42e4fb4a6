// The simulated platform's processor time on the threads of its callers.
//
// On the camera the DMA engine copies while the caller sleeps, and the vendor's driver and
// image library answer a call with a fraction of the work the simulation does for it (call
// logs, argument texts, descriptor-log look-ups). Here all of it runs on the caller's
// thread and would count as the caller's. Each kind is added up per thread in a memfd of
// its own that a benchmark reads from outside the process (/proc/PID/fd) to count that time
// as the platform's: "sim-dma-time" for the engine's copies, "sim-call-time" for the
// driver's and library's own work in their calls.
#pragma once

#include "platform/UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace sim {

// One thread's time. Little-endian, as the process writes it: tid at 0 (0: free record),
// nanoseconds at 8, spans (copies, calls) at 16.
struct ThreadTimeRecord {
    std::atomic<int32_t> tid{0};
    uint32_t reserved = 0;
    std::atomic<uint64_t> ns{0};
    std::atomic<uint64_t> spans{0};
};
static_assert(sizeof(ThreadTimeRecord) == 24, "thread time record");
static_assert(offsetof(ThreadTimeRecord, ns) == 8 && offsetof(ThreadTimeRecord, spans) == 16, "thread time fields");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "records read by another process");

class ThreadTime {
public:
    static constexpr size_t kRecords = 128;   // threads beyond these are not counted

    // `memfdName` names the memfd, made at the first add().
    explicit ThreadTime(const char* memfdName);
    ~ThreadTime();
    ThreadTime(const ThreadTime&) = delete;
    ThreadTime& operator=(const ThreadTime&) = delete;

    // Adds one span of `ns` to the calling thread's record.
    void add(uint64_t ns);

    // The clock spans are measured on: the monotonic one, read without a system call. The
    // thread's own processor clock is a system call of about a microsecond, more than many
    // a driver query takes; a thread inside a span runs but for its pauses.
    static uint64_t clockNs();

private:
    ThreadTimeRecord* recordOf(int32_t tid);

    const char* m_memfdName;
    const uint64_t m_serial;   // tells the threads' cached records apart, never reused
    std::mutex m_mutex;
    platform::UniqueFd m_memfd;
    ThreadTimeRecord* m_records = nullptr;
    bool m_failed = false;
};

// Opened at an entry point of the simulated driver or image library: the time until it is
// closed, less its pauses, goes to the calling thread's record in "sim-call-time" (by the
// monotonic clock; ThreadTime.cpp says why). Scopes opened inside
// one (the library asking the driver) count with the outermost.
class SimCallScope {
public:
    SimCallScope();
    ~SimCallScope();
    SimCallScope(const SimCallScope&) = delete;
    SimCallScope& operator=(const SimCallScope&) = delete;
};

// Keeps a span inside a call out of its time: a wait for a frame or a descriptor, whose
// own cost (the futex, the scheduler) a real driver's blocking puts on the caller too, and
// a DMA copy, which counts as the engine's. Does nothing outside a call.
class SimCallPause {
public:
    SimCallPause();
    ~SimCallPause();
    SimCallPause(const SimCallPause&) = delete;
    SimCallPause& operator=(const SimCallPause&) = delete;

private:
    bool m_active;
};

} // namespace sim
