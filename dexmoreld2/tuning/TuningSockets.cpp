// Listening sockets and whole reads and sends of the tuning services.
#define DLOG_CATEGORY dlog::Category::Net
#include "tuning/TuningSockets.h"

#include "log/Log.h"
#include "platform/Settings.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace tuning {

namespace {

constexpr int kReuseAddress = 2048;   // any non-zero value turns the option on
constexpr int kBacklog = 10;

} // namespace

int openListener(int port)
{
    const std::string address = platform::textSetting("DEXMOREL_TUNING_ADDRESS", "0.0.0.0");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        dlog::print("tuning address \"%s\" is not an IPv4 address", address.c_str());
        return -1;
    }
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        dlog::print("socket: %s", std::strerror(errno));
        return -1;
    }
    const int reuse = kReuseAddress;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        dlog::print("bind: %s", std::strerror(errno));
        return -1;
    }
    if (::listen(fd.get(), kBacklog) != 0) {
        dlog::print("listen: %s", std::strerror(errno));
        return -1;
    }
    return fd.release();
}

long receiveAll(int fd, void* data, size_t size)
{
    uint8_t* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd, bytes + done, size - done, 0);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(size);
}

int sendAll(int fd, const void* data, size_t size, size_t chunk)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        size_t piece = size - done;
        if (chunk != 0 && piece > chunk)
            piece = chunk;
        const ssize_t sent = ::send(fd, bytes + done, piece, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET)
                dlog::print("Port  closed");
            return -1;
        }
        done += static_cast<size_t>(sent);
    }
    return 0;
}

void shutDown(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void ServiceSockets::open(int listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listenFd = listener;
    if (m_stopped)
        shutDown(listener);
}

int ServiceSockets::acceptClient(const char* endText)
{
    for (;;) {
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (client >= 0) {
            m_clientFd = client;
            if (m_stopped)
                shutDown(client);
            return client;
        }
        if (m_stopped || (errno != EINTR && errno != ECONNABORTED)) {
            dlog::print("%s", endText);
            return -1;
        }
    }
}

void ServiceSockets::closeClient()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = m_clientFd;
        m_clientFd = -1;
    }
    if (fd >= 0)
        ::close(fd);
}

void ServiceSockets::closeListener()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = m_listenFd;
        m_listenFd = -1;
    }
    if (fd >= 0)
        ::close(fd);
}

void ServiceSockets::rearm()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = false;
}

void ServiceSockets::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    shutDown(m_listenFd);
    shutDown(m_clientFd);
}

} // namespace tuning
