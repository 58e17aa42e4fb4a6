// System and sandbox clocks.
#include "clock/Clock.h"

#include "platform/Root.h"

#include <cstdio>
#include <fstream>
#include <utility>

time_t SystemClock::now() const
{
    return std::time(nullptr);
}

int SystemClock::set(time_t when)
{
    // The zeroed nanosecond field makes the new time start on a whole second.
    timespec value{};
    value.tv_sec = when;
    return clock_settime(CLOCK_REALTIME, &value) == 0 ? 0 : -1;
}

RecordedClock::RecordedClock(std::string offsetFile, std::string logFile)
    : m_offsetFile(std::move(offsetFile)), m_logFile(std::move(logFile))
{
}

long RecordedClock::readOffset() const
{
    std::ifstream in(m_offsetFile);
    long offset = 0;
    // A missing, empty or non-numeric file fails this extraction and counts as offset 0, so the
    // clock then shows the machine's time.
    if (!(in >> offset))
        return 0;
    return offset;
}

time_t RecordedClock::now() const
{
    return std::time(nullptr) + readOffset();
}

int RecordedClock::set(time_t when)
{
    std::ofstream offset(m_offsetFile, std::ios::trunc);
    // Storing the difference keeps the clock running after a set: if the machine is at 1000 and
    // `when` is 1600, the file holds 600, and now() ten seconds later gives 1610.
    offset << static_cast<long>(when - std::time(nullptr)) << '\n';
    std::ofstream log(m_logFile, std::ios::app);
    log << "set " << static_cast<long long>(when) << '\n';
    return offset && log ? 0 : -1;
}

std::unique_ptr<Clock> makeCameraClock()
{
    if (platform::cameraRoot().empty())
        return std::make_unique<SystemClock>();
    return std::make_unique<RecordedClock>(platform::rootPath("/var/lib/sim/clock.offset"),
                                           platform::rootPath("/var/log/clock.log"));
}
