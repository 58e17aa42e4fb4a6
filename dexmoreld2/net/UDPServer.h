// One IPv4 datagram socket bound to every local address on one port, with one receive
// thread that hands each datagram to onReceive(). The GigE Vision control and stream
// channels are built on it; they answer from the same socket, so the bound port is the
// source port of everything a channel sends.
#pragma once

#include "platform/WakeEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>

class UDPServer {
public:
    // The largest datagram handed to onReceive(); longer ones arrive cut to this.
    static constexpr size_t kMaxDatagram = 1300;
    static constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;

    UDPServer();
    virtual ~UDPServer();
    UDPServer(const UDPServer&) = delete;
    UDPServer& operator=(const UDPServer&) = delete;

    // Opens, configures and binds the socket on `port` (every local address) and starts
    // the receive thread. A running server is stopped first, so there is never more than
    // one socket and one thread. 0, or -1 (with a message) and the server stays stopped.
    int Start(uint16_t port);

    // Ends the receive thread and closes the socket; nothing when not running. After it
    // returns no onReceive() call is in progress or will follow.
    void Stop();

    // Two halves of Stop(), for an owner whose receive threads send on each other's
    // sockets: halt every thread first, then close every socket.
    void haltReceiving();
    void closeSocket();

    // SO_BROADCAST on or off; 0, or -1 with the error report.
    int SetBroadcast(bool enable);

    // Sends one datagram from the bound socket; -1 (errno set) when not open.
    ssize_t sendTo(const void* data, size_t length, const sockaddr_in& to);
    // Several stream datagrams in one call (platform::sendStreamDatagrams, sendmmsg's
    // contract): how many went, or -1 (errno set).
    int sendMany(mmsghdr* messages, unsigned count);

    bool isRunning() const { return m_running; }
    // The port actually bound (differs from the asked one only when that was 0).
    uint16_t boundPort() const { return m_boundPort; }
    void setPriority(int priority) { m_priority = priority; }
    // The receive thread's name (15 characters are kept); set before Start().
    void setThreadName(const char* name) { m_threadName = name; }

    // The kernel stamps a datagram on the wall clock, which an NTP sync or a host's
    // SetSystemDateAndTime may step at any time: only how long the datagram waited
    // (the wall clock now minus its stamp, read together with the monotonic time) is
    // kept, on the monotonic clock. A step while it waited makes that wait look shorter
    // or longer, once; a wait below zero is none.
    static int64_t monotonicArrivalNs(int64_t stampRealtimeNs, int64_t realtimeNowNs, int64_t monotonicNowNs);

protected:
    // Called on the receive thread, one datagram at a time.
    virtual void onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                           socklen_t senderLength) = 0;
    // During onReceive: when the kernel took the datagram in, in nanoseconds of the
    // platform's monotonic clock; 0 when it did not say.
    int64_t arrivalNs() const { return m_arrivalNs; }

private:
    void recvLoop();

    int64_t m_arrivalNs = 0; // receive thread only

    std::atomic<bool> m_running{false};
    std::atomic<int> m_socket{-1};
    std::thread m_thread;
    // Ends the receive thread's wait for a datagram.
    platform::WakeEvent m_stopWake;
    int m_broadcast = 0;
    int m_priority = 4;
    const char* m_threadName = "udp";
    uint16_t m_boundPort = 0;
};
