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

namespace {

// How long a blocked receive waits before it looks at the run flag again: bounds the
// time Stop() takes.
constexpr int kPollIntervalMs = 100;

} // namespace

PipeServer::PipeServer() = default;

PipeServer::~PipeServer()
{
    // Derived classes stop the server in their own destructor, while onReceive() still
    // has an object to run on; this only catches a server nobody stopped.
    Stop();
}

int PipeServer::Start()
{
    if (running.exchange(true))
        return -1;
    thread = std::thread(&PipeServer::receiveLoop, this);
    return 0;
}

int PipeServer::Stop()
{
    if (!running.exchange(false))
        return -1;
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
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollIntervalMs);
        if (ready <= 0)
            continue;
        sockaddr_un sender{};
        socklen_t senderLength = PIPE_ADDRESS_LENGTH;
        const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0)
            continue;
        sockaddr_un senderCopy = sender;
        onReceive(buffer, static_cast<int>(received), &senderCopy, senderLength);
    }
    // Senders stop using the number before it is closed (on return).
    sock = -1;
}
