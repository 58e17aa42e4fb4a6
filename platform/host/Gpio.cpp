// GPIO edges through the kernel's sysfs value file: poll(POLLPRI), woken by an eventfd.
#include "platform/Gpio.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

class PolledGpioInput : public GpioInput {
public:
    PolledGpioInput(UniqueFd valueFd, UniqueFd wakeFd)
        : m_wakeFd(std::move(wakeFd)), m_valueFd(std::move(valueFd))
    {
    }

    GpioWait waitEdge(int timeoutMs, int* level) override
    {
        pollfd waiting[2] = {{m_valueFd.get(), POLLPRI, 0}, {m_wakeFd.get(), POLLIN, 0}};
        const int ready = ::poll(waiting, 2, timeoutMs);
        if (ready < 0)
            return errno == EINTR ? GpioWait::TimedOut : GpioWait::Failed;
        if (ready == 0)
            return GpioWait::TimedOut;
        if ((waiting[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (::read(m_wakeFd.get(), &count, sizeof(count)) < 0) {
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
        if (::write(m_wakeFd.get(), &one, sizeof(one)) < 0) {
        }
    }

    int readLevel()
    {
        char text[9] = {};
        const ssize_t got = ::pread(m_valueFd.get(), text, 8, 0);
        if (got < 0)
            return -1;
        return std::atoi(text);
    }

private:
    // Declared in this order so that the value file closes first.
    UniqueFd m_wakeFd;
    UniqueFd m_valueFd;
};

} // namespace

std::unique_ptr<GpioInput> openPolledGpioInput(int, const std::string& valuePath)
{
    UniqueFd valueFd(::open(valuePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!valueFd)
        return nullptr;
    // The eventfd's errno outlives the value file's close.
    UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd)
        return nullptr;
    auto input = std::make_unique<PolledGpioInput>(std::move(valueFd), std::move(wakeFd));
    // An edge pending from before the open is not this user's: read it away.
    input->readLevel();
    return input;
}

} // namespace platform
