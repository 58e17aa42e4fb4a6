// The AAA thread against the simulated driver: the session, the driver's commands and
// their answers, broken and foreign messages, receive errors, and how the thread ends.
#include "aaa/AaaPrepare.h"
#include "aaa/AaaSession.h"
#include "aaa/ImageLibGate.h"
#include "support/AaaTestRoot.h"
#include "support/CapturedStdout.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using platform::kAaaPrepare;
using platform::kAaaStart;
using platform::kAaaStop;
using sim::NetlinkDriver;
using std::chrono::milliseconds;

// Limits waits for something that should happen. An expected silence has to be waited out in full,
// which is why it gets the much shorter time below.
constexpr int kAnswerMs = 3000;
constexpr int kSilenceMs = 300;   // how long an unanswered command is waited for

// Runs the real AAA thread against the simulated netlink driver: a test sends commands as the
// driver would and watches the answers, the library's call log and the session globals. SetUp only
// prepares files and simulation, so a test can adjust the driver before it starts the thread.
class AaaSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        writeColorCorrectionFiles(m_root);
        resetAaaSimulation();
        // The driver is idle: the daemon waits to be asked.
        sim::IavControl::setIavState(0);
        sim::NetlinkDriverConfig config;
        config.autoStart = false;
        driver().configure(config);
    }
    void TearDown() override
    {
        // The thread goes first, so that it is not still working on the simulation while that is
        // reset. Tests may have stopped it already, so stopping twice must be harmless.
        aaa::stopAaaThread(m_thread);
        resetAaaSimulation();
    }

    NetlinkDriver& driver() { return NetlinkDriver::instance(); }

    void startThread()
    {
        aaa::startAaaThread(m_thread, 'P');
    }
    // Waits on both sides: the driver has seen the session, and the thread has recorded it in
    // g_sessionUp. Commands sent afterwards therefore meet a serving thread.
    void startSession()
    {
        startThread();
        ASSERT_TRUE(driver().waitSession(kAnswerMs));
        ASSERT_TRUE(eventually([] { return g_sessionUp.load() == 1; }));
    }
    // The thread's own driver descriptor is closed when it ends.
    static bool threadEnded() { return g_aaaFd.load() < 0; }

    TempRoot m_root;
    // Has to be joined before the fixture goes, as destroying a joinable std::thread terminates
    // the program.
    std::thread m_thread;
};

// Plays both answers to the session request while the driver reports streaming. An accepted
// session starts 3A without a command; a refused one makes the thread end by itself and leaves 3A
// alone.
TEST_F(AaaSessionTest, SessionAnswerDecidesWhetherTheThreadServes)
{
    struct Case {
        uint8_t establishStatus;
        bool serves;
    };
    for (const Case& c : {Case{platform::kNetlinkStatusOk, true}, Case{platform::kNetlinkStatusFailed, false}}) {
        SCOPED_TRACE(int(c.establishStatus));
        resetAaaSimulation();
        sim::IavControl::setIavState(1);  // streaming: 3A would start at once
        sim::NetlinkDriverConfig config;
        config.autoStart = false;
        config.establishStatus = c.establishStatus;
        driver().configure(config);
        startThread();

        const auto request = [&] { return !driver().received().empty(); };
        ASSERT_TRUE(eventually(request));
        // The session request must be the first message the thread sends. The wait above
        // guarantees that there is one to look at.
        const platform::NetlinkAaaMessage first = driver().received().front();
        EXPECT_EQ(first.header.length, platform::kNetlinkMessageLength);
        EXPECT_EQ(first.payload.command, platform::kNetlinkSessionEstablish);
        EXPECT_EQ(first.payload.port, platform::kNetlinkAaaPort);

        if (c.serves) {
            EXPECT_TRUE(eventually([] { return sim::ImageLibControl::liveState().running; }));
            EXPECT_EQ(sim::IavControl::aaaChannelNotices(), std::vector<uint16_t>{1});
            EXPECT_FALSE(threadEnded());
        } else {
            // Nobody has asked the thread to stop here, so the closed descriptor shows that it
            // ended of its own accord.
            EXPECT_TRUE(eventually(threadEnded));
            EXPECT_EQ(g_sessionUp.load(), 0);
            EXPECT_EQ(countCalls("img_start_aaa"), 0u);
        }
        EXPECT_TRUE(driver().problems().empty());
        // Needed in the refused round too: a thread that has finished stays joinable until it is
        // joined.
        aaa::stopAaaThread(m_thread);
    }
}

