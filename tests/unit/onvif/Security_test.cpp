// The UsernameToken check against tokens that are nearly right: digests and passwords
// that differ in one place or in length, and nonces that are no Base64 or other bytes;
// and against captured tokens sent again.
#include "support/OnvifHarness.h"

#include "server/NonceCache.h"
#include "server/Security.h"

#include <string>
#include <utility>
#include <vector>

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

TEST(NonceCache, RefusesAReplayAndWhatLiesOutsideTheWindow)
{
    const long window = 300;
    const time_t now = 1700000000;
    NonceCache cache(window);
    struct Case {
        const char* what;
        const char* nonce;
        time_t created;
        bool admitted;
    };
    const Case cases[] = {
        {"first use", "a", now - 10, true},
        {"replay", "a", now - 10, false},
        {"same nonce, other time", "a", now, false},
        {"oldest Created the window takes", "b", now - window, true},
        {"newest Created the window takes", "c", now + window, true},
        {"older than the window", "d", now - window - 1, false},
        {"newer than the window", "e", now + window + 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cache.admit(c.nonce, c.created, now), c.admitted) << c.what;
    EXPECT_EQ(cache.size(), 3u);

    // A nonce is kept until its token is too old for the clock check: a replay at the last
    // second of its window is refused, and once the window has moved on the nonce is gone.
    EXPECT_FALSE(cache.admit("b", now - window, now));
    const time_t later = now + window + 1;
    EXPECT_TRUE(cache.admit("a", later, later));
    EXPECT_FALSE(cache.admit("c", now + window, later)) << "still inside its window";
    EXPECT_EQ(cache.size(), 2u) << "\"c\" and the new \"a\"";
}

// Logins at `rate` a second for `seconds` seconds from clients whose clocks agree with
// the camera's, each token reaching the cache up to `delay` seconds after it was made;
// counts the fresh ones refused, and replays every token still inside its window.
struct Load {
    size_t refusedFresh = 0;
    size_t replaysAdmitted = 0;
    size_t replaysTried = 0;
};

Load loginsAt(NonceCache& cache, long window, time_t start, int seconds, int rate, int delay)
{
    Load load;
    std::vector<std::pair<std::string, time_t>> sent;
    uint64_t serial = 0;
    time_t now = start;
    for (; now < start + seconds; ++now) {
        for (int i = 0; i < rate; ++i) {
            std::string nonce(reinterpret_cast<const char*>(&++serial), sizeof(serial));
            const time_t created = now - i % (delay + 1);
            if (!cache.admit(nonce, created, now))
                ++load.refusedFresh;
            sent.emplace_back(std::move(nonce), created);
        }
    }
    for (const auto& [nonce, created] : sent) {
        if (created < now - window)
            continue;
        ++load.replaysTried;
        if (cache.admit(nonce, created, now))
            ++load.replaysAdmitted;
    }
    return load;
}

TEST(NonceCache, NeverRefusesAFreshTokenUpToItsStatedRate)
{
    const long window = UsernameTokenCheck::kMaxClockSkewSeconds;
    const int rate = static_cast<int>(NonceCache::kDefaultCapacity / (window + 1));
    ASSERT_EQ(rate, 217);
    NonceCache cache(window);
    const Load load = loginsAt(cache, window, 1700000000, 3 * window, rate, 3);
    EXPECT_EQ(load.refusedFresh, 0u);
    EXPECT_EQ(load.replaysAdmitted, 0u) << "of " << load.replaysTried;
    // The rate is the one that (nearly) fills it.
    EXPECT_GT(cache.size(), NonceCache::kDefaultCapacity * 98 / 100);
    EXPECT_LE(cache.size(), NonceCache::kDefaultCapacity);
}

TEST(NonceCache, PastItsRateStillAdmitsRecentTokensAndNoReplay)
{
    const long window = UsernameTokenCheck::kMaxClockSkewSeconds;
    const int rate = 3000;
    const time_t start = 1700000000;
    const int seconds = 60;
    NonceCache cache(window);
    // Tokens up to 5 s old on arrival, well inside what the cache still reaches at this
    // rate (65,536 / 3,000: 21 s).
    const Load load = loginsAt(cache, window, start, seconds, rate, 5);
    EXPECT_EQ(load.refusedFresh, 0u);
    EXPECT_EQ(load.replaysAdmitted, 0u) << "of " << load.replaysTried;
    EXPECT_LE(cache.size(), NonceCache::kDefaultCapacity);

    // Once it had to drop seconds, a token of one of them is refused, even a new one.
    const time_t now = start + seconds;
    EXPECT_FALSE(cache.admit("late", now - 30, now));
    EXPECT_TRUE(cache.admit("recent", now - 10, now));
}

// A token and when it was made.
struct Sent {
    std::string nonce;
    time_t created;
};

// Replays every token of `sent` whose Created lies in the window at `now`; the first one
// accepted, or empty.
std::string replayAdmitted(NonceCache& cache, long window, const std::vector<Sent>& sent,
                           time_t now)
{
    for (const Sent& token : sent) {
        if (token.created >= now - window && token.created <= now + window &&
            cache.admit(token.nonce, token.created, now))
            return token.nonce + " at " + std::to_string(now);
    }
    return {};
}

TEST(NonceCache, ClockStepsAfterAnOverflowRefuseOnlyTheDroppedSeconds)
{
    const long window = 300;
    const time_t start = 1700000000;
    const struct {
        const char* what;
        std::vector<time_t> clocks;  // the clock after each step, one after the other
    } cases[] = {
        {"back 100 s", {start - 100}},
        {"back 400 s", {start - 400}},
        {"back 1 h", {start - 3600}},
        {"back 1 day", {start - 86400}},
        {"forward 200 s, then back 300 s", {start + 200, start - 100}},
        {"back 1 h, then forward 1 h 10 s", {start - 3600, start + 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Six logins in six seconds, at a capacity of four: the two oldest seconds are
        // dropped to make room, the other four kept.
        NonceCache cache(window, 4);
        std::vector<Sent> sent;
        for (time_t created = start - 5; created <= start; ++created) {
            sent.push_back({"before the step " + std::to_string(created), created});
            ASSERT_TRUE(cache.admit(sent.back().nonce, created, start));
        }
        ASSERT_FALSE(cache.admit(sent.front().nonce, sent.front().created, start)) << "dropped";
        ASSERT_FALSE(cache.admit(sent.back().nonce, sent.back().created, start)) << "kept";

        for (const time_t now : c.clocks) {
            EXPECT_TRUE(cache.admit("fresh after the step " + std::to_string(now), now, now))
                << "at " << now - start << " s";
            EXPECT_EQ(replayAdmitted(cache, window, sent, now), "");
        }
        // The clock runs on, with a login a second (each one past the capacity), until the
        // six have left the window. A token of theirs is refused all the while, and so is
        // each login sent again a second later; every other login is admitted (none is
        // made in the six's own seconds, which the cache may have had to drop).
        size_t freshRefused = 0;
        std::string replay;
        std::vector<Sent> previous;
        for (time_t now = c.clocks.back(); now <= start + window && replay.empty(); ++now) {
            replay = replayAdmitted(cache, window, previous, now);
            previous.clear();
            if (now < start - 5 || now > start) {
                const Sent fresh{"fresh " + std::to_string(now), now};
                if (cache.admit(fresh.nonce, fresh.created, now))
                    previous.push_back(fresh);
                else
                    ++freshRefused;
            }
            if (replay.empty())
                replay = replayAdmitted(cache, window, sent, now);
        }
        EXPECT_EQ(freshRefused, 0u);
        EXPECT_EQ(replay, "");
        EXPECT_LE(cache.size(), 4u);
    }
}

TEST(NonceCache, ATokenAheadOfTheClockStaysRefusedWhenAStepBackTakesItsSlot)
{
    const long window = 300;
    const time_t start = 1700000000;
    const time_t ring = 2 * window + 1;
    NonceCache cache(window);
    const std::vector<Sent> ahead = {{"ahead", start + 250}};
    ASSERT_TRUE(cache.admit(ahead[0].nonce, ahead[0].created, start));
    // 100 s back, a login 601 s older than the one ahead takes its ring slot.
    const time_t back = start - 100;
    EXPECT_TRUE(cache.admit("same slot", ahead[0].created - ring, back));
    std::string replay;
    for (time_t now = back; now <= ahead[0].created + window && replay.empty(); ++now)
        replay = replayAdmitted(cache, window, ahead, now);
    EXPECT_EQ(replay, "");
}

TEST(NonceCache, NoReplayAfterMoreStepsBackThanASlotHasMarksFor)
{
    // Every step back leaves a token ahead of the clock in the ring slot of the next one.
    const long window = 300;
    const time_t start = 1700000000;
    const time_t ring = 2 * window + 1;
    NonceCache cache(window);
    std::vector<Sent> admitted;
    time_t now = start;
    for (int step = 0; step < 8; ++step, now -= ring) {
        const Sent token{"ahead " + std::to_string(step), now + 250};
        if (cache.admit(token.nonce, token.created, now))
            admitted.push_back(token);
    }
    ASSERT_GE(admitted.size(), NonceCache::kDroppedPerSlot + 1);
    // The clock then runs on over all of them.
    std::string replay;
    for (; now <= start + 250 + window && replay.empty(); ++now)
        replay = replayAdmitted(cache, window, admitted, now);
    EXPECT_EQ(replay, "");
}

} // namespace
