// The client end of the pipe protocol: a unix datagram socket bound to a path of its own
// that sends to the device-control daemon's listener and reads its answers.
//
// Both paths are camera paths ("/tmp/proxy_onvif") and resolve under the camera root. A
// reply is taken only from the listener's address, and a wait for one is bounded, so a
// missing or silent daemon gives a failed exchange, never a hang.
#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/un.h>

class PipeClient {
public:
    // How long receive() waits for the listener's datagram unless told otherwise: some
    // register reads take the daemon a few hundred milliseconds.
    static constexpr int kDefaultReplyTimeoutMs = 1000;

    explicit PipeClient(const char* ownPath);
    virtual ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Removes a stale socket file of the own path, then creates and binds the socket.
    // 0; -1 when already open; -2 when the socket cannot be created; -3 when the bind
    // fails; -4 when a path does not fit a socket address.
    virtual int open();
    // -1 when not open. The socket file stays until the next open() removes it.
    virtual int close();
    // One datagram to the listener (opens first when needed). While the listener's queue
    // is full it waits for room, at most the reply timeout. A failed send (no listener, or
    // no room in time) closes the client. Returns the bytes sent or -1.
    virtual int send(const void* data, uint32_t length);
    // One datagram from the listener of at most *size bytes (opens first when needed).
    // Datagrams from any other address are dropped. Returns the bytes received, or -1
    // when nothing came from the listener within the reply timeout.
    virtual int receive(void* buffer, uint32_t* size);
    virtual bool isOpen() const { return m_opened; }

    void setReplyTimeout(int milliseconds) { m_replyTimeoutMs = milliseconds; }
    int replyTimeout() const { return m_replyTimeoutMs; }

protected:
    // Discards datagrams already queued on the socket (late answers to earlier requests).
    void drainPending();

private:
    // One send on the connected socket, waiting for room in the listener's queue until the
    // reply timeout; -1 with errno ETIMEDOUT when none came.
    ssize_t sendWithinTimeout(const void* data, uint32_t length);
    // The socket's receive timeout, set only when it differs from the one it has; 0 or -1.
    int setReceiveTimeout(int milliseconds);

    bool m_opened = false;
    bool m_connected = false;
    platform::UniqueFd m_sock;
    std::string m_ownPath;
    sockaddr_un m_serverAddress{};
    int m_replyTimeoutMs = kDefaultReplyTimeoutMs;
    // The open socket's SO_RCVTIMEO (0: none set yet, so receives would block for good).
    int m_receiveTimeoutMs = 0;
};
