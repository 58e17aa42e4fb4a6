// The pipe client against a fake device-control daemon: register exchanges, replies that
// must not be taken for the answer, and a daemon that is missing or silent.
#include "common/FakePipeServer.h"
#include "pipe/AmbaProxy.h"
#include "support/CapturedStdout.h"
#include "support/Eventually.h"
#include "platform/Iav.h"
#include "sim/IavControl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <vector>

#include <chrono>
#include <sys/stat.h>

using namespace pipe_protocol;
using Bytes = FakePipeServer::Bytes;

namespace {

// The path is looked up below the test's TempRoot, as m_root.file(kClientPath) shows, so the real
// /tmp is not touched.
constexpr const char* kClientPath = "/tmp/proxy_test";
// The bound of exchanges that are answered: far beyond what an answer takes even on a
// loaded machine, so only a wait that does not end when the answer comes runs into it.
constexpr int kTimeoutMs = 20000;
// The bound of exchanges meant to go unanswered, which wait it out.
constexpr int kGiveUpMs = 150;

// Signals the test's handler has seen; an atomic is safe to count on in a handler.
std::atomic<int> g_signalsHandled{0};

// The order of the members matters: the root is built first and destroyed last, so the server's
// and the proxy's sockets have their directory for as long as they live. No /dev/iav is written
// here, since register exchanges work without the video driver.
class AmbaProxyTest : public ::testing::Test {
protected:
    AmbaProxyTest()
    {
        m_server.setU32(0x11014, 1920);
        // Until this call the fake daemon records requests but answers none, so an exchange
        // started earlier would run into its bound.
        m_server.becomeReady();
        m_proxy.setReplyTimeout(kTimeoutMs);
    }

    TempRoot m_root;
    FakePipeServer m_server;
    AmbaProxy m_proxy{kClientPath, &platform::videoDriver()};
};

// Appends the payload without touching the header, so a test can make the count in the header and
// the bytes that follow disagree.
Bytes withData(Bytes datagram, size_t count, uint8_t fill)
{
    datagram.insert(datagram.end(), count, fill);
    return datagram;
}

TEST_F(AmbaProxyTest, ReadFillsExactlyTheRequestedBytes)
{
    uint8_t destination[8];
    // The filler 0xEE marks bytes that Read has not written. Without it an overrun of the 4
    // requested bytes could go unnoticed.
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
    // The results tell three endings apart: 0 for an answer, -2 for a reply that is malformed or
    // of the wrong kind, which ends the exchange at once, and -1 when only unrelated replies came
    // before the bound ran out.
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
             // The first reply differs in its address alone. It has to be skipped and the wait
             // continued; were it taken, the destination would hold 0x22 instead of 0x11.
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
        // A case that ends without its answer waits out the bound.
        m_proxy.setReplyTimeout(c.result == -1 ? kGiveUpMs : kTimeoutMs);
        // The lambda holds the case by reference and builds the replies from the request it
        // receives, so that they can echo the address and count really asked for.
        m_server.setAnswer([&](const FakePipeServer::Request& r, int*) { return c.replies(r); });
        uint8_t destination[8];
        std::memset(destination, 0xEE, sizeof(destination));
        EXPECT_EQ(m_proxy.Read(0x11014, destination, 4), c.result);
        // A failed read must leave the destination alone, and byte 4 lies past the requested count
        // in each case, even where the reply carries 12 bytes of data.
        EXPECT_EQ(destination[0], c.filled ? 0x11 : 0xEE);
        EXPECT_EQ(destination[4], 0xEE);
        // The answer refers to this case, which ends here: the server lets go of it first.
        m_server.setAnswer(nullptr);
    }
}

