// The ONVIF daemon in-process: its start-up against a fake device-control daemon in a
// throw-away camera root, and one pass of its request loop per call, with the request
// and the response held in strings instead of a FastCGI connection.
//
// Replies are read back with the generated deserializers, so tests look at typed
// records rather than at XML text.
#pragma once

#include "clock/Clock.h"
#include "common/FakePipeServer.h"
#include "server/Daemon.h"
#include "server/Security.h"
#include "soapH.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace onvif_test {

constexpr const char* kUser = "vidov";
constexpr const char* kPassword = "vidov";

// Feeds queued request texts to the engine and collects what it writes.
class StringTransport : public RequestTransport {
public:
    void push(std::string request) { m_pending.push_back(std::move(request)); }
    const std::string& response() const { return m_response; }

    int accept() override
    {
        if (m_pending.empty())
            return -1;
        m_input = std::move(m_pending.front());
        m_pending.pop_front();
        m_position = 0;
        m_response.clear();
        return 0;
    }
    bool canRetry() const override { return true; }
    void attach(struct soap* soap) override
    {
        current() = this;
        soap->frecv = [](struct soap*, char* buffer, size_t length) -> size_t {
            StringTransport* self = current();
            const size_t count = std::min(length, self->m_input.size() - self->m_position);
            std::memcpy(buffer, self->m_input.data() + self->m_position, count);
            self->m_position += count;
            return count;
        };
        soap->fsend = [](struct soap*, const char* data, size_t length) -> int {
            current()->m_response.append(data, length);
            return SOAP_OK;
        };
    }

private:
    static StringTransport*& current()
    {
        static StringTransport* transport = nullptr;
        return transport;
    }

    std::deque<std::string> m_pending;
    std::string m_input;
    size_t m_position = 0;
    std::string m_response;
};

enum class Auth { None, Digest, Text };

struct Request {
    std::string body;          // the element inside SOAP-ENV:Body
    bool soap12 = true;
    Auth auth = Auth::Digest;
    std::string user = kUser;
    std::string password = kPassword;
    long createdOffsetSeconds = 0;  // Created relative to the device clock
    // The nonce's bytes, sent in Base64; empty for a fresh one (the daemon refuses a nonce
    // it has seen).
    std::string nonce;
    // When set, the Password element carries what this makes of the digest or text, and
    // the Nonce element this text instead of the nonce's Base64.
    std::function<std::string(const std::string&)> alterPassword;
    std::optional<std::string> nonceElement;
};

inline std::string isoTime(time_t when)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.123Z", &utc);
    return text;
}

// A nonce no other request of the test process has used.
inline std::string freshNonce()
{
    static unsigned counter = 0;
    char text[17];
    std::snprintf(text, sizeof(text), "nonce-%010u", ++counter);
    return text;
}

inline std::string base64(const std::string& bytes)
{
    struct soap* soap = soap_new();
    const std::string text = soap_s2base64(soap, reinterpret_cast<const unsigned char*>(bytes.data()), nullptr,
                                           static_cast<int>(bytes.size()));
    soap_end(soap);
    soap_free(soap);
    return text;
}

inline std::string envelope(const Request& request, time_t deviceNow)
{
    const char* envNs = request.soap12 ? "http://www.w3.org/2003/05/soap-envelope"
                                       : "http://schemas.xmlsoap.org/soap/envelope/";
    std::string xml = std::string("<s:Envelope xmlns:s=\"") + envNs + "\""
        " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
        " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
        " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\""
        " xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\""
        " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
        " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\">";
    if (request.auth != Auth::None) {
        // The digest and the nonce's Base64 as the daemon's own code makes them.
        const auto release = [](struct soap* soap) {
            soap_end(soap);
            soap_free(soap);
        };
        std::unique_ptr<struct soap, decltype(release)> soap(soap_new(), release);
        const std::string nonceBytes = request.nonce.empty() ? freshNonce() : request.nonce;
        const std::string nonce = request.nonceElement.value_or(base64(nonceBytes));
        const std::string created = isoTime(deviceNow + request.createdOffsetSeconds);
        std::string password = request.password;
        std::string type = "PasswordText";
        if (request.auth == Auth::Digest) {
            password = passwordDigest(soap.get(), nonceBytes, created, request.password);
            type = "PasswordDigest";
        }
        if (request.alterPassword)
            password = request.alterPassword(password);
        xml += "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
               "<UsernameToken><Username>" + request.user + "</Username>"
               "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#" + type + "\">" + password + "</Password>"
               "<Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" + nonce + "</Nonce>"
               "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">" + created + "</Created>"
               "</UsernameToken></Security></s:Header>";
    }
    xml += "<s:Body>" + request.body + "</s:Body></s:Envelope>";
    return xml;
}

struct Fault {
    std::string code;
    std::string subcode;
    std::string detailCode;
    std::string reason;
};

