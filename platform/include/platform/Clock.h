// The one clock of the system. Every time stamp, timeout and pause of the daemons reads
// it, so a test (or the simulated platform) can install a clock it steps and cross a
// one-second limit without waiting a second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds of a clock that never goes back (CLOCK_MONOTONIC on the camera).
    virtual int64_t monotonicNs() const = 0;
    // Nanoseconds since the epoch of the wall clock (CLOCK_REALTIME on the camera).
    virtual int64_t realtimeNs() const = 0;
    // Returns once the monotonic clock has moved on by `ns` (at once for ns <= 0).
    virtual void sleepFor(int64_t ns) = 0;
};

// The clock in use: the system's own unless a test installed another.
Clock& clock();
// Installs `clock` for the whole process (not owned; it must outlive its use); null puts
// the system clock back.
void setClock(Clock* clock);

inline int64_t monotonicNs() { return clock().monotonicNs(); }
inline int64_t monotonicMs() { return clock().monotonicNs() / 1000000; }
inline int64_t realtimeNs() { return clock().realtimeNs(); }
inline void sleepFor(int64_t ns) { clock().sleepFor(ns); }
inline void sleepForMs(int64_t ms) { clock().sleepFor(ms * 1000000); }
// The wall clock as the C library's time functions take it.
timespec realtimeSpec();

// A clock that moves only when stepped. A sleeper wakes when a step carries the clock
// past its wake-up time, and never later than the same pause on the system clock, so
// code under test behaves at worst as on the camera while a test steps through its
// timeouts at once.
class SteppedClock : public Clock {
public:
    explicit SteppedClock(int64_t monotonicStartNs = 1000000000,
                          int64_t realtimeStartNs = 1767225600LL * 1000000000);
    int64_t monotonicNs() const override;
    int64_t realtimeNs() const override;
    void sleepFor(int64_t ns) override;

    // Moves both clocks on and wakes the sleepers whose time has come.
    void advance(int64_t ns);
    void advanceMs(int64_t ms) { advance(ms * 1000000); }
    // How many threads sleep on this clock now: a test steps once a thread sleeps.
    int sleepers() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_stepped;
    int64_t m_monotonicNs;
    int64_t m_realtimeOffsetNs;
    int m_sleepers = 0;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) { setClock(&clock); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

} // namespace platform
