// One pass per request, and the back-off when no request can be accepted.
#include "server/RequestLoop.h"

#include "server/Faults.h"
#include "server/RequestContext.h"
#include "soapH.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

// Each service installs its namespace table before it dispatches, and that resets the
// engine's version to the table's first entry (SOAP 1.2); a SOAP 1.1 request must still be
// answered, faults included, in SOAP 1.1, so the request's version is kept in its record.
int restoreRequestVersion(struct soap* soap)
{
    const RequestContext* record = RequestContext::find(soap);
    if (record != nullptr)
        soap->version = record->version;
    return SOAP_OK;
}

// The engine's hook for an answer's header, which it calls once the whole answer is
// kept and before any of it goes out.
int respondOrFault(struct soap* soap, int status, ULONG64 count)
{
    const RequestContext* record = RequestContext::find(soap);
    if (record == nullptr || record->loop == nullptr)
        return SOAP_EOF;
    return record->loop->respond(status, count);
}

} // namespace

RequestLoop::RequestLoop(struct soap* soap, UsernameTokenCheck& check,
                         std::vector<Service> services)
    : m_soap(soap), m_record(RequestContext::of(soap)), m_check(check),
      m_services(std::move(services)),
      m_sleep([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); })
{
    if (m_record != nullptr)
        m_record->loop = this;
    // Runs when a dispatcher has read the whole request, before the operation.
    m_soap->fpreparefinalrecv = restoreRequestVersion;
    m_engineResponse = m_soap->fresponse;
    m_soap->fresponse = respondOrFault;
}

RequestLoop::~RequestLoop()
{
    if (m_record != nullptr && m_record->loop == this)
        m_record->loop = nullptr;
    m_soap->fresponse = m_engineResponse;
}

int RequestLoop::respond(int status, ULONG64 count)
{
    // An answer made of values the camera did not give (a register read failed) would
    // look like the camera's own: the request fails instead, and the fault goes out in
    // its place.
    if (status == SOAP_OK && m_answerFailed && m_answerFailed())
        return onvifFault(m_soap, FaultSide::Receiver, nullptr, nullptr,
                          "The camera's current settings could not be read.");
    return m_engineResponse(m_soap, status, count);
}

void RequestLoop::refuseRequest()
{
    const RequestIntake::Refusal refusal = m_intake.refusal();
    // Its envelope was never read: the fault goes out in the default version (SOAP 1.2).
    m_soap->version = 2;
    onvifFault(m_soap, FaultSide::Sender, "ter:InvalidArgs", nullptr, RequestIntake::reason(refusal));
    // The engine sends its fault with this HTTP status.
    m_soap->error = RequestIntake::httpStatus(refusal);
    soap_send_fault(m_soap);
    std::fprintf(stderr, "request refused: %s\n", RequestIntake::reason(refusal));
}

int RequestLoop::servePass(RequestTransport& transport)
{
    if (transport.accept() != 0)
        return -1;
    m_served.fetch_add(1, std::memory_order_relaxed);
    if (m_requestStart)
        m_requestStart();
    transport.attach(m_soap);
    m_intake.attach(m_soap);
    if (m_record != nullptr)
        m_record->version = 2;
    // The answer is kept whole until it is sent, so its length for the web server is known
    // from it; otherwise the engine serializes every answer twice, once only to count it.
    // The engine forgets the mode once an answer is out.
    soap_clr_omode(m_soap, SOAP_IO);
    soap_set_omode(m_soap, SOAP_IO_STORE);
    // Every answer is literal XML whose types the schemas give. The engine would mark the
    // content of an open element (GetServices' capabilities) with an xsi:type that a
    // client must resolve from another service's WSDL, which schema-checking clients fail on.
    soap_set_omode(m_soap, SOAP_XML_NOTYPE);

    if (m_intake.refusal() != RequestIntake::Refusal::None) {
        // Refused before the engine read any of it.
        soap_begin(m_soap);
        refuseRequest();
    } else if (beginServe() != SOAP_OK) {
        // A malformed envelope, an HTTP GET or a broken stream: the engine has already sent
        // the fault where the failure leaves one to send; a second would follow it in the
        // same answer.
        soap_stream_fault(m_soap, std::cerr);
    } else if (soap_peek_element(m_soap) != SOAP_OK) {
        // An envelope with an empty body: nothing has been sent yet.
        if (m_soap->error < SOAP_STOP)
            soap_send_fault(m_soap);
        soap_stream_fault(m_soap, std::cerr);
    } else {
        if (m_record != nullptr)
            m_record->version = m_soap->version;
        int status = m_check.check(m_soap);
        // Never send the request's header back: it holds the client's credentials.
        m_soap->header = nullptr;
        if (status == SOAP_OK) {
            status = dispatch();
        }
        if (status == SOAP_NO_METHOD)
            std::fprintf(stderr, "Unknown service\n");
        if (m_record != nullptr)
            m_soap->version = m_record->version;
        soap_send_fault(m_soap);
        if (m_soap->error != SOAP_OK)
            soap_stream_fault(m_soap, std::cerr);
    }
    soap_destroy(m_soap);
    soap_end(m_soap);
    if (m_requestEnd)
        m_requestEnd();
    return 0;
}

int RequestLoop::beginServe()
{
    // The engine's soap_begin_serve, less its soap_begin: that one clears the context's
    // temporary data and sweeps its fixed-size hash tables, which the previous request's
    // soap_end has just done and soap_begin_recv does again, along with resetting the
    // parser's state. Each sweep is a sizeable part of a request's whole cost.
    if (soap_begin_recv(m_soap) == SOAP_OK && soap_envelope_begin_in(m_soap) == SOAP_OK &&
        soap_recv_header(m_soap) == SOAP_OK && soap_body_begin_in(m_soap) == SOAP_OK)
        return SOAP_OK;
    if (m_soap->error < SOAP_STOP)
        return soap_send_fault(m_soap);
    return soap_closesock(m_soap);
}

int RequestLoop::dispatch()
{
    // The namespace the request's element is bound to, as the namespace table spells it
    // (the lookup flags an unbound prefix as an error, which the dispatchers report
    // themselves).
    const int error = m_soap->error;
    const char* requestNamespace = soap_current_namespace_tag(m_soap, m_soap->tag);
    m_soap->error = error;
    // The first service that knows the operation takes the request.
    int status = SOAP_NO_METHOD;
    for (size_t i = 0; i < m_services.size() && status == SOAP_NO_METHOD; ++i) {
        const char* own = m_services[i].operationNamespace;
        if (requestNamespace != nullptr && own != nullptr && std::strcmp(own, requestNamespace) != 0) {
            // As its dispatcher would have answered.
            m_soap->error = SOAP_NO_METHOD;
            continue;
        }
        status = m_services[i].dispatch();
    }
    return status;
}

int RequestLoop::run(RequestTransport& transport)
{
    int failures = 0;
    for (;;) {
        if (servePass(transport) == 0) {
            failures = 0;
            continue;
        }
        if (!transport.canRetry()) {
            std::fprintf(stderr, "no FastCGI connection can be accepted: not started as a FastCGI responder\n");
            return 1;
        }
        if (++failures >= kMaxAcceptFailures) {
            std::fprintf(stderr, "FastCGI accept failed %d times in a row; giving up\n", failures);
            return 1;
        }
        m_sleep(std::min(kMaxBackoffMs, kFirstBackoffMs << std::min(failures - 1, 16)));
    }
}
