/*
 * Drives a TCP server through loopback connections and checks who is admitted, what reaches its
 * receive hook, how a full socket is handled and how start and stop behave. A small subclass
 * records the bytes and errors its hooks get; the tests connect as clients, send or stay silent,
 * and compare those records, the client count and the state of their own sockets. The server works
 * on threads of its own, so many results are polled for with a time limit. Its own time limits are
 * tested with short real waits or with a clock that the test steps.
 */
#include "net/TCPServer.h"

#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "support/Eventually.h"
#include "support/NetClient.h"
#include "support/ThreadState.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using netclient::closedByPeer;
using netclient::connectTo;
using netclient::greeting;
using netclient::procEntries;

// Keeps what the hooks receive for the test to compare. The hooks run on the server's threads
// while the test reads from its own, so both records are touched only under m_mutex.
class RecordingServer : public TCPServer {
public:
    explicit RecordingServer(bool greeting, int sendWaitMs = TCPServer::kSendWaitMs)
    {
        // StopRightAfterStartAndAgainReturnsAtOnce looks the server's threads up by this name.
        setName("test");
        setReceiveThreads(true);
        setGreetingRequired(greeting);
        setSendWaitMs(sendWaitMs);
    }
    // Stops while this class still exists: the hooks use the members below, which are destroyed
    // before the base destructor runs.
    ~RecordingServer() override { Stop(); }

    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    // A flat list of pairs, level before code: one refused connection gives {4,
    // kTooManyConnections}.
    std::vector<int> errorCodes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

protected:
    // Bytes of all clients are appended to one string, so it does not matter how TCP splits them:
    // "ser" and then "ved" still compare equal to "served".
    int onReceive(int, const uint8_t* data, int length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return 0;
    }
    int onError(int level, int code, const char*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(level);
        m_errors.push_back(code);
        return 0;
    }

private:
    std::mutex m_mutex;
    std::string m_received;
    std::vector<int> m_errors;
};

// Expects one send to take everything, which suits the short texts used here. MSG_NOSIGNAL makes a
// closed connection a failed send instead of a SIGPIPE that ends the process. A failed ASSERT
// leaves only this function, not the calling test.
void sendAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

bool closedByServer(int fd, std::chrono::milliseconds timeout)
{
    return closedByPeer(fd, timeout);
}

class TCPServerTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

struct GreetingCase {
    const char* name;
    std::vector<std::string> segments; // written with a pause between them
    bool admitted;
};

TEST_F(TCPServerTest, GreetingMustArriveWholeInOneReceive)
{
    std::string trailing = greeting();
    // Puts 12 in byte 12, 13 in byte 13 and so on: what follows the NUL at byte 11 must not decide
    // admission.
    for (size_t i = 12; i < trailing.size(); ++i)
        trailing[i] = static_cast<char>(i);
    std::string noNul = greeting();
    noNul[11] = 'X';
    const std::string whole = greeting();
    const GreetingCase cases[] = {
        {"exact", {whole}, true},
        {"arbitrary bytes after the NUL", {trailing}, true},
        {"byte 11 not NUL", {noNul}, false},
        {"63 bytes", {whole.substr(0, 63)}, false},
        {"two segments", {whole.substr(0, 32), whole.substr(32)}, false},
        {"wrong text", {std::string(64, 'K')}, false},
    };
    for (const GreetingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server(true);
        ASSERT_EQ(server.Start(0), 0);
        const int fd = connectTo(server.boundPort());
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < c.segments.size(); ++i) {
            // Without the pause TCP could hand the server both halves in one receive, and the
            // split greeting would count as whole.
            if (i > 0)
                std::this_thread::sleep_for(100ms);
            sendAll(fd, c.segments[i]);
        }
        if (c.admitted) {
            EXPECT_TRUE(eventually([&] { return server.clientCount() == 1; }));
            EXPECT_FALSE(closedByServer(fd, 200ms));
        } else {
            EXPECT_TRUE(closedByServer(fd, 1000ms));
            EXPECT_EQ(server.clientCount(), 0);
        }
        ::close(fd);
    }
}

