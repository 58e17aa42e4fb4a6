// A one-slot signal between two threads: post() makes the next wait() return at once,
// however often it was posted meanwhile. Unlike a mutex, any thread may post.
#pragma once

#include "platform/Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class BinarySemaphore {
public:
    void post()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posted = true;
        }
        m_wake.notify_one();
    }
    // False when nothing was posted within `timeout` (of the platform clock).
    template <typename Rep, typename Period>
    bool wait(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        if (!platform::waitFor(m_wake, lock, ns, [this] { return m_posted; }))
            return false;
        m_posted = false;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_posted = false;
};
