// The trigger input line, the listener thread and the matching of frames to triggers.
#include "capture/FrameDetector.h"

#include "debug/DebuggingServer.h"
#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "sim/GpioControl.h"
#include "support/CommandRecorder.h"
#include "support/TempRoot.h"
#include "support/ThreadState.h"
#include "support/Eventually.h"
#include "support/NetClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <limits>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The expected commands and some paths spell this number out as gpio20, so they have to change
// together with it.
constexpr int kLine = 20;
constexpr uint64_t kMs = 1000000;

uint64_t nowNs()
{
    // This reads the platform clock, so while a test has a SteppedClock installed the value
    // follows that clock and can be compared with trigger times.
    return static_cast<uint64_t>(platform::monotonicNs());
}

// The listener threads, by the name it gives itself. A count of every thread of the
// process would take in one that a join has just ended, which /proc lists for a moment
// longer, and any a sanitizer's runtime starts.
size_t listenerThreads()
{
    return threadsNamed("frame detector");
}

// A listener whose waits end after `waitMs` (of the platform clock), and whose wait a
// test can wake.
class ProbedDetector : public FrameDetector {
public:
    // The timeout is set after the base constructor has run. That is early enough, since the
    // listener starts with start() and not with construction.
    explicit ProbedDetector(int gpio, int waitMs) : FrameDetector(gpio) { m_waitTimeoutMs = waitMs; }
    void wake() { wakeWaiter(); }
};

// What the kernel shows of an exported line.
void exportGpio(const TempRoot& root, int line, bool withValue)
{
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
    ::mkdir(root.file(dir).c_str(), 0755);
    // Without the value file the line looks exported but cannot be opened, which is the case that
    // one of the death tests needs.
    if (withValue)
        root.write(dir + "/value", "0\n");
    // The edge starts as "none", so a later "rising" in the file can only come from the set-up
    // under test.
    root.write(dir + "/edge", "none\n");
    root.write(dir + "/direction", "in\n");
}

// A camera root with exported trigger lines and the echo the set-up commands use.
class TriggerInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(root.file("/sys/class/gpio").c_str(), 0755);
        if (::symlink("/bin/echo", root.file("/bin/echo").c_str()) != 0) {
        }
        // With the line already there, a detector for kLine goes straight to direction and edge
        // and sends no export command.
        exportLine(kLine);
    }

    void exportLine(int line, bool withValue = true) { exportGpio(root, line, withValue); }
    std::string edgeFile(int line = kLine)
    {
        return root.read("/sys/class/gpio/gpio" + std::to_string(line) + "/edge");
    }

    TempRoot root;
    CommandRecorder commands;
};

// ---------------------------------------------------------------------------------------
// Set-up of the line

TEST_F(TriggerInput, ConfiguresAnExportedLineAsARisingInput)
{
    {
        FrameDetector detector(kLine);
        EXPECT_EQ(detector.gpio(), kLine);
        EXPECT_EQ(detector.edge(), 0);
        // The list is compared as a whole, so it fixes the order, direction before edge, and the
        // absence of any export for a line that already exists.
        EXPECT_EQ(commands.lines(), (std::vector<std::string>{
                                        "/bin/echo in > /sys/class/gpio/gpio20/direction",
                                        "/bin/echo rising > /sys/class/gpio/gpio20/edge"}));
        EXPECT_EQ(edgeFile(), "rising\n");
        EXPECT_EQ(sim::GpioControl::openInputs(kLine), 1);
        EXPECT_EQ(detector.GetDelay(), FrameDetector::kDefaultDelayNs);
    }
    EXPECT_EQ(sim::GpioControl::openInputs(kLine), 0) << "the value file is closed with the detector";
}

// The rows run in order on one detector, so each starts from the state the row before left. Values
// 3 and -1 are expected to read back 2 because the third kind was set just before them.
TEST_F(TriggerInput, EdgeValuesOutsideTheThreeKindsLeaveTheLineAsItWas)
{
    struct Case {
        int edge;
        int expectedEdge;
        const char* file;
        const char* command; // nullptr: none
    };
    const Case cases[] = {
        {1, 1, "falling\n", "/bin/echo falling > /sys/class/gpio/gpio20/edge"},
        {2, 2, "both\n", "/bin/echo both > /sys/class/gpio/gpio20/edge"},
        {3, 2, "both\n", nullptr},
        {-1, 2, "both\n", nullptr},
        {0, 0, "rising\n", "/bin/echo rising > /sys/class/gpio/gpio20/edge"},
        {7, 0, "rising\n", nullptr},
    };
    FrameDetector detector(kLine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edge);
        // Dropping the earlier commands lets each row see its own; a refused value must leave the
        // list empty.
        commands.clear();
        detector.setEdge(c.edge);
        EXPECT_EQ(detector.edge(), c.expectedEdge);
        EXPECT_EQ(edgeFile(), c.file);
        EXPECT_EQ(commands.lines(),
                  c.command ? std::vector<std::string>{c.command} : std::vector<std::string>{});
    }
}

