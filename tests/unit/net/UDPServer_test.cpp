/*
 * Runs a UDPServer against real loopback datagrams to check starting, stopping, restarting and
 * delivery, then checks how an arrival time is put on the monotonic clock. The two subclasses
 * override onReceive, which runs on the server's receive thread, and pass what they saw to the
 * test thread through a locked list or atomics. Tests that exchange datagrams start on port 0 and
 * ask boundPort() where to send. The conversion test at the end is pure arithmetic, so it uses no
 * fixture and no socket.
 */
#include "net/UDPServer.h"

#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "support/Eventually.h"
#include "support/NetClient.h"
#include "support/ThreadState.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records what arrives; its onReceive may be held up to show Stop() waiting for it.
class RecordingServer : public UDPServer {
public:
    // The stop has to come here: by the time the base destructor runs, the mutex, condition and
    // list that onReceive uses are already destroyed.
    ~RecordingServer() override { Stop(); }

    // Counts every datagram since construction, so those that came before the call count too.
    // Returns false if fewer than count have arrived after 3 s.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, 3s, [&] { return m_lengths.size() >= count; });
    }
    std::vector<int> lengths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lengths;
    }
    std::atomic<int> holdMs{0};
    // Cleared only after the length is recorded, so false after a callback began means that
    // callback has done its work.
    std::atomic<bool> inside{false};

protected:
    void onReceive(const uint8_t*, int length, const sockaddr_in&, socklen_t) override
    {
        inside = true;
        // Sleeps before taking the mutex, so a held-up callback does not block waitFor() or
        // lengths().
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs.load()));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lengths.push_back(length);
        }
        m_arrived.notify_all();
        inside = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<int> m_lengths;
};

using netclient::loopback;

// A failed ASSERT here leaves only this helper, not the test that called it.
void sendDatagram(uint16_t port, size_t size)
{
    const std::vector<uint8_t> bytes(size, 0x42);
    ASSERT_EQ(netclient::sendDatagram(port, bytes.data(), bytes.size()), static_cast<ssize_t>(size));
}

class UDPServerTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(UDPServerTest, DeliversDatagramsAndCutsLongOnesTo1300Bytes)
{
    RecordingServer server;
    ASSERT_EQ(server.Start(0), 0);
    sendDatagram(server.boundPort(), 16);
    sendDatagram(server.boundPort(), 2000);
    ASSERT_TRUE(server.waitFor(2));
    // The 700 bytes beyond the limit are dropped; they do not arrive as a datagram of their own.
    EXPECT_EQ(server.lengths(), (std::vector<int>{16, 1300}));
}

TEST_F(UDPServerTest, StopWithoutStartOrAfterFailedBindReturnsAtOnce)
{
    RecordingServer never;
    never.Stop();

    // A socket without SO_REUSEADDR holds the port, so the server's bind fails.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = loopback(0);
    // Holding the port on every local address makes the server's bind collide whichever address it
    // asks for.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
    socklen_t length = sizeof(any);
    // The bind to port 0 let the kernel choose; this writes the chosen port back into any.
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);
    RecordingServer refused;
    EXPECT_EQ(refused.Start(ntohs(any.sin_port)), -1);
    EXPECT_FALSE(refused.isRunning());
    const auto begin = std::chrono::steady_clock::now();
    refused.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    ::close(holder);
}

// The receive thread waits without a timeout: a stop that comes before it got to its
// wait, and a second stop, still end at once, and the server serves again afterwards.
TEST_F(UDPServerTest, StopRightAfterStartAndAgainReturnsAtOnce)
{
    RecordingServer server;
    // Whether Stop() overtakes the new thread depends on scheduling, so one round could miss it.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server.Start(0), 0);
        const auto begin = std::chrono::steady_clock::now();
        server.Stop();
        server.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_FALSE(server.isRunning());
    }
    ASSERT_EQ(server.Start(0), 0);
    EXPECT_TRUE(eventually([] { return threadsAsleep("udp"); })) << "the stops before leave nothing to wake it";
    sendDatagram(server.boundPort(), 8);
    EXPECT_TRUE(server.waitFor(1));
}

