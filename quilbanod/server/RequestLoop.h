// The daemon's request loop: one FastCGI request per pass, through the engine's intake,
// the security check and the four service dispatchers, then the per-request clean-up.
#pragma once

#include "server/RequestTransport.h"
#include "server/Security.h"

#include <functional>
#include <vector>

struct soap;

class RequestLoop {
public:
    // A service's dispatcher: the engine's status, 13 (no such method) when the request
    // belongs to another service.
    using Dispatcher = std::function<int()>;
    using Sleeper = std::function<void(int milliseconds)>;

    // Failed accepts in a row after which the loop gives up.
    static constexpr int kMaxAcceptFailures = 20;
    static constexpr int kFirstBackoffMs = 10;
    static constexpr int kMaxBackoffMs = 1000;

    RequestLoop(struct soap* soap, const UsernameTokenCheck& check, std::vector<Dispatcher> dispatchers);

    // Serves one request: 0 once it was handled (answered, refused or faulted), -1 when
    // the transport accepted none.
    int servePass(RequestTransport& transport);

    // Serves requests until accepting fails for good: at once when the transport cannot
    // retry, otherwise after kMaxAcceptFailures failures in a row, waiting longer after
    // each. Returns 1 then.
    int run(RequestTransport& transport);

    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }

private:
    struct soap* m_soap;
    const UsernameTokenCheck& m_check;
    std::vector<Dispatcher> m_dispatchers;
    Sleeper m_sleep;
};
