// The system clock and the stepped clock of tests.
#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

namespace platform {

namespace {

// Supplies the process's current clock, timed waits on it, and deadlines measured against it.
// clock() gives the installed clock or else the system one, and a Deadline keeps a pointer to the
// clock it was made with. SteppedClock moves only through advance() and stepRealtime(), with its
// time and sleeper count guarded by one mutex. Its waits are also bounded by real time.
constexpr int64_t kForeverNs = std::numeric_limits<int64_t>::max();

int64_t read(clockid_t id)
{
    timespec now;
    clock_gettime(id, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Saturates instead of overflowing, so a huge timeout becomes a deadline at kForeverNs. Both
// arguments are expected to be non-negative.
int64_t later(int64_t fromNs, int64_t ns)
{
    return ns > kForeverNs - fromNs ? kForeverNs : fromNs + ns;
}

// A condition variable's timed wait adds the timeout to its own clock's now: kept far
// from overflowing it.
std::chrono::nanoseconds waitable(int64_t ns)
{
    constexpr int64_t kLongestNs = int64_t(3600) * 24 * 365 * 1000000000;
    return std::chrono::nanoseconds(std::min(ns, kLongestNs));
}

class SystemClock : public Clock {
public:
    int64_t monotonicNs() const override { return read(CLOCK_MONOTONIC); }
    int64_t realtimeNs() const override { return read(CLOCK_REALTIME); }
    void sleepFor(int64_t ns) override
    {
        if (ns <= 0)
            return;
        timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // nanosleep() writes the unslept time back into `pause`, so a signal does not shorten or
        // restart the sleep.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
};

// Never destroyed: threads still read the clock while a process ends with exit().
SystemClock& systemClock()
{
    static SystemClock* const instance = new SystemClock();
    return *instance;
}

// Null while the system clock is in use.
std::atomic<Clock*> g_clock{nullptr};

} // namespace

// The caller holds `lock`, and `done` runs under it. The result is what `done` last returned, so a
// timeout with the condition met still gives true.
bool Clock::waitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ns,
                    const std::function<bool()>& done)
{
    if (ns <= 0)
        return done();
    return wake.wait_for(lock, waitable(ns), done);
}

Clock& clock()
{
    // Pairs with the release store in setClock(): a thread that sees the pointer also sees the
    // clock as it was set up before installation.
    Clock* installed = g_clock.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : systemClock();
}

// Only the pointer is kept, so the clock must outlive its use here. Null brings the system clock
// back.
void setClock(Clock* clock)
{
    g_clock.store(clock, std::memory_order_release);
}

timespec realtimeSpec()
{
    const int64_t ns = realtimeNs();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// A positive slice adds a second limit in real time, so a deadline on a clock nobody advances
// still passes. m_realAtNs reads m_sliceNs, which must therefore be declared before it.
Deadline::Deadline(int64_t ns, Clock& clock)
    : m_clock(&clock)
    , m_atNs(later(clock.monotonicNs(), std::max<int64_t>(ns, 0)))
    , m_sliceNs(clock.waitSliceNs())
    , m_realAtNs(m_sliceNs > 0 ? later(read(CLOCK_MONOTONIC), std::max<int64_t>(ns, 0)) : 0)
{
}

bool Deadline::passed() const
{
    return m_clock->monotonicNs() >= m_atNs || (m_sliceNs > 0 && read(CLOCK_MONOTONIC) >= m_realAtNs);
}

// With a slice this may be less than the time remaining, so callers must loop on passed() rather
// than take one elapsed wait as the end.
int64_t Deadline::leftNs() const
{
    int64_t left = std::max<int64_t>(m_atNs - m_clock->monotonicNs(), 0);
    if (m_sliceNs > 0)
        left = std::min({left, std::max<int64_t>(m_realAtNs - read(CLOCK_MONOTONIC), 0), m_sliceNs});
    return left;
}

int Deadline::leftMs() const
{
    const int64_t ns = leftNs();
    // Rounds up, so 1 ns gives 1 ms and 1500000 ns gives 2 ms; rounding down would turn the last
    // fraction into a zero timeout and a busy loop.
    const int64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
    return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

SteppedClock::SteppedClock(int64_t monotonicStartNs, int64_t realtimeStartNs)
    : m_monotonicNs(monotonicStartNs)
    , m_realtimeOffsetNs(realtimeStartNs - monotonicStartNs)
{
}

int64_t SteppedClock::monotonicNs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monotonicNs;
}

int64_t SteppedClock::realtimeNs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monotonicNs + m_realtimeOffsetNs;
}

void SteppedClock::sleepFor(int64_t ns)
{
    if (ns <= 0)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    const int64_t wakeNs = later(m_monotonicNs, ns);
    ++m_sleepers;
    m_stepped.notify_all();
    // Ends once advance() reaches wakeNs, or after about `ns` of real time if nobody steps that
    // far.
    m_stepped.wait_for(lock, waitable(ns), [&] { return m_monotonicNs >= wakeNs; });
    --m_sleepers;
}

bool SteppedClock::waitFor(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t ns,
                           const std::function<bool()>& done)
{
    if (ns <= 0)
        return done();
    // The waiter's lock is held throughout; this clock's own is only ever taken inside it.
    const Deadline deadline(ns, *this);
    _addSleeper(1);
    bool result;
    // advance() does not notify `wake`, so a step is noticed when the current slice runs out and
    // passed() is asked again.
    while (!(result = done()) && !deadline.passed())
        wake.wait_for(lock, std::chrono::nanoseconds(deadline.leftNs()));
    _addSleeper(-1);
    return result;
}

void SteppedClock::_addSleeper(int delta)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleepers += delta;
    }
    m_stepped.notify_all();
}

void SteppedClock::advance(int64_t ns)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Time never goes backwards: a negative step counts as 0. Realtime moves along, being kept
        // as an offset from this value.
        m_monotonicNs = later(m_monotonicNs, std::max<int64_t>(ns, 0));
    }
    m_stepped.notify_all();
}

void SteppedClock::stepRealtime(int64_t ns)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes realtime alone, and `ns` may be negative. Sleepers are not woken because their waits
    // are measured in monotonic time.
    m_realtimeOffsetNs += ns;
}

int SteppedClock::sleepers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleepers;
}

} // namespace platform
