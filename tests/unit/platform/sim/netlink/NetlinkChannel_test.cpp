// The AAA channel between the daemon's endpoint and the simulated driver.
#include "platform/Netlink.h"
#include "platform/WakeEvent.h"
#include "sim/NetlinkDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using sim::NetlinkDriver;
using Clock = std::chrono::steady_clock;

// Plays the AAA exchange between a NetlinkChannel and the simulated driver. AaaResponder opens the
// channel, asks for a session and answers commands on its own thread, while the test body works
// the driver's side: it waits for the session, sends commands and reads back answers and problems.
// The driver is a single shared instance, so the fixture resets it around each test, and
// configure() comes before the session request. What the responder's loop records is atomic or
// guarded by its mutex.
constexpr uint32_t kPid = 4242;
constexpr int kReceiveTimeoutMs = 50;

// The daemon side in miniature: asks for a session, answers every AAA request with the
// status its table gives (commands not in the table go unanswered) and stops when the
// session is refused or removed.
class AaaResponder {
public:
    explicit AaaResponder(std::map<uint32_t, uint8_t> statuses) : m_statuses(std::move(statuses)) {}
    ~AaaResponder()
    {
        // The loop sees this after its current receive, so within about 50 ms when nothing
        // arrives. The join is skipped if start() failed or waitEnded() has already joined.
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }

    int start()
    {
        int rc = m_channel.open(kPid);
        if (rc < 0)
            return rc;
        // The request goes out before the thread exists; the driver's reply waits in the channel
        // until the loop reads it. If open or send fails, no thread is started.
        rc = m_channel.send(makeNetlinkMessage(kPid, kNetlinkSessionEstablish, 0, kNetlinkKindSession,
                                               kNetlinkDirectionCommand));
        if (rc < 0)
            return rc;
        m_thread = std::thread([this] { loop(); });
        return 0;
    }

    // Waits for the loop to end by itself.
    bool waitEnded(int timeoutMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_ended && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Joins only once the loop has ended, so the timeout holds. After a false return the
        // thread still runs and is left to the destructor.
        if (m_ended && m_thread.joinable())
            m_thread.join();
        return m_ended;
    }

    std::vector<uint32_t> commands()
    {
        // Returns a copy made under the lock, since the loop may be appending at the same time.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }

    std::vector<int> lengths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lengths;
    }

    bool sessionWasUp() const { return m_sessionWasUp; }
    NetlinkChannel& channel() { return m_channel; }
    // The loop reads this without a lock, so set it before start(). A value below the full length
    // makes each answer a truncated one.
    size_t answerLength = kNetlinkMessageLength;

private:
    void loop()
    {
        uint8_t buffer[kNetlinkReceiveBufferSize];
        while (m_running) {
            // The short timeout is what lets the loop look at m_running again while no message
            // comes.
            int length = m_channel.receive(buffer, sizeof(buffer), kReceiveTimeoutMs);
            if (length == -ETIMEDOUT)
                continue;
            if (length < 0)
                break;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Noted before the length is checked, so broken messages are counted here too.
                m_lengths.push_back(length);
            }
            NetlinkAaaMessage message;
            decodeNetlinkMessage(buffer, static_cast<size_t>(length), &message);
            // A message below 272 bytes is ignored from here on: its decoded fields are not used
            // and it does not end the loop.
            if (static_cast<uint32_t>(length) < kNetlinkMessageLength)
                continue;
            const NetlinkAaaPayload& p = message.payload;
            if (p.kind == kNetlinkKindSession && p.direction == kNetlinkDirectionStatus) {
                // Only a successful establish keeps the loop going. Another session status ends
                // it, be it a refusal or a removal.
                if (p.command == kNetlinkSessionEstablish && p.status == 0) {
                    m_sessionWasUp = true;
                    continue;
                }
                break;  // refused or removed
            }
            if (p.kind != kNetlinkKindAaa || p.direction != kNetlinkDirectionCommand)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_commands.push_back(p.command);
            }
            // The command is already recorded, so a test can see that an unknown one arrived
            // although it gets no answer.
            auto status = m_statuses.find(p.command);
            if (status == m_statuses.end())
                continue;
            NetlinkAaaMessage answer =
                makeNetlinkMessage(kPid, p.command, status->second, kNetlinkKindAaa, kNetlinkDirectionStatus);
            m_channel.send(&answer, answerLength);
        }
        // Each way out of the loop passes here, and nothing follows it, so a join after seeing the
        // flag is short.
        m_ended = true;
    }

    std::map<uint32_t, uint8_t> m_statuses;
    NetlinkChannel m_channel;
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_sessionWasUp{false};
    std::mutex m_mutex;
    std::vector<uint32_t> m_commands;
    std::vector<int> m_lengths;
};

const std::map<uint32_t, uint8_t> kAllSucceed = {{kAaaPrepare, 0}, {kAaaStart, 0}, {kAaaStop, 0}};

class NetlinkChannelTest : public ::testing::Test {
protected:
    void SetUp() override { NetlinkDriver::instance().reset(); }
    void TearDown() override { NetlinkDriver::instance().reset(); }

