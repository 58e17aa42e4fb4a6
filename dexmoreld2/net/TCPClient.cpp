// The reconnecting TCP client: connection, receive thread, stop.
#include "net/TCPClient.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"
#include "util/StartThread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int64_t kPollNs = 10000;
// The reconnection pause looks at the run flag this often, so that a stop is not held up
// by it.
constexpr int kPauseSliceMs = 10;

} // namespace

TCPClient::TCPClient() = default;

TCPClient::~TCPClient()
{
    // A derived client has stopped in its own destructor when it must; this catches the
    // rest (onReceive is then the base's).
    if (m_running)
        stop();
}

int TCPClient::onReceive(const void*, int)
{
    return 0;
}

int TCPClient::newSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    return fd;
}

int TCPClient::connect(const char* host, int port)
{
    if (m_running)
        return -1;
    // A receive thread that left after a lost connection is still to be joined.
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    closeSocket();
    if (host == nullptr || std::strlen(host) >= kHostSize) {
        dlog::print("host name too long");
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        dlog::print("invalid server address %s", host);
        return -1;
    }
    m_offline = false;
    std::snprintf(m_host, sizeof(m_host), "%s", host);
    m_port = port;
    m_serverAddress = address;

    const int fd = newSocket();
    if (fd < 0) {
        dlog::print("socket failed");
        return 1;
    }
    if (m_autoReconnect) {
        // The receive thread makes the connection, the first one too.
        m_offline = true;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_serverAddress), sizeof(m_serverAddress)) != 0) {
        dlog::print("connect failed");
        ::close(fd);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        m_socket = fd;
    }
    if (!m_autoReconnect)
        onConnected();
    m_running = true;
    std::string why;
    if (m_startReceiveThread && !startThread(m_receiveThread, why, &TCPClient::doReceiveLoop, this)) {
        // Out of threads (or memory for one): this connect fails as one that found no
        // server would, and a later one may succeed.
        m_running = false;
        closeSocket();
        dlog::print("tcp client | no receive thread (%s), not connected", why.c_str());
        return 1;
    }
    return 0;
}

int TCPClient::stop()
{
    if (!m_running.exchange(false))
        return -1;
    if (m_receiveThread.joinable() && m_receiveThread.get_id() != std::this_thread::get_id()) {
        // The thread ends by itself once it is between two receives; only one blocked in
        // a receive needs the shutdown below to wake it.
        const platform::Deadline deadline = platform::Deadline::fromMs(kStopWaitMs);
        while (!deadline.passed()) {
            if (m_receiveMutex.try_lock()) {
                m_receiveMutex.unlock();
                break;
            }
            platform::sleepFor(kPollNs);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
    }
    if (m_receiveThread.joinable() && m_receiveThread.get_id() != std::this_thread::get_id())
        m_receiveThread.join();
    closeSocket();
    return 0;
}

void TCPClient::closeSocket()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

ssize_t TCPClient::send(const void* data, size_t length)
{
    if (!m_running)
        return -1;
    ssize_t sent;
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        sent = ::send(m_socket, data, length, MSG_NOSIGNAL);
    }
    if (sent < 0)
        stop();
    return sent;
}

ssize_t TCPClient::receive(void* buffer, size_t capacity)
{
    std::memset(buffer, 0, capacity);
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        fd = m_socket;
    }
    return ::recv(fd, buffer, capacity, 0);
}

void TCPClient::pauseWhileRunning(int ms)
{
    const platform::Deadline deadline = platform::Deadline::fromMs(ms);
    while (m_running && !deadline.passed())
        platform::sleepForMs(std::min<int64_t>(kPauseSliceMs, deadline.leftMs()));
}

bool TCPClient::reconnect()
{
    dlog::print("server is offline, trying to connect again ...");
    const int fd = newSocket();
    {
        std::lock_guard<std::mutex> lock(m_socketMutex);
        if (m_socket >= 0) {
            ::shutdown(m_socket, SHUT_RDWR);
            ::close(m_socket);
        }
        m_socket = fd;
    }
    if (fd < 0) {
        dlog::print("socket failed");
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_serverAddress), sizeof(m_serverAddress)) == 0) {
        dlog::print("connected to server %s\n", m_host);
        onConnected();
        m_offline = false;
    } else {
        pauseWhileRunning(m_reconnectIntervalMs);
    }
    return true;
}

void TCPClient::doReceiveLoop()
{
    platform::nameThisThread("tcp client");
    std::lock_guard<std::mutex> running(m_receiveMutex);
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBufferSize]());
    while (m_running) {
        if (m_offline) {
            if (!reconnect())
                break;
            continue;
        }
        // Only this thread replaces the descriptor, so it may read it without the lock.
        const ssize_t got = ::recv(m_socket, buffer.get(), kReceiveBufferSize, 0);
        if (got > 0) {
            onReceive(buffer.get(), static_cast<int>(got));
            continue;
        }
        if (got < 0 && errno == ETIMEDOUT) {
            platform::sleepFor(kPollNs);
            continue;
        }
        m_offline = true;
        if (!m_autoReconnect)
            break;
        platform::sleepFor(kPollNs);
    }
}
