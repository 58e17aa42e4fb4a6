// The pipe client against a fake device-control daemon: register exchanges, replies that
// must not be taken for the answer, and a daemon that is missing or silent.
#include "common/FakePipeServer.h"
#include "pipe/AmbaProxy.h"
#include "support/Eventually.h"
#include "platform/Iav.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

using namespace pipe_protocol;
using Bytes = FakePipeServer::Bytes;

namespace {

constexpr const char* kClientPath = "/tmp/proxy_test";
constexpr int kTimeoutMs = 150;

class AmbaProxyTest : public ::testing::Test {
protected:
    AmbaProxyTest()
    {
        m_server.setU32(0x11014, 1920);
        m_proxy.setReplyTimeout(kTimeoutMs);
    }

    TempRoot m_root;
    FakePipeServer m_server;
    AmbaProxy m_proxy{kClientPath, &platform::videoDriver()};
};

Bytes withData(Bytes datagram, size_t count, uint8_t fill)
{
    datagram.insert(datagram.end(), count, fill);
    return datagram;
}

TEST_F(AmbaProxyTest, ReadFillsExactlyTheRequestedBytes)
{
    uint8_t destination[8];
    std::memset(destination, 0xEE, sizeof(destination));
    ASSERT_EQ(m_proxy.Read(0x11014, destination, 4), 0);
    uint32_t width;
    std::memcpy(&width, destination, 4);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(destination[4], 0xEE) << "bytes past the count stay as they were";

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.command, PIPE_CMD_READ_REGISTER);
    EXPECT_EQ(requests[0].header.param2, 4u);
}

TEST_F(AmbaProxyTest, RepliesThatDoNotAnswerTheRead)
{
    struct Case {
        const char* what;
        std::function<std::vector<Bytes>(const FakePipeServer::Request&)> replies;
        int result;
        bool filled;
    };
    const Case cases[] = {
        {"more data than asked for fills only the count",
         [](const auto& r) { return std::vector<Bytes>{withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, r.header.param2), 12, 0x11)}; },
         0, true},
        {"a reply shorter than a header",
         [](const auto&) { return std::vector<Bytes>{Bytes{0x01, 0x00, 0x00}}; }, -2, false},
        {"the write acknowledgement",
         [](const auto& r) { return std::vector<Bytes>{FakePipeServer::datagram(PIPE_ACK_WRITE_REGISTER, r.header.param1, 0)}; },
         -2, false},
        {"a read reply for another address, then the right one",
         [](const auto& r) {
             return std::vector<Bytes>{withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, 0x11114, 4), 4, 0x22),
                                       withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, 4), 4, 0x11)};
         },
         0, true},
        {"a read reply with another count only",
         [](const auto& r) { return std::vector<Bytes>{withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, 8), 8, 0x11)}; },
         -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.setAnswer([&](const FakePipeServer::Request& r, int*) { return c.replies(r); });
        uint8_t destination[8];
        std::memset(destination, 0xEE, sizeof(destination));
        EXPECT_EQ(m_proxy.Read(0x11014, destination, 4), c.result);
        EXPECT_EQ(destination[0], c.filled ? 0x11 : 0xEE);
        EXPECT_EQ(destination[4], 0xEE);
    }
}

TEST_F(AmbaProxyTest, DatagramsFromOtherSendersAreIgnored)
{
    // A local process writes to the client's socket while it waits: not the answer.
    m_server.setAnswer([&](const FakePipeServer::Request& r, int* delayMs) {
        const std::string own = m_root.file(kClientPath);
        const int stranger = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, own.c_str(), sizeof(to.sun_path) - 1);
        const Bytes fake = withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, 4), 4, 0x66);
        ::sendto(stranger, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ::close(stranger);
        *delayMs = 20;
        return m_server.normalAnswer(r);
    });
    uint32_t width = 0;
    ASSERT_EQ(m_proxy.Read(0x11014, &width, 4), 0);
    EXPECT_EQ(width, 1920u);
}

TEST_F(AmbaProxyTest, ALateReplyIsNeverTakenForTheNextRequest)
{
    m_server.setU32(0x11018, 1080);
    m_server.setAnswer([&](const FakePipeServer::Request& r, int* delayMs) {
        if (r.header.param1 == 0x11014)
            *delayMs = kTimeoutMs + 100;
        return m_server.normalAnswer(r);
    });
    uint32_t value = 0;
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    ASSERT_TRUE(eventually([&] { return m_server.answered() == 1; })) << "the late width arrives";
    ASSERT_EQ(m_proxy.Read(0x11018, &value, 4), 0);
    EXPECT_EQ(value, 1080u);
}