TEST_F(AmbaProxyTest, DatagramsFromOtherSendersAreIgnored)
{
    // A local process writes to the client's socket while it waits: not the answer.
    m_server.setAnswer([&](const FakePipeServer::Request& r, int* delayMs) {
        // The client's socket as a real path below the test root, which is where another process
        // would have to send.
        const std::string own = m_root.file(kClientPath);
        const int stranger = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back from the copy, so the path stays
        // terminated.
        std::strncpy(to.sun_path, own.c_str(), sizeof(to.sun_path) - 1);
        // The fake is right in its command, address and count, so the sender is all that tells it
        // from the answer. If it were accepted, the width would read 0x66666666.
        const Bytes fake = withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, 4), 4, 0x66);
        ::sendto(stranger, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ::close(stranger);
        *delayMs = 20;
        // The true answer follows only after the stranger's datagram has been sent, so the client
        // meets the fake while it is still waiting.
        return m_server.normalAnswer(r);
    });
    uint32_t width = 0;
    ASSERT_EQ(m_proxy.Read(0x11014, &width, 4), 0);
    EXPECT_EQ(width, 1920u);
}

TEST_F(AmbaProxyTest, ALateReplyIsNeverTakenForTheNextRequest)
{
    m_server.setU32(0x11018, 1080);
    // The width is answered only once the client has given up on it.
    std::atomic<bool> gaveUp{false};
    // This runs while the test's own thread is blocked in Read, so the two share an atomic flag.
    // Only the request for the width is held back; the one for 0x11018 is answered right away.
    m_server.setAnswer([&](const FakePipeServer::Request& r, int*) {
        if (r.header.param1 == 0x11014)
            eventually([&] { return gaveUp.load(); }, std::chrono::seconds(20));
        return m_server.normalAnswer(r);
    });
    m_proxy.setReplyTimeout(kGiveUpMs);
    uint32_t value = 0;
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    gaveUp = true;
    // The late reply must have gone out before the next request is made; otherwise the second read
    // would not have it in its way and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return m_server.handled() == 1; }, std::chrono::seconds(20)))
        << "the late width arrives";
    m_proxy.setReplyTimeout(kTimeoutMs);
    ASSERT_EQ(m_proxy.Read(0x11018, &value, 4), 0);
    // A value of 1920 here would be the late width taken for the height.
    EXPECT_EQ(value, 1080u);
    // The answer refers to gaveUp, a local that is destroyed before the fixture's server is.
    m_server.setAnswer(nullptr);
}

TEST_F(AmbaProxyTest, SilentServerTimesOutAndTheNextRequestWorks)
{
    // An empty list of replies makes the server take the request and stay silent.
    m_server.setAnswer([](const FakePipeServer::Request&, int*) { return std::vector<Bytes>{}; });
    // Longer than the default bound, so a wait on that one ends too early.
    const int boundMs = PipeClient::kDefaultReplyTimeoutMs + 500;
    m_proxy.setReplyTimeout(boundMs);
    uint32_t value = 7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(boundMs)) << "the wait has the bound it was given";
    EXPECT_LT(waited, std::chrono::milliseconds(kTimeoutMs)) << "and ends there";
    // The starting value 7 must survive a read that timed out.
    EXPECT_EQ(value, 7u);

    m_server.setAnswer(nullptr);
    m_proxy.setReplyTimeout(kTimeoutMs);
    ASSERT_EQ(m_proxy.Read(0x11014, &value, 4), 0);
    EXPECT_EQ(value, 1920u);
}

