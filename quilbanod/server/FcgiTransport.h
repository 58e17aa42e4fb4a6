// Requests from the FastCGI library: the web server's connection on file descriptor 0.
#pragma once

#include "server/RequestTransport.h"

class FcgiTransport : public RequestTransport {
public:
    // How long a FastCGI connection may stay silent (or refuse to take the answer) before
    // the daemon gives up on it. The web server sends a request in one go, so only a
    // connection that sends nothing (or stalls) ever waits this long; since the daemon
    // serves one connection at a time, every other client waits with it.
    static constexpr int kSilenceTimeoutMs = 1000;

    FcgiTransport();
    int accept() override;
    bool canRetry() const override;
    void attach(struct soap* soap) override;
};