TEST_F(TriggerInput, ExportIsRepeatedUntilTheLineAppears)
{
    // The kernel makes the line's folder only at the third export.
    class SlowKernel : public CommandRecorder {
    public:
        explicit SlowKernel(const TempRoot& root) : m_root(root) {}
        void onCommand(const std::string& commandLine) override
        {
            // The base class does the recording, so without this call lines() would stay empty and
            // the comparison below would fail.
            CommandRecorder::onCommand(commandLine);
            if (commandLine == "/bin/echo 23 > /sys/class/gpio/export" && ++m_exports == 3)
                exportGpio(m_root, 23, true);
        }

    private:
        const TempRoot& m_root;
        int m_exports = 0;
    } kernel(root);

    FrameDetector detector(23);
    EXPECT_EQ(kernel.lines(), (std::vector<std::string>{
                                  "/bin/echo 23 > /sys/class/gpio/export",
                                  "/bin/echo 23 > /sys/class/gpio/export",
                                  "/bin/echo 23 > /sys/class/gpio/export",
                                  "/bin/echo in > /sys/class/gpio/gpio23/direction",
                                  "/bin/echo rising > /sys/class/gpio/gpio23/edge"}));
}

using TriggerInputDeathTest = TriggerInput;

TEST_F(TriggerInputDeathTest, ALineThatNeverAppearsEndsTheProcessAfterTenExports)
{
    // EXPECT_EXIT runs the block in a child process and matches its stderr, so stdout is first
    // joined to stderr there. An exit status keeps its low eight bits, which makes -2 arrive as
    // 254. The {10} in the pattern fixes the number of export attempts.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            FrameDetector detector(21);
        },
        ::testing::ExitedWithCode(-2 & 0xff),
        "GPIOInterruptListener\\(\\)\n(/bin/echo 21 > /sys/class/gpio/export\n){10}Failed to init GPIO 21\n");
}

TEST_F(TriggerInputDeathTest, AValueFileThatDoesNotOpenEndsTheProcess)
{
    exportLine(22, false);
    // The folder exists, so the set-up passes the export step and fails when it opens the value
    // file. The exit code -100 arrives as 156.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            FrameDetector detector(22);
        },
        ::testing::ExitedWithCode(-100 & 0xff), "Failed to open .*/sys/class/gpio/gpio22/value\n");
}

TEST_F(TriggerInput, AModelWithoutALineTouchesNothingAndStillMatchesSoftwareTriggers)
{
    FrameDetector withLine(kLine);
    commands.clear();

    FrameDetector detector(-1);
    detector.start();
    // A listener names itself first thing: one that started would show by now.
    EXPECT_FALSE(eventually([] { return listenerThreads() > 0; }, 200ms)) << "no listener thread";
    detector.setEdge(1);
    EXPECT_EQ(detector.edge(), 0);
    EXPECT_EQ(detector.gpio(), -1);
    EXPECT_TRUE(commands.lines().empty());
    EXPECT_EQ(sim::GpioControl::openInputs(-1), 0);

    detector.SetDelay(0);
    detector.trigger();
    // A frame time of 0 stands for the current time. Taken literally it would be older than the
    // trigger, and with a delay of 0 nothing would be due.
    EXPECT_TRUE(detector.takeBitstreamTrigger(0));
    EXPECT_TRUE(detector.takeCanvasTrigger(0));
    // The first take emptied the canvas queue, so one trigger marks one frame in each queue and
    // not two.
    EXPECT_FALSE(detector.takeCanvasTrigger(0));
    detector.stop();

    // A detector of a line, to show that the count sees its listener.
    withLine.start();
    EXPECT_TRUE(eventually([] { return listenerThreads() == 1; }));
    withLine.stop();
}

// ---------------------------------------------------------------------------------------
// The listener