// A signal ends a wait bounded by the socket's timeout early whatever the handler's flags
// (the ONVIF daemon takes SIGUSR1 for its statistics): the wait goes on for what is left.
TEST_F(AmbaProxyTest, SignalsDuringTheWaitNeitherEndItNorStretchIt)
{
    // The flags stay 0, so SA_RESTART is not set and a blocked socket call returns with EINTR when
    // the handler has run. SIGUSR2 also needs a handler because its default action ends the
    // process.
    struct sigaction counting {};
    counting.sa_handler = [](int) { ++g_signalsHandled; };
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &counting, &previous), 0);
    // Signals every 10 ms for as long as a wait goes on, but not for ever: a wait that
    // starts again from its whole bound at each one would never end otherwise.
    const pthread_t waiter = pthread_self();
    const auto kSignalFor = std::chrono::seconds(20);
    std::atomic<bool> signalling{true};
    std::atomic<bool> gaveUp{false};
    // Runs through both waits below. gaveUp is set only if the signals went on for the full 20
    // seconds, which means that a wait did not finish while they kept coming.
    std::thread interrupter([&] {
        const auto until = std::chrono::steady_clock::now() + kSignalFor;
        while (signalling) {
            if (std::chrono::steady_clock::now() >= until) {
                gaveUp = true;
                break;
            }
            pthread_kill(waiter, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // Answered only once the waiting client has taken a few signals.
    m_server.setAnswer([&](const FakePipeServer::Request& r, int*) {
        // Counts from the handler's present total, so five new signals must arrive during this
        // wait. At one every 10 ms that takes about 50 ms, well within the client's 20 s.
        const int before = g_signalsHandled;
        eventually([&] { return g_signalsHandled >= before + 5; }, std::chrono::seconds(20));
        return m_server.normalAnswer(r);
    });
    uint32_t value = 0;
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), 0) << "answered within the bound";
    EXPECT_EQ(value, 1920u);

    // The second half checks the other end of the rule with no answer at all: the 150 ms bound is
    // crossed by roughly 15 signals. A wait ended by a signal would come out short, and one
    // restarted by each signal would last until the signals stop.
    m_server.setAnswer([](const FakePipeServer::Request&, int*) { return std::vector<Bytes>{}; });
    m_proxy.setReplyTimeout(kGiveUpMs);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The thread is stopped and joined before the checks and before the old handler is put back; a
    // SIGUSR2 arriving after that could end the process.
    signalling = false;
    interrupter.join();
    EXPECT_GE(waited, std::chrono::milliseconds(kGiveUpMs));
    EXPECT_FALSE(gaveUp) << "the wait outlasted " << kSignalFor.count() << " s of signals";

    sigaction(SIGUSR2, &previous, nullptr);
    m_server.setAnswer(nullptr);
}

TEST_F(AmbaProxyTest, MissingServerFailsAtOnceAndTheClientReopensLater)
{
    m_server.stop();
    uint32_t value = 0;
    // The proxy reports the failed read on stdout. Capturing it keeps the test output quiet and
    // lets the message be checked.
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1);
    // The result is -1 just as for a timeout, so the elapsed time is what shows that the failure
    // came at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs))
        << "it waited for an answer";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("AmbaProxy::Read() error"), std::string::npos);
    // The failure leaves the proxy closed. The read further down makes no call to open(), so Read
    // has to open the client again by itself.
    EXPECT_FALSE(m_proxy.isOpen());

    FakePipeServer again;
    again.setU32(0x11014, 640);
    again.becomeReady();
    ASSERT_EQ(m_proxy.Read(0x11014, &value, 4), 0);
    EXPECT_EQ(value, 640u);
}

