// Pipe listener socket and receive loop.
#include "pipe/PipeServer.h"

#include "log/Log.h"
#include "pipe/PipeProtocol.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"
#include "platform/ThreadName.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pipe_protocol;

PipeServer::PipeServer() = default;

PipeServer::~PipeServer()
{
    // Derived classes stop the server in their own destructor, while onReceive() still
    // has an object to run on; this only catches a server nobody stopped.
    Stop();
}

int PipeServer::Start()
{
    if (!m_stopWake.valid()) {
        dlog::print("pipe: no descriptor to stop the receive thread with");
        return -1;
    }
    if (running.exchange(true))
        return -1;
    m_stopWake.clear();
    thread = std::thread(&PipeServer::receiveLoop, this);
    return 0;
}

int PipeServer::Stop()
{
    if (!running.exchange(false))
        return -1;
    m_stopWake.signal();
    if (thread.joinable())
        thread.join();
    return 0;
}

ssize_t PipeServer::sendTo(const void* data, size_t length, const sockaddr_un* to,
                           socklen_t toLength)
{
    return ::sendto(sock.load(), data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to),
                    toLength);
}

void PipeServer::receiveLoop()
{
    platform::nameThisThread("pipe");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (platform::rootSocketPath(PIPE_LISTENER_PATH, address.sun_path, sizeof(address.sun_path)) != 0)
        return;
    if (access(address.sun_path, F_OK) == 0)
        unlink(address.sun_path);

    const platform::UniqueFd owner(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = owner.get();
    if (fd < 0) {
        dlog::print("socket error : %s", std::strerror(errno));
        return;
    }
    // Local users outside the camera's group may not drive the camera: the socket file
    // takes its mode from the socket at bind time.
    fchmod(fd, 0660);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), PIPE_ADDRESS_LENGTH) != 0) {
        dlog::print("bind() error");
        return;
    }
    chmod(address.sun_path, 0660);
    sock = fd;

    uint8_t buffer[PIPE_MAX_DATAGRAM];
    while (running) {
        pollfd waiting[2] = {{fd, POLLIN, 0}, m_stopWake.pollEntry()};
        if (::poll(waiting, 2, -1) <= 0 || waiting[0].revents == 0)
            continue;
        sockaddr_un sender{};
        socklen_t senderLength = PIPE_ADDRESS_LENGTH;
        // Never blocks: poll() may have reported an error rather than a datagram, and a
        // blocked receive would not see the stop event.
        const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0)
            continue;
        sockaddr_un senderCopy = sender;
        onReceive(buffer, static_cast<int>(received), &senderCopy, senderLength);
    }
    // Senders stop using the number before it is closed (on return).
    sock = -1;
}