TEST_F(TriggerInput, HardwareEdgesGoIntoBothQueuesWhichKeepTheTenNewest)
{
    // The clock is declared before the detector, so it is destroyed after it and outlives the
    // listener that reads it.
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    FrameDetector detector(kLine);
    detector.start();
    sim::GpioControl::pulse(kLine, 1);
    sim::GpioControl::pulse(kLine, 0);
    ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
    // waitIdle has returned, so both edges are handled and their times are not later than this
    // value.
    const uint64_t afterTwo = nowNs();
    EXPECT_GT(detector.lastTriggerNs(), 0u);
    EXPECT_LE(detector.lastTriggerNs(), afterTwo);
    // The step gives the next ten triggers a later time than afterTwo; without it the two groups
    // could not be told apart.
    clock.advanceMs(1);
    for (int i = 0; i < 10; ++i)
        sim::GpioControl::pulse(kLine, i % 2);
    ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
    EXPECT_GT(detector.lastTriggerNs(), afterTwo);

    EXPECT_EQ(detector.pendingBitstreamTriggers(), 10u);
    EXPECT_EQ(detector.pendingCanvasTriggers(), 10u);
    // The delay is applied when a frame is matched and not when a trigger is queued, so this also
    // covers the triggers already waiting.
    detector.SetDelay(0);
    // A frame at this time could take just the first two triggers. With twelve edges and room for
    // ten they are gone, and the rest are newer.
    EXPECT_FALSE(detector.takeBitstreamTrigger(afterTwo)) << "the two oldest were dropped";
    EXPECT_TRUE(detector.takeBitstreamTrigger(0));
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 0u);
    EXPECT_EQ(detector.pendingCanvasTriggers(), 10u) << "each loop takes from its own queue";
}

TEST_F(TriggerInput, OnlyEdgesAreTriggersNotTimeoutsOrWakeUps)
{
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    // The wait is measured on the stepped clock, so a minute passes at once when the test advances
    // it and does not run out by itself.
    constexpr int kWaitMs = 60000;
    ProbedDetector detector(kLine, kWaitMs);
    detector.start();
    // Ten waits timed out, each by a step once the listener waits again.
    for (int i = 0; i < 10; ++i) {
        // The step has to come while the listener waits. A step before that would fall ahead of
        // the new wait, which would then not time out.
        ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
        // The count is read before the clock moves, so that the timeout caused by this step cannot
        // be missed.
        const unsigned before = sim::GpioControl::timeouts(kLine);
        clock.advanceMs(kWaitMs);
        ASSERT_TRUE(eventually([&] { return sim::GpioControl::timeouts(kLine) > before; }));
    }
    for (int i = 0; i < 3; ++i) {
        detector.wake();
        ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
    }
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 0u);
    EXPECT_EQ(detector.lastTriggerNs(), 0u);

    // One real edge at the end shows that the listener is still alive after the timeouts and
    // wake-ups, so the zeros above are not those of a dead thread.
    sim::GpioControl::pulse(kLine, 1);
    ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 1u);
    EXPECT_EQ(detector.pendingCanvasTriggers(), 1u);
}

TEST_F(TriggerInput, StopReturnsPromptlyWithoutAnEdgeAndTheListenerRestarts)
{
    {
        FrameDetector detector(kLine); // waits without a bound for an edge
        for (int round = 0; round < 4; ++round) {
            // Every other stop comes before the listener got to its wait.
            const bool waiting = round % 2 == 0;
            SCOPED_TRACE(waiting ? "stopped while it waits" : "stopped right after its start");
            detector.start();
            // start() is called twice for one stop(), so a repeated start on a running listener
            // has to be harmless.
            detector.start();
            if (waiting) {
                ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
            }
            // The duration is taken from the steady clock because it is real waiting time that
            // matters here. Two seconds leave room for a slow machine but would catch a stop that
            // hangs until an edge comes.
            const auto begin = std::chrono::steady_clock::now();
            detector.stop();
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        }
        // The listener has already been stopped by the last round, so this stop has nothing left
        // to end and must simply return.
        detector.stop();
        EXPECT_EQ(detector.pendingBitstreamTriggers(), 0u);
    }

    // The destructor stops a running listener.
    auto running = std::make_unique<FrameDetector>(kLine);
    running->start();
    ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
    const auto begin = std::chrono::steady_clock::now();
    // reset() runs the destructor, so the time measured below includes ending the listener that is
    // still waiting.
    running.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(sim::GpioControl::openInputs(kLine), 0);
}