TEST_F(AmbaProxyTest, ADaemonStartedAgainAnswersOnceItIsReady)
{
    uint32_t value = 0;
    // This first exchange ties the proxy to the listener that is about to stop, so the reads below
    // show whether it moves on to the new one.
    ASSERT_EQ(m_proxy.Read(0x11014, &value, 4), 0);
    m_server.stop();
    FakePipeServer again;
    again.setU32(0x11014, 640);
    // Its socket is there while it starts, and nothing is answered yet.
    {
        CapturedStdout quiet;
        m_proxy.setReplyTimeout(kGiveUpMs);
        EXPECT_EQ(m_proxy.Read(0x11014, &value, 4), -1) << "a daemon still starting answers nothing";
        EXPECT_EQ(m_proxy.Write(0x11014, &value, 4), -1);
    }
    // Requests are recorded even while the daemon does not answer. Seeing exactly two shows that
    // the read and the write both reached the new socket and that neither was sent twice.
    EXPECT_TRUE(eventually([&] { return again.requests().size() >= 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(again.requests().size(), 2u) << "both reached the new listener";
    again.becomeReady();
    m_proxy.setReplyTimeout(kTimeoutMs);
    ASSERT_EQ(m_proxy.Read(0x11014, &value, 4), 0) << "the new listener, not the old one, is asked";
    EXPECT_EQ(value, 640u);
}

TEST_F(AmbaProxyTest, CountsBeyondOneDatagramAreRefused)
{
    // One byte more than a datagram can carry. Both calls fail before anything is sent, as the
    // empty request list confirms.
    std::vector<uint8_t> big(PIPE_MAX_DATA + 1);
    EXPECT_EQ(m_proxy.Read(0x10000, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(m_proxy.Write(0x10000, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(AmbaProxyTest, ReadsBeyondWhatTheListenerSendsTakeItsShortenedReply)
{
    // The listener sends at most PIPE_MAX_READ bytes and names that count in its reply.
    const struct {
        uint32_t count;
        uint32_t filled;
    } cases[] = {{PIPE_MAX_READ, PIPE_MAX_READ},
                 {PIPE_MAX_READ + 1, PIPE_MAX_READ},
                 {static_cast<uint32_t>(PIPE_MAX_DATA), PIPE_MAX_READ}};
    std::vector<uint8_t> image(PIPE_MAX_DATA);
    // Multiplying by the odd number 7 gives a pattern that repeats only after 256 bytes, so data
    // copied from a slightly wrong offset does not match.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    m_server.setBytes(0x10000, image.data(), image.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<uint8_t> destination(PIPE_MAX_DATA, 0xEE);
        // The result is 0 for a shortened reply too, so it does not tell the caller how many bytes
        // arrived. With PIPE_MAX_READ + 1 requested, the last byte keeps its filler.
        ASSERT_EQ(m_proxy.Read(0x10000, destination.data(), c.count), 0);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + c.filled, destination.begin()));
        EXPECT_TRUE(std::all_of(destination.begin() + c.filled, destination.end(),
                                [](uint8_t b) { return b == 0xEE; }))
            << "nothing the listener did not send is written";
    }
}

TEST(AmbaProxyPaths, TheDefaultProxyUsesTheDefaultClientPath)
{
    TempRoot root;
    FakePipeServer server;
    server.setU32(0x11014, 1280);
    server.becomeReady();
    // Built without arguments, so path and driver are the defaults; the exchange must succeed
    // before the socket file is looked for.
    AmbaProxy proxy;
    uint32_t value = 0;
    ASSERT_EQ(proxy.Read(0x11014, &value, 4), 0);
    EXPECT_EQ(value, 1280u);
    struct stat bound;
    ASSERT_EQ(::stat(root.file(DEFAULT_CLIENT_PATH).c_str(), &bound), 0);
    EXPECT_TRUE(S_ISSOCK(bound.st_mode));
}

TEST_F(AmbaProxyTest, WriteCarriesTheDataAndWantsTheWriteAcknowledgement)
{
    const uint32_t format = 3;
    ASSERT_EQ(m_proxy.Write(0x11000, &format, 4), 0);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.command, PIPE_CMD_WRITE_REGISTER);
    EXPECT_EQ(requests[0].header.param2, 4u);
    // The value travels as the caller's raw bytes: 3 as a 32-bit number on a little-endian machine
    // is 3, 0, 0, 0.
    EXPECT_EQ(requests[0].data, Bytes({3, 0, 0, 0}));

    // The address and count are right and only the acknowledgement is of the wrong kind, which
    // makes Write return -2, just as Read does for a write acknowledgement.
    m_server.setAnswer([](const FakePipeServer::Request& r, int*) {
        return std::vector<Bytes>{withData(FakePipeServer::datagram(PIPE_ACK_READ_REGISTER, r.header.param1, 4), 4, 0)};
    });
    EXPECT_EQ(m_proxy.Write(0x11000, &format, 4), -2);
}

TEST_F(AmbaProxyTest, StreamNoticesAreSentWithoutWaiting)
{
    m_proxy.startStream(0);
    m_proxy.stopStream();
    // Both calls return without a reply, so the server may not have seen the notices yet. The
    // check for exactly two comes after this wait.
    eventually([&] { return m_server.requests().size() >= 2; }, std::chrono::seconds(20));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header.command, PIPE_CMD_START_STREAM);
    EXPECT_EQ(requests[1].header.command, PIPE_CMD_STOP_STREAM);
}

TEST_F(AmbaProxyTest, OpenAndCloseStates)
{
    // Construction does not open the client, so the first open() succeeds. Opening twice and
    // closing twice are both refused with -1 and leave the state as it was.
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
    // 115 characters before the root is even put in front, while sun_path holds 108 bytes on
    // Linux. The path must be refused and not cut short, which would bind a different name.
    const std::string longPath = "/tmp/" + std::string(110, 'x');
    AmbaProxy proxy(longPath.c_str(), &platform::videoDriver());
    EXPECT_EQ(proxy.open(), -4);
    uint32_t value = 0;
    // Read tries to open the closed client, fails on the same path and returns its general error
    // -1 instead of the -4 from open().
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
        server.becomeReady();
        // The capture spans just the constructor, because that is where the driver is opened, its
        // buffers are mapped and either outcome is printed.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        AmbaProxy proxy("/tmp/proxy_driver", &platform::videoDriver());
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(proxy.driverOpen(), c.deviceFile);
        EXPECT_EQ(out.find("failed to open /dev/iav") != std::string::npos, !c.deviceFile);
        EXPECT_EQ(out.find("bsb_mem = ") != std::string::npos, c.buffers);
        uint32_t height = 0;
        // Register reads go through the pipe, so they succeed in both cases, with or without an
        // open driver.
        ASSERT_EQ(proxy.Read(0x11018, &height, 4), 0);
        EXPECT_EQ(height, 2160u);
    }
}

// The build's driver, with every mapping it hands out and takes back written down.
class MappingLog : public platform::VideoDriver {
public:
    struct Mapping {
        const void* address;
        size_t length;
        // Both parts count: unmapping the right address with another length must not pass as a
        // match.
        bool operator==(const Mapping& o) const { return address == o.address && length == o.length; }
    };
    int open(const char* path, int flags) override { return m_driver.open(path, flags); }
    int close(int fd) override { return m_driver.close(fd); }
    int ioctl(int fd, unsigned long request, uintptr_t arg) override { return m_driver.ioctl(fd, request, arg); }
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        void* mapped = m_driver.mmap(addr, length, prot, flags, fd, offset);
        // A refused mapping is not recorded, since there is nothing to give back for it.
        if (mapped != MAP_FAILED)
            maps.push_back({mapped, length});
        return mapped;
    }
    int munmap(void* addr, size_t length) override
    {
        // Written down before the call and whatever its result, so that a second unmap of the same
        // buffer shows up as an extra entry.
        unmaps.push_back({addr, length});
        return m_driver.munmap(addr, length);
    }

    std::vector<Mapping> maps;
    std::vector<Mapping> unmaps;

private:
    platform::VideoDriver& m_driver = platform::videoDriver();
};

TEST(AmbaProxyDriver, EveryBufferMappedIsUnmappedOnceWithItsLengthWhenTheProxyGoes)
{
    TempRoot root;
    root.write("/dev/iav", "");
    sim::IavControl::reset();
    // Sets up the simulated encoder with a 320 x 240 main buffer, so that canvas 0 has frames to
    // map.
    sim::IavControl::runEncoderCommand("test_encode -X --bsize 320x240");
    MappingLog driver;
    testing::internal::CaptureStdout();
    {
        AmbaProxy proxy("/tmp/proxy_mappings", &driver);
        ASSERT_TRUE(proxy.driverOpen());
        proxy.setCanvasMask(1);
        ASSERT_EQ(proxy.mapCanvases(), 0);
        // The DSP buffer, the bitstream buffer twice its length, canvas 0's frames and its
        // motion-estimation buffer.
        ASSERT_EQ(driver.maps.size(), 4u);
        // The length comes from a query of the test's own, so the doubled mapping is compared with
        // what the driver reports and not with the proxy's word. Opening through the log adds no
        // entry, as only mappings are recorded.
        platform::IavQueryBuf bitstream{};
        bitstream.bufferId = platform::kIavBufferBitstream;
        const int fd = driver.open("/dev/iav", O_RDWR);
        ASSERT_EQ(driver.ioctl(fd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&bitstream)), 0);
        driver.close(fd);
        EXPECT_EQ(driver.maps[1].length, size_t{bitstream.length} * 2);
        EXPECT_TRUE(driver.unmaps.empty());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dsp canvas me buf[0]"), std::string::npos) << out;
    std::vector<MappingLog::Mapping> mapped = driver.maps;
    std::vector<MappingLog::Mapping> unmapped = driver.unmaps;
    const auto byAddress = [](const MappingLog::Mapping& a, const MappingLog::Mapping& b) {
        return a.address < b.address;
    };
    // The order of unmapping is left free, so both lists are sorted by address. The mappings were
    // all alive together, hence their addresses differ, and comparing the lists finds a missing,
    // repeated or wrongly sized unmap.
    std::sort(mapped.begin(), mapped.end(), byAddress);
    std::sort(unmapped.begin(), unmapped.end(), byAddress);
    EXPECT_TRUE(mapped == unmapped) << "each mapping once, with the length it was mapped with";
    sim::IavControl::reset();
}

// The canvases a proxy maps: read-only views of the frames the DSP writes, at the
// offsets the driver gives inside its DSP buffer.
class AmbaProxyCanvases : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::IavControl::reset();
        m_root.write("/dev/iav", "");
        // The encoder is set up before the proxy is built, because the proxy maps the driver's
        // buffers on construction.
        sim::IavControl::runEncoderCommand("test_encode -X --bsize 320x240");
        m_proxy = std::make_unique<AmbaProxy>("/tmp/proxy_canvas", &platform::videoDriver());
        ASSERT_TRUE(m_proxy->driverOpen());
    }
    void TearDown() override
    {
        // The proxy goes first, so that it gives back its mappings before the simulation behind
        // them is reset.
        m_proxy.reset();
        sim::IavControl::reset();
    }

    // The first `length` bytes of the DSP buffer through a mapping of the test's own.
    std::vector<uint8_t> dspBuffer(uint32_t length)
    {
        platform::VideoDriver& driver = platform::videoDriver();
        const int fd = driver.open("/dev/iav", O_RDWR);
        platform::IavQueryBuf query{};
        query.bufferId = platform::kIavBufferDsp;
        EXPECT_EQ(driver.ioctl(fd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)), 0);
        void* map = driver.mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(query.offset));
        std::vector<uint8_t> bytes;
        if (map != MAP_FAILED) {
            bytes.assign(static_cast<uint8_t*>(map), static_cast<uint8_t*>(map) + length);
            driver.munmap(map, length);
        }
        driver.close(fd);
        return bytes;
    }

    TempRoot m_root;
    std::unique_ptr<AmbaProxy> m_proxy;
};

