// Requests from the FastCGI library: the web server's connections, accepted on the
// listening socket the daemon was started with (file descriptor 0).
#pragma once

#include "server/RequestTransport.h"

#include <fcgiapp.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct RequestContext;

class FcgiTransport : public RequestTransport {
public:
    // How long a FastCGI connection may stay silent (or refuse to take the answer) before
    // the daemon gives up on it. The web server sends a request in one go, so only a
    // connection that sends nothing (or stalls) ever waits this long; since the daemon
    // serves one request at a time, every other client waits with it.
    static constexpr int kSilenceTimeoutMs = 1000;
    // Connections held at once. The web server opens one per request it has in flight, from
    // each of its workers, and keeps some of them open between requests; the daemon takes
    // every one it opens, since closing one could lose the request it has just sent. At
    // this bound the daemon stops accepting until the web server closes one (it keeps far
    // fewer open than this), so new ones wait in the listening queue and none is lost.
    static constexpr size_t kMaxConnections = 512;

    FcgiTransport();
    ~FcgiTransport() override;
    FcgiTransport(const FcgiTransport&) = delete;
    FcgiTransport& operator=(const FcgiTransport&) = delete;

    int accept() override;
    bool canRetry() const override;
    void attach(struct soap* soap) override;

private:
    // The library's streams point back at their request, so a connection never moves.
    struct Connection {
        FCGX_Request request{};
        // Until its first request it may stay silent only briefly.
        bool served = false;
        int64_t acceptedMs = 0;
    };

    // The answer of the request just served goes out, after the rest of the request (a
    // refused one is not read to its end) is read and dropped; its connection stays open
    // when the web server asked to keep it.
    void finishCurrent();
    // The connection whose request comes next, -1 when the listening socket failed.
    int waitForRequest();
    void acceptConnection();
    void close(Connection& connection);
    // A readable connection that holds a request, not just its end.
    static bool hasData(int fd);

    // The request record of the engine context last attached (it outlives the transport):
    // it names the current request while one is served.
    RequestContext* m_record = nullptr;
    // A closed connection's slot is reused by the next one accepted.
    std::vector<std::unique_ptr<Connection>> m_connections;
    int m_current = -1;
    // What each wait polls: the listening socket first, then the open connections
    // (m_slotOf names their slots); kept to spare an allocation per request.
    std::vector<pollfd> m_waiting;
    std::vector<size_t> m_slotOf;
    // Where the search for the next readable connection starts, so a busy one does not
    // starve the others or new ones.
    size_t m_nextTurn = 0;
};
