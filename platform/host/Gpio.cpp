// GPIO edges through the kernel's sysfs value file: poll(POLLPRI), woken by an eventfd.
#include "platform/Gpio.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

class PolledGpioInput : public GpioInput {
public:
    PolledGpioInput(int valueFd, int wakeFd) : m_valueFd(valueFd), m_wakeFd(wakeFd) {}
    ~PolledGpioInput() override
    {
        ::close(m_valueFd);
        ::close(m_wakeFd);
    }
    PolledGpioInput(const PolledGpioInput&) = delete;
    PolledGpioInput& operator=(const PolledGpioInput&) = delete;

    GpioWait waitEdge(int timeoutMs, int* level) override
    {
        pollfd waiting[2] = {{m_valueFd, POLLPRI, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(waiting, 2, timeoutMs);
        if (ready < 0)
            return errno == EINTR ? GpioWait::TimedOut : GpioWait::Failed;
        if (ready == 0)
            return GpioWait::TimedOut;
        if ((waiting[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (::read(m_wakeFd, &count, sizeof(count)) < 0) {
            }
            return GpioWait::Woken;
        }
        // The kernel raises POLLERR together with POLLPRI on a sysfs edge; without POLLPRI
        // the descriptor is of no use (closed, or not a value file).
        if ((waiting[0].revents & POLLPRI) == 0)
            return GpioWait::Failed;
        // Reading from the start clears the edge; the next poll waits for a new one.
        const int value = readLevel();
        if (value < 0)
            return GpioWait::Failed;
        if (level != nullptr)
            *level = value;
        return GpioWait::Edge;
    }

    void wake() override
    {
        const uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof(one)) < 0) {
        }
    }

    int readLevel()
    {
        char text[9] = {};
        const ssize_t got = ::pread(m_valueFd, text, 8, 0);
        if (got < 0)
            return -1;
        return std::atoi(text);
    }

private:
    int m_valueFd;
    int m_wakeFd;
};

} // namespace

std::unique_ptr<GpioInput> openPolledGpioInput(int, const std::string& valuePath)
{
    const int valueFd = ::open(valuePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (valueFd < 0)
        return nullptr;
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        ::close(valueFd);
        errno = error;
        return nullptr;
    }
    auto input = std::make_unique<PolledGpioInput>(valueFd, wakeFd);
    // An edge pending from before the open is not this user's: read it away.
    input->readLevel();
    return input;
}

} // namespace platform
