// Requests from the FastCGI library: the web server's connections, accepted on the
// listening socket the daemon was started with (file descriptor 0).
#pragma once

#include "server/RequestTransport.h"

#include <fcgiapp.h>

#include <array>
#include <cstddef>
#include <cstdint>

class FcgiTransport : public RequestTransport {
public:
    // How long a FastCGI connection may stay silent (or refuse to take the answer) before
    // the daemon gives up on it. The web server sends a request in one go, so only a
    // connection that sends nothing (or stalls) ever waits this long; since the daemon
    // serves one request at a time, every other client waits with it.
    static constexpr int kSilenceTimeoutMs = 1000;
    // Connections the web server keeps open between requests (FCGI_KEEP_CONN); one more
    // closes the one idle longest. Each web server worker keeps one.
    static constexpr size_t kKeptConnections = 8;

    FcgiTransport();
    ~FcgiTransport() override;
    FcgiTransport(const FcgiTransport&) = delete;
    FcgiTransport& operator=(const FcgiTransport&) = delete;

    int accept() override;
    bool canRetry() const override;
    void attach(struct soap* soap) override;

private:
    struct Connection {
        FCGX_Request request{};
        // The pass that last served a request on it, or that accepted it.
        uint64_t lastUsed = 0;
        // Until its first request it may stay silent only briefly.
        bool served = false;
        int64_t acceptedMs = 0;
    };

    // The answer of the request just served goes out; its connection stays open when the
    // web server asked to keep it.
    void finishCurrent();
    // The connection whose request comes next, -1 when the listening socket failed.
    int waitForRequest();
    void acceptConnection();
    void close(Connection& connection);
    // A readable connection that holds a request, not just its end.
    static bool hasData(int fd);

    std::array<Connection, kKeptConnections> m_connections;
    int m_current = -1;
    uint64_t m_passes = 0;
    // Where the search for the next readable connection starts, so a busy one does not
    // starve the others or new ones.
    size_t m_nextTurn = 0;
};
