// The peer side of the daemon's TCP and UDP servers in the tests: loopback connections, the
// greeting, and reads bounded in time so that a server that stays silent fails a test
// instead of hanging it.
#pragma once

#include "net/TCPServer.h"
#include "support/Eventually.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace netclient {

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

// A TCP connection to 127.0.0.1:`port`, or -1. `receiveBuffer` > 0 sets SO_RCVBUF before
// connecting, for clients that must fill up quickly.
inline int connectTo(uint16_t port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole greeting a client sends first: the known text, its NUL, zeros after.
inline std::string greeting()
{
    std::string bytes(TCPServer::kGreetingSize, '\0');
    std::memcpy(&bytes[0], TCPServer::kGreeting, sizeof(TCPServer::kGreeting));
    return bytes;
}

// A connected client that has sent the greeting; with `waitAdmitted`, once the server
// counts it (only where no other client leaves meanwhile). -1 when any step fails.
inline int greetedClient(const TCPServer& server, int receiveBuffer = 0, bool waitAdmitted = true)
{
    const int before = server.clientCount();
    const int fd = connectTo(server.boundPort(), receiveBuffer);
    if (fd < 0)
        return -1;
    const std::string bytes = greeting();
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
        (waitAdmitted && !eventually([&] { return server.clientCount() > before; }))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Exactly `count` bytes, or fewer when the connection ends or `timeout` passes.
inline std::vector<uint8_t> receiveExactly(int fd, size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Whatever arrives within `window` (less when the connection ends first, or once what
// arrived holds `until`).
inline std::string receiveFor(int fd, std::chrono::milliseconds window, const char* until = nullptr)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + window;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline &&
           (until == nullptr || text.find(until) == std::string::npos)) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// One datagram from a fresh socket to 127.0.0.1:`port`; what sendto() returned.
inline ssize_t sendDatagram(uint16_t port, const void* data, size_t size)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in to = loopback(port);
    const ssize_t sent =
        ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::close(fd);
    return sent;
}

// A UDP socket bound to a free loopback port (in `*port`), with room for `receiveBuffer`
// bytes (forced past the system's limit where the test may); -1 when it cannot be bound.
inline int boundUdpSocket(uint16_t* port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof(receiveBuffer)) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// True when the peer closes the connection within `timeout`; whatever it sent before is
// read and dropped.
inline bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

// How many entries a /proc directory of this process has: its descriptors ("fd") or its
// threads ("task"), for tests that check a server gives back what a burst of clients took.
inline int procEntries(const char* directory)
{
    const std::string path = std::string("/proc/self/") + directory;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

} // namespace netclient
