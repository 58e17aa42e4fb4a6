// Unix datagram socket of a pipe-protocol client.
#include "pipe/PipeClient.h"

#include "log/Log.h"
#include "pipe/PipeProtocol.h"
#include "platform/Clock.h"
#include "platform/Root.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

using namespace pipe_protocol;

namespace {

int resolveAddress(const std::string& cameraPath, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    return platform::rootSocketPath(cameraPath, address->sun_path, sizeof(address->sun_path));
}

} // namespace

PipeClient::PipeClient(const char* ownPath)
    : m_ownPath(ownPath != nullptr ? ownPath : "")
{
}

PipeClient::~PipeClient() = default;

int PipeClient::open()
{
    if (m_opened)
        return -1;
    sockaddr_un own;
    sockaddr_un server;
    // A path that does not fit sun_path would be cut short and bind another file.
    if (m_ownPath.empty() || resolveAddress(m_ownPath, &own) != 0 ||
        resolveAddress(PIPE_LISTENER_PATH, &server) != 0) {
        dlog::print("pipe client path does not fit a socket address: %s\n", m_ownPath.c_str());
        return -4;
    }
    if (::access(own.sun_path, F_OK) == 0)
        ::unlink(own.sun_path);

    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        dlog::print("socket error : %s", std::strerror(errno));
        return -2;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), PIPE_ADDRESS_LENGTH) != 0) {
        dlog::print("bind() error\n");
        return -3;
    }
    m_sock = std::move(fd);
    m_receiveTimeoutMs = 0;
    m_serverAddress = server;
    m_opened = true;
    return 0;
}

int PipeClient::close()
{
    if (!m_opened)
        return -1;
    m_opened = false;
    m_connected = false;
    m_sock.reset();
    return 0;
}

int PipeClient::send(const void* data, uint32_t length)
{
    if (!m_opened)
        open();
    if (!m_opened)
        return -1;
    // A connected socket spares each request the lookup of the listener's path, and the
    // kernel then refuses datagrams to it from anyone but the listener. A daemon that
    // started again since has a new socket under the same path: connect to that once.
    ssize_t sent = -1;
    for (int attempt = 0; attempt < 2 && sent < 0; ++attempt) {
        if (!m_connected) {
            if (::connect(m_sock.get(), reinterpret_cast<const sockaddr*>(&m_serverAddress),
                          PIPE_ADDRESS_LENGTH) != 0)
                break;
            m_connected = true;
        }
        sent = sendWithinTimeout(data, length);
        if (sent < 0 && errno != ECONNREFUSED && errno != ENOTCONN)
            break;
        if (sent < 0)
            m_connected = false;
    }
    if (sent < 0)
        close();
    return static_cast<int>(sent);
}

ssize_t PipeClient::sendWithinTimeout(const void* data, uint32_t length)
{
    // The listener's queue may be full for a moment while the daemon is busy: the datagram
    // waits for room, within the same bound as a reply, instead of being lost.
    const platform::Deadline deadline = platform::Deadline::fromMs(m_replyTimeoutMs);
    for (;;) {
        const ssize_t sent = ::send(m_sock.get(), data, length, MSG_DONTWAIT);
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return sent;
        if (deadline.passed()) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd waiting{m_sock.get(), POLLOUT, 0};
        if (::poll(&waiting, 1, deadline.leftMs()) < 0 && errno != EINTR)
            return -1;
    }
}

int PipeClient::receive(void* buffer, uint32_t* size)
{
    if (!m_opened)
        open();
    if (!m_opened || buffer == nullptr || size == nullptr)
        return -1;

    // A blocking receive bounded by the socket's timeout: one system call per answer,
    // where a poll before each receive took two.
    const platform::Deadline deadline = platform::Deadline::fromMs(m_replyTimeoutMs);
    int waitMs = m_replyTimeoutMs;
    for (;;) {
        if (waitMs <= 0 || setReceiveTimeout(waitMs) != 0)
            return -1;
        sockaddr_un from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t received = ::recvfrom(m_sock.get(), buffer, *size, 0,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // Anyone on the machine may send to a client's socket; only the listener answers.
        const size_t pathRoom = sizeof(from.sun_path);
        if (received >= 0 && fromLength > offsetof(sockaddr_un, sun_path) &&
            std::strncmp(from.sun_path, m_serverAddress.sun_path, pathRoom) == 0)
            return static_cast<int>(received);
        // Interrupted, timed out, or a stranger's datagram: wait out what is left.
        if (deadline.passed())
            return -1;
        waitMs = deadline.leftMs();
    }
}

int PipeClient::setReceiveTimeout(int milliseconds)
{
    if (milliseconds == m_receiveTimeoutMs)
        return 0;
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
        return -1;
    m_receiveTimeoutMs = milliseconds;
    return 0;
}

void PipeClient::drainPending()
{
    if (!m_opened)
        return;
    uint8_t scratch[PIPE_MAX_DATAGRAM];
    while (::recv(m_sock.get(), scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
    }
}