    // With autoStart the driver sends prepare and start by itself once a session is up; without
    // it, only what the test sends goes out.
    void configure(bool autoStart, uint8_t establishStatus = kNetlinkStatusOk)
    {
        sim::NetlinkDriverConfig config;
        config.autoStart = autoStart;
        config.autoStartDelayMs = 10;
        config.answerTimeoutMs = 1000;
        config.establishStatus = establishStatus;
        NetlinkDriver::instance().configure(config);
    }
};

TEST_F(NetlinkChannelTest, SessionRunsPrepareStartStopAndEndsWhenRemoved)
{
    configure(true);
    NetlinkDriver& driver = NetlinkDriver::instance();
    AaaResponder daemon(kAllSucceed);
    ASSERT_EQ(daemon.start(), 0);
    ASSERT_TRUE(driver.waitSession(1000));
    EXPECT_EQ(driver.sessionPid(), kPid);

    // A value no answer here carries, so the 0 checked below must have come from the driver.
    uint8_t status = 0xFF;
    ASSERT_EQ(driver.waitAnswer(kAaaPrepare, 1000, &status), 0);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(driver.waitAnswer(kAaaStart, 1000, &status), 0);
    EXPECT_EQ(status, 0);

    // The stop command comes from this call: the test sends none itself, yet finds it last in the
    // daemon's list.
    EXPECT_EQ(driver.endSession(1000), 0);
    EXPECT_FALSE(driver.sessionUp());
    auto removed = Clock::now();
    ASSERT_TRUE(daemon.waitEnded(2000)) << "the AAA loop must end once the session is removed";
    // Ten receive timeouts, 500 ms: the removal has to wake the loop or be found soon after.
    EXPECT_LT(Clock::now() - removed, std::chrono::milliseconds(10 * kReceiveTimeoutMs));

    // waitEnded() has joined the thread by now, so the list is complete.
    EXPECT_EQ(daemon.commands(), (std::vector<uint32_t>{kAaaPrepare, kAaaStart, kAaaStop}));
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();

    // The session request as the driver saw it.
    auto received = driver.received();
    ASSERT_FALSE(received.empty());
    const NetlinkAaaMessage& request = received.front();
    EXPECT_EQ(request.header.length, kNetlinkMessageLength);
    EXPECT_EQ(request.header.senderPid, kPid);
    EXPECT_EQ(request.payload.pid, kPid);
    EXPECT_EQ(request.payload.command, kNetlinkSessionEstablish);
    uint32_t word12;
    // Reads bytes 12 to 15 of the payload as one word, to check the layout itself and not just the
    // named fields. Copying makes no demand on alignment.
    std::memcpy(&word12, reinterpret_cast<const uint8_t*>(&request.payload) + 12, sizeof(word12));
    EXPECT_EQ(word12, 0x1800u);
}

TEST_F(NetlinkChannelTest, RefusedSessionEndsTheLoopAndCarriesNoCommands)
{
    configure(true, kNetlinkStatusFailed);
    AaaResponder daemon(kAllSucceed);
    ASSERT_EQ(daemon.start(), 0);
    ASSERT_TRUE(daemon.waitEnded(1000));
    EXPECT_FALSE(daemon.sessionWasUp());
    EXPECT_FALSE(NetlinkDriver::instance().sessionUp());
    EXPECT_EQ(NetlinkDriver::instance().sendCommand(kAaaStart), -ENOTCONN);
}

TEST_F(NetlinkChannelTest, DriverStartsOnlyWhatPreparedAndUnknownCommandsGoUnanswered)
{
    configure(true);
    NetlinkDriver& driver = NetlinkDriver::instance();
    // Start would be answered with success, so its absence below can come only from the driver
    // holding it back.
    AaaResponder daemon({{kAaaPrepare, kNetlinkStatusFailed}, {kAaaStart, 0}, {kAaaStop, 0}});
    ASSERT_EQ(daemon.start(), 0);
    uint8_t status = 0;
    ASSERT_EQ(driver.waitAnswer(kAaaPrepare, 1000, &status), 0);
    EXPECT_EQ(status, kNetlinkStatusFailed);
    EXPECT_EQ(driver.waitAnswer(kAaaStart, 150), -ETIMEDOUT) << "no start after a failed prepare";

    // Commands sent by hand, the unknown one without an answer.
    EXPECT_EQ(driver.runCommand(kAaaStart, 1000), 0);
    // The command reaches the daemon, but its table has no entry for it, so the wait runs out.
    EXPECT_EQ(driver.runCommand(0x18020099, 150), -ETIMEDOUT);
    EXPECT_EQ(daemon.commands().back(), 0x18020099u);
    EXPECT_EQ(driver.removeSession(), 0);
    EXPECT_TRUE(daemon.waitEnded(1000));
}

