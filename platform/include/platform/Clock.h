// The one clock of the system. Every time stamp, timeout and pause of the daemons reads
// it, so a test (or the simulated platform) can install a clock it steps and cross a
// one-second limit without waiting a second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <utility>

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
    // Waits on `wake` (its mutex held by `lock`) until `done()` holds, or the monotonic
    // clock has moved on by `ns`; returns done(). The system clock's is the condition
    // variable's own timed wait.
    virtual bool waitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ns,
                         const std::function<bool()>& done);
    // How long one wait may last before it reads this clock again; 0 when a wait may last
    // until its deadline, as on a clock whose time passes by itself.
    virtual int64_t waitSliceNs() const { return 0; }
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

template <typename Predicate>
bool waitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ns, Predicate done)
{
    return clock().waitFor(wake, lock, ns, std::function<bool()>(std::move(done)));
}

// A time limit `ns` from now for a loop that waits in pieces (poll, a condition variable
// that other events wake too). On a stepped clock it passes when a step carries the clock
// past it, or once the same real time has gone by, as the clock's sleeps do; each piece
// of the wait then lasts only a short slice, so that a step is seen at once.
class Deadline {
public:
    explicit Deadline(int64_t ns, Clock& clock = platform::clock());
    static Deadline fromMs(int64_t ms) { return Deadline(ms * 1000000); }
    bool passed() const;
    // How long the next piece of the wait may last (0 once passed); leftMs() rounds up,
    // for poll().
    int64_t leftNs() const;
    int leftMs() const;

private:
    Clock* m_clock;
    int64_t m_atNs;
    int64_t m_sliceNs;
    int64_t m_realAtNs; // on the system clock; only with a slice
};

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
    // Ends when done, when a step carries the clock past the timeout, or after the same
    // real time; the waiter counts as a sleeper.
    bool waitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ns,
                 const std::function<bool()>& done) override;
    int64_t waitSliceNs() const override { return kWaitSliceNs; }

    // Moves both clocks on and wakes the sleepers whose time has come.
    void advance(int64_t ns);
    void advanceMs(int64_t ms) { advance(ms * 1000000); }
    // Sets the wall clock `ns` on (back when negative), as an NTP sync or a host's
    // SetSystemDateAndTime does; the monotonic clock and its sleepers do not notice.
    void stepRealtime(int64_t ns);
    // How many threads sleep on this clock now (in sleepFor or waitFor): a test steps
    // once a thread sleeps.
    int sleepers() const;

    // How often a waiter looks at the clock for a step: waits on other objects are not
    // woken by one.
    static constexpr int64_t kWaitSliceNs = 1000000;

private:
    void _addSleeper(int delta);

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