TEST_F(AaaSessionTest, CommandsAreAnsweredWithTheirStatus)
{
    struct Step {
        uint32_t command;
        const char* failing;   // image-library function made to fail, or nullptr
        int answer;            // status, or -ETIMEDOUT for no answer
    };
    // The steps build on each other. A failed prepare or start must leave the session fit for the
    // same command to succeed next, an unknown command gets no answer and disturbs nothing, and
    // the second stop fails because the first released everything.
    const Step steps[] = {
        {kAaaPrepare, "img_prepare_isp", platform::kNetlinkStatusFailed},
        {kAaaPrepare, nullptr, platform::kNetlinkStatusOk},
        {kAaaStart, "img_start_aaa", platform::kNetlinkStatusFailed},
        {kAaaStart, nullptr, platform::kNetlinkStatusOk},
        {0x18020009, nullptr, -ETIMEDOUT},
        {kAaaStop, nullptr, platform::kNetlinkStatusOk},
        {kAaaStop, nullptr, platform::kNetlinkStatusFailed},  // nothing left to stop
    };
    startSession();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        // Arms a single failure, so the following step with the same command goes through again.
        if (step.failing != nullptr)
            sim::ImageLibControl::failNext(step.failing);
        ASSERT_EQ(driver().sendCommand(step.command), 0);
        uint8_t status = 0xFF;
        const int rc = driver().waitAnswer(step.command, step.answer < 0 ? kSilenceMs : kAnswerMs, &status);
        if (step.answer < 0) {
            EXPECT_EQ(rc, step.answer);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(status, step.answer);
        }
    }
    // Stop takes 3A down before it releases the library.
    const auto calls = sim::ImageLibControl::calls();
    // Zero stands for not found yet. A deinit counts only after the first stop, since the failed
    // prepare at the beginning may have released the library too.
    size_t stop = 0;
    size_t deinit = 0;
    for (const sim::ImageLibCall& call : calls) {
        if (call.function == "img_stop_aaa" && stop == 0)
            stop = call.sequence;
        if (call.function == "img_lib_deinit" && call.sequence > stop && stop != 0 && deinit == 0)
            deinit = call.sequence;
    }
    EXPECT_NE(stop, 0u);
    EXPECT_GT(deinit, stop);
    EXPECT_FALSE(sim::ImageLibControl::liveState().initialised);
    EXPECT_TRUE(driver().problems().empty());
}

