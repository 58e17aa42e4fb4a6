// The platform clock: which clock is in use, and what a stepped clock promises the code
// that sleeps and waits on it.
#include "platform/Clock.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The clock's readings and steps are int64_t nanoseconds, so the ten minutes used below, 600 *
// kSecond, come to 600,000,000,000, far past what 32 bits hold.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;

// Asks the kernel directly and not through platform::, so an installed clock cannot change the
// reading.
int64_t systemMonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kSecond + now.tv_nsec;
}

// Times the work with steady_clock, so the result is real time even while a stepped clock is
// installed and stands still. The work runs on the calling thread: a join inside it counts towards
// the time.
std::chrono::nanoseconds realTimeOf(const std::function<void()>& work)
{
    const auto begin = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - begin;
}

TEST(PlatformClock, AnInstalledClockServesEveryReaderUntilTheSystemClockIsBack)
{
    // This reading and the one two checks below bracket platform::monotonicNs(): it has to lie
    // between them, which holds only if it reads the same clock in the same unit.
    const int64_t before = systemMonotonicNs();
    const int64_t systemNow = platform::monotonicNs();
    EXPECT_GE(systemNow, before);
    EXPECT_LE(systemNow, systemMonotonicNs());
    {
        platform::SteppedClock stepped(5 * kSecond, 1767225600 * kSecond + 250 * kMs);
        platform::ScopedClock installed(stepped);
        EXPECT_EQ(&platform::clock(), &stepped);
        EXPECT_EQ(platform::monotonicNs(), 5 * kSecond);
        EXPECT_EQ(platform::monotonicMs(), 5000);
        // 1500 ms takes the monotonic reading from 5 s to 6.5 s, and the wall clock from .25 s
        // past its second to .75 s past the next one, so the carry into the seconds is checked
        // too.
        stepped.advanceMs(1500);
        EXPECT_EQ(platform::monotonicNs(), 6500 * kMs);
        EXPECT_EQ(platform::realtimeNs(), 1767225601 * kSecond + 750 * kMs) << "both clocks move together";
        const timespec wall = platform::realtimeSpec();
        EXPECT_EQ(wall.tv_sec, 1767225601);
        EXPECT_EQ(wall.tv_nsec, 750 * kMs);
        // A negative step is dropped: the reading stays at 6500 ms and does not fall to 5500 ms.
        stepped.advance(-kSecond);
        EXPECT_EQ(platform::monotonicNs(), 6500 * kMs) << "never back";
    }
    EXPECT_GE(platform::monotonicNs(), systemNow) << "the system clock is back";

    platform::SteppedClock other;
    platform::setClock(&other);
    EXPECT_EQ(&platform::clock(), &other);
    // Null selects the system clock again. It has to come before the end of the test, since
    // clock() refers to the local object itself.
    platform::setClock(nullptr);
    EXPECT_NE(&platform::clock(), &other);
    EXPECT_GE(platform::monotonicNs(), systemNow);
}

// How the code under test pauses: each the same way, so each must keep the promises.
struct PauseCase {
    const char* name;
    void (*pause)(int64_t ns);
};

void sleepPause(int64_t ns)
{
    platform::sleepFor(ns);
}

// Nobody notifies and the condition stays false, so the time running out is the only way for this
// wait to end, and waitFor reports that as false.
void waitPause(int64_t ns)
{
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(platform::waitFor(never, lock, ns, [] { return false; }));
}

// The loop is needed because leftNs() on a stepped clock gives no more than one slice at a time: a
// single sleep would end long before the deadline, so passed() decides.
void deadlinePause(int64_t ns)
{
    const platform::Deadline deadline(ns);
    while (!deadline.passed())
        std::this_thread::sleep_for(std::chrono::nanoseconds(deadline.leftNs()));
}

// The first two count as sleepers, so a test knows when to step (a deadline's own steps
// are shown below).
const PauseCase kPauses[] = {
    {"sleepFor", sleepPause},
    {"waitFor", waitPause},
    {"Deadline", deadlinePause},
};

