// The system clock and the stepped clock of tests.
#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>

namespace platform {

namespace {

int64_t read(clockid_t id)
{
    timespec now;
    clock_gettime(id, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
};

SystemClock g_systemClock;
std::atomic<Clock*> g_clock{&g_systemClock};

} // namespace

Clock& clock()
{
    return *g_clock.load(std::memory_order_acquire);
}

void setClock(Clock* clock)
{
    g_clock.store(clock != nullptr ? clock : &g_systemClock, std::memory_order_release);
}

timespec realtimeSpec()
{
    const int64_t ns = realtimeNs();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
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
    const int64_t wakeNs = m_monotonicNs + ns;
    ++m_sleepers;
    m_stepped.notify_all();
    m_stepped.wait_for(lock, std::chrono::nanoseconds(ns), [&] { return m_monotonicNs >= wakeNs; });
    --m_sleepers;
}

void SteppedClock::advance(int64_t ns)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_monotonicNs += ns > 0 ? ns : 0;
    }
    m_stepped.notify_all();
}

int SteppedClock::sleepers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleepers;
}

} // namespace platform
