// The thermal source's client over a local listening socket: it connects on its own,
// retries while the source is absent, finds the record boundary again after the source
// went away and came back, and closes each socket it made exactly once.
#include "support/CapturedStdout.h"
#include "thermal/ThermalClient.h"

#include "net/PrivateNetwork.h"
#include "support/CapturedOutput.h"
#include "support/Eventually.h"
#include "support/NetClient.h"
#include "support/ThermalSource.h"
#include "support/WithoutThreads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <memory>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using thermal::THERMAL_RECORD_SIZE;

std::vector<uint8_t> record(uint8_t tag)
{
    std::vector<uint8_t> bytes(THERMAL_RECORD_SIZE, tag);
    return bytes;
}

bool latestImageIs(const thermal::ThermalClient& client, uint8_t tag)
{
    std::vector<uint8_t> image(thermal::kImageSize);
    client.copyLatestFrame(image.data());
    return image == std::vector<uint8_t>(thermal::kImageSize, tag);
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ThermalClientTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(ThermalClientTest, AfterTheSourceReturnsRecordsAreFoundFromTheNewConnectionsStart)
{
    ThermalSource source;
    thermal::ThermalClient client;
    CapturedStdout capture;
    ASSERT_EQ(client.connect(), 0);
    EXPECT_EQ(client.connect(), -1) << "already running";
    const int first = source.accept();
    ASSERT_GE(first, 0);
    const std::vector<uint8_t> a = record(0xA1);
    sendAll(first, a, a.size());
    EXPECT_TRUE(eventually([&] { return latestImageIs(client, 0xA1); }));
    // Half of the next record, then the source goes away.
    sendAll(first, record(0xB2), THERMAL_RECORD_SIZE / 2);
    EXPECT_TRUE(eventually([&] { return client.ring().writePosition() == THERMAL_RECORD_SIZE * 3 / 2; }));
    ::close(first);

    const int second = source.accept();
    ASSERT_GE(second, 0);
    sendAll(second, record(0xC3), THERMAL_RECORD_SIZE);
    sendAll(second, record(0xD4), THERMAL_RECORD_SIZE);
    EXPECT_TRUE(eventually([&] { return client.ring().writePosition() == 2 * THERMAL_RECORD_SIZE; }));
    EXPECT_TRUE(latestImageIs(client, 0xD4));
    EXPECT_EQ(client.stop(), 0);
    EXPECT_EQ(client.stop(), -1);
    const std::string output = capture.take();
    EXPECT_EQ(count(output, "connected to server 127.0.0.1"), 2u) << output;
    ::close(second);
}

TEST_F(ThermalClientTest, AbsentSourceIsTriedAgainOnceASecondAndStopIsNotHeldUp)
{
    ThermalSource source;
    source.closeListener();
    thermal::ThermalClient client;
    CapturedStdout capture;
    ASSERT_EQ(client.connect(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(client.stop(), 0);
    const auto end = std::chrono::steady_clock::now();
    const std::string output = capture.take();
    // Also the first attempt goes through the receive thread, so it reports too.
    const size_t attempts = count(output, "server is offline, trying to connect again ...");
    EXPECT_GE(attempts, 2u) << output;
    EXPECT_LE(attempts, 2u) << "at most one attempt a second\n" << output;
    EXPECT_EQ(count(output, "connected to server"), 0u) << output;
    EXPECT_LT(end - stopping, std::chrono::milliseconds(200));
    EXPECT_TRUE(client.isOffline());
}

// A client that connects at once and has no receive thread: the base's own behaviour.
class PlainClient : public TCPClient {
};

// The client with its receive thread, auto-reconnecting.
class ThreadedClient : public TCPClient {
public:
    ThreadedClient()
    {
        setStartReceiveThread(true);
        setAutoReconnect(true);
    }
};

TEST_F(ThermalClientTest, EachSocketIsClosedOnce)
{
    ThermalSource source;
    struct Case {
        const char* what;
        std::unique_ptr<TCPClient> (*make)();
    };
    const Case cases[] = {
        {"plain", [] { return std::unique_ptr<TCPClient>(new PlainClient); }},
        {"receive thread", [] { return std::unique_ptr<TCPClient>(new ThreadedClient); }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TCPClient> client = c.make();
        ASSERT_EQ(client->connect("127.0.0.1", source.port()), 0) << c.what;
        const int peer = source.accept();
        ASSERT_GE(peer, 0) << c.what;
        EXPECT_EQ(client->stop(), 0) << c.what;
        // The peer sees the connection end.
        char byte;
        EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << c.what;
        // A descriptor opened now may get the client's old number: nothing may close it.
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        client.reset();
        EXPECT_NE(::fcntl(other, F_GETFD), -1) << c.what;
        ::close(other);
        ::close(peer);
    }
}

// Out of threads, a connect that needs its receive thread fails as one that finds no
// server, keeps no socket, and leaves the client free to connect later.
TEST_F(ThermalClientTest, AConnectWithoutAReceiveThreadFailsAndALaterOneConnects)
{
    ThermalSource source;
    WithoutThreadsRun run;
    const std::string output = captured([&] {
        run = runWithoutThreads([&source](ThreadLimit& threads) {
            ThreadedClient client;
            const int descriptors = netclient::procEntries("fd");
            if (client.connect("127.0.0.1", source.port()) != 1 || client.isRunning())
                return 1;
            if (netclient::procEntries("fd") != descriptors)
                return 2;
            if (!threads.lift() || client.connect("127.0.0.1", source.port()) != 0)
                return 3;
            const int peer = source.accept();
            const bool stopped = client.stop() == 0;
            if (peer >= 0)
                ::close(peer);
            return peer >= 0 && stopped ? 0 : 4;
        });
    });
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe() << "\n" << output;
    EXPECT_EQ(run.result(), 0) << run.describe() << "\n" << output;
    EXPECT_EQ(linesWith(output, "tcp client | no receive thread ("), 1) << output;
}

TEST_F(ThermalClientTest, ConnectionsThatCannotBeMadeAreRefused)
{
    ThermalSource source;
    source.closeListener();
    PlainClient plain;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(plain.connect("127.0.0.1", source.port()), 1);
    EXPECT_FALSE(plain.isRunning());
    EXPECT_EQ(plain.connect(std::string(TCPClient::kHostSize, '1').c_str(), source.port()), -1);
    EXPECT_EQ(plain.connect("camera.local", source.port()), -1);
    EXPECT_EQ(plain.send("x", 1), -1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("connect failed"), std::string::npos) << output;
}

} // namespace