TEST_F(AaaSessionTest, BrokenAndForeignMessagesAreReportedAndDropped)
{
    startSession();
    // A valid prepare command, so that in each case only the length or the sender is wrong, and
    // obeying it would show up as an answer and a library call.
    const platform::NetlinkAaaMessage prepare =
        platform::makeNetlinkMessage(0, kAaaPrepare, 0, platform::kNetlinkKindAaa, platform::kNetlinkDirectionCommand);
    struct Case {
        size_t length;
        uint32_t sender;
        const char* printed;
    };
    // 15 bytes is one short of the 16-byte netlink header. The second message has its header but
    // lacks its last byte, and the third is complete but does not come from the kernel.
    const Case cases[] = {
        {15, platform::kNetlinkKernelPid, "Corruptted kernel message!"},
        {platform::kNetlinkMessageLength - 1, platform::kNetlinkKernelPid, "Unknown kernel message!!"},
        {platform::kNetlinkMessageLength, 4242, "Ignored a netlink message from pid 4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        CapturedStdout capture;
        ASSERT_EQ(driver().sendRaw(&prepare, c.length, c.sender), 0);
        // Besides proving that no answer comes, the wait gives the thread time to print before the
        // capture is taken.
        EXPECT_EQ(driver().waitAnswer(kAaaPrepare, kSilenceMs), -ETIMEDOUT);
        const std::string output = capture.take();
        EXPECT_NE(output.find(c.printed), std::string::npos) << output;
    }
    EXPECT_EQ(countCalls("img_lib_init"), 0u);
    // The thread still serves the driver.
    EXPECT_EQ(driver().runCommand(kAaaPrepare, kAnswerMs), platform::kNetlinkStatusOk);
}

TEST_F(AaaSessionTest, StartingAgainMakesNoSecondTuningThread)
{
    std::atomic<int> started{0};
    TuningThreadParams* seen = nullptr;
    // Stands in for creating the tuning thread: it counts the requests and keeps the parameters,
    // and its 0 reports success.
    aaa::setTuningThreadStarter([&](TuningThreadParams* params) {
        seen = params;
        ++started;
        return 0;
    });
    startSession();
    // Stop releases the library, so the second start needs a prepare before it.
    for (uint32_t command : {kAaaPrepare, kAaaStart, kAaaStop, kAaaPrepare, kAaaStart})
        EXPECT_EQ(driver().runCommand(command, kAnswerMs), platform::kNetlinkStatusOk) << command;
    // Two starts reached the library, but the tuning thread of the first is kept for the second.
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(countCalls("img_start_aaa"), 2u);
    ASSERT_NE(seen, nullptr);
    // Compares addresses: the tuning thread is given the global configuration itself, so it sees
    // what a later preparation writes there.
    EXPECT_EQ(seen->channels, g_channelConfig);
    EXPECT_EQ(seen->channelCount, 1);
    EXPECT_GE(seen->iavFd, 0);
}

TEST_F(AaaSessionTest, EveryStartHandsTheFreshLibraryToTheStartedHook)
{
    // The hook pushes settings that the start's initialisation forgot: the library must
    // take its calls by then, after each start and after none of the other commands.
    std::atomic<int> calls{0};
    std::atomic<int> refused{0};
    aaa::setSessionStartedHook([&] {
        ++calls;
        const uint32_t enable[kImgMaxChannels] = {1, 1, 1, 1};
        // A negative result means the call was turned away, as it would be if the hook ran before
        // the library was ready to take calls.
        if (aaa::callImageLib("probe", [&] { return img_enable_awb(enable, kImgAllChannels); }) < 0)
            ++refused;
    });
    startSession();
    for (uint32_t command : {kAaaPrepare, kAaaStart, kAaaStop, kAaaPrepare, kAaaStart})
        EXPECT_EQ(driver().runCommand(command, kAnswerMs), platform::kNetlinkStatusOk) << command;
    // The hook refers to this test's local counters, so it has to be removed before they go, while
    // the AAA thread is still alive.
    aaa::setSessionStartedHook(nullptr);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(refused.load(), 0);
}

TEST_F(AaaSessionTest, ReceiveErrorsDoNotSpinTheThread)
{
    startSession();
    driver().setReceiveFailure(EIO);
    std::this_thread::sleep_for(milliseconds(300));
    // Failures end before the counter is read. Fewer than 100 in 300 ms means that the thread
    // pauses at least about 3 ms on average after an error.
    driver().setReceiveFailure(0);
    const uint64_t failures = driver().failedReceives();
    EXPECT_GT(failures, 0u);
    // A spinning loop fails hundreds of thousands of times in this while.
    EXPECT_LT(failures, 100u);
    EXPECT_EQ(driver().runCommand(kAaaPrepare, kAnswerMs), platform::kNetlinkStatusOk);
}

// Ends the thread from outside with 3A running and no stop command sent. The thread must leave its
// wait for messages promptly and release library, socket and descriptors on its way out.
TEST_F(AaaSessionTest, StopEndsTheThreadWhileTheSessionIsUp)
{
    startSession();
    ASSERT_EQ(driver().runCommand(kAaaPrepare, kAnswerMs), platform::kNetlinkStatusOk);
    ASSERT_EQ(driver().runCommand(kAaaStart, kAnswerMs), platform::kNetlinkStatusOk);
    const auto begin = std::chrono::steady_clock::now();
    aaa::stopAaaThread(m_thread);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1000));
    EXPECT_FALSE(m_thread.joinable());
    EXPECT_TRUE(threadEnded());
    EXPECT_FALSE(g_netlinkSocket.isOpen());
    // Nothing keeps using the descriptor the thread closed.
    EXPECT_FALSE(sim::ImageLibControl::liveState().initialised);
    EXPECT_EQ(sim::IavControl::openHandles(), 0);
}

TEST_F(AaaSessionTest, SecondStartReplacesTheRunningThread)
{
    startSession();
    std::thread other;
    aaa::startAaaThread(other, 'P');
    // The second start was given only the other thread object, yet it must end and join the first,
    // so that two threads do not serve the driver at once.
    EXPECT_FALSE(m_thread.joinable());
    EXPECT_TRUE(driver().waitSession(kAnswerMs));
    EXPECT_EQ(driver().runCommand(kAaaPrepare, kAnswerMs), platform::kNetlinkStatusOk);
    // This thread is local to the test, out of TearDown's reach, so it must be joined here.
    aaa::stopAaaThread(other);
    EXPECT_FALSE(other.joinable());
}

TEST(ImageLibGateTest, UsersStayOutWhileTheLibraryChanges)
{
    {
        aaa::ImageLibChange change;
        change.setState(aaa::ImageLibState::Running);
        // The state is already Running, but the change object is still alive, so the user is
        // turned away. The join inside the block also shows that a user does not wait for the
        // change to finish, as that would hang here.
        std::thread user([] { EXPECT_FALSE(aaa::ImageLibUse().running()); });
        user.join();
    }
    EXPECT_TRUE(aaa::ImageLibUse().running());
    {
        aaa::ImageLibChange change;
        change.setState(aaa::ImageLibState::Prepared);
    }
    // A finished change is not enough to let users in: the state it leaves behind must be Running,
    // and Prepared is not.
    EXPECT_FALSE(aaa::ImageLibUse().running());
    // The gate's state is global and no fixture cleans up after this test.
    aaa::resetSessionForTest();
}

} // namespace
