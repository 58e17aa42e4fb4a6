// The request loop: which service answers, SOAP 1.1 and 1.2, requests the engine cannot
// take in, the WS-Security check, memory over many requests, and a failing accept.
#include "support/OnvifHarness.h"

#include "soapDeviceBindingService.h"

#include <malloc.h>

using namespace onvif_test;

namespace {

// The web server passes on exactly as many bytes as an answer announces.
bool announcesItsLength(const Reply& reply)
{
    return reply.raw().find("\r\nContent-Length: " + std::to_string(reply.xml().size()) + "\r\n") != std::string::npos;
}

TEST(RequestLoopRouting, TheFirstServiceThatKnowsTheOperationAnswers)
{
    OnvifHarness harness;
    const struct {
        const char* body;
        const char* responseTag;
        const char* trace;  // the only trace line expected, empty for a silent service
    } cases[] = {
        {"<tds:GetDeviceInformation/>", "GetDeviceInformationResponse", "Device: GetDeviceInformation\n"},
        {"<trt:GetProfiles/>", "GetProfilesResponse", ""},
        {"<trt:GetVideoSources/>", "GetVideoSourcesResponse", "Media: GetVideoSources\n"},
        {"<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>", "GetProfilesResponse", ""},
        {"<tr2:GetStreamUri><tr2:Protocol>RTSP</tr2:Protocol><tr2:ProfileToken>Stream1</tr2:ProfileToken></tr2:GetStreamUri>",
         "GetStreamUriResponse", "Media2: GetStreamUri\n"},
        {"<tmd:GetVideoSources/>", "GetVideoSourcesResponse", ""},
        // DeviceIO declares these under the Device service's names: the Device service answers.
        {"<tds:GetRelayOutputs/>", "GetRelayOutputsResponse", "Device: GetRelayOutputs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = harness.call(c.body);
        EXPECT_EQ(reply->status(), "200 OK");
        EXPECT_NE(reply->xml().find(c.responseTag), std::string::npos) << reply->xml();
        EXPECT_EQ(reply->diagnostics(), c.trace);
        const std::string tail = reply->xml().substr(reply->xml().rfind("</SOAP-ENV:Envelope>") + 20);
        EXPECT_EQ(tail.find_first_not_of("\r\n"), std::string::npos) << "nothing after the envelope";
        EXPECT_TRUE(announcesItsLength(*reply)) << reply->raw();
    }
}

// A service is found by the namespace of the request's element, whatever prefix the
// client binds to it.
TEST(RequestLoopRouting, AnyPrefixOrTheDefaultNamespaceReachesTheService)
{
    OnvifHarness harness;
    const struct {
        const char* body;
        const char* responseTag;
    } cases[] = {
        {"<m:GetProfiles xmlns:m=\"http://www.onvif.org/ver10/media/wsdl\"/>", "trt:GetProfilesResponse"},
        {"<GetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", "tds:GetScopesResponse"},
        {"<io:GetVideoSources xmlns:io=\"http://www.onvif.org/ver10/deviceIO/wsdl\"/>", "tmd:GetVideoSourcesResponse"},
        {"<trt:GetServiceCapabilities xmlns:trt=\"http://www.onvif.org/ver20/media/wsdl\"/>",
         "tr2:GetServiceCapabilitiesResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = harness.call(c.body);
        EXPECT_EQ(reply->status(), "200 OK") << reply->xml();
        EXPECT_NE(reply->xml().find(std::string("<") + c.responseTag), std::string::npos) << reply->xml();
    }
}

TEST(RequestLoopRouting, AnOperationNoServiceKnowsGetsAFault)
{
    OnvifHarness harness;
    auto reply = harness.call("<tev:GetEventProperties/>");
    EXPECT_NE(reply->diagnostics().find("Unknown service\n"), std::string::npos);
    EXPECT_EQ(reply->status(), "400 Bad Request");
    EXPECT_EQ(reply->fault().code, "SOAP-ENV:Sender");
    EXPECT_TRUE(announcesItsLength(*reply)) << reply->raw();
}

TEST(RequestLoopEnvelope, Soap11AndSoap12AreBothServed)
{
    OnvifHarness harness;
    for (bool soap12 : {true, false}) {
        SCOPED_TRACE(soap12 ? "SOAP 1.2" : "SOAP 1.1");
        Request request;
        request.body = "<tds:GetDeviceInformation/>";
        request.soap12 = soap12;
        auto reply = harness.call(request);
        EXPECT_EQ(reply->status(), "200 OK");
        const std::string envelopeNs = soap12 ? "http://www.w3.org/2003/05/soap-envelope"
                                              : "http://schemas.xmlsoap.org/soap/envelope/";
        EXPECT_NE(reply->xml().find("xmlns:SOAP-ENV=\"" + envelopeNs + "\""), std::string::npos);
        // Schema-checking clients resolve xmime:contentType in this namespace only.
        EXPECT_NE(reply->xml().find("xmlns:xmime=\"http://www.w3.org/2005/05/xmlmime\""), std::string::npos);
        EXPECT_NE(reply->raw().find(soap12 ? "Content-Type: application/soap+xml" : "Content-Type: text/xml"),
                  std::string::npos);
        auto* info = reply->get<_tds__GetDeviceInformationResponse>("tds:GetDeviceInformationResponse");
        ASSERT_NE(info, nullptr) << reply->xml();
        EXPECT_EQ(info->Manufacturer, "MARQUEL");
    }
}

TEST(RequestLoopIntake, RequestsTheEngineCannotTakeReachNoService)
{
    OnvifHarness harness;
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"an HTTP GET (no body)", ""},
        {"text that is no XML", "hello"},
        {"an envelope cut short", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><tds:Get"},
        {"an envelope without a body element",
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body></s:Body></s:Envelope>"},
        {"an envelope of no SOAP version", "<s:Envelope xmlns:s=\"urn:other\"><s:Body><tds:GetScopes/></s:Body></s:Envelope>"},
        {"a document that is no envelope", "<tds:GetScopes xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"},
    };
    const auto occurrences = [](const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = harness.callRaw(c.text);
        EXPECT_EQ(reply->diagnostics().find("Device:"), std::string::npos);
        EXPECT_EQ(reply->diagnostics().find("Unknown service"), std::string::npos);
        EXPECT_EQ(reply->raw().find("Status: 200"), std::string::npos) << reply->raw();
        // One answer: a second one in the same reply would be read as the next one's start.
        EXPECT_EQ(occurrences(reply->raw(), "Status: "), 1u) << reply->raw();
        EXPECT_EQ(occurrences(reply->raw(), ":Fault>"), 2u) << reply->raw();
    }
    // The loop goes on serving.
    EXPECT_EQ(harness.call("<tds:GetScopes/>")->status(), "200 OK");
}

TEST(RequestLoopSecurity, OnlyTheConfiguredUsersTokenOpensProtectedOperations)
{
    OnvifHarness harness;
    const auto request = [](Auth auth, const char* user, const char* password, long offset) {
        Request r;
        r.body = "<trt:GetProfiles/>";
        r.auth = auth;
        r.user = user;
        r.password = password;
        r.createdOffsetSeconds = offset;
        return r;
    };
    const struct {
        const char* what;
        Request request;
        bool accepted;
    } cases[] = {
        {"digest", request(Auth::Digest, kUser, kPassword, 0), true},
        {"plain text", request(Auth::Text, kUser, kPassword, 0), true},
        {"digest created four minutes ago", request(Auth::Digest, kUser, kPassword, -240), true},
        {"no token", request(Auth::None, kUser, kPassword, 0), false},
        {"wrong password digest", request(Auth::Digest, kUser, "guess", 0), false},
        {"wrong password text", request(Auth::Text, kUser, "guess", 0), false},
        {"another user", request(Auth::Digest, "admin", kPassword, 0), false},
        {"digest replayed an hour later", request(Auth::Digest, kUser, kPassword, -3600), false},
        {"digest from the future", request(Auth::Digest, kUser, kPassword, 900), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = harness.call(c.request);
        if (c.accepted) {
            EXPECT_EQ(reply->status(), "200 OK");
            continue;
        }
        EXPECT_EQ(reply->status(), "400 Bad Request");
        const Fault fault = reply->fault();
        EXPECT_EQ(fault.code, "SOAP-ENV:Sender");
        EXPECT_EQ(fault.subcode, "ter:NotAuthorized");
        EXPECT_NE(reply->xml().find("xmlns:ter=\"http://www.onvif.org/ver10/error\""), std::string::npos);
    }
}

TEST(RequestLoopSecurity, Soap11ClientsGetTheFaultInTheirVersion)
{
    OnvifHarness harness;
    Request request;
    request.body = "<trt:GetProfiles/>";
    request.auth = Auth::None;
    request.soap12 = false;
    auto reply = harness.call(request);
    EXPECT_EQ(reply->status(), "500 Internal Server Error");
    EXPECT_NE(reply->xml().find("<faultcode>ter:NotAuthorized</faultcode>"), std::string::npos) << reply->xml();
}

TEST(RequestLoopSecurity, SettingsNameTheAccount)
{
    DaemonSettings settings = testSettings();
    settings.userName = "operator";
    settings.password = "s3cret-Word";
    OnvifHarness harness(settings);
    Request request;
    request.body = "<trt:GetProfiles/>";
    EXPECT_EQ(harness.call(request)->status(), "400 Bad Request") << "the built-in account is gone";
    request.user = "operator";
    request.password = "s3cret-Word";
    EXPECT_EQ(harness.call(request)->status(), "200 OK");
}

TEST(RequestLoopSecurity, PreAuthenticationOperationsAnswerWithoutAndWithABadToken)
{
    OnvifHarness harness;
    for (const char* body : {"<tds:GetSystemDateAndTime/>", "<tds:GetCapabilities/>",
                             "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>",
                             "<tds:GetServiceCapabilities/>", "<tds:GetWsdlUrl/>", "<tds:GetHostname/>",
                             "<tds:GetEndpointReference/>"}) {
        for (Auth auth : {Auth::None, Auth::Text}) {
            SCOPED_TRACE(body);
            Request request;
            request.body = body;
            request.auth = auth;
            request.password = "wrong";
            // Some of them are not carried out; none is refused for want of a login.
            EXPECT_NE(harness.call(request)->fault().subcode, "ter:NotAuthorized");
        }
    }
    // The same name in another service is no pre-authentication operation.
    EXPECT_EQ(harness.call("<trt:GetServiceCapabilities/>", Auth::None)->status(), "400 Bad Request");
}

TEST(RequestLoopSecurity, CredentialsAreNeverSentBack)
{
    DaemonSettings settings = testSettings();
    settings.password = "s3cret-Word";
    OnvifHarness harness(settings);
    for (Auth auth : {Auth::Text, Auth::Digest}) {
        for (const char* body : {"<tds:GetUsers/>", "<tds:GetSystemDateAndTime/>", "<trt:GetProfiles/>"}) {
            SCOPED_TRACE(body);
            Request request;
            request.body = body;
            request.auth = auth;
            request.password = "s3cret-Word";
            request.nonce = freshNonce();
            auto reply = harness.call(request);
            EXPECT_EQ(reply->status(), "200 OK");
            for (const std::string& secret : {std::string("s3cret-Word"), base64(request.nonce),
                                              std::string("UsernameToken"), std::string("Header")}) {
                EXPECT_EQ(reply->raw().find(secret), std::string::npos) << secret;
                EXPECT_EQ(reply->diagnostics().find(secret), std::string::npos) << secret;
            }
        }
    }
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

TEST(RequestLoopMemory, StaysFlatOverManyRequests)
{
    OnvifHarness harness;
    const auto serveMany = [&](int count) {
        // Text passwords: digests' nonces are kept on purpose (NonceCache, bounded on its own).
        for (int i = 0; i < count; ++i) {
            harness.call("<trt:GetProfiles/>", Auth::Text);
            harness.call("<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>",
                         Auth::Text);
            harness.call("<tds:GetEventProperties/>", Auth::Text);
            harness.server().clearRequests();  // the fake's own record is not the daemon's memory
        }
    };
    serveMany(50);  // warm-up: the engine keeps some buffers for good
    const size_t before = heapInUse();
    serveMany(300);
    const size_t after = heapInUse();
    // A leak of even one small record per request would show as tens of kilobytes.
    EXPECT_LT(after, before + 16 * 1024) << before << " -> " << after;
}

class FailingTransport : public RequestTransport {
public:
    explicit FailingTransport(bool retry) : m_retry(retry) {}
    int accept() override { ++accepts; return -1; }
    bool canRetry() const override { return m_retry; }
    void attach(struct soap*) override {}
    int accepts = 0;

private:
    bool m_retry;
};

// An answer built on a register read that failed would hand the client zeros and empty
// texts as the camera's settings: the request gets a Receiver fault instead, in its own
// SOAP version, and the camera's next answer is its own again.
TEST(RequestLoopPipe, AnAnswerOnRegistersThatCouldNotBeReadIsAReceiverFault)
{
    OnvifHarness harness;
    const struct {
        const char* body;
        const char* responseTag;
    } cases[] = {
        {"<trt:GetProfiles/>", "GetProfilesResponse"},
        {"<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>", "GetProfilesResponse"},
        {"<trt:GetVideoEncoderConfigurations/>", "GetVideoEncoderConfigurationsResponse"},
        {"<tds:GetDeviceInformation/>", "GetDeviceInformationResponse"},
    };
    for (const auto& c : cases) {
        for (bool soap12 : {true, false}) {
            SCOPED_TRACE(std::string(c.body) + (soap12 ? " over SOAP 1.2" : " over SOAP 1.1"));
            Request request;
            request.body = c.body;
            request.soap12 = soap12;
            harness.server().setAnswer([](const FakePipeServer::Request&, int*) { return std::vector<FakePipeServer::Bytes>(); });
            auto failed = harness.call(request);
            EXPECT_EQ(failed->status(), "500 Internal Server Error") << failed->raw();
            EXPECT_EQ(failed->fault().code, soap12 ? "SOAP-ENV:Receiver" : "SOAP-ENV:Server") << failed->xml();
            EXPECT_EQ(failed->xml().find(c.responseTag), std::string::npos) << failed->xml();
            EXPECT_TRUE(announcesItsLength(*failed)) << failed->raw();

            harness.server().setAnswer(nullptr);
            auto answered = harness.call(request);
            EXPECT_EQ(answered->status(), "200 OK") << answered->xml();
            EXPECT_NE(answered->xml().find(c.responseTag), std::string::npos) << answered->xml();
        }
    }
    // An operation that reads no register answers whatever the pipe does.
    harness.server().setAnswer([](const FakePipeServer::Request&, int*) { return std::vector<FakePipeServer::Bytes>(); });
    EXPECT_EQ(harness.call("<tds:GetScopes/>")->status(), "200 OK");
}

TEST(RequestLoopAccept, FailingAcceptBacksOffThenGivesUp)
{
    OnvifHarness harness;
    std::vector<int> sleeps;
    harness.daemon().loop().setSleeper([&](int ms) { sleeps.push_back(ms); });

    FailingTransport transport(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(harness.daemon().run(transport), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(transport.accepts, RequestLoop::kMaxAcceptFailures);
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(RequestLoop::kMaxAcceptFailures - 1));
    EXPECT_EQ(sleeps[0], RequestLoop::kFirstBackoffMs);
    for (size_t i = 1; i < sleeps.size(); ++i)
        EXPECT_GE(sleeps[i], sleeps[i - 1]);
    EXPECT_EQ(sleeps.back(), RequestLoop::kMaxBackoffMs);
}

TEST(RequestLoopAccept, WithoutAListeningSocketTheLoopEndsAtOnce)
{
    OnvifHarness harness;
    std::vector<int> sleeps;
    harness.daemon().loop().setSleeper([&](int ms) { sleeps.push_back(ms); });
    FailingTransport transport(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(harness.daemon().run(transport), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not started as a FastCGI responder"), std::string::npos);
    EXPECT_EQ(transport.accepts, 1);
    EXPECT_TRUE(sleeps.empty());
}

} // namespace
