// Where requests come from and responses go: the FastCGI library in the daemon, strings in
// the tests.
#pragma once

struct soap;

class RequestTransport {
public:
    virtual ~RequestTransport() = default;
    // Waits for the next request: 0 when one is ready, -1 when none could be accepted.
    virtual int accept() = 0;
    // False when accepting can never succeed again (no listening socket to accept on).
    virtual bool canRetry() const = 0;
    // Points the engine's input and output at the current request.
    virtual void attach(struct soap* soap) = 0;
};
