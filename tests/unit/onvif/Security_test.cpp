// The UsernameToken check against tokens that are nearly right: digests and passwords
// that differ in one place or in length, and nonces that are no Base64 or other bytes;
// and against captured tokens sent again.
#include "support/OnvifHarness.h"

#include "server/NonceCache.h"

using namespace onvif_test;

namespace {

TEST(PasswordDigest, MatchesIndependentlyComputedValues)
{
    const struct {
        std::string nonce;
        const char* created;
        const char* password;
        const char* digest;  // Base64(SHA-1(nonce + created + password)), computed elsewhere
    } cases[] = {
        {std::string("\xff\x00\x10\x80\x7f<>&\x00\x01\xfe\"'\x99\xaaU", 16), "2024-01-02T03:04:05Z", "vidov",
         "jd9ahymp78JzW1tyTSO3/9YtOl0="},
        {"0123456789abcdef", "2021-06-30T12:00:00.123Z", "s3cret-Word", "/ZsdkpttSLO+2xP8XzkztFAgehY="},
        {"", "2021-06-30T12:00:00Z", "", "DhPd8/KdklwughymfyD2RAkm2Oc="},
    };
    struct soap* soap = soap_new();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created);
        EXPECT_EQ(passwordDigest(soap, c.nonce, c.created, c.password), c.digest);
    }
    soap_end(soap);
    soap_free(soap);
}

// `text` with the character at `at` replaced by another Base64 character.
std::function<std::string(const std::string&)> changedAt(size_t at)
{
    return [at](const std::string& text) {
        std::string changed = text;
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        return changed;
    };
}

std::function<std::string(const std::string&)> cutBy(size_t count)
{
    return [count](const std::string& text) { return text.substr(0, text.size() - count); };
}

std::function<std::string(const std::string&)> extended(const char* tail)
{
    return [tail](const std::string& text) { return text + tail; };
}

TEST(UsernameTokenCheck, NearlyRightTokensAreRefused)
{
    OnvifHarness harness;
    const auto token = [](Auth auth, std::function<std::string(const std::string&)> alter,
                          std::optional<std::string> nonceElement = std::nullopt) {
        Request r;
        r.body = "<trt:GetProfiles/>";
        r.auth = auth;
        r.alterPassword = std::move(alter);
        r.nonceElement = std::move(nonceElement);
        return r;
    };
    Request binaryNonce = token(Auth::Digest, nullptr);
    binaryNonce.nonce = std::string("\xff\x00\x10\x80\x7f<>&\x00\x01\xfe\"'\x99\xaaU", 16);
    Request prefixUser = token(Auth::Digest, nullptr);
    prefixUser.user = std::string(kUser).substr(0, 3);

    const struct {
        const char* what;
        Request request;
        bool accepted;
    } cases[] = {
        {"digest", token(Auth::Digest, nullptr), true},
        {"digest over a nonce with zero bytes", binaryNonce, true},
        {"digest, first character changed", token(Auth::Digest, changedAt(0)), false},
        {"digest, a middle character changed", token(Auth::Digest, changedAt(13)), false},
        {"digest, last character before the padding changed", token(Auth::Digest, changedAt(26)), false},
        {"digest cut short by one character", token(Auth::Digest, cutBy(1)), false},
        {"digest cut to half", token(Auth::Digest, cutBy(14)), false},
        {"digest with a character more", token(Auth::Digest, extended("A")), false},
        {"empty digest", token(Auth::Digest, cutBy(28)), false},
        {"nonce that is no Base64", token(Auth::Digest, nullptr, std::string("MDEy*zQ1Njc4OWFi!2RlZg==")), false},
        {"nonce of other bytes", token(Auth::Digest, nullptr, std::string("MDEyMzQ1Njc4OWFiY2RlZA==")), false},
        {"empty nonce", token(Auth::Digest, nullptr, std::string()), false},
        {"text password cut short", token(Auth::Text, cutBy(1)), false},
        {"text password with a character more", token(Auth::Text, extended("v")), false},
        {"empty text password", token(Auth::Text, cutBy(std::string(kPassword).size())), false},
        {"text password, last character changed", token(Auth::Text, changedAt(std::string(kPassword).size() - 1)),
         false},
        {"user name cut short", prefixUser, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = harness.call(c.request);
        if (c.accepted) {
            EXPECT_EQ(reply->status(), "200 OK");
        } else {
            EXPECT_EQ(reply->status(), "400 Bad Request");
            EXPECT_EQ(reply->fault().subcode, "ter:NotAuthorized") << reply->xml();
        }
        // A refused token leaves nothing behind for the next request.
        EXPECT_EQ(harness.call("<trt:GetProfiles/>")->status(), "200 OK");
    }
}

TEST(UsernameTokenReplay, ACapturedDigestIsAcceptedOnce)
{
    OnvifHarness harness;
    Request login;
    login.body = "<trt:GetProfiles/>";
    login.nonce = freshNonce();
    const std::string captured = envelope(login, harness.clock().now());
    EXPECT_EQ(harness.callRaw(captured)->status(), "200 OK");
    auto replayed = harness.callRaw(captured);
    EXPECT_EQ(replayed->status(), "400 Bad Request");
    EXPECT_EQ(replayed->fault().subcode, "ter:NotAuthorized");

    // The same nonce with another Created time (a digest only the user can make) is a
    // replay as well; a fresh nonce logs in.
    login.createdOffsetSeconds = -30;
    EXPECT_EQ(harness.call(login)->status(), "400 Bad Request");
    login.nonce = freshNonce();
    EXPECT_EQ(harness.call(login)->status(), "200 OK");
    // A wrong digest does not burn the nonce it names.
    Request guess = login;
    guess.nonce = freshNonce();
    guess.password = "guess";
    EXPECT_EQ(harness.call(guess)->status(), "400 Bad Request");
    guess.password = kPassword;
    EXPECT_EQ(harness.call(guess)->status(), "200 OK");
}

TEST(NonceCache, KeepsNoncesForTheWindowInBoundedMemory)
{
    const long window = 300;
    const time_t now = 1700000000;
    NonceCache cache(window, 3);
    EXPECT_TRUE(cache.admit("a", now - 10, now));
    EXPECT_FALSE(cache.admit("a", now - 10, now)) << "replay";
    EXPECT_FALSE(cache.admit("a", now, now)) << "same nonce, other time";
    EXPECT_TRUE(cache.admit("b", now - 20, now));
    EXPECT_TRUE(cache.admit("c", now - 5, now));
    EXPECT_EQ(cache.size(), 3u);

    // Full: the oldest ("b", now - 20) makes room, and nothing as old is accepted from then
    // on, so "b" cannot come back.
    EXPECT_TRUE(cache.admit("d", now, now));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.admit("b", now - 20, now));
    EXPECT_FALSE(cache.admit("e", now - 25, now)) << "older than what was dropped";

    // Once outside the window a nonce is forgotten (the clock check refuses its token).
    EXPECT_TRUE(cache.admit("f", now + window, now + window));
    EXPECT_LE(cache.size(), 3u);
    EXPECT_TRUE(cache.admit("a", now + window + 1, now + window + 1));
}

} // namespace