TEST_F(TriggerInput, AChangeOfTheValueFileIsAnEdge)
{
    FrameDetector detector(kLine);
    detector.start();
    ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
    // The file held "0" from the set-up, so this is a change of level. The listener notices it in
    // its own time, hence the polling below.
    root.write("/sys/class/gpio/gpio20/value", "1\n");
    EXPECT_TRUE(eventually([&] { return detector.pendingBitstreamTriggers() == 1; }));
    root.write("/sys/class/gpio/gpio20/value", "1\n");
    ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000)) << "the listener has looked at the file again";
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 1u) << "the same level again is no edge";
    // The level falls from 1 to 0 and the line is set to rising, yet the change of the file counts
    // as a second trigger.
    root.write("/sys/class/gpio/gpio20/value", "0\n");
    EXPECT_TRUE(eventually([&] { return detector.pendingBitstreamTriggers() == 2; }));
}

TEST_F(TriggerInput, EveryEdgeIsReportedToDebugClients)
{
    REQUIRE_PRIVATE_NETWORK();
    // The file is written before the service starts, so it is in place when the start looks at the
    // root.
    root.write("/root/dbgsvr", "1\n");
    ASSERT_EQ(startDebuggingService(), 0);
    const int client = netclient::greetedClient(g_debuggingServer);
    ASSERT_GE(client, 0);
    {
        FrameDetector detector(kLine);
        detector.start();
        sim::GpioControl::pulse(kLine, 1);
        ASSERT_TRUE(sim::GpioControl::waitIdle(kLine, 2000));
        // Stopping first means that no further edge can change lastTriggerNs() while the expected
        // text is built from it.
        detector.stop();
        // The report gives whole milliseconds: the division cuts off the rest, so 1234567890 ns
        // would read 1234.
        const std::string expected =
            "+ trigger detected, sig = 1 [ts = " + std::to_string(detector.lastTriggerNs() / kMs) + "]\n";
        std::string text;
        char buffer[512];
        // A stream socket may deliver the line in pieces, so reading goes on until the expected
        // length is there. The one-second poll ends the loop when nothing more comes, and the
        // comparison then shows what is missing.
        while (text.size() < expected.size()) {
            pollfd waiting{client, POLLIN, 0};
            if (::poll(&waiting, 1, 1000) <= 0)
                break;
            const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        EXPECT_EQ(text, expected);
    }
    ::close(client);
    stopDebuggingService();
    // The flag is global to the process, so it is put back for the tests that run after this one.
    g_debuggingEnabled = 0;
}

// ---------------------------------------------------------------------------------------
// Matching frames to triggers

// Triggers and frames on a clock the test steps.
class FrameDetectorMatching : public ::testing::Test {
protected:
    // The clock stands before the object that installs it, since members are destroyed in reverse
    // order and the installation has to end first.
    platform::SteppedClock clock;
    platform::ScopedClock installed{clock};
};

TEST_F(FrameDetectorMatching, ATriggerIsDueOnceItIsTheDelayOld)
{
    FrameDetector detector(-1);
    // The trigger's own time is not returned, so it is bracketed. A frame 99.9 ms after `before`
    // must come too early, and one 100 ms after `after` must be late enough, wherever the trigger
    // falls between the two.
    const uint64_t before = nowNs();
    detector.trigger();
    const uint64_t after = nowNs();
    EXPECT_FALSE(detector.takeBitstreamTrigger(before + 99900000));
    EXPECT_FALSE(detector.takeCanvasTrigger(before + 99900000));
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 1u);
    EXPECT_TRUE(detector.takeBitstreamTrigger(after + 100000000));
    EXPECT_TRUE(detector.takeCanvasTrigger(after + 100000000));
    EXPECT_FALSE(detector.takeBitstreamTrigger(0)) << "taken";
}

TEST_F(FrameDetectorMatching, OneFrameTakesEveryDueTriggerAndLeavesTheNewerOnes)
{
    FrameDetector detector(-1);
    const int64_t delay = FrameDetector::kDefaultDelayNs;
    detector.trigger();
    const uint64_t first = nowNs();
    clock.advanceMs(10);
    detector.trigger();
    clock.advanceMs(10);
    detector.trigger();
    const uint64_t third = nowNs();

    // Only the first is due at its own time plus the delay.
    EXPECT_TRUE(detector.takeBitstreamTrigger(first + delay));
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 2u);
    EXPECT_FALSE(detector.takeBitstreamTrigger(first + delay));

    // A frame 25 ms after the first (and so after all three) plus the delay takes them all.
    const uint64_t frame = std::max(first + 25 * kMs, third) + delay;
    // The canvas queue still holds all three, because the earlier take came from the bitstream
    // queue. A single call clears them together.
    EXPECT_TRUE(detector.takeCanvasTrigger(frame));
    EXPECT_EQ(detector.pendingCanvasTriggers(), 0u);
    EXPECT_TRUE(detector.takeBitstreamTrigger(frame));
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 0u);
}

