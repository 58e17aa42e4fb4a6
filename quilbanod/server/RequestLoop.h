// The daemon's request loop: one FastCGI request per pass, through the engine's intake,
// the security check and the four service dispatchers, then the per-request clean-up.
#pragma once

#include "server/RequestIntake.h"
#include "server/RequestTransport.h"
#include "server/Security.h"

#include <stdsoap2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct soap;
struct RequestContext;

class RequestLoop {
public:
    // A service's dispatcher: the engine's status, 13 (no such method) when the request
    // belongs to another service.
    using Dispatcher = std::function<int()>;
    // A service: the namespace of its operations (nullptr when it may take any) and its
    // dispatcher.
    struct Service {
        const char* operationNamespace;
        Dispatcher dispatch;
    };
    using Sleeper = std::function<void(int milliseconds)>;

    // Failed accepts in a row after which the loop gives up.
    static constexpr int kMaxAcceptFailures = 20;
    static constexpr int kFirstBackoffMs = 10;
    static constexpr int kMaxBackoffMs = 1000;

    RequestLoop(struct soap* soap, UsernameTokenCheck& check, std::vector<Service> services);
    ~RequestLoop();
    RequestLoop(const RequestLoop&) = delete;
    RequestLoop& operator=(const RequestLoop&) = delete;

    // Serves one request: 0 once it was handled (answered, refused or faulted), -1 when
    // the transport accepted none.
    int servePass(RequestTransport& transport);

    // Serves requests until accepting fails for good: at once when the transport cannot
    // retry, otherwise after kMaxAcceptFailures failures in a row, waiting longer after
    // each. Returns 1 then.
    int run(RequestTransport& transport);

    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }
    // Run at the start of every request, before anything is read, and after its clean-up
    // (live values are kept for one request in between).
    void setRequestHooks(std::function<void()> start, std::function<void()> end)
    {
        m_requestStart = std::move(start);
        m_requestEnd = std::move(end);
    }
    // Asked before a request's answer goes out: true when the answer holds values that
    // could not be read (the camera's registers); the request then gets a Receiver fault
    // instead.
    void setAnswerCheck(std::function<bool()> failed) { m_answerFailed = std::move(failed); }
    // The engine's answer header hook: the engine's own header, or the fault when the
    // answer check fails. For the engine's callback.
    int respond(int status, ULONG64 count);
    // Requests taken in so far (for the daemon's statistics).
    uint64_t served() const { return m_served.load(std::memory_order_relaxed); }

private:
    // Answers a request the intake refused with the reason.
    void refuseRequest();

    struct soap* m_soap;
    RequestContext* m_record;
    int (*m_engineResponse)(struct soap*, int, ULONG64) = nullptr;
    std::function<bool()> m_answerFailed;
    RequestIntake m_intake;
    std::function<void()> m_requestStart;
    std::function<void()> m_requestEnd;
    std::atomic<uint64_t> m_served{0};
    UsernameTokenCheck& m_check;
    // Offers the request to the services in order until one takes it; a service whose
    // operations lie in another namespace than the request's element is passed over, since
    // its dispatcher could only answer 13 after installing its table and comparing every
    // operation name.
    int dispatch();
    // Reads the request up to the start of its body, as the engine's soap_begin_serve does
    // (and, like it, sends the fault where a failure leaves one to send); the engine's
    // status.
    int beginServe();

    std::vector<Service> m_services;
    Sleeper m_sleep;
};