// F_GETFD fails on a number that is not open, which makes it a probe without side effects. Only
// differences between two counts matter.
size_t openDescriptors()
{
    size_t count = 0;
    for (int fd = 0; fd < 1024; ++fd)
        count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
}

TEST_F(UDPServerTest, RestartKeepsOneSocketAndOneThread)
{
    RecordingServer server;
    const size_t before = openDescriptors();
    ASSERT_EQ(server.Start(0), 0);
    const uint16_t port = server.boundPort();
    // Starts again with no Stop() between, on the same port, so the first socket must be given up.
    ASSERT_EQ(server.Start(port), 0);
    EXPECT_EQ(openDescriptors(), before + 1);
    sendDatagram(port, 8);
    ASSERT_TRUE(server.waitFor(1));
    // Leaves time for a second delivery, which a leftover receive thread or socket could cause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.lengths().size(), 1u);
    server.Stop();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(UDPServerTest, StopWaitsForTheCallbackInProgressAndNoneFollows)
{
    RecordingServer server;
    ASSERT_EQ(server.Start(0), 0);
    server.holdMs = 300;
    sendDatagram(server.boundPort(), 8);
    // Stop() must be called while the callback is still in its 300 ms sleep, so wait until it has
    // been entered.
    while (!server.inside)
        std::this_thread::yield();
    server.Stop();
    EXPECT_FALSE(server.inside);
    EXPECT_EQ(server.lengths().size(), 1u);
    EXPECT_EQ(server.sendTo("x", 1, loopback(9)), -1) << "the socket is closed";
}

// A datagram's arrival is told on the platform's monotonic clock, which the retry check
// of GVCP compares with when its answer left; the kernel's stamp is on the wall clock.
class ArrivalServer : public UDPServer {
public:
    ~ArrivalServer() override { Stop(); }
    // -1 means no callback yet, which keeps it apart from 0, an unknown arrival time.
    std::atomic<int64_t> arrival{-1};
    std::atomic<int64_t> readAt{0};

protected:
    void onReceive(const uint8_t*, int, const sockaddr_in&, socklen_t) override
    {
        // Set before arrival, because the test waits for arrival and then reads both.
        readAt = platform::monotonicNs();
        arrival = arrivalNs();
    }
};

TEST_F(UDPServerTest, ArrivalIsOnTheMonotonicClockWhateverTheWallClockSays)
{
    platform::SteppedClock clock(5 * 1000000000LL, 0);
    platform::ScopedClock useIt(clock);
    // Declared after the clock objects, so it is destroyed first and its thread ends while they
    // still exist.
    ArrivalServer server;
    ASSERT_EQ(server.Start(0), 0);
    sendDatagram(server.boundPort(), 16);
    ASSERT_TRUE(eventually([&] { return server.arrival >= 0; }));
    EXPECT_GT(server.arrival.load(), 0);
    EXPECT_LE(server.arrival.load(), server.readAt.load());
    // A datagram read at once waited in the socket for far less than a minute.
    EXPECT_GT(server.arrival.load(), server.readAt.load() - 60 * 1000000000LL);
}

TEST(UDPServerArrival, AWallClockStepWhileADatagramWaitedShortensOrLengthensOnlyThatWait)
{
    constexpr int64_t kMs = 1000000;
    // Only 1 s, so that taking off an hour's wait would go below zero and reach the lower limit.
    constexpr int64_t kMonotonicNow = 1000 * kMs;
    constexpr int64_t kWall = 1767225600LL * 1000 * kMs;
    // The stamp is 3 ms old on the wall clock, so the arrival is 1000 - 3 = 997 ms on the
    // monotonic one.
    EXPECT_EQ(UDPServer::monotonicArrivalNs(kWall - 3 * kMs, kWall, kMonotonicNow), kMonotonicNow - 3 * kMs);
    EXPECT_EQ(UDPServer::monotonicArrivalNs(kWall + 3600 * 1000 * kMs, kWall, kMonotonicNow), kMonotonicNow)
        << "stamped before the wall clock went back: no wait";
    EXPECT_GE(UDPServer::monotonicArrivalNs(kWall - 3600 * 1000 * kMs, kWall, kMonotonicNow), 1)
        << "never 0, which means unknown";
}

} // namespace