TEST_F(NetlinkChannelTest, DriverFlagsMalformedAnswersAndDeliversBrokenMessagesAsSent)
{
    // No commands of the driver's own, so the counts of messages below are exact.
    configure(false);
    NetlinkDriver& driver = NetlinkDriver::instance();
    AaaResponder daemon(kAllSucceed);
    daemon.answerLength = kNetlinkMessageLength - 1;
    ASSERT_EQ(daemon.start(), 0);
    ASSERT_TRUE(driver.waitSession(1000));
    // The answer arrives one byte short, 271 of 272. The driver logs it as a problem and does not
    // take it as an answer, hence the timeout.
    EXPECT_EQ(driver.runCommand(kAaaPrepare, 150), -ETIMEDOUT);
    auto problems = driver.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("271 bytes"), std::string::npos) << problems[0];

    NetlinkAaaMessage start = makeNetlinkMessage(0, kAaaStart, 0, kNetlinkKindAaa, kNetlinkDirectionCommand);
    // The header keeps saying 15 for both sends, while the second carries 271 bytes. The lengths
    // checked below show that receive reports what arrived, not what the header claims.
    start.header.length = 15;
    ASSERT_EQ(driver.sendRaw(&start, 15), 0);
    ASSERT_EQ(driver.sendRaw(&start, kNetlinkMessageLength - 1), 0);
    auto deadline = Clock::now() + std::chrono::seconds(1);
    // The loop takes messages in on its own thread, so the test polls until all four are there or
    // a second has passed.
    while (daemon.lengths().size() < 4 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto lengths = daemon.lengths();
    ASSERT_EQ(lengths.size(), 4u);  // session answer, prepare, then both broken ones
    EXPECT_EQ(lengths[2], 15);
    EXPECT_EQ(lengths[3], 271);
    // Just the prepare: the two short messages were counted by length but never taken as commands.
    EXPECT_EQ(daemon.commands().size(), 1u);
    driver.removeSession();
    EXPECT_TRUE(daemon.waitEnded(1000));
}

TEST_F(NetlinkChannelTest, EndpointIsBoundOncePerPidAndReceiveTimesOut)
{
    configure(false);
    NetlinkChannel first;
    ASSERT_EQ(first.open(kPid), 0);
    EXPECT_TRUE(first.isOpen());
    // Opening the same object twice gives -EISCONN, while another object asking for a pid in use
    // gives -EADDRINUSE.
    EXPECT_EQ(first.open(kPid), -EISCONN);
    NetlinkChannel second;
    EXPECT_EQ(second.open(kPid), -EADDRINUSE);

    uint8_t buffer[kNetlinkReceiveBufferSize];
    auto before = Clock::now();
    EXPECT_EQ(first.receive(buffer, sizeof(buffer), 30), -ETIMEDOUT);
    auto waited = Clock::now() - before;
    // The lower bound allows for 5 ms of timer slack below the 30 asked for; the upper one catches
    // a receive that overstays.
    EXPECT_GE(waited, std::chrono::milliseconds(25));
    EXPECT_LT(waited, std::chrono::milliseconds(500));

    first.close();
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(first.receive(buffer, sizeof(buffer), 0), -EBADF);
    // With the endpoint closed the driver has nobody to send to, so this fails whatever the buffer
    // holds.
    EXPECT_EQ(NetlinkDriver::instance().sendRaw(buffer, 16), -ENOTCONN);
    EXPECT_EQ(second.open(kPid), 0) << "a closed endpoint frees its pid";
}

TEST_F(NetlinkChannelTest, AWakeEndsAnEndlessReceiveButNeverHidesAMessage)
{
    configure(false);
    NetlinkChannel channel;
    ASSERT_EQ(channel.open(kPid), 0);
    const WakeEvent wake;
    ASSERT_TRUE(wake.valid());
    const int wakeFd = wake.pollEntry().fd;
    uint8_t buffer[kNetlinkReceiveBufferSize];

    // The delay gives the receive below time to start waiting. Should the signal come first, the
    // result is the same, as the wake stays readable until cleared.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake.signal();
    });
    EXPECT_EQ(channel.receive(buffer, sizeof(buffer), -1, nullptr, wakeFd), -EINTR);
    stopper.join();

    // With the wake still readable, a message that came meanwhile is handed over first.
    const NetlinkAaaMessage message =
        makeNetlinkMessage(kNetlinkKernelPid, kAaaPrepare, kNetlinkStatusOk, kNetlinkKindAaa, kNetlinkDirectionCommand);
    ASSERT_EQ(NetlinkDriver::instance().sendRaw(&message, sizeof(message)), 0);
    EXPECT_EQ(channel.receive(buffer, sizeof(buffer), -1, nullptr, wakeFd), int(sizeof(message)));
    // The message is gone and receive did not consume the wake, so the same call now reports the
    // interruption again.
    EXPECT_EQ(channel.receive(buffer, sizeof(buffer), -1, nullptr, wakeFd), -EINTR);
    // Clearing is left to the owner of the event. Without it the last receive would return -EINTR
    // and not time out.
    wake.clear();
    EXPECT_EQ(channel.receive(buffer, sizeof(buffer), 0, nullptr, wakeFd), -ETIMEDOUT);
}

} // namespace