TEST_F(TCPServerTest, GreetingTextIsASettingWithTheKnownDefault)
{
    // Pads the text with NULs to the full greeting size; replacing as many characters as the text
    // has keeps the length unchanged.
    auto greetingOf = [](const std::string& text) {
        std::string bytes(TCPServer::kGreetingSize, '\0');
        bytes.replace(0, text.size(), text);
        return bytes;
    };
    struct Case {
        const char* setting; // nullptr: unset
        std::string sent;
        bool admitted;
    };
    // Fills the greeting completely and leaves no room for a closing NUL, so the default must stay
    // in force.
    const std::string tooLong(TCPServer::kGreetingSize, 'S');
    // Unset, empty and too long all mean the default greeting. Once a text is set, the default is
    // refused, and so is "SITE GREETING 4", which has a NUL where the set text has its 2.
    const Case cases[] = {
        {nullptr, greeting(), true},
        {"", greeting(), true},
        {"SITE GREETING 42", greetingOf("SITE GREETING 42"), true},
        {"SITE GREETING 42", greeting(), false},
        {"SITE GREETING 42", greetingOf("SITE GREETING 4"), false},
        {tooLong.c_str(), greeting(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
        if (c.setting != nullptr)
            ::setenv(TCPServer::kGreetingSetting, c.setting, 1);
        // The constructor has to read the setting: the variable is gone again before Start, which
        // also keeps it out of the next case.
        RecordingServer server(true);
        ::unsetenv(TCPServer::kGreetingSetting);
        ASSERT_EQ(server.Start(0), 0);
        const int fd = connectTo(server.boundPort());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sent);
        if (c.admitted)
            EXPECT_TRUE(eventually([&] { return server.clientCount() == 1; }));
        else
            EXPECT_TRUE(closedByServer(fd, 1000ms));
        ::close(fd);
    }
}

TEST_F(TCPServerTest, WithoutGreetingTheFirstBytesReachOnReceive)
{
    RecordingServer server(false);
    ASSERT_EQ(server.Start(0), 0);
    const int fd = connectTo(server.boundPort());
    sendAll(fd, "KMSX first bytes");
    EXPECT_TRUE(eventually([&] { return server.received() == "KMSX first bytes"; }));
    ::close(fd);
}

TEST_F(TCPServerTest, SixtyFifthClientIsRefusedAndAFreedSlotIsReused)
{
    // 64 connections and their threads take a while under a sanitizer on a busy machine.
    constexpr auto kSettle = 10s;
    RecordingServer server(false);
    ASSERT_EQ(server.Start(0), 0);
    std::vector<int> clients;
    // Connections made one after another are expected to fill the slots in order, which is why
    // clients[5] can stand for slot 5 below.
    for (int i = 0; i < TCPServer::kMaxClients; ++i)
        clients.push_back(connectTo(server.boundPort()));
    ASSERT_TRUE(eventually([&] { return server.clientCount() == TCPServer::kMaxClients; }, kSettle));

    // The connect itself can succeed, since the kernel completes it; the refusal shows as the
    // server closing the socket.
    const int extra = connectTo(server.boundPort());
    EXPECT_TRUE(closedByServer(extra, kSettle));
    // Compared without polling, so the server has to report the error before it closes the refused
    // connection.
    EXPECT_EQ(server.errorCodes(), (std::vector<int>{4, TCPServer::kTooManyConnections}));
    ::close(extra);

    // Slot 5 leaves; the next connection takes it, so only slot 5 can reach it.
    ::close(clients[5]);
    ASSERT_TRUE(eventually([&] { return server.clientCount() == TCPServer::kMaxClients - 1; }, kSettle));
    // The freed slot is empty, so there is nobody to send to; after the reconnect the same call
    // returns the one byte sent.
    EXPECT_EQ(server.sendTo(5, "x", 1), -1);
    clients[5] = connectTo(server.boundPort());
    ASSERT_TRUE(eventually([&] { return server.clientCount() == TCPServer::kMaxClients; }, kSettle));
    EXPECT_EQ(server.sendTo(5, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::recv(clients[5], &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    for (int fd : clients)
        ::close(fd);
}

TEST_F(TCPServerTest, FullSocketBufferWaitsForAReaderAndDropsOnlyAClientThatStops)
{
    // Long beside a sanitizer's slowest moment on a busy machine.
    constexpr int kWaitMs = 1000;
    // Far more than the server's and the client's socket buffers hold together.
    std::string message(16 * 1024 * 1024, '\0');
    // Gives 0, 4, 8, 13 and so on, cut to a byte, so that lost or shifted data shows in the
    // comparison.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>(i * 31 / 7);
    struct Case {
        const char* name;
        int readsAfterMs; // -1: never reads
        bool delivered;
    };
    const Case cases[] = {
        {"reads after a pause shorter than the wait", kWaitMs / 4, true},
        {"never reads", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server(false, kWaitMs);
        ASSERT_EQ(server.Start(0), 0);
        const int fd = connectTo(server.boundPort(), 64 * 1024);
        ASSERT_TRUE(eventually([&] { return server.clientCount() == 1; }));
        std::string got(message.size(), '\0');
        // Written by the reader thread and read here only after its join, so it needs no lock.
        size_t have = 0;
        // The reader must run beside sendTo, which does not return before the message is handed
        // over or the client is dropped.
        std::thread reader([&] {
            if (c.readsAfterMs < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.readsAfterMs));
            while (have < got.size()) {
                const ssize_t n = ::recv(fd, &got[have], got.size() - have, 0);
                if (n <= 0)
                    break;
                have += static_cast<size_t>(n);
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        const ssize_t sent = server.sendTo(0, message.data(), message.size());
        const auto took = std::chrono::steady_clock::now() - begin;
        reader.join();
        if (c.delivered) {
            EXPECT_EQ(sent, static_cast<ssize_t>(message.size()));
            EXPECT_EQ(have, message.size());
            EXPECT_TRUE(got == message);
            EXPECT_EQ(server.clientCount(), 1);
        } else {
            EXPECT_EQ(sent, -1);
            EXPECT_GE(took, std::chrono::milliseconds(kWaitMs));
            // The client's kernel may still take a last few bytes late, and each renews
            // the wait once.
            EXPECT_LT(took, std::chrono::milliseconds(3 * kWaitMs));
            EXPECT_EQ(server.clientCount(), 0);
            EXPECT_TRUE(closedByServer(fd, 1000ms));
            server.sendToAll("y", 1); // nobody left: nothing happens
        }
        ::close(fd);
    }
}

TEST_F(TCPServerTest, ClientsThatStopReadingShareOneWait)
{
    constexpr int kWaitMs = 300;
    RecordingServer server(false, kWaitMs);
    ASSERT_EQ(server.Start(0), 0);
    std::vector<int> deaf;
    for (int i = 0; i < 8; ++i)
        deaf.push_back(connectTo(server.boundPort(), 64 * 1024));
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 8; }));
    const std::string chunk(16 * 1024 * 1024, 'd');
    const auto begin = std::chrono::steady_clock::now();
    server.sendToAll(chunk.data(), chunk.size());
    // The limit is 1300 ms; eight waits of 300 ms in a row would take 2400 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kWaitMs) + 1s)
        << "one wait for all, not one per client";
    EXPECT_EQ(server.clientCount(), 0);
    for (int fd : deaf)
        ::close(fd);
}

TEST_F(TCPServerTest, SilentClientsNeitherKeepAGreetedClientOutNorStayForEver)
{
    // Installed before the server is made and removed after it is gone, since locals end in
    // reverse order. For the server's greeting limit, time passes only when the test steps this
    // clock.
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    RecordingServer server(true);
    ASSERT_EQ(server.Start(0), 0);
    // More than may wait at once: the oldest make room for the newer ones.
    constexpr int kExtra = 16;
    std::vector<int> silent;
    for (int i = 0; i < TCPServer::kMaxPendingGreetings + kExtra; ++i)
        silent.push_back(connectTo(server.boundPort()));
    for (int i = 0; i < kExtra; ++i)
        EXPECT_TRUE(closedByServer(silent[i], 2000ms)) << "client " << i;

    const int greeted = connectTo(server.boundPort());
    // Greeting and text go out in one send: the bytes after the greeting must reach onReceive,
    // without the greeting itself.
    sendAll(greeted, greeting() + "hello");
    EXPECT_TRUE(eventually([&] { return server.received() == "hello"; }, 1000ms))
        << "a greeted client is served while others have not greeted yet";
    // The clock has stood still since the connections were made, so all have the same age: one
    // millisecond short of the limit they stay, at the limit they go.
    clock.advanceMs(TCPServer::kGreetingTimeoutMs - 1);
    EXPECT_FALSE(closedByServer(silent.back(), 50ms)) << "before its time";
    clock.advanceMs(1);
    for (size_t i = kExtra; i < silent.size(); ++i)
        EXPECT_TRUE(closedByServer(silent[i], 2000ms)) << "client " << i;
    EXPECT_FALSE(closedByServer(greeted, 50ms));
    EXPECT_EQ(server.clientCount(), 1);
    for (int fd : silent)
        ::close(fd);
    ::close(greeted);
}

TEST_F(TCPServerTest, BurstOfConnectionsGivesBackDescriptorsAndThreads)
{
    constexpr int kBurst = 200;
    for (const bool greet : {false, true}) {
        SCOPED_TRACE(greet ? "greeted burst" : "silent burst");
        RecordingServer server(true);
        ASSERT_EQ(server.Start(0), 0);
        // Counted after Start, so that the listening socket and the accept thread are part of the
        // base the server must return to.
        const int descriptors = procEntries("fd");
        const int threads = procEntries("task");
        std::vector<int> burst;
        for (int i = 0; i < kBurst; ++i) {
            const int fd = connectTo(server.boundPort());
            ASSERT_GE(fd, 0);
            if (greet)
                sendAll(fd, greeting());
            burst.push_back(fd);
        }
        if (greet) {
            // The greeted fill every place; the rest are told no.
            EXPECT_TRUE(eventually([&] { return server.clientCount() == TCPServer::kMaxClients; }, 10s));
            EXPECT_TRUE(closedByServer(burst.back(), 2000ms));
            for (int i = 0; i < kBurst; ++i)
                ::close(burst[i]);
            // These numbers are closed and may be given to the next socket; closing them again at
            // the end could hit that one.
            burst.clear();
            EXPECT_TRUE(eventually([&] { return server.clientCount() == 0; }, 10s));
        }
        // In the silent round the test still holds all 200 connections here, and they must not
        // delay a client that greets.
        const auto begin = std::chrono::steady_clock::now();
        const int normal = connectTo(server.boundPort());
        sendAll(normal, greeting() + "served");
        EXPECT_TRUE(eventually([&] { return server.received() == "served"; }, 2000ms));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        for (int fd : burst)
            ::close(fd);
        ::close(normal);
        // The clients' sockets belong to this process too, so they are closed before the count.
        // The server's side follows a little later, hence the polling.
        EXPECT_TRUE(eventually(
            [&] { return procEntries("fd") == descriptors && procEntries("task") == threads; }, 10s))
            << procEntries("fd") << " descriptors (" << descriptors << "), " << procEntries("task")
            << " threads (" << threads << ")";
    }
}

TEST_F(TCPServerTest, StartOnAnAddressAnswersZeroOrOne)
{
    struct Case {
        const char* address;
        int result;
        bool onLoopback; // a client on 127.0.0.1 reaches it
    };
    const Case cases[] = {
        {"127.0.0.1", 0, true},
        {nullptr, 0, true},
        {"0.0.0.0", 0, true},
        {"192.0.2.1", 1, false}, // no such local address
        {"not an address", 1, false},
        {"127.0.0.256", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address != nullptr ? c.address : "null");
        RecordingServer server(false);
        EXPECT_EQ(server.Start(c.address, 0), c.result);
        EXPECT_EQ(server.isRunning(), c.result == 0);
        const int fd = c.onLoopback ? connectTo(server.boundPort()) : -1;
        if (c.onLoopback) {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(eventually([&] { return server.clientCount() == 1; }));
            EXPECT_EQ(server.Start(c.address, 0), 1) << "already running";
            ::close(fd);
        }
    }
    // A port that is taken.
    RecordingServer first(false);
    ASSERT_EQ(first.Start(0), 0);
    RecordingServer second(false);
    EXPECT_EQ(second.Start(first.boundPort()), 1);
    EXPECT_FALSE(second.isRunning());
}

// The accept thread waits without a timeout: a stop that comes before it got to its
// wait, and a second stop, still end at once, and the server serves again afterwards.
TEST_F(TCPServerTest, StopRightAfterStartAndAgainReturnsAtOnce)
{
    // One server goes through all rounds, so anything a stop leaves behind shows in a later start.
    RecordingServer server(false);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server.Start(0), 0);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_FALSE(server.isRunning());
    }
    ASSERT_EQ(server.Start(0), 0);
    EXPECT_TRUE(eventually([] { return threadsAsleep("test"); })) << "the stops before leave nothing to wake it";
    const int fd = connectTo(server.boundPort());
    ASSERT_GE(fd, 0);
    sendAll(fd, "again");
    EXPECT_TRUE(eventually([&] { return server.received() == "again"; }));
    ::close(fd);
}

TEST_F(TCPServerTest, StopEndsClientsAndNothingIsReceivedAfterwards)
{
    RecordingServer never(false);
    EXPECT_EQ(never.Stop(), 0);

    RecordingServer server(false);
    ASSERT_EQ(server.Start(0), 0);
    const int fd = connectTo(server.boundPort());
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    EXPECT_TRUE(closedByServer(fd, 500ms));
    ::send(fd, "late", 4, MSG_NOSIGNAL);
    // Gives a receive thread that outlived Stop the time to record the late bytes, which would
    // show in received().
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received(), "");
    EXPECT_EQ(server.clientCount(), 0);
    ::close(fd);
}

} // namespace