TEST_F(AmbaProxyTest, SilentServerTimesOutAndTheNextRequestWorks)
{
    m_server.setAnswer([](const FakePipeServer::Request&, int*) { return std::vector<Bytes>{}; });
    uint32_t value = 7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs * 4));
    EXPECT_EQ(value, 7u);

    m_server.setAnswer(nullptr);
    ASSERT_EQ(m_proxy.Read(0x11014, &value, 4), 0);
    EXPECT_EQ(value, 1920u);
}

TEST_F(AmbaProxyTest, MissingServerFailsAtOnceAndTheClientReopensLater)
{
    m_server.stop();
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("AmbaProxy::Read() error"), std::string::npos);
    EXPECT_FALSE(m_proxy.isOpen());

    FakePipeServer again;
    again.setU32(0x11014, 640);
    ASSERT_EQ(m_proxy.Read(0x11014, &value, 4), 0);
    EXPECT_EQ(value, 640u);
}

TEST_F(AmbaProxyTest, CountsBeyondOneDatagramAreRefused)
{
    std::vector<uint8_t> big(PIPE_MAX_DATA + 1);
    EXPECT_EQ(m_proxy.Read(0x10000, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(m_proxy.Write(0x10000, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_EQ(m_proxy.Read(0x10000, big.data(), PIPE_MAX_DATA), 0) << "the largest count that fits";
}

TEST_F(AmbaProxyTest, WriteCarriesTheDataAndWantsTheWriteAcknowledgement)
{
    const uint32_t format = 3;
    ASSERT_EQ(m_proxy.Write(0x11000, &format, 4), 0);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.command, PIPE_CMD_WRITE_REGISTER);
    EXPECT_EQ(requests[0].header.param2, 4u);
    EXPECT_EQ(requests[0].data, Bytes({3, 0, 0, 0}));

    m_server.setAnswer([](const FakePipeServer::Request& r, int*) {
        return std::vector<Bytes>{withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, 4), 4, 0)};
    });
    EXPECT_EQ(m_proxy.Write(0x11000, &format, 4), -2);
}

TEST_F(AmbaProxyTest, StreamNoticesAreSentWithoutWaiting)
{
    m_proxy.startStream(0);
    m_proxy.stopStream();
    eventually([&] { return m_server.requests().size() >= 2; }, std::chrono::milliseconds(500));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header.command, PIPE_CMD_START_STREAM);
    EXPECT_EQ(requests[1].header.command, PIPE_CMD_STOP_STREAM);
}

TEST_F(AmbaProxyTest, OpenAndCloseStates)
{
    EXPECT_EQ(m_proxy.open(), 0);
    EXPECT_EQ(m_proxy.open(), -1);
    EXPECT_EQ(m_proxy.close(), 0);
    EXPECT_EQ(m_proxy.close(), -1);

    // A file left at the client path by a crashed run is replaced by the new socket.
    m_root.write(kClientPath, "stale");
    EXPECT_EQ(m_proxy.open(), 0);
    struct stat bound;
    ASSERT_EQ(::stat(m_root.file(kClientPath).c_str(), &bound), 0);
    EXPECT_TRUE(S_ISSOCK(bound.st_mode));
    uint32_t value = 0;
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), 0);
}

TEST(AmbaProxyPaths, AClientPathTooLongForASocketAddressIsRefused)
{
    TempRoot root;
    FakePipeServer server;
    const std::string longPath = "/tmp/" + std::string(110, 'x');
    AmbaProxy proxy(longPath.c_str(), &platform::videoDriver());
    EXPECT_EQ(proxy.open(), -4);
    uint32_t value = 0;
    EXPECT_EQ(proxy.Read(0x11014, &value, 4), -1);
    EXPECT_TRUE(server.requests().empty());
}

TEST(AmbaProxyDriver, RegistersAreReadWhateverTheVideoDriverOffers)
{
    struct Case {
        const char* what;
        bool deviceFile;
        bool buffers;  // the build's driver maps them; a stand-in file has none
    };
    for (const Case& c : {Case{"no driver", false, false}, Case{"the build's driver", true, true}}) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        if (c.deviceFile)
            root.write("/dev/iav", "");
        FakePipeServer server;
        server.setU32(0x11018, 2160);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        AmbaProxy proxy("/tmp/proxy_driver", &platform::videoDriver());
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(proxy.driverOpen(), c.deviceFile);
        EXPECT_EQ(out.find("failed to open /dev/iav") != std::string::npos, !c.deviceFile);
        EXPECT_EQ(out.find("bsb_mem = ") != std::string::npos, c.buffers);
        uint32_t height = 0;
        ASSERT_EQ(proxy.Read(0x11018, &height, 4), 0);
        EXPECT_EQ(height, 2160u);
    }
}

} // namespace