// One response: its CGI status line, the envelope, and what the daemon wrote to stderr.
class Reply {
public:
    Reply(std::string raw, std::string diagnostics)
        : m_raw(std::move(raw)), m_diagnostics(std::move(diagnostics)), m_reader(soap_new())
    {
        const size_t end = m_raw.find("\r\n\r\n");
        m_headers = m_raw.substr(0, end == std::string::npos ? m_raw.size() : end);
        m_xml = end == std::string::npos ? std::string() : m_raw.substr(end + 4);
        soap_set_namespaces(m_reader, namespaces);
    }
    ~Reply()
    {
        soap_destroy(m_reader);
        soap_end(m_reader);
        soap_free(m_reader);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    const std::string& raw() const { return m_raw; }
    const std::string& xml() const { return m_xml; }
    const std::string& diagnostics() const { return m_diagnostics; }
    std::string status() const
    {
        const std::string prefix = "Status: ";
        if (m_headers.compare(0, prefix.size(), prefix) != 0)
            return std::string();
        return m_headers.substr(prefix.size(), m_headers.find("\r\n") - prefix.size());
    }

    // The body's first element read as T; nullptr when the body holds something else.
    template <class T>
    T* get(const char* tag)
    {
        if (!openBody())
            return nullptr;
        auto value = std::make_shared<T>();
        value->soap_default(m_reader);
        if (value->soap_get(m_reader, tag, nullptr) == nullptr)
            return nullptr;
        m_owned.push_back(value);
        return value.get();
    }

    // The fault in the body; empty fields when there is none.
    Fault fault()
    {
        Fault result;
        if (!openBody())
            return result;
        SOAP_ENV__Fault fault;
        soap_default_SOAP_ENV__Fault(m_reader, &fault);
        if (soap_get_SOAP_ENV__Fault(m_reader, &fault, "SOAP-ENV:Fault", nullptr) == nullptr)
            return result;
        if (const SOAP_ENV__Code* code = fault.SOAP_ENV__Code) {
            result.code = text(code->SOAP_ENV__Value);
            if (const SOAP_ENV__Code* sub = code->SOAP_ENV__Subcode) {
                result.subcode = text(sub->SOAP_ENV__Value);
                if (sub->SOAP_ENV__Subcode != nullptr)
                    result.detailCode = text(sub->SOAP_ENV__Subcode->SOAP_ENV__Value);
            }
            result.reason = fault.SOAP_ENV__Reason != nullptr ? text(fault.SOAP_ENV__Reason->SOAP_ENV__Text) : "";
        } else {
            result.code = text(fault.faultcode);
            result.reason = text(fault.faultstring);
        }
        return result;
    }

private:
    static std::string text(const char* value) { return value != nullptr ? value : ""; }

    bool openBody()
    {
        m_stream = std::make_unique<std::istringstream>(m_xml);
        m_reader->is = m_stream.get();
        return soap_begin_recv(m_reader) == SOAP_OK && soap_envelope_begin_in(m_reader) == SOAP_OK &&
               soap_recv_header(m_reader) == SOAP_OK && soap_body_begin_in(m_reader) == SOAP_OK;
    }

    std::string m_raw;
    std::string m_diagnostics;
    std::string m_headers;
    std::string m_xml;
    struct soap* m_reader;
    std::unique_ptr<std::istringstream> m_stream;
    std::vector<std::shared_ptr<void>> m_owned;  // read records; their members live in m_reader
};

inline DaemonSettings testSettings()
{
    DaemonSettings settings;
    settings.clientPath = "/tmp/proxy_onvif";
    settings.interfaceName = "lo";
    settings.httpPort = 80;
    settings.userName = kUser;
    settings.password = kPassword;
    settings.pipeReplyTimeoutMs = 100;
    return settings;
}

// The answer is a success (`subcode` empty) or the fault with this subcode and detail; an
// operation that is not carried out is the device's fault, everything else the client's.
inline void expectAnswer(Reply& reply, const std::string& subcode, const std::string& detailCode)
{
    const Fault fault = reply.fault();
    EXPECT_EQ(fault.subcode, subcode) << reply.xml();
    EXPECT_EQ(fault.detailCode, detailCode);
    if (subcode.empty()) {
        EXPECT_EQ(reply.status(), "200 OK");
    } else {
        EXPECT_EQ(fault.code, subcode == "ter:ActionNotSupported" ? "SOAP-ENV:Receiver" : "SOAP-ENV:Sender");
    }
}

// The daemon's clock in these tests: recorded in the test root, and able to refuse every
// setting as a process without the right to set the time would.
class TestClock : public RecordedClock {
public:
    using RecordedClock::RecordedClock;
    void refuseSettings(bool refuse) { m_refuse = refuse; }
    int set(time_t when) override { return m_refuse ? -1 : RecordedClock::set(when); }

private:
    bool m_refuse = false;
};

class OnvifHarness {
public:
    explicit OnvifHarness(const DaemonSettings& settings = testSettings())
        : m_clock(new TestClock(m_root.file("/clock.offset"), m_root.file("/clock.log"))),
          m_daemon(settings, std::unique_ptr<Clock>(m_clock))
    {
        m_server.setU32(0x11014, 1920);
        m_server.setU32(0x11018, 1080);
        m_server.setU32(0x11004, 1);
        m_server.setU32(0x11114, 640);
        m_server.setU32(0x11118, 480);
        m_server.setU32(0x11104, 2);
        // An IDR every 32 frames on both: the GOP the video driver tells the daemon.
        m_server.setU32(0x11060, 32);
        m_server.setU32(0x11160, 32);
        m_server.becomeReady();
    }

    std::unique_ptr<Reply> call(const Request& request) { return callRaw(envelope(request, m_clock->now())); }
    std::unique_ptr<Reply> call(const std::string& body, Auth auth = Auth::Digest)
    {
        Request request;
        request.body = body;
        request.auth = auth;
        return call(request);
    }
    // Any request text, envelope or not.
    std::unique_ptr<Reply> callRaw(const std::string& text)
    {
        m_transport.push(text);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int served = m_daemon.servePass(m_transport);
        testing::internal::GetCapturedStdout();
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(served, 0);
        return std::make_unique<Reply>(m_transport.response(), diagnostics);
    }

    TempRoot& root() { return m_root; }
    FakePipeServer& server() { return m_server; }
    Daemon& daemon() { return m_daemon; }
    TestClock& clock() { return *m_clock; }

private:
    TempRoot m_root;
    FakePipeServer m_server;
    TestClock* m_clock;
    Daemon m_daemon;
    StringTransport m_transport;
};

} // namespace onvif_test
