// Starting a thread while the daemon serves. std::thread throws when the system has no
// thread to give (std::system_error) or no memory for its start (std::bad_alloc); thrown on
// a thread that serves clients, either would end the whole daemon. A caller that gets no
// thread fails the one request that needed it and goes on.
#pragma once

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

// Starts `thread` running `function(args...)`. False when no thread could be had, with the
// reason in `why`; `thread` then stays without one. `thread` must not hold one already.
template <typename Function, typename... Args>
bool startThread(std::thread& thread, std::string& why, Function&& function, Args&&... args)
{
    try {
        thread = std::thread(std::forward<Function>(function), std::forward<Args>(args)...);
        return true;
    } catch (const std::system_error& error) {
        why = error.what();
    } catch (const std::bad_alloc& error) {
        why = error.what();
    }
    return false;
}
