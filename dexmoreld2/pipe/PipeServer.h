// The server side of the pipe protocol: one unix datagram socket and one receive thread
// that hands every datagram to onReceive().
#pragma once

#include "platform/WakeEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

class PipeServer {
public:
    PipeServer();
    virtual ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // -1 when already running, or when no descriptor is left to wake the thread with.
    int Start();
    // -1 when not running; otherwise returns after the receive thread has ended.
    int Stop();

protected:
    // Called on the receive thread, one datagram at a time, in arrival order.
    virtual void onReceive(const uint8_t* datagram, int length, const sockaddr_un* sender,
                           socklen_t senderLength) = 0;

    // Sends from the listener socket, so that replies carry the listener's address.
    ssize_t sendTo(const void* data, size_t length, const sockaddr_un* to, socklen_t toLength);

    std::atomic<bool> running{false};
    std::atomic<int> sock{-1};
    std::thread thread;

private:
    void receiveLoop();

    // Ends the receive thread's wait for a datagram.
    platform::WakeEvent m_stopWake;
};
