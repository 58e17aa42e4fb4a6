// The only file that sees the FastCGI library: everything the engine reads and writes goes
// through the current request's streams here.
//
// The web server keeps its connections open between requests (FCGI_KEEP_CONN), which saves
// a connection set-up and tear-down per request. The daemon serves one request at a time,
// so it never blocks on one connection: it waits for whichever connection (or the listening
// socket) has something, and reads a request only from a connection that holds one.
#include "server/FcgiTransport.h"

#include "server/RequestContext.h"
#include "soapH.h"

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kListenSocket = 0;

// The engine's reader and writer find the request being served in the engine context's
// request record; between requests there is none.
FCGX_Request* currentRequest(struct soap* soap)
{
    const RequestContext* record = RequestContext::find(soap);
    return record != nullptr ? record->fastcgi : nullptr;
}

size_t receiveFromServer(struct soap* soap, char* buffer, size_t length)
{
    FCGX_Request* request = currentRequest(soap);
    if (request == nullptr)
        return 0;
    const int got = FCGX_GetStr(buffer, static_cast<int>(length), request->in);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

int sendToServer(struct soap* soap, const char* data, size_t length)
{
    FCGX_Request* request = currentRequest(soap);
    if (request == nullptr)
        return SOAP_EOF;
    const int written = FCGX_PutStr(data, static_cast<int>(length), request->out);
    return written == static_cast<int>(length) ? SOAP_OK : SOAP_EOF;
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

FcgiTransport::FcgiTransport()
{
    FCGX_Init();
    // Accepted connections inherit these timeouts, so a request that stops half-way (or an
    // answer the web server does not take) fails after them and its connection is dropped.
    timeval timeout{};
    timeout.tv_sec = kSilenceTimeoutMs / 1000;
    timeout.tv_usec = (kSilenceTimeoutMs % 1000) * 1000;
    setsockopt(kListenSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(kListenSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

FcgiTransport::~FcgiTransport()
{
    finishCurrent();
    for (auto& connection : m_connections)
        close(*connection);
}

int FcgiTransport::accept()
{
    // Without a listening socket there is nothing to accept, now or later.
    if (FCGX_IsCGI())
        return -1;
    finishCurrent();
    m_current = waitForRequest();
    return m_current >= 0 ? 0 : -1;
}

bool FcgiTransport::canRetry() const
{
    return !FCGX_IsCGI();
}

void FcgiTransport::attach(struct soap* soap)
{
    m_record = RequestContext::of(soap);
    if (m_record != nullptr)
        m_record->fastcgi = m_current >= 0 ? &m_connections[static_cast<size_t>(m_current)]->request : nullptr;
    soap->frecv = receiveFromServer;
    soap->fsend = sendToServer;
}

void FcgiTransport::finishCurrent()
{
    if (m_current < 0)
        return;
    FCGX_Request& request = m_connections[static_cast<size_t>(m_current)]->request;
    // Left in the stream, the rest would be read as the connection's next request. The
    // web server bounds a body's size, the silence timeout a body that stalls.
    char unread[4096];
    while (request.in != nullptr && FCGX_GetStr(unread, sizeof(unread), request.in) > 0) {
    }
    // Sends what is left of the answer and the end of the request; closes the connection
    // unless the web server keeps it (or it failed). The library's own close would first
    // wait up to 2 s for the peer to close its end, and no other connection is served
    // meanwhile: as a detached request's, the connection is closed at once. The request
    // has been read to its end, so nothing of the answer is lost.
    request.detached = 1;
    FCGX_Finish_r(&request);
    request.detached = 0;
    m_current = -1;
    if (m_record != nullptr)
        m_record->fastcgi = nullptr;
}

void FcgiTransport::close(Connection& connection)
{
    // Closed at once: the library's own close waits for the peer's end first, which a
    // silent peer never sends.
    const int fd = connection.request.ipcFd;
    FCGX_Free(&connection.request, 0);
    if (fd >= 0)
        ::close(fd);
    connection.request.ipcFd = -1;
    connection.request.keepConnection = 0;
    connection.served = false;
}

bool FcgiTransport::hasData(int fd)
{
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

void FcgiTransport::acceptConnection()
{
    const int fd = ::accept4(kListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Answers and the end-of-request record go out as separate writes on a connection that
    // stays open: without this, the last one waits for the web server's delayed ack.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Connection* slot = nullptr;
    for (auto& connection : m_connections) {
        if (connection->request.ipcFd < 0) {
            slot = connection.get();
            break;
        }
    }
    if (slot == nullptr) {
        m_connections.push_back(std::make_unique<Connection>());
        slot = m_connections.back().get();
    }
    FCGX_InitRequest(&slot->request, kListenSocket, 0);
    // The library reads the next request from a connection it already holds.
    slot->request.ipcFd = fd;
    // Until its first request says otherwise, so the library does not close it unread.
    slot->request.keepConnection = 1;
    slot->served = false;
    slot->acceptedMs = nowMs();
}

int FcgiTransport::waitForRequest()
{
    for (;;) {
        m_waiting.clear();
        m_slotOf.clear();
        m_waiting.push_back({kListenSocket, POLLIN, 0});
        m_slotOf.push_back(0);
        int timeoutMs = -1;
        const int64_t now = nowMs();
        for (size_t i = 0; i < m_connections.size(); ++i) {
            Connection& connection = *m_connections[i];
            if (connection.request.ipcFd < 0)
                continue;
            if (!connection.served) {
                const int64_t left = connection.acceptedMs + kSilenceTimeoutMs - now;
                if (left <= 0) {
                    close(connection);
                    continue;
                }
                if (timeoutMs < 0 || left < timeoutMs)
                    timeoutMs = static_cast<int>(left);
            }
            // POLLRDHUP tells a connection the web server closed from one with a request,
            // so only a closing connection needs a look at what it holds.
            m_waiting.push_back({connection.request.ipcFd, POLLIN | POLLRDHUP, 0});
            m_slotOf.push_back(i);
        }
        const size_t count = m_waiting.size();
        // At the bound new connections wait in the listening queue.
        if (count - 1 >= kMaxConnections)
            m_waiting[0].events = 0;
        const int ready = ::poll(m_waiting.data(), count, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            continue;
        for (size_t k = 0; k < count; ++k) {
            const size_t index = (m_nextTurn + k) % count;
            const short events = m_waiting[index].revents;
            if (events == 0)
                continue;
            m_nextTurn = index + 1;
            if (index == 0) {
                if ((events & (POLLERR | POLLNVAL)) != 0)
                    return -1;
                acceptConnection();
                break;
            }
            Connection& connection = *m_connections[m_slotOf[index]];
            const bool hangUp = (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            if (hangUp && !hasData(connection.request.ipcFd)) {
                // The web server closed a connection it kept.
                close(connection);
                break;
            }
            if (FCGX_Accept_r(&connection.request) < 0) {
                // Its request did not come whole within the silence bound.
                close(connection);
                break;
            }
            connection.served = true;
            return static_cast<int>(m_slotOf[index]);
        }
    }
}