TEST(SteppedClock, ASleepEndsOnceAStepCarriesTheClockPastItsEndAndNotBefore)
{
    for (const PauseCase& c : {kPauses[0], kPauses[1]}) {
        SCOPED_TRACE(c.name);
        platform::SteppedClock clock;
        platform::ScopedClock installed(clock);
        std::atomic<bool> done{false};
        std::thread sleeper([&] {
            c.pause(600 * kSecond);
            done = true;
        });
        // The step must not come before the sleeper is counted: a pause that began after it would
        // reckon its end from the stepped time and outlast both steps.
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
        clock.advance(600 * kSecond - 1);
        // Real time for a sleeper woken too early to set the flag; without it the check could pass
        // merely because the thread had not run yet.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(done) << "a nanosecond short";
        clock.advance(1);
        EXPECT_TRUE(eventually([&] { return done.load(); }, 2000ms));
        // After a failed check the thread may still be asleep, and the join below would hang the
        // whole run. Another ten minutes on the clock let it end.
        if (!done) // never left waiting ten minutes
            clock.advance(600 * kSecond);
        sleeper.join();
        EXPECT_EQ(clock.sleepers(), 0);
    }
}

TEST(SteppedClock, APauseNobodyStepsLastsAsLongAsOnTheSystemClock)
{
    for (const PauseCase& c : kPauses) {
        SCOPED_TRACE(c.name);
        platform::SteppedClock clock;
        platform::ScopedClock installed(clock);
        // No step is taken here, so the pause has to end by itself, after at least its 40 ms of
        // real time. The upper bound is wide so that a busy machine does not fail it.
        const auto took = realTimeOf([&] { c.pause(40 * kMs); });
        EXPECT_GE(took, 40ms);
        EXPECT_LT(took, 2s);
    }
}

TEST(SteppedClock, AWaitEndsAtOnceWhenItsConditionIsMet)
{
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(platform::waitFor(changed, lock, 600 * kSecond, [&] { return ready; }));
    });
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    const auto took = realTimeOf([&] {
        {
            // The flag changes under the waiter's mutex, so the change cannot slip in between the
            // waiter's look at the condition and its going to sleep, where the notification would
            // be lost.
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
        }
        changed.notify_all();
        // Joining inside the timed work makes the measured time include the waiter's return from
        // its ten-minute wait.
        waiter.join();
    });
    EXPECT_LT(took, 2s);
    EXPECT_EQ(clock.sleepers(), 0);

    std::unique_lock<std::mutex> lock(mutex);
    // With no time allowed the condition is still looked at once: a met one gives true, and with
    // an unmet one even a negative time gives false instead of a long wait.
    EXPECT_TRUE(platform::waitFor(changed, lock, 0, [&] { return ready; })) << "met before any wait";
    EXPECT_FALSE(platform::waitFor(changed, lock, -1, [] { return false; }));
}

TEST(PlatformDeadline, WaitsInWholePiecesOnTheSystemClockAndInSlicesOnASteppedOne)
{
    const platform::Deadline onSystem = platform::Deadline::fromMs(500);
    EXPECT_FALSE(onSystem.passed());
    // On the system clock the whole remainder is handed out, so one sleep can cover it. The 100 ms
    // below 500 allow for a slow machine.
    EXPECT_GT(onSystem.leftNs(), 400 * kMs);
    EXPECT_LE(onSystem.leftMs(), 500);
    EXPECT_TRUE(platform::Deadline(0).passed());
    EXPECT_EQ(platform::Deadline(-5).leftMs(), 0);

    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    const platform::Deadline deadline = platform::Deadline::fromMs(500);
    // The full 500 ms remain, yet only a slice is handed out: a caller that sleeps for it looks at
    // the clock again soon and notices a step.
    EXPECT_EQ(deadline.leftNs(), platform::SteppedClock::kWaitSliceNs);
    // A slice cut down to 0 ms would turn a poll loop into a busy one, hence the rounding up.
    EXPECT_EQ(deadline.leftMs(), 1) << "rounded up for poll";
    clock.advanceMs(499);
    EXPECT_FALSE(deadline.passed());
    // Reaching the end exactly counts as passed: 499 ms leaves 1 ms to go, 500 ms leaves none.
    clock.advanceMs(1);
    EXPECT_TRUE(deadline.passed());
    EXPECT_EQ(deadline.leftNs(), 0);
    EXPECT_EQ(deadline.leftMs(), 0);
}

} // namespace
