// A descriptor that one thread makes readable to end another thread's poll() at once: a
// server thread keeps it in its poll set beside its sockets and waits without a timeout,
// so that it costs nothing while nothing happens and still sees a stop at once. Once
// signalled it stays readable until cleared, so a signal that comes before the waiter
// got to its poll() is not lost.
#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

class WakeEvent {
public:
    WakeEvent() noexcept
        : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    // False when no descriptor could be had (the process is out of them): a waiter must
    // then not wait without a timeout.
    bool valid() const { return m_fd.valid(); }
    // The entry for a poll set: POLLIN once signalled.
    pollfd pollEntry() const { return pollfd{m_fd.get(), POLLIN, 0}; }

    // From any thread, any number of times.
    void signal() const noexcept
    {
        const uint64_t one = 1;
        if (::write(m_fd.get(), &one, sizeof(one)) < 0) {
            // Only a counter at its limit refuses, and that one is readable already.
        }
    }
    // Unreadable again, for a waiter that starts anew; only while none waits.
    void clear() const noexcept
    {
        uint64_t count = 0;
        if (::read(m_fd.get(), &count, sizeof(count)) < 0) {
            // Nothing was signalled.
        }
    }

private:
    UniqueFd m_fd;
};

} // namespace platform
