// The UsernameToken check against tokens that are nearly right: digests and passwords
// that differ in one place or in length, and nonces that are no Base64 or other bytes;
// and against captured tokens sent again.
#include "support/OnvifHarness.h"

#include "server/NonceCache.h"
#include "server/Security.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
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
        // made in the six's own seconds, which the cache may have had to drop). The step's
        // second has had its login: a second one there would be of the oldest second, and
        // the cache refuses it rather than drop a newer one.
        size_t freshRefused = 0;
        std::string replay;
        const time_t stepped = c.clocks.back();
        std::vector<Sent> previous{{"fresh after the step " + std::to_string(stepped), stepped}};
        for (time_t now = stepped + 1; now <= start + window && replay.empty(); ++now) {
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

TEST(NonceCache, NoReplayAfterEightStepsBackEachLeavingATokenAhead)
{
    // Every step back leaves a token ahead of the clock, 601 s (one span of the window)
    // after the next one's.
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
    ASSERT_EQ(admitted.size(), 8u);
    // The clock then runs on over all of them.
    std::string replay;
    for (; now <= start + 250 + window && replay.empty(); ++now)
        replay = replayAdmitted(cache, window, admitted, now);
    EXPECT_EQ(replay, "");
}

// The logins of one stretch of the clock between two steps.
struct Era {
    time_t lastNow;  // the clock at its last login, just before the step
    std::vector<Sent> sent;
};

TEST(NonceCache, ManyStepsBackRefuseNoFreshLoginAndNoReplay)
{
    const long window = UsernameTokenCheck::kMaxClockSkewSeconds;
    const time_t start = 1700000000;
    const struct {
        int steps;
        time_t step;
    } cases[] = {{5, 3600},   {5, 86400},  {10, 3600}, {10, 86400},
                 {64, 3600},  {64, 86400}, {128, 3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps back of " + std::to_string(c.step) + " s");
        NonceCache cache(window);
        // Before each step two clients log in once a second for the whole span the check
        // accepts, one in time and one a window ahead. Each step leaves 902 of their
        // nonces ahead of the clock, so that past 72 steps the cache has to drop seconds
        // of them for room.
        std::vector<Era> eras;
        size_t freshRefused = 0;
        time_t now = start;
        for (int step = 0; step < c.steps; ++step) {
            Era era;
            for (const time_t first = now; now <= first + 2 * window; ++now) {
                for (const time_t created : {now, now + window}) {
                    Sent token{"era " + std::to_string(step) + " at " + std::to_string(created) +
                                   (created == now ? " in time" : " ahead"),
                               created};
                    if (cache.admit(token.nonce, token.created, now))
                        era.sent.push_back(std::move(token));
                    else
                        ++freshRefused;
                }
            }
            era.lastNow = now - 1;
            eras.push_back(std::move(era));
            now = eras.back().lastNow - c.step;
        }
        EXPECT_EQ(freshRefused, 0u) << "of " << c.steps * 2 * (2 * window + 1) << " before";

        size_t refusedAfter = 0;
        for (const time_t hour = now + 3600; now < hour; ++now) {
            if (!cache.admit("after the last step " + std::to_string(now), now, now))
                ++refusedAfter;
        }
        EXPECT_EQ(refusedAfter, 0u) << "of 3600 in the hour after the last step";
        EXPECT_LE(cache.size(), NonceCache::kDefaultCapacity);

        // The clock then runs forward through the eras, the latest step's first. Each token
        // comes again as its Created enters the window, at its own second and as it leaves;
        // only one whose Created had left the window before the step may be taken again.
        size_t replaysTried = 0;
        size_t replaysAdmitted = 0;
        for (auto era = eras.rbegin(); era != eras.rend(); ++era) {
            std::multimap<time_t, const Sent*> byCreated;
            for (const Sent& token : era->sent) {
                if (token.created >= era->lastNow - window)
                    byCreated.emplace(token.created, &token);
            }
            if (byCreated.empty())
                continue;
            for (now = std::max(now, byCreated.begin()->first - window);
                 now <= byCreated.rbegin()->first + window; ++now) {
                for (const time_t created : {now + window, now, now - window}) {
                    const auto [from, to] = byCreated.equal_range(created);
                    for (auto it = from; it != to; ++it) {
                        ++replaysTried;
                        if (cache.admit(it->second->nonce, created, now))
                            ++replaysAdmitted;
                    }
                }
            }
        }
        EXPECT_GT(replaysTried, static_cast<size_t>(c.steps) * 3 * window);
        EXPECT_EQ(replaysAdmitted, 0u) << "of " << replaysTried;
    }
}

TEST(NonceCache, ATokenOfTheOldestSecondIsRefusedRatherThanDropANewerOne)
{
    const long window = 300;
    const time_t now = 1700000000;
    NonceCache cache(window, 4);
    const struct {
        const char* nonce;
        time_t created;
        bool admitted;
    } cases[] = {
        {"a", now, true},
        {"b", now, true},
        {"c", now - window, true},
        {"d", now - window, true},
        {"e", now - window, false},  // full: its own second is the oldest
        {"f", now, true},            // full: the oldest second makes room
        {"a", now, false},
        {"b", now, false},
        {"c", now - window, false},
        {"d", now - window, false},
        {"e", now - window, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache.admit(c.nonce, c.created, now), c.admitted) << c.nonce;
    EXPECT_EQ(cache.size(), 3u) << "a, b and f";
}

TEST(NonceCache, PastItsBoundOfDroppedRunsRefusesMoreRatherThanForget)
{
    // One nonce at a time in every other second: each login drops the one before, and
    // every dropped second is a run of its own.
    const size_t seconds = NonceCache::kMaxDroppedRuns + 100;
    const long window = static_cast<long>(2 * seconds + 10);
    const time_t now = 1700000000;
    NonceCache cache(window, 1);
    std::vector<Sent> sent;
    for (size_t i = 0; i < seconds; ++i) {
        sent.push_back({"every other second " + std::to_string(i),
                        now - window + 2 * static_cast<time_t>(i)});
        ASSERT_TRUE(cache.admit(sent.back().nonce, sent.back().created, now)) << i;
    }
    size_t replays = 0;
    for (const Sent& token : sent)
        replays += cache.admit(token.nonce, token.created, now);
    EXPECT_EQ(replays, 0u);
    EXPECT_TRUE(cache.admit("fresh", now, now));
}

// Seconds the cache may have dropped, as merged runs: first to last.
using Runs = std::map<time_t, time_t>;

void addRun(Runs& runs, time_t first, time_t last)
{
    auto it = runs.upper_bound(first);
    if (it != runs.begin() && std::prev(it)->second + 1 >= first)
        it = std::prev(it);
    while (it != runs.end() && it->first <= last + 1) {
        first = std::min(first, it->first);
        last = std::max(last, it->second);
        it = runs.erase(it);
    }
    runs.emplace(first, last);
}

bool inRuns(const Runs& runs, time_t when)
{
    const auto it = runs.upper_bound(when);
    return it != runs.begin() && std::prev(it)->second >= when;
}

TEST(NonceCache, RandomClocksAndRatesRefuseOnlyWhatItHadToDropAndAdmitNoReplay)
{
    // Small windows and capacities, so that the runs overflow, step into one another's
    // eras and leave them again within a few thousand logins each. Half of the runs stay
    // below the stated rate: capacity / (window + 1) logins a second from clients in time,
    // divided by one more than the run's steps back, as each can leave up to a window's
    // worth of nonces kept ahead. The others go past it, from clients anywhere in the
    // window; they may be refused only in seconds the cache may have had to drop.
    std::mt19937_64 random(20261218);
    const auto between = [&](long low, long high) {
        return std::uniform_int_distribution<long>(low, high)(random);
    };
    size_t freshChecked = 0;
    size_t freshOwed = 0;  // logins the cache had no reason to refuse
    size_t freshBelowTheRate = 0;
    size_t refusedPastTheRate = 0;
    size_t replaysTried = 0;
    for (int run = 0; run < 60; ++run) {
        const long window = between(1, 12);
        const bool belowTheRate = run % 2 == 0;
        // After each phase a step back or forward: within the window, past it, or far
        // past it.
        std::vector<long> steps;
        long stepsBack = 0;
        for (int phase = 0; phase < 6; ++phase) {
            const long sizes[] = {between(1, window), between(window + 1, 3 * window + 1),
                                  between(10 * window, 100 * window)};
            const bool back = between(0, 2) != 0;
            steps.push_back(back ? -sizes[between(0, 2)] : sizes[between(0, 2)]);
            stepsBack += back;
        }
        const long eras = belowTheRate ? stepsBack + 1 : 1;
        const size_t capacity =
            static_cast<size_t>(between(8, 24) * eras * (window + 1) + between(0, window));
        const long rate = static_cast<long>(capacity) / (window + 1);
        SCOPED_TRACE("run " + std::to_string(run) + ", window " + std::to_string(window) +
                     ", capacity " + std::to_string(capacity));
        NonceCache cache(window, capacity);

        std::vector<Sent> sent;
        std::vector<bool> kept;                // what the cache may not admit again
        std::multimap<time_t, size_t> unsure;  // kept, by Created, until it left the window
        Runs mayBeDropped;
        std::string replay;
        size_t refused = 0;
        size_t refusedOutsideDrops = 0;

        // Every call reaches the cache with a Created inside the window, so each one lets
        // it forget what has left.
        const auto present = [&](size_t index, time_t now) {
            const time_t horizon = now - window;
            while (!unsure.empty() && unsure.begin()->first < horizon) {
                kept[unsure.begin()->second] = false;
                unsure.erase(unsure.begin());
            }
            while (!mayBeDropped.empty() && mayBeDropped.begin()->second < horizon)
                mayBeDropped.erase(mayBeDropped.begin());
            // The cache holds no more than `unsure`: only when that is full can this call
            // make it drop a second, one of those it holds.
            if (unsure.size() >= capacity)
                addRun(mayBeDropped, horizon, unsure.rbegin()->first);
            const bool admitted = cache.admit(sent[index].nonce, sent[index].created, now);
            if (admitted && kept[index] && replay.empty())
                replay = sent[index].nonce + " at " + std::to_string(now);
            if (admitted && !kept[index]) {
                kept[index] = true;
                unsure.emplace(sent[index].created, index);
            }
            return admitted;
        };

        time_t now = 1700000000;
        for (const long step : steps) {
            const long perSecond =
                belowTheRate ? between(1, rate / eras) : between(rate + 1, 2 * rate);
            const long spread = belowTheRate ? 0 : window;
            for (const time_t end = now + between(1, 3 * window + 3); now < end; ++now) {
                for (long i = 0; i < perSecond; ++i) {
                    sent.push_back({"run " + std::to_string(run) + " login " +
                                        std::to_string(sent.size()),
                                    now + between(-spread, spread)});
                    kept.push_back(false);
                    const bool admitted = present(sent.size() - 1, now);
                    const bool dropAllowed = inRuns(mayBeDropped, sent.back().created);
                    ++freshChecked;
                    freshBelowTheRate += belowTheRate;
                    freshOwed += !dropAllowed;
                    refused += !admitted;
                    refusedOutsideDrops += !admitted && !dropAllowed;
                    // An earlier login, if its Created is inside the window, comes again;
                    // below the rate only one still kept, as one the cache had forgotten
                    // would count as a login more.
                    const size_t earlier = static_cast<size_t>(
                        between(0, static_cast<long>(sent.size()) - 1));
                    if (sent[earlier].created >= now - window &&
                        sent[earlier].created <= now + window && (!belowTheRate || kept[earlier])) {
                        ++replaysTried;
                        present(earlier, now);
                    }
                }
            }
            now += step;
        }
        EXPECT_EQ(replay, "");
        EXPECT_EQ(refusedOutsideDrops, 0u);
        if (belowTheRate) {
            EXPECT_EQ(refused, 0u);
        }
        refusedPastTheRate += refused;
    }
    // The runs reach both sides, and many logins are tried again (with this seed: 68,018
    // logins, 18,334 of them below the rate, 28,146 that no drop may have refused, 10,642
    // refused past the rate, 21,585 tried again).
    EXPECT_GT(freshBelowTheRate, freshChecked / 5);
    EXPECT_GT(freshOwed, freshChecked / 3);
    EXPECT_GT(refusedPastTheRate, 0u);
    EXPECT_GT(replaysTried, freshChecked / 8);
}

} // namespace
