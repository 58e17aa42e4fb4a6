// Listening sockets and whole reads and sends of the tuning services.
#define DLOG_CATEGORY dlog::Category::Net
#include "tuning/TuningSockets.h"

#include "log/Log.h"
#include "platform/Settings.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tuning {

namespace {

constexpr int kReuseAddress = 2048;   // any non-zero value turns the option on
// Room for a burst of connections, taken at once beside the waiting ones: a full queue
// would make the kernel drop connection attempts, and a client retries only after 1 s.
constexpr int kBacklog = 128;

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
    // Accepting goes on until the queue is empty, beside the clients already waiting.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd.release();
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
    if (listener >= 0 && !m_stopWake.valid()) {
        dlog::print("no descriptor to stop the service with");
        ::close(listener);
        listener = -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listenFd = listener;
    if (m_stopped)
        shutDown(listener);
}

int ServiceSockets::acceptClient(const char* endText)
{
    return acceptRequest(nullptr, 0, endText);
}

int ServiceSockets::listener()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listenFd;
}

bool ServiceSockets::stopped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

bool ServiceSockets::acceptWaiting(size_t size)
{
    for (;;) {
        platform::UniqueFd client(::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (m_waiting.size() >= static_cast<size_t>(kMaxWaiting)) {
            dlog::print("recv error[%d]\n", -1);
            m_waiting.erase(m_waiting.begin());
        }
        m_waiting.push_back(Waiting{std::move(client), {}, platform::Deadline::fromMs(kRequestWaitMs)});
        m_waiting.back().bytes.reserve(size);
    }
}

bool ServiceSockets::readWaiting(Waiting& waiting, size_t size)
{
    const size_t had = waiting.bytes.size();
    waiting.bytes.resize(size);
    const ssize_t got = ::recv(waiting.fd.get(), waiting.bytes.data() + had, size - had, MSG_DONTWAIT);
    waiting.bytes.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0) {
        // A client that is sending keeps its place.
        waiting.deadline = platform::Deadline::fromMs(kRequestWaitMs);
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    // A client that connects and goes, or breaks off, ends only its own connection.
    dlog::print("recv error[%d]\n", static_cast<int>(got));
    return false;
}

int ServiceSockets::acceptRequest(void* request, size_t size, const char* endText)
{
    return acceptRequest(request, size, nullptr, nullptr, endText);
}

int ServiceSockets::acceptRequest(void* request, size_t size, const BodySize& bodySize, std::vector<uint8_t>* body,
                                  const char* endText)
{
    // What a client must have sent before it is served: the request, then its block.
    const auto wanted = [&](const Waiting& w) {
        return w.bytes.size() < size || !bodySize ? size : size + bodySize(w.bytes.data());
    };
    // The listening socket and the stop event, then the clients in m_waiting's order.
    constexpr size_t kFirstWaiting = 2;
    std::vector<pollfd> waiting;
    for (;;) {
        // Served in the order they came.
        const auto whole = std::find_if(m_waiting.begin(), m_waiting.end(),
                                        [&](const Waiting& w) { return w.bytes.size() == wanted(w); });
        if (whole != m_waiting.end()) {
            if (size > 0)
                std::memcpy(request, whole->bytes.data(), size);
            if (body != nullptr)
                body->assign(whole->bytes.begin() + static_cast<std::ptrdiff_t>(size), whole->bytes.end());
            const int client = whole->fd.release();
            m_waiting.erase(whole);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clientFd = client;
            if (m_stopped)
                shutDown(client);
            return client;
        }
        if (stopped() || m_listenFd < 0) {
            m_waiting.clear();
            dlog::print("%s", endText);
            return -1;
        }
        // Without a client to time out the wait lasts until a client or the stop comes.
        int timeout = -1;
        waiting.assign({pollfd{m_listenFd, POLLIN, 0}, m_stopWake.pollEntry()});
        for (const Waiting& w : m_waiting) {
            waiting.push_back(pollfd{w.fd.get(), POLLIN, 0});
            const int left = w.deadline.leftMs();
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR)
            continue;
        size_t kept = 0;
        for (size_t i = 0; i < m_waiting.size(); ++i) {
            Waiting& w = m_waiting[i];
            // The request first, then its block, whose size is known only then: as much
            // of both as the client has sent.
            bool open = true;
            const bool readable = waiting[i + kFirstWaiting].revents != 0;
            for (size_t had = SIZE_MAX; open && readable && w.bytes.size() < wanted(w) && w.bytes.size() != had;) {
                had = w.bytes.size();
                open = readWaiting(w, wanted(w));
            }
            if (!open)
                continue;
            if (w.bytes.size() < wanted(w) && w.deadline.passed()) {
                dlog::print("recv error[%d]\n", -1);
                continue;
            }
            if (kept != i)
                m_waiting[kept] = std::move(w);
            ++kept;
        }
        m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(kept), m_waiting.end());
        if (waiting[0].revents != 0 && !acceptWaiting(size) && !stopped()) {
            m_waiting.clear();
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
    m_waiting.clear();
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
    m_stopWake.clear();
}

void ServiceSockets::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_stopWake.signal();
    // The listener takes no more connections at once, and a client being served may be
    // blocked in a receive or a send on its socket.
    shutDown(m_listenFd);
    shutDown(m_clientFd);
}

} // namespace tuning
