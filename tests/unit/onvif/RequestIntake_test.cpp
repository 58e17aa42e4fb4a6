// What a request may make the engine parse before login: the intake's bounds on its own,
// and hostile requests through the request loop, which must neither stall it nor get in.
#include "support/OnvifHarness.h"

#include "server/RequestIntake.h"

#include <chrono>
#include <cstring>
#include <memory>

using namespace onvif_test;

namespace {

using Refusal = RequestIntake::Refusal;

std::string repeated(const std::string& piece, size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// An element with `count` distinct attributes.
std::string withAttributes(size_t count)
{
    // For a count of 2 the result is <e a0="1" a1="1"/>. The numbered names matter because XML
    // forbids the same attribute twice in one element. hostileHeader cuts off the first two
    // characters, so the element name has to stay one letter long.
    std::string text = "<e";
    for (size_t i = 0; i < count; ++i)
        text += " a" + std::to_string(i) + "=\"1\"";
    return text + "/>";
}

TEST(RequestIntake, BoundsWhatReachesTheEngine)
{
    Request scopes;
    scopes.body = "<tds:GetScopes/>";
    const auto max = RequestIntake::kMaxAttributesPerElement;
    // The bounds are met exactly: "<a>" and "</a>" take 7 bytes, so kMaxRequestBytes - 7 fillers
    // reach the limit and one more passes it. Elements of 8 attributes, kMaxAttributes / 8 of
    // them, stay within the total, and one further element exceeds it. The gzip text is built with
    // an explicit length because it holds zero bytes, at which a plain literal would end.
    const struct {
        const char* what;
        std::string text;
        Refusal refusal;
    } cases[] = {
        {"an envelope", envelope(scopes, 0), Refusal::None},
        {"leading white space and a byte order mark", "\n \xEF\xBB\xBF<a/>", Refusal::None},
        {"as many attributes as allowed", withAttributes(max), Refusal::None},
        {"one attribute more", withAttributes(max + 1), Refusal::TooManyAttributes},
        {"'=' in values, text, comments and end tags",
         "<a x=\"=====\" y='==='>" + repeated("=", 500) + "<!-- " + repeated("=", 500) + " --></a =>",
         Refusal::None},
        {"many elements, few attributes each", repeated(withAttributes(8), RequestIntake::kMaxAttributes / 8),
         Refusal::None},
        {"too many attributes in all", repeated(withAttributes(8), RequestIntake::kMaxAttributes / 8 + 1),
         Refusal::TooManyAttributes},
        {"exactly the size bound", "<a>" + std::string(RequestIntake::kMaxRequestBytes - 7, 'x') + "</a>",
         Refusal::None},
        {"one byte more", "<a>" + std::string(RequestIntake::kMaxRequestBytes - 6, 'x') + "</a>",
         Refusal::TooLarge},
        {"a gzip stream", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), Refusal::Compressed},
        {"HTTP headers in front of the envelope", "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\n\r\n<a/>",
         Refusal::NotXml},
        {"a broken byte order mark", "\xEF\xBB<a/>", Refusal::NotXml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An intake carries its count and verdict from one admit call to the next, so every case
        // and every piece size starts with a new one.
        RequestIntake intake;
        EXPECT_EQ(intake.admit(c.text.data(), c.text.size()), c.refusal == Refusal::None);
        EXPECT_EQ(intake.refusal(), c.refusal);
        // However the request arrives in pieces, the verdict is the same.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
            RequestIntake pieces;
            // The result of admit is ignored on purpose: pieces keep coming after a refusal, and
            // the first verdict must still stand at the end. Pieces of one byte split each tag,
            // name and byte order mark; the last piece is cut to what remains.
            for (size_t at = 0; at < c.text.size(); at += piece)
                pieces.admit(c.text.data() + at, std::min(piece, c.text.size() - at));
            EXPECT_EQ(pieces.refusal(), c.refusal) << "in pieces of " << piece;
        }
    }
}

// A header full of attributes, as a client without credentials may send it.
std::string hostileHeader(size_t attributes)
{
    // The substr drops "<e" so that the attributes land on the header element: two of them give <h
    // a0="1" a1="1"/>. The body asks for the date and time, which is answered without a login, so
    // a refusal is owed to the header and not to missing credentials.
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><h" +
           withAttributes(attributes).substr(2) + "</s:Header><s:Body><tds:GetSystemDateAndTime "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
}

// Each engine context reads its own request, however the requests of several contexts
// on one thread interleave.
TEST(RequestIntake, EachEngineContextReadsItsOwnRequest)
{
    struct Source {
        std::string text;
        size_t position = 0;
    };
    // Stands in for the socket: it hands out at most what the buffer holds, remembers how far it
    // got, and returns 0 once the text is used up, which the engine takes as the end of input.
    const auto readSource = [](struct soap* soap, char* buffer, size_t length) -> size_t {
        auto* source = static_cast<Source*>(soap->user);
        const size_t count = std::min(length, source->text.size() - source->position);
        std::memcpy(buffer, source->text.data() + source->position, count);
        source->position += count;
        return count;
    };
    const auto release = [](struct soap* soap) { soap_free(soap); };
    using Engine = std::unique_ptr<struct soap, decltype(release)>;
    Source sources[] = {{"<first/>"}, {"<second request=\"2\"/>"}};
    Engine engines[] = {Engine(soap_new(), release), Engine(soap_new(), release)};
    RequestIntake intakes[2];
    for (size_t i = 0; i < 2; ++i) {
        // The context gets its source and reader before attach, so both are in place when the
        // intake takes it on.
        engines[i]->user = &sources[i];
        engines[i]->frecv = readSource;
        intakes[i].attach(engines[i].get());
        ASSERT_EQ(intakes[i].refusal(), Refusal::None);
    }
    // The first context reads after the second one's intake was attached.
    for (size_t i = 0; i < 2; ++i) {
        char buffer[64] = {};
        // Both texts are far shorter than the 64-byte buffer, so one read fetches the whole text.
        // If the intakes shared one reader or source per thread, the first context would get the
        // second one's text here.
        const size_t got = engines[i]->frecv(engines[i].get(), buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, got), sources[i].text);
        EXPECT_EQ(engines[i]->frecv(engines[i].get(), buffer, sizeof(buffer)), 0u) << "once, then the end";
    }
}

