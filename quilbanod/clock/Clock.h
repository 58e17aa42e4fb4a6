// The wall clock as the ONVIF daemon reads and sets it.
//
// On the camera setting the clock sets the system clock. Inside a sandbox it never does:
// the requested time is recorded in the sandbox and the sandbox's clock runs from it, so
// that a client sees the time it set while the machine's own clock stays untouched.
#pragma once

#include <ctime>
#include <memory>
#include <string>

class Clock {
public:
    virtual ~Clock() = default;
    virtual time_t now() const = 0;
    // 0, or -1 when the time could not be set.
    virtual int set(time_t when) = 0;
};

// The system clock (clock_settime); only for a daemon running on the camera itself.
class SystemClock : public Clock {
public:
    time_t now() const override;
    int set(time_t when) override;
};

// A clock offset from the machine's, kept in the file `offsetFile` (seconds, text); each
// set also appends "set <epoch seconds>" to `logFile`.
class RecordedClock : public Clock {
public:
    RecordedClock(std::string offsetFile, std::string logFile);
    time_t now() const override;
    int set(time_t when) override;

private:
    long readOffset() const;

    std::string m_offsetFile;
    std::string m_logFile;
};

// The system clock without a camera root, the recorded clock under
// /var/lib/sim/clock.offset and /var/log/clock.log inside one.
std::unique_ptr<Clock> makeCameraClock();