TEST_F(FrameDetectorMatching, SoftwareTriggersAreKeptUpToTheirOwnBound)
{
    FrameDetector detector(-1);
    // Twelve is more than the ten that the hardware queues keep, so the counts below show that
    // software triggers are not held to that smaller number.
    for (int i = 0; i < 12; ++i)
        detector.trigger();
    EXPECT_EQ(detector.pendingBitstreamTriggers(), 12u);
    EXPECT_EQ(detector.pendingCanvasTriggers(), 12u);

    // Free run: nothing takes them, and the queues stop at their bound, dropping the oldest.
    const uint64_t early = nowNs();
    // The step makes the next triggers newer than `early`, so a frame at that time could match
    // only the first twelve.
    clock.advanceMs(1);
    // A full queue's worth is added to the twelve already waiting, which pushes out exactly those
    // twelve.
    for (size_t i = 0; i < FrameDetector::kMaxQueuedSoftwareTriggers; ++i)
        detector.trigger();
    EXPECT_EQ(detector.pendingBitstreamTriggers(), FrameDetector::kMaxQueuedSoftwareTriggers);
    EXPECT_EQ(detector.pendingCanvasTriggers(), FrameDetector::kMaxQueuedSoftwareTriggers);
    detector.SetDelay(0);
    EXPECT_FALSE(detector.takeBitstreamTrigger(early)) << "the twelve oldest were dropped";
}

// One frame is 33333333 ns. 64 frames give 2133333312, which still fits below 2147483647, while 65
// would give 2166666645 and are held at the value for 64. Dividing that delay again gives 64, so
// larger counts do not read back as written.
TEST_F(FrameDetectorMatching, RegisterDelayConvertsBothWays)
{
    struct Case {
        uint32_t frames;
        int delayNs;
        uint32_t readBack;
    };
    // From 65 frames on the product no longer fits an int: the longest delay instead of
    // a negative one (65) or a short one (129 would wrap to 5 ms); a negative register
    // value arrives as a large count.
    const Case cases[] = {
        {0, 0, 0},
        {1, 33333333, 1},
        {3, 99999999, 3},
        {64, 2133333312, 64},
        {65, 2133333312, 64},
        {129, 2133333312, 64},
        {static_cast<uint32_t>(-1), 2133333312, 64},
    };
    FrameDetector detector(-1);
    EXPECT_EQ(FrameDetector::framesForDelay(detector.GetDelay()), 3u) << "at construction";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(FrameDetector::delayForFrames(c.frames), c.delayNs);
        detector.SetDelay(FrameDetector::delayForFrames(c.frames));
        EXPECT_EQ(detector.GetDelay(), c.delayNs);
        EXPECT_EQ(FrameDetector::framesForDelay(detector.GetDelay()), c.readBack);
    }
    // 50000000 / 33333333 is about 1.5 and gives 1; one nanosecond less than a full frame gives 0.
    EXPECT_EQ(FrameDetector::framesForDelay(50000000), 1u) << "truncating division";
    EXPECT_EQ(FrameDetector::framesForDelay(33333332), 0u);
}

TEST_F(FrameDetectorMatching, ANegativeDelayIsNoDelayNotAWrappedSum)
{
    FrameDetector detector(-1);
    detector.SetDelay(-2128300651);
    // The trigger cannot be older than this value, so a frame at before - 1 is certain to come
    // ahead of it.
    const uint64_t before = nowNs();
    detector.trigger();
    // Added as an unsigned 64-bit number the delay would move the trigger 2.1 s back and
    // let a frame from before it take it.
    EXPECT_FALSE(detector.takeBitstreamTrigger(before - 1));
    EXPECT_TRUE(detector.takeBitstreamTrigger(0));

    detector.SetDelay(std::numeric_limits<int>::max());
    detector.trigger();
    const uint64_t after = nowNs();
    // The canvas queue still holds the first trigger as well as the new one. Neither is due now,
    // since the longest delay of about 2.1 s applies to the waiting triggers too.
    EXPECT_FALSE(detector.takeCanvasTrigger(0));
    EXPECT_FALSE(detector.takeCanvasTrigger(before + 1)) << "older than the trigger";
    // The sum is formed in 64 bits because `after` is a uint64_t, so adding the largest int does
    // not overflow.
    EXPECT_TRUE(detector.takeCanvasTrigger(after + std::numeric_limits<int>::max()));
}

} // namespace