TEST(RequestIntake, HostileRequestsAreRefusedAtOnceAndTheNextIsServed)
{
    // One harness serves all the cases, so damage left by one hostile request would show in those
    // after it.
    OnvifHarness harness;
    // The megabyte case never closes its elements: the refusal has to come from the size and
    // cannot wait for the end of the document. The nested case carries no attributes, so the
    // attribute bounds do not stop it.
    const struct {
        const char* what;
        std::string text;
        const char* status;
    } cases[] = {
        {"90,000 attributes in a header", hostileHeader(90000), "400 Bad Request"},
        {"a megabyte of envelope",
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + std::string(1 << 20, ' '),
         "413 Request Entity Too Large"},
        {"a gzip body", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(1000, '\0'),
         "415 Unsupported Media Type"},
        {"elements nested deeper than any schema", repeated("<a>", 5000), "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The steady clock is immune to changes of the system time; the span covers the whole
        // exchange, from sending the request to having the reply.
        const auto started = std::chrono::steady_clock::now();
        auto reply = harness.callRaw(c.text);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(reply->status(), c.status) << reply->raw() << reply->diagnostics();
        // The HTTP status differs by cause, but the fault blames the sender in each case.
        EXPECT_EQ(reply->fault().code, "SOAP-ENV:Sender");
        EXPECT_LT(spent.count(), 1.0);
        // Sent without credentials after every refusal, to show that the request loop is still
        // running and answers an ordinary client.
        EXPECT_EQ(harness.call("<tds:GetSystemDateAndTime/>", Auth::None)->status(), "200 OK");
    }
}

TEST(RequestIntake, TheEngineRefusesTextsAndListsLongerThanItsLimits)
{
    const auto scope = [](size_t length) { return "<tds:ScopeItem>" + std::string(length, 'x') + "</tds:ScopeItem>"; };
    const size_t maxText = static_cast<size_t>(RequestIntake::kMaxTextLength);
    // The accepted text stays 64 characters below the limit, so lengths between that and the limit
    // itself are not covered. The list items hold only 16 characters each, 47 bytes with their
    // tags, so the number of items decides those two cases and not their length.
    const struct {
        const char* what;
        std::string items;
        bool accepted;
    } cases[] = {
        {"a text just within the length limit", scope(maxText - 64), true},
        {"a text one character too long", scope(maxText + 1), false},
        {"as many list items as allowed", repeated(scope(16), RequestIntake::kMaxOccurs), true},
        {"one list item more", repeated(scope(16), RequestIntake::kMaxOccurs + 1), false},
    };
    OnvifHarness harness;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Within the size bound: the engine's own limits must stop these.
        ASSERT_LT(c.items.size() + 2048, RequestIntake::kMaxRequestBytes);
        auto reply = harness.call("<tds:AddScopes>" + c.items + "</tds:AddScopes>");
        // Taken in, the operation answers that it is not carried out; refused, the engine's
        // fault comes before it runs.
        EXPECT_EQ(reply->fault().subcode == "ter:ActionNotSupported", c.accepted) << reply->raw();
        // A second witness besides the fault: the operation leaves this line in the diagnostics
        // when it runs, so it must be there for accepted requests and absent for refused ones.
        EXPECT_EQ(reply->diagnostics().find("Device: AddScopes") != std::string::npos, c.accepted);
    }
}

} // namespace
