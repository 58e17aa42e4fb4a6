#include "net/TCPServer.h"

#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "support/Eventually.h"
#include "support/NetClient.h"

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
using netclient::connectTo;
using netclient::greeting;

class RecordingServer : public TCPServer {
public:
    explicit RecordingServer(bool greeting)
    {
        setName("test");
        setReceiveThreads(true);
        setGreetingRequired(greeting);
    }
    ~RecordingServer() override { Stop(); }

    std::string received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::vector<int> errorCodes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

protected:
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

void sendAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True when the server closed the connection within `timeout`.
bool closedByServer(int fd, std::chrono::milliseconds timeout)
{
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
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
    const std::string tooLong(TCPServer::kGreetingSize, 'S');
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

TEST_F(TCPServerTest, SilentClientNeitherBlocksOthersNorStaysForEver)
{
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    RecordingServer server(true);
    ASSERT_EQ(server.Start(0), 0);
    const int silent = connectTo(server.boundPort());
    const int polite = connectTo(server.boundPort());
    sendAll(polite, greeting() + "hello");
    // Accepted in turn: the silent client waits for its greeting from then on.
    EXPECT_TRUE(eventually([&] { return server.received() == "hello"; }, 1000ms))
        << "a greeted client is served while another has not greeted yet";
    clock.advanceMs(TCPServer::kGreetingTimeoutMs - 1);
    EXPECT_FALSE(closedByServer(silent, 50ms)) << "before its time";
    clock.advanceMs(1);
    EXPECT_TRUE(closedByServer(silent, 1000ms));
    EXPECT_EQ(server.clientCount(), 1);
    ::close(silent);
    ::close(polite);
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
    for (int i = 0; i < TCPServer::kMaxClients; ++i)
        clients.push_back(connectTo(server.boundPort()));
    ASSERT_TRUE(eventually([&] { return server.clientCount() == TCPServer::kMaxClients; }, kSettle));

    const int extra = connectTo(server.boundPort());
    EXPECT_TRUE(closedByServer(extra, kSettle));
    EXPECT_EQ(server.errorCodes(), (std::vector<int>{4, TCPServer::kTooManyConnections}));
    ::close(extra);

    // Slot 5 leaves; the next connection takes it, so only slot 5 can reach it.
    ::close(clients[5]);
    ASSERT_TRUE(eventually([&] { return server.clientCount() == TCPServer::kMaxClients - 1; }, kSettle));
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

TEST_F(TCPServerTest, ClientThatStopsReadingIsDroppedInsteadOfBlockingSenders)
{
    RecordingServer server(false);
    ASSERT_EQ(server.Start(0), 0);
    const int deaf = connectTo(server.boundPort());
    ASSERT_TRUE(eventually([&] { return server.clientCount() == 1; }));
    const std::string chunk(64 * 1024, 'd');
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000 && server.clientCount() > 0; ++i)
        server.sendToAll(chunk.data(), chunk.size());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(server.clientCount(), 0);
    server.sendToAll("y", 1); // nobody left: nothing happens
    ::close(deaf);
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
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received(), "");
    EXPECT_EQ(server.clientCount(), 0);
    ::close(fd);
}

} // namespace