TEST_F(AmbaProxyCanvases, SelectedCanvasesWithFramesAreMappedWhereTheDriverKeepsThem)
{
    // Starts at 1 so that the 0 expected below must have been written by canvasYuv.
    uint32_t size = 1;
    EXPECT_EQ(m_proxy->canvasMask(), 0u);
    EXPECT_EQ(m_proxy->mapCanvases(), 0) << "nothing selected, nothing mapped";
    EXPECT_EQ(m_proxy->canvasYuv(0, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // Canvas 0 holds the main buffer's frames; canvas 1 exists but has none.
    m_proxy->setCanvasMask(0x3);
    // A selected canvas without frames is no error: the call succeeds and canvas 1 simply has no
    // pointer.
    ASSERT_EQ(m_proxy->mapCanvases(), 0);
    const uint8_t* yuv = m_proxy->canvasYuv(0, &size);
    ASSERT_NE(yuv, nullptr);
    // Slots of a 320 x 240 canvas (pitch 320): a page-rounded 4:2:0 picture each.
    EXPECT_EQ(size % 118784, 320u * 240 * 3 / 2);
    EXPECT_EQ(m_proxy->canvasYuv(1, nullptr), nullptr);
    EXPECT_TRUE(eventually([] { return sim::IavControl::sensorFrames() > 2; }));
    // The sensor is stopped so that no new frame is written between copying the DSP buffer and
    // comparing it with the canvas.
    sim::IavControl::setSensorRunning(false);
    const std::vector<uint8_t> dsp = dspBuffer(size);
    ASSERT_EQ(dsp.size(), size);
    EXPECT_EQ(std::memcmp(yuv, dsp.data(), size), 0) << "the canvas is the DSP buffer's start";

    // Behind the eight slots, the motion-estimation buffer: a quarter-size luma plane per
    // slot, page-rounded; canvas 1 has none either.
    uint32_t meSize = 0;
    const uint8_t* me = m_proxy->canvasMotion(0, &meSize);
    ASSERT_NE(me, nullptr);
    // A plane is 80 * 60 = 4800 bytes and eight make 38400, rounded up to 10 pages. Here the
    // rounding covers the whole buffer, not each slot.
    EXPECT_EQ(meSize, 40960u) << "8 x 80 x 60 bytes, page-rounded";
    EXPECT_EQ(m_proxy->canvasMotion(1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // All eight slots count with their padding here, 950272 bytes, so this is more than the size
    // canvasYuv reports.
    const uint32_t meStart = 8 * 118784;
    const std::vector<uint8_t> withMotion = dspBuffer(meStart + meSize);
    ASSERT_EQ(withMotion.size(), meStart + meSize);
    EXPECT_EQ(std::memcmp(me, withMotion.data() + meStart, meSize), 0);

    // Mapped afresh, then gone.
    ASSERT_EQ(m_proxy->mapCanvases(), 0);
    EXPECT_NE(m_proxy->canvasYuv(0, nullptr), nullptr);
    EXPECT_NE(m_proxy->canvasMotion(0, nullptr), nullptr);
    EXPECT_EQ(m_proxy->unmapCanvases(), 0);
    EXPECT_EQ(m_proxy->canvasYuv(0, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m_proxy->canvasMotion(0, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(AmbaProxyCanvases, QueriesOrMappingsTheDriverRefusesFail)
{
    struct Case {
        const char* what;
        uint32_t mask;
        unsigned long failing;  // 0: none
    };
    const Case cases[] = {
        {"a canvas the driver does not have", 1u << 7, 0},
        {"a refused canvas query", 1u, platform::IAV_IOC_QUERY_CANVAS_MEMBLOCK},
        {"a refused mapping", 1u, sim::kIavMmap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure is armed just before mapCanvases, so it strikes that call and not the setup,
        // which needs the driver to work.
        if (c.failing != 0)
            sim::IavControl::failNext(c.failing, EIO);
        m_proxy->setCanvasMask(c.mask);
        EXPECT_EQ(m_proxy->mapCanvases(), -1);
        EXPECT_EQ(m_proxy->canvasYuv(0, nullptr), nullptr);
        // Drops a failure that was not used up, so that it cannot strike in the next case.
        sim::IavControl::clearFailures();
    }
}

TEST(AmbaProxyCanvasesClosed, WithoutTheDriverNothingIsMapped)
{
    TempRoot root;  // no /dev/iav
    testing::internal::CaptureStdout();
    AmbaProxy proxy("/tmp/proxy_canvas", &platform::videoDriver());
    testing::internal::GetCapturedStdout();
    proxy.setCanvasMask(1);
    // Without the driver a selected canvas is an error, whereas unmapping with nothing mapped
    // still succeeds, so cleaning up needs no check beforehand.
    EXPECT_EQ(proxy.mapCanvases(), -1);
    EXPECT_EQ(proxy.unmapCanvases(), 0);
}

} // namespace
