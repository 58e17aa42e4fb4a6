/*
 * Checks over loopback sockets which register accesses a debugging client gets to see as lines of
 * text. A test writes the switch file, starts the service, connects a greeted client to the global
 * server and then hands register commands to a Device; the lines that result are read back from
 * the client's socket. The server and the enabled flag are globals, so the fixture stops the one
 * and clears the other after each test.
 */
#include "debug/DebuggingServer.h"

#include "gev/GvcpFixture.h"
#include "net/PrivateNetwork.h"
#include "support/Eventually.h"
#include "support/NetClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace gvcp_test;
using netclient::greetedClient;
using netclient::receiveFor;

class DebuggingService : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        m_device = std::make_unique<Device>();
    }
    void TearDown() override
    {
        // Runs after a skipped SetUp and after a test that has already stopped the service, so a
        // stop with nothing running has to be possible.
        stopDebuggingService();
        g_debuggingEnabled = 0;
    }
    void start(const char* switchText)
    {
        if (switchText != nullptr)
            m_device->root.write("/root/dbgsvr", switchText);
        ASSERT_EQ(startDebuggingService(), 0);
    }
    Device& device() { return *m_device; }

private:
    std::unique_ptr<Device> m_device;
};

TEST_F(DebuggingService, SwitchOffAdmitsClientsButSendsNothing)
{
    // Null must come first: start writes no file for it, and the file a later entry writes stays
    // in the same device's root.
    for (const char* off : {static_cast<const char*>(nullptr), "0\n", "yes\n"}) {
        SCOPED_TRACE(off != nullptr ? off : "no file");
        start(off);
        EXPECT_EQ(g_debuggingEnabled, 0);
        const int fd = greetedClient(g_debuggingServer);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(g_debuggingServer.clientCount(), 1);
        // The next test gets a line for this same register, so silence here comes from the switch.
        device().ack(readReg({0xB018}, 1), host("127.0.0.1", 5000));
        EXPECT_EQ(receiveFor(fd, 200ms), "");
        ::close(fd);
        stopDebuggingService();
    }
}

TEST_F(DebuggingService, GreetedClientsSeeRegisterAccessAndMayTalkWithoutEffect)
{
    start("1\n");
    ASSERT_EQ(g_debuggingEnabled, 1);
    const int fd = greetedClient(g_debuggingServer);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "ignored", 7, MSG_NOSIGNAL), 7);
    // 0x3039 must come out as 00003039, and the 250 written below as 000000fa: eight hex digits
    // each.
    device().service.words[0xB018] = 0x3039;
    device().ack(readReg({0xB018, 0x0000}, 2), host("127.0.0.1", 5000));
    device().ack(writeReg({{0xD100, 250}}, 3), host("127.0.0.1", 5000));
    // The lines go out in order: once the write's has come, the reads' have too.
    const std::string text = receiveFor(fd, 3000ms, "> Write register - address = 0000d100");
    EXPECT_NE(text.find("< Read register - address = 0000b018, value = 00003039 [ts = "), std::string::npos) << text;
    EXPECT_NE(text.find("> Write register - address = 0000d100, value = 000000fa [ts = "), std::string::npos) << text;
    EXPECT_EQ(text.find("address = 00000000"), std::string::npos) << "bootstrap reads are not reported";
    EXPECT_EQ(g_debuggingServer.clientCount(), 1) << "what a client sends does not disconnect it";
    ::close(fd);
}

TEST_F(DebuggingService, AClientThatNeverReadsDoesNotSlowGvcpAnswers)
{
    start("1\n");
    const int deaf = greetedClient(g_debuggingServer);
    ASSERT_GE(deaf, 0);
    // Enough lines to fill every socket buffer between the server and the deaf client.
    Bytes payload;
    // A hundred reads over twenty addresses: i = 19 gives 0x1104c and i = 20 starts again at
    // 0x11000.
    for (uint32_t i = 0; i < 100; ++i)
        appendBe32(payload, 0x11000 + 4 * (i % 20));
    Bytes request = command(gvcp::Command::ReadReg, payload, 0);
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (uint16_t id = 1; id <= 20000 && g_debuggingServer.clientCount() > 0; ++id) {
        // Bytes 6 and 7 of the GVCP header hold the request id; a repeated id could pass for a
        // retransmission.
        gvcp::putBe16(request.data() + 6, id);
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(device().send(request, host("127.0.0.1", 5000)).size(), 1u);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
    }
    // A send that waited for the deaf client would stall for good; a loaded machine's
    // scheduler alone can hold one up for a good part of a second.
    EXPECT_LT(slowest, 2s);
    EXPECT_EQ(g_debuggingServer.clientCount(), 0) << "dropped once its buffers were full";
    ::close(deaf);
}

} // namespace
