#include "gev/GvcpDevice.h"

#include "gev/GvcpFixture.h"
#include "gev/GvcpLiveRegisters.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "support/CapturedOutput.h"
#include "support/Eventually.h"
#include "support/WithoutThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

using namespace gvcp_test;
using gvcp::Command;
using gvcp::Status;

const sockaddr_in kHostA = host("127.0.0.1", 50000);
const sockaddr_in kHostAOtherPort = host("127.0.0.1", 50001);
const sockaddr_in kHostB = host("10.0.0.2", 50000);

constexpr uint32_t kCcp = 0x0A00;
constexpr uint32_t kPrimaryPort = 0x0A04;
constexpr uint32_t kPrimaryIp = 0x0A14;
constexpr uint32_t kExposure = 0xB018;        // live
constexpr uint32_t kPacketSizeMax = 0x1720C;  // named: the service's
constexpr uint32_t kStoredOnly = 0xA104;      // unnamed and in no list: camera block only
constexpr uint32_t kAcquisitionStatus = 0xCF00;

uint16_t status(const Ack& ack)
{
    return ack.header.status;
}

// ---- dispatcher ------------------------------------------------------------------------

TEST(GvcpDispatcher, AnswersOnlyTheKeyAndFlagsOfACommandThatWantsAnAck)
{
    struct Case {
        const char* name;
        uint8_t key;
        uint8_t flags;
        uint16_t command;
        bool answered;
    } const cases[] = {
        {"ack required", 0x42, 0x01, 0x0080, true},
        {"ack required, broadcast allowed", 0x42, 0x11, 0x0080, true},
        {"no ack wanted", 0x42, 0x00, 0x0080, false},
        {"other flag bits", 0x42, 0x03, 0x0080, false},
        {"wrong key", 0x43, 0x01, 0x0080, false},
        {"unknown command", 0x42, 0x01, 0x0100, false},
        {"an acknowledgement code", 0x42, 0x01, 0x0081, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Bytes datagram = readReg({0x0000}, 7);
        datagram[0] = c.key;
        datagram[1] = c.flags;
        gvcp::putBe16(datagram.data() + 2, c.command);
        EXPECT_EQ(d.send(datagram, kHostA).size(), c.answered ? 1u : 0u);
    }
}

TEST(GvcpDispatcher, TakesCountsFromTheLengthFieldButNeverReadsPastTheDatagram)
{
    struct Case {
        const char* name;
        uint16_t declared;    // the header's length field
        size_t payloadSent;   // bytes that really follow the header
        size_t valuesAnswered;
    } const cases[] = {
        {"as declared", 8, 8, 2},
        {"declares more than arrived", 400, 8, 2},
        {"declares less than arrived", 4, 8, 1},
        {"not a multiple of four", 7, 8, 1},
        {"empty", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Bytes datagram = readReg({0x0000, 0x0904}, 9);
        datagram.resize(gvcp::kHeaderSize + c.payloadSent);
        gvcp::putBe16(datagram.data() + 4, c.declared);
        const Ack ack = d.ack(datagram, kHostA);
        EXPECT_EQ(ack.payload.size(), 4 * c.valuesAnswered);
    }
    Device d;
    const uint8_t shortHeader[7] = {0x42, 0x01, 0x00, 0x80, 0x00, 0x04, 0x00};
    EXPECT_TRUE(d.sendRaw(shortHeader, sizeof(shortHeader), kHostA).empty());
}

// ---- discovery and forced IP -----------------------------------------------------------

TEST(GvcpDiscovery, AnswersWithTheFirst248BootstrapBytesByBroadcastOnlyWhenAllowed)
{
    Device d;
    d.device->storeInterfaceInfo(d.network.info); // as start-up does
    const std::vector<Sent> unicast = d.send(command(Command::Discovery, {}, 0xFFFF), kHostA);
    ASSERT_EQ(unicast.size(), 1u);
    EXPECT_FALSE(unicast[0].broadcast);
    EXPECT_EQ(unicast[0].to.sin_port, kHostA.sin_port);
    const Ack ack = parseAck(unicast[0]);
    EXPECT_EQ(ack.header.answer, 0x0003);
    EXPECT_EQ(ack.header.ackId, 0xFFFF);
    ASSERT_EQ(unicast[0].bytes.size(), 256u);
    EXPECT_EQ(ack.word(0), 0x00020000u) << "Version";
    EXPECT_EQ(ack.word(0x24 / 4), 0x7F000001u) << "Current IP";
    EXPECT_EQ(ack.payload[0x0F], 0x0C) << "MAC low byte";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ack.payload[0x48])), "MARQUEL Co.,Ltd.");

    const std::vector<Sent> broadcast =
        d.send(command(Command::Discovery, {}, 1, gvcp::kFlagAckRequired | gvcp::kFlagAllowBroadcastAck), kHostA);
    ASSERT_EQ(broadcast.size(), 1u);
    EXPECT_TRUE(broadcast[0].broadcast);
    EXPECT_EQ(broadcast[0].broadcastPort, 50000);

    // The answer tells the interface as it is when it leaves.
    d.network.info.ip = Ipv4::of(10, 9, 8, 7);
    EXPECT_EQ(parseAck(d.send(command(Command::Discovery, {}, 3), kHostA)[0]).word(0x24 / 4), 0x0A090807u);

    d.transport.broadcastWorks = false;
    const std::vector<Sent> fallback =
        d.send(command(Command::Discovery, {}, 2, gvcp::kFlagAckRequired | gvcp::kFlagAllowBroadcastAck), kHostA);
    ASSERT_EQ(fallback.size(), 1u) << "no route for a broadcast: the host still hears us";
    EXPECT_FALSE(fallback[0].broadcast);
}

Bytes forceIp(const uint8_t mac[6], Ipv4 ip, Ipv4 mask, Ipv4 gateway)
{
    Bytes payload(56, 0);
    std::memcpy(&payload[2], mac, 6);
    std::memcpy(&payload[20], ip.octet, 4);
    std::memcpy(&payload[36], mask.octet, 4);
    std::memcpy(&payload[52], gateway.octet, 4);
    return command(Command::ForceIp, payload, 3);
}

TEST(GvcpForceIp, SetsTheAddressOfTheNamedDeviceOnly)
{
    Device d;
    d.device->storeInterfaceInfo(d.network.info); // as start-up does
    const uint8_t mine[6] = {0x00, 0x50, 0x00, 0x10, 0xab, 0x0c};
    const uint8_t other[6] = {0x00, 0x50, 0x00, 0x10, 0xab, 0x0d};
    const Ipv4 ip = Ipv4::of(192, 168, 10, 20), mask = Ipv4::of(255, 255, 255, 0), none;

    EXPECT_TRUE(d.send(forceIp(other, ip, mask, none), kHostA).empty());
    EXPECT_TRUE(d.network.staticAddresses.empty());
    EXPECT_EQ(d.network.queries, 0) << "another camera's FORCEIP costs no interface query";

    const Ack ack = d.ack(forceIp(mine, ip, mask, none), kHostA);
    EXPECT_EQ(ack.header.answer, 0x0005);
    ASSERT_EQ(d.network.staticAddresses.size(), 1u);
    EXPECT_EQ(d.value(0x0024), 0xC0A80A14u);
    EXPECT_EQ(d.value(0x064C), 0xC0A80180u) << "the persistent address stays";

    d.ack(forceIp(mine, Ipv4::of(255, 255, 255, 255), mask, none), kHostA);
    EXPECT_EQ(d.network.staticAddresses.size(), 1u) << "an unusable address is not applied";
    EXPECT_EQ(d.value(0x0024), 0xFFFFFFFFu);
    // A discovery then tells the address the interface really has.
    const Ack found = d.ack(command(Command::Discovery, {}, 9), kHostA);
    EXPECT_EQ(found.word(0x24 / 4), 0x7F000001u);

    Bytes cut = forceIp(mine, ip, mask, none);
    cut.resize(cut.size() - 4);
    EXPECT_TRUE(d.send(cut, kHostA).empty());
}

// A FORCEIP for another camera is told in the log; a storm of them, from other senders
// and for other MAC addresses with every datagram, stays within the log's rate limit.
TEST(GvcpForceIp, AnotherCamerasForceIpIsLoggedWithinTheRateLimit)
{
    platform::SteppedClock clock; // the rate limit's credit grows only when stepped
    platform::ScopedClock useIt(clock);
    Device d;
    d.device->storeInterfaceInfo(d.network.info);
    uint8_t other[6] = {0x00, 0x50, 0x00, 0x10, 0xab, 0x0d};
    const Ipv4 ip = Ipv4::of(192, 168, 10, 20), mask = Ipv4::of(255, 255, 255, 0);
    const auto count = [](const std::string& text, const char* part) {
        size_t n = 0;
        for (const std::string& line : lines(text))
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    };

    const std::string once = captured([&] { EXPECT_TRUE(d.send(forceIp(other, ip, mask, {}), kHostA).empty()); });
    EXPECT_EQ(count(once, "| recv forceip_cmd from 127.0.0.1:50000"), 1u) << once;
    EXPECT_EQ(count(once, "| check mac addres 00:50:00:10:ab:0d | 00:50:00:10:ab:0c"), 1u) << once;
    EXPECT_EQ(count(once, "| target mac address is different. command is ignored."), 1u) << once;

    const std::string storm = captured([&] {
        for (int i = 0; i < 500; ++i) {
            other[5] = static_cast<uint8_t>(i);
            other[5] = other[5] == 0x0c ? 0x0e : other[5];
            d.send(forceIp(other, ip, mask, {}), host("10.0.0.2", static_cast<uint16_t>(40000 + i)));
        }
    });
    for (const char* part : {"recv forceip_cmd", "check mac addres", "target mac address is different"})
        EXPECT_LE(count(storm, part), dlog::kBurstLines) << part;
    EXPECT_TRUE(d.network.staticAddresses.empty());

    // Once the limit lets a line through again, it says how many it held back.
    clock.advanceMs(1000);
    const std::string after = captured([&] { d.send(forceIp(other, ip, mask, {}), kHostB); });
    EXPECT_GE(count(after, "similar lines suppressed"), 3u) << after;
}

// With the worker running, no datagram another host can send keeps the receiving thread
// waiting on the interface: discoveries and forced addresses are answered from the
// worker, the discovery with the address the query found.
TEST(GvcpWorker, SlowInterfaceWorkNeverHoldsUpTheReceivingThread)
{
    Device d;
    d.device->storeInterfaceInfo(d.network.info);
    d.network.queryDelay = std::chrono::milliseconds(150);
    d.network.info.ip = Ipv4::of(10, 1, 2, 3);
    d.device->startWorker();
    const uint8_t mine[6] = {0x00, 0x50, 0x00, 0x10, 0xab, 0x0c};
    const uint8_t other[6] = {0x00, 0x50, 0x00, 0x10, 0xab, 0x0d};

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        d.send(forceIp(other, Ipv4::of(10, 0, 0, 9), Ipv4::of(255, 0, 0, 0), Ipv4{}), kHostB);
        d.send(command(Command::Discovery, {}, static_cast<uint16_t>(100 + i)), kHostB);
    }
    const Ack read = d.ack(readReg({0x0000}, 7), kHostA);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(read.word(0), 0x00020000u);

    // The waiting discoveries are answered after one query, with what it found.
    std::vector<Sent> answers;
    for (int wait = 0; wait < 100 && answers.size() < 10; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(d.transport.mutex);
        answers.clear();
        for (const Sent& sent : d.transport.sent) {
            if (gvcp::be16(sent.bytes.data() + 2) == 0x0003)
                answers.push_back(sent);
        }
    }
    ASSERT_EQ(answers.size(), 10u);
    for (const Sent& sent : answers)
        EXPECT_EQ(parseAck(sent).word(0x24 / 4), 0x0A010203u);
    {
        std::lock_guard<std::mutex> lock(d.network.mutex);
        EXPECT_LE(d.network.queries, 2) << "one query serves the discoveries that waited for it";
        EXPECT_TRUE(d.network.staticAddresses.empty());
    }

    // Our own FORCEIP is answered and applied by the worker too.
    d.send(forceIp(mine, Ipv4::of(10, 0, 0, 9), Ipv4::of(255, 0, 0, 0), Ipv4{}), kHostA);
    for (int wait = 0; wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(d.network.mutex);
        if (!d.network.staticAddresses.empty())
            break;
    }
    d.device->stopWorker();
    EXPECT_EQ(d.network.staticAddresses.size(), 1u);
    EXPECT_EQ(d.value(0x0024), 0x0A000009u);
}

// ---- register reads --------------------------------------------------------------------

TEST(GvcpReadRegister, AnswersBootstrapLiveAndStoredCameraRegisters)
{
    Device d;
    d.service.words[kExposure] = 12345;
    struct Case {
        uint32_t address;
        uint32_t expected;
    } const cases[] = {
        {0x0000, 0x00020000},       // Version
        {0x0670, 100},              // Link Speed: the interface's, not the stored 1000
        {0x0938, 3000},             // Heartbeat Timeout
        {0x0904, 1},                // stream channels
        {kExposure, 12345},         // live: fetched from the device service
        {kStoredOnly, 1000},        // camera block only (its factory value)
        {0x19FFC, 0},               // last word of the space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Ack ack = d.ack(readReg({c.address}, static_cast<uint16_t>(c.address + 1)), kHostA);
        EXPECT_EQ(status(ack), 0);
        EXPECT_EQ(ack.header.answer, 0x0081);
        ASSERT_EQ(ack.payload.size(), 4u);
        EXPECT_EQ(ack.word(0), c.expected);
    }
    EXPECT_EQ(d.value(kExposure), 12345u) << "a live read is kept in the camera block";
    d.service.reads.clear();
    d.ack(readReg({kStoredOnly}, 99), kHostA);
    EXPECT_TRUE(d.service.reads.empty()) << "non-live addresses never reach the service";
}

TEST(GvcpReadRegister, AnAddressOutsideTheSpaceLeavesTheWholeReadUnansweredAndUncached)
{
    Device d;
    EXPECT_TRUE(d.send(readReg({0x0000, 0x1A000}, 5), kHostA).empty());
    EXPECT_TRUE(d.send(readReg({0x0000, 0x1A000}, 5), kHostA).empty()) << "its retry neither";
    EXPECT_TRUE(d.send(readReg({0x40000000}, 6), kHostA).empty());
}

// ---- duplicate requests ------------------------------------------------------------------

TEST(GvcpDuplicates, ARetryFromTheSameHostGetsTheSameAnswerWithoutRunningTwice)
{
    Device d;
    const Bytes write = writeReg({{kExposure, 777}}, 0);
    const Ack first = d.ack(write, kHostA);
    EXPECT_EQ(status(first), 0) << "request id 0 is answered";
    EXPECT_EQ(first.header.ackId, 0);
    const Ack retry = d.ack(write, kHostA);
    EXPECT_EQ(retry.payload, first.payload);
    EXPECT_EQ(d.service.writesTo(kExposure), 1u);

    // Same id from another port or another host: a new request, executed and answered.
    d.ack(write, kHostAOtherPort);
    d.ack(write, kHostB);
    EXPECT_EQ(d.service.writesTo(kExposure), 3u);
    // A's retry after other hosts' requests is still a retry.
    EXPECT_EQ(d.ack(write, kHostA).payload, first.payload);
    EXPECT_EQ(d.service.writesTo(kExposure), 3u);

    // Same id for another command is not a retry either.
    const Ack read = d.ack(readReg({kExposure}, 0), kHostB);
    EXPECT_EQ(read.header.answer, 0x0081);
    EXPECT_EQ(read.word(0), 777u);
}

// A host whose command takes long sends it again before the answer comes: that retry
// waited in the socket and the answer already on its way serves it. Arrivals and answers
// are told apart on the monotonic clock, so a wall clock stepped back (an NTP sync, a
// host's SetSystemDateAndTime) does not make later retries look older than the answer.
TEST(GvcpDuplicates, ARetrySentBeforeTheAnswerLeftIsNotAnsweredAgain)
{
    platform::SteppedClock clock;
    platform::ScopedClock useIt(clock);
    Device d;
    constexpr int64_t kMs = 1000000;
    // The write takes 5 ms; the host's retry comes in 1 ms into it.
    d.service.duringWrite = [&](uint32_t) { clock.advanceMs(5); };
    const int64_t started = clock.monotonicNs();
    EXPECT_EQ(d.send(writeReg({{kExposure, 5}}, 90), kHostA, started).size(), 1u);
    EXPECT_TRUE(d.send(writeReg({{kExposure, 5}}, 90), kHostA, started + kMs).empty());

    // Later retries mean the answer was lost: each gets it again, also after the wall
    // clock went back an hour.
    clock.advanceMs(100);
    EXPECT_EQ(d.send(writeReg({{kExposure, 5}}, 90), kHostA, clock.monotonicNs()).size(), 1u);
    clock.stepRealtime(-3600 * 1000 * kMs);
    clock.advanceMs(100);
    EXPECT_EQ(d.send(writeReg({{kExposure, 5}}, 90), kHostA, clock.monotonicNs()).size(), 1u)
        << "after the wall clock stepped back";
    clock.stepRealtime(7200 * 1000 * kMs);
    EXPECT_EQ(d.send(writeReg({{kExposure, 5}}, 90), kHostA, clock.monotonicNs()).size(), 1u)
        << "after it stepped on";
    EXPECT_EQ(d.send(writeReg({{kExposure, 5}}, 90), kHostA, 0).size(), 1u) << "arrival unknown";
    EXPECT_EQ(d.service.writesTo(kExposure), 1u);
}

TEST(GvcpDuplicates, ARetriedReadIsAnsweredFromTheCache)
{
    Device d;
    const Ack first = d.ack(readMem(0x40000000, 64, 12), kHostA);
    const size_t reads = d.service.reads.size();
    const Ack retry = d.ack(readMem(0x40000000, 64, 12), kHostA);
    EXPECT_EQ(retry.payload, first.payload);
    EXPECT_EQ(d.service.reads.size(), reads);
}

// ---- memory ----------------------------------------------------------------------------

TEST(GvcpReadMemory, ReadsTheSpaceAndTheWindowWithinTheStandardsLimit)
{
    Device d;
    struct Case {
        const char* name;
        uint32_t address;
        uint16_t count;
        size_t dataBytes; // what the acknowledgement carries
        int firstByte;    // expected value of the first data byte, -1 to skip
    } const cases[] = {
        {"bootstrap", 0x0048, 16, 16, 'M'},
        {"GenICam window", 0x40000010, 512, 512, 0x10},
        {"count above 536 is clamped", 0x40000000, 600, 536, 0x00},
        {"window end rounds up into zeros", 0x40000000 + 4096 - 8, 16, 16, -1},
        {"range running past the space", 0x19FF0, 64, 64, -1},
    };
    uint16_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ack ack = d.ack(readMem(c.address, c.count, ++id), kHostA);
        EXPECT_EQ(ack.header.answer, 0x0085);
        ASSERT_EQ(ack.payload.size(), 4 + c.dataBytes);
        EXPECT_EQ(ack.word(0), c.address);
        if (c.firstByte >= 0) {
            EXPECT_EQ(ack.payload[4], c.firstByte);
        }
    }
    // Past the window's end and past the space the bytes are zero, never stale.
    const Ack tail = d.ack(readMem(0x19FF0, 64, 40), kHostA);
    EXPECT_EQ(Bytes(tail.payload.begin() + 4 + 16, tail.payload.end()), Bytes(48, 0));

    EXPECT_TRUE(d.send(readMem(0x1A000, 4, 22), kHostA).empty());
    EXPECT_TRUE(d.send(readMem(0x3FFFFFFC, 4, 23), kHostA).empty());
    Bytes cut = readMem(0x0, 4, 24);
    cut.resize(cut.size() - 2);
    EXPECT_TRUE(d.send(cut, kHostA).empty());
}

TEST(GvcpWriteMemory, StoresWhereAllowedAndForwardsCameraBytes)
{
    Device d;
    const Bytes name16(16, 'n');
    EXPECT_EQ(status(d.ack(writeMem(0x00E8, name16, 30), kHostA)), 0);
    EXPECT_EQ(d.device->registers().getRaw(0x00E8), 0x6E6E6E6Eu);
    const std::string saved = d.root.read("/root/bootstrap.dat");
    ASSERT_EQ(saved.size(), 0xA000u);
    EXPECT_EQ(saved.substr(0xE8, 16), std::string(16, 'n'));

    EXPECT_EQ(status(d.ack(writeMem(0x00E8, Bytes(20, 'x'), 31), kHostA)), 0x8002)
        << "too long for the name: refused, not stored";
    EXPECT_EQ(d.device->registers().getRaw(0x00E8), 0x6E6E6E6Eu);

    const Bytes record(156, 0x5A);
    d.ack(writeMem(0x17700, record, 32), kHostA);
    ASSERT_FALSE(d.service.writes.empty());
    EXPECT_EQ(d.service.writes.back().first, 0x17700u);
    EXPECT_EQ(d.service.writes.back().second, record) << "a byte block goes as it came";

    EXPECT_EQ(status(d.ack(writeMem(0x19FF8, Bytes(600, 0x11), 33), kHostA)), 0);
    EXPECT_EQ(d.device->registers().getRaw(0x19FFC), 0x11111111u) << "cut at the end of the space";

    const size_t writes = d.service.writes.size();
    EXPECT_EQ(status(d.ack(writeMem(0x1A000, Bytes(4, 1), 34), kHostA)), 0);
    EXPECT_EQ(d.service.writes.size(), writes);

    EXPECT_TRUE(d.send(command(Command::WriteMem, Bytes(3, 0), 35), kHostA).empty());
}

// Every byte of a WRITEMEM is checked, wherever the write starts and ends: each register
// it touches takes its part through its own write action, or nothing at all is written;
// the index counts the bytes written.
TEST(GvcpWriteMemory, EveryByteIsCheckedWhateverItsAlignment)
{
    constexpr uint32_t kXmlUrl = 0x10700;   // read-only text
    constexpr uint32_t kNtpServer = 0xA300; // writable text
    constexpr uint32_t kTriggerSoftware = 0xB034;
    constexpr uint32_t kTriggerActivation = 0xB038;
    constexpr uint32_t kSensorHeight = 0xC00C; // read-only word
    constexpr uint32_t kCaptureCommand = 0x17700;
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t length;
        uint16_t status;
        uint32_t index;
        // The service writes it makes, in order: address and length.
        std::vector<std::pair<uint32_t, uint32_t>> serviceWrites;
        uint32_t refusedByService = 0; // this address's write is refused
    } const cases[] = {
        {"read-only text from its first byte", kXmlUrl, 40, 0x8004, 0, {}},
        {"read-only text from inside", kXmlUrl + 2, 40, 0x8004, 0, {}},
        {"read-only text from its last byte", kXmlUrl + 511, 1, 0x8004, 0, {}},
        {"stored bytes running into a read-only text", kXmlUrl - 8, 12, 0x8004, 0, {}},
        {"writable word, then part of a read-only one", kSensorHeight - 4, 6, 0x8004, 0, {}},
        {"a word from inside", kExposure + 2, 4, 0x8005, 0, {}},
        {"half a word", kExposure, 2, 0x8005, 0, {}},
        {"two words and half of a third", kTriggerSoftware, 10, 0x8005, 0, {}},
        {"a capture command from inside", kCaptureCommand + 4, 16, 0x8005, 0, {}},
        {"writable text from inside", kNtpServer + 3, 10, 0, 10, {{kNtpServer + 3, 10}}},
        {"stored bytes from inside a word", kStoredOnly + 1, 6, 0, 6, {}},
        {"two words, each through its action", kTriggerSoftware, 8, 0, 8,
         {{kTriggerSoftware, 4}, {kTriggerActivation, 4}}},
        {"a text the service refuses", kNtpServer, 16, 0x8002, 0, {{kNtpServer, 16}}, kNtpServer},
        {"a word, then one the service refuses", kTriggerSoftware, 8, 0x8002, 4,
         {{kTriggerSoftware, 4}, {kTriggerActivation, 4}}, kTriggerActivation},
    };
    uint16_t id = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        if (c.refusedByService != 0)
            d.service.results[c.refusedByService] = RegisterAccess::kRefused;
        Bytes before(c.length + 8);
        d.device->registers().readBlock(c.address - 4, before.data(), static_cast<uint32_t>(before.size()));
        Bytes data(c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            data[i] = static_cast<uint8_t>(0xA0 + i);

        const Ack ack = d.ack(writeMem(c.address, data, ++id), kHostA);
        EXPECT_EQ(status(ack), c.status);
        EXPECT_EQ(ack.word(0), c.index);
        ASSERT_EQ(d.service.writes.size(), c.serviceWrites.size());
        for (size_t i = 0; i < c.serviceWrites.size(); ++i) {
            EXPECT_EQ(d.service.writes[i].first, c.serviceWrites[i].first);
            EXPECT_EQ(d.service.writes[i].second.size(), c.serviceWrites[i].second);
        }
        // The block holds the bytes written, and its old bytes everywhere else.
        Bytes after(before.size());
        d.device->registers().readBlock(c.address - 4, after.data(), static_cast<uint32_t>(after.size()));
        Bytes expected = before;
        for (uint32_t i = 0; i < c.index; ++i)
            expected[4 + i] = data[i];
        if (c.serviceWrites.size() == 2 && c.index == 8) {
            // Words go into the block as the host sent them, in network order.
            EXPECT_EQ(d.service.words[kTriggerActivation], 0xA4A5A6A7u);
        }
        EXPECT_EQ(after, expected);
    }
}

// The bootstrap block the same way: what only the device sets (the description's URL
// hosts read first of all, the identity, the capabilities) refuses any byte; a register
// word goes through what a WRITEREG of it does, whole.
TEST(GvcpWriteMemory, BootstrapWritesAreCheckedAsTheCameraBlocksAre)
{
    constexpr uint32_t kUnchanged = 0xFFFFFFFF;
    struct Case {
        const char* name;
        Bytes datagram;
        uint16_t status;
        uint32_t index;
        uint32_t checked; // a word the write would change
        uint32_t expected; // its value afterwards
    } const cases[] = {
        {"the first URL", writeMem(0x0200, Bytes(40, 'h'), 950), 0x8004, 0, 0x0200, kUnchanged},
        {"the first URL from inside", writeMem(0x0202, Bytes(40, 'h'), 951), 0x8004, 0, 0x0204, kUnchanged},
        {"the MAC address's bytes", writeMem(0x000A, Bytes(2, 0xEE), 952), 0x8004, 0, 0x0008, kUnchanged},
        {"the first URL's word by WRITEREG", writeReg({{0x0200, 0x68747470}}, 953), 0x8004, 0, 0x0200, kUnchanged},
        {"half the heartbeat timeout", writeMem(0x0938, {0x00, 0x00}, 954), 0x8005, 0, 0x0938, kUnchanged},
        {"the user-defined name from inside", writeMem(0x00EC, Bytes(4, 'n'), 955), 0x8005, 0, 0x00EC, kUnchanged},
        {"the heartbeat timeout, as WRITEREG takes it", writeMem(0x0938, {0x00, 0x00, 0x13, 0x88}, 956), 0, 4,
         0x0938, 5000},
        {"a multicast persistent address", writeMem(0x064C, {224, 0, 0, 1}, 957), 0x8002, 0, 0x064C, kUnchanged},
        {"the stream destination", writeMem(0x0D18, {10, 0, 0, 7}, 958), 0, 4, 0x0D18, 0x0A000007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.device->storeInterfaceInfo(d.network.info);
        const uint32_t before = d.value(c.checked);
        const Ack ack = d.ack(c.datagram, kHostA);
        EXPECT_EQ(status(ack), c.status);
        EXPECT_EQ(ack.word(0), c.index);
        EXPECT_EQ(d.value(c.checked), c.expected == kUnchanged ? before : c.expected);
    }
    Device d;
    d.ack(writeMem(0x0D18, {10, 0, 0, 7}, 960), kHostA);
    ASSERT_FALSE(d.stream.targets.empty()) << "the destination reaches the stream channel";
    EXPECT_EQ(d.stream.targets.back().first, 0x0A000007u);
}

// Hosts that use READMEM and WRITEMEM for every feature: a word is big-endian on the wire
// and reaches the service as the value a WRITEREG of it gives; texts stay bytes.
TEST(GvcpMemory, WordsAreNetworkOrderWhicheverCommandCarriesThem)
{
    struct Case {
        const char* name;
        uint32_t address;
    } const cases[] = {
        {"named word", kExposure},
        {"named per-stream word of stream 2", 0x11114},
        {"word of the fixed live list only", 0xD100},
        {"named word outside the fixed lists", kPacketSizeMax},
    };
    uint16_t id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.service.words[c.address] = 0x00002710;
        const Ack byRegister = d.ack(readReg({c.address}, ++id), kHostA);
        const Ack byMemory = d.ack(readMem(c.address, 4, ++id), kHostA);
        ASSERT_EQ(byMemory.payload.size(), 8u);
        EXPECT_EQ(Bytes(byMemory.payload.begin() + 4, byMemory.payload.end()), Bytes({0x00, 0x00, 0x27, 0x10}));
        EXPECT_EQ(byRegister.word(0), byMemory.word(1));

        EXPECT_EQ(status(d.ack(writeReg({{c.address, 12345}}, ++id), kHostA)), 0);
        EXPECT_EQ(status(d.ack(writeMem(c.address, {0x00, 0x00, 0x30, 0x39}, ++id), kHostA)), 0);
        ASSERT_GE(d.service.writes.size(), 2u);
        const auto& viaRegister = d.service.writes[d.service.writes.size() - 2];
        const auto& viaMemory = d.service.writes.back();
        EXPECT_EQ(viaMemory.first, c.address);
        EXPECT_EQ(viaMemory.second, viaRegister.second);
        uint32_t host = 0;
        std::memcpy(&host, viaMemory.second.data(), 4);
        EXPECT_EQ(host, 12345u);
    }

    // One read across a text and the words after it: each in its own form.
    Device d;
    d.service.words[0x10600] = 0x01020304; // the widest width follows the sensor name
    const Ack mixed = d.ack(readMem(0x10500, 264, 600), kHostA);
    ASSERT_EQ(mixed.payload.size(), 268u);
    EXPECT_EQ(std::string(mixed.payload.begin() + 4, mixed.payload.begin() + 260), std::string(256, 'T'));
    EXPECT_EQ(mixed.word(65), 0x01020304u);
    // A write of several words in one WRITEMEM reaches the service word by word.
    EXPECT_EQ(status(d.ack(writeMem(0x11114, {0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38}, 601), kHostA)), 0);
    EXPECT_EQ(d.service.words[0x11114], 1920u);
    EXPECT_EQ(d.service.words[0x11118], 1080u);
}

// A write the camera does not carry out is never acknowledged as a success.
TEST(GvcpWrites, RefusedAndUnsavedWritesAnswerAnError)
{
    Device d;
    d.service.results[kExposure] = RegisterAccess::kRefused;
    d.service.results[0xF314] = RegisterAccess::kNotSaved; // UserSetSave on a full disk
    const Ack refused = d.ack(writeReg({{0xA104, 5}, {kExposure, 7}, {0xA108, 9}}, 700), kHostA);
    EXPECT_EQ(status(refused), 0x8002);
    EXPECT_EQ(refused.word(0), 1u) << "the pairs before it were executed, the rest not";
    EXPECT_EQ(d.value(0xA108), 0u);
    EXPECT_EQ(status(d.ack(writeMem(kExposure, {0, 0, 0, 7}, 701), kHostA)), 0x8002);
    EXPECT_EQ(status(d.ack(writeReg({{0xF314, 1}}, 702), kHostA)), 0x8FFF) << "a save that failed";
    EXPECT_EQ(status(d.ack(writeReg({{kAcquisitionStatus, 1}}, 703), kHostA)), 0x8004)
        << "a register only the camera sets";

    // A full disk: the bootstrap file cannot be replaced. Persisted registers keep their
    // old value, in force and read back, and the host is told.
    ::mkdir((d.root.path() + "/root/bootstrap.dat.tmp").c_str(), 0755);
    struct Case {
        const char* name;
        Bytes datagram;
        uint32_t address;
    } const cases[] = {
        {"persistent IP", writeReg({{0x064C, 0x0A000005}}, 710), 0x064C},
        {"heartbeat timeout", writeReg({{0x0938, 5000}}, 711), 0x0938},
        {"network configuration", writeReg({{0x0014, 0x00000005}}, 712), 0x0014},
        {"user-defined name", writeMem(0x00E8, Bytes(16, 'z'), 713), 0x00E8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = d.device->registers().getRaw(c.address);
        EXPECT_EQ(status(d.ack(c.datagram, kHostA)), 0x8FFF);
        EXPECT_EQ(d.device->registers().getRaw(c.address), before);
    }
}

// ---- register writes -------------------------------------------------------------------

TEST(GvcpWriteRegister, SkipsAddressesOutsideTheSpaceAndCountsTheRest)
{
    Device d;
    const Ack ack = d.ack(writeReg({{0x20000, 1}, {0x0938, 5000}}, 40), kHostA);
    EXPECT_EQ(status(ack), 0);
    EXPECT_EQ(ack.word(0), 1u);
    EXPECT_EQ(d.value(0x0938), 5000u);

    Bytes odd = writeReg({{0x0938, 4000}}, 41);
    odd.push_back(0xEE);
    gvcp::putBe16(odd.data() + 4, 9);
    EXPECT_EQ(d.ack(odd, kHostA).word(0), 1u) << "a dangling byte is no pair";
}

TEST(GvcpWriteRegister, RefusedPersistentAddressesKeepTheOldValueAndReportAnError)
{
    struct Case {
        uint32_t address;
        uint32_t value;
        bool accepted;
    } const cases[] = {
        {0x064C, 0xE0000001, false}, // 224.0.0.1
        {0x064C, 0x0A0000FF, false}, // 10.0.0.255
        {0x064C, 0x00000005, false}, // 0.0.0.5
        {0x064C, 0x0A000005, true},  // 10.0.0.5
        {0x065C, 0x00FFFF00, false},
        {0x065C, 0xFFFF00FF, false},
        {0x065C, 0xFFFF0000, true},
        {0x066C, 0xE0000001, false},
        {0x066C, 0x00000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Device d;
        const uint32_t before = d.value(c.address);
        d.root.write("/root/bootstrap.dat", "");
        const Ack ack = d.ack(writeReg({{c.address, c.value}, {0x0938, 4000}}, 42), kHostA);
        if (c.accepted) {
            EXPECT_EQ(status(ack), 0);
            EXPECT_EQ(ack.word(0), 2u);
            EXPECT_EQ(d.value(c.address), c.value);
            EXPECT_EQ(d.root.read("/root/bootstrap.dat").size(), 0xA000u) << "saved";
        } else {
            EXPECT_EQ(status(ack), static_cast<uint16_t>(Status::InvalidParameter));
            EXPECT_EQ(ack.word(0), 0u) << "the refused pair and those after it do not run";
            EXPECT_EQ(d.value(c.address), before);
            EXPECT_EQ(d.value(0x0938), 3000u);
        }
    }
}

TEST(GvcpWriteRegister, NetworkConfigurationKeepsLinkLocalAndIsSaved)
{
    Device d;
    d.ack(writeReg({{0x0014, 0}}, 43), kHostA);
    EXPECT_EQ(d.value(0x0014), 4u);
    const std::string saved = d.root.read("/root/bootstrap.dat");
    ASSERT_EQ(saved.size(), 0xA000u);
    EXPECT_EQ(saved[0x17], 4);
}

TEST(GvcpWriteRegister, PacketSizeIsTheMtuWithinTheLimit)
{
    struct Case {
        uint32_t written;
        int mtuAsked; // 0: refused, nothing asked
    } const cases[] = {
        {0xC0000000 | 1500, 1500},
        {0xC0000000 | 9000, 3800}, // above REG_GVSP_PACKET_SIZE_MAX
        {0x40000000 | 576, 576},
        {0x00010000 | 1000, 3800}, // bits above the low half are size, not flags
        {200, 0},                  // below the minimum
        {0xC0000000 | 299, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Device d;
        d.service.words[kPacketSizeMax] = 3800;
        d.device->initPacketSize(1500);
        const Ack ack = d.ack(writeReg({{0x0D04, c.written}}, 44), kHostA);
        if (c.mtuAsked == 0) {
            EXPECT_EQ(status(ack), 0x8002);
            EXPECT_EQ(ack.word(0), 0u);
            EXPECT_TRUE(d.network.mtuRequests.empty());
            EXPECT_EQ(d.value(0x0D04), 0xC0000000u | 1500) << "the size in force stays";
            continue;
        }
        EXPECT_EQ(status(ack), 0);
        ASSERT_EQ(d.network.mtuRequests, std::vector<int>{c.mtuAsked});
        EXPECT_EQ(d.value(0x0D04), 0xC0000000u | static_cast<uint32_t>(c.mtuAsked));
        EXPECT_EQ(d.stream.packetSize, c.mtuAsked - 20) << "the stream channel counts from the UDP header";
    }
    Device d;
    d.service.words[kPacketSizeMax] = 3800;
    d.network.mtuCap = 1400; // the interface refuses more
    d.ack(writeReg({{0x0D04, 3000}}, 45), kHostA);
    EXPECT_EQ(d.value(0x0D04), 0xC0000000u | 1400);
    EXPECT_EQ(d.stream.packetSize, 1380);
}

TEST(GvcpWriteRegister, StreamDestinationFollowsEachWriteOfAddressOrPort)
{
    Device d;
    d.ack(writeReg({{0x0D18, 0x7F000001}, {0x0D00, 60126}, {0x0D08, 2000}}, 46), kHostA);
    ASSERT_EQ(d.stream.targets.size(), 2u);
    EXPECT_EQ(d.stream.targets[0], (std::pair<uint32_t, uint16_t>{0x7F000001, 0}));
    EXPECT_EQ(d.stream.targets[1], (std::pair<uint32_t, uint16_t>{0x7F000001, 60126}));
    // SCPD counts ticks of the 1 MHz timestamp clock, as hosts compute it.
    EXPECT_EQ(d.stream.packetDelay, 2000000u);
}

TEST(GvcpWriteRegister, CameraWritesGoLiveOrStayInTheBlock)
{
    Device d;
    d.ack(writeReg({{kExposure, 5000}, {kStoredOnly, 2000}, {0xB008, 1}}, 47), kHostA);
    EXPECT_EQ(d.service.words[kExposure], 5000u);
    EXPECT_EQ(d.value(kExposure), 5000u);
    EXPECT_EQ(d.service.writesTo(kStoredOnly), 0u);
    EXPECT_EQ(d.value(kStoredOnly), 2000u);
    EXPECT_EQ(d.service.writesTo(0xB008), 1u);
    EXPECT_EQ(d.value(0xB008), 0u) << "acquisition stop is a command, not stored";
}

// A write that lasted two PENDING_ACK periods or more: a PENDING_ACK (512 ms) for each
// period, then the write's own acknowledgement. Returns that last one.
Ack keptWaiting(const std::vector<Sent>& sent, uint16_t ackId)
{
    EXPECT_GE(sent.size(), 3u);
    if (sent.empty())
        return Ack{};
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Ack pending = parseAck(sent[i]);
        EXPECT_EQ(pending.header.answer, 0x0089);
        EXPECT_EQ(pending.header.ackId, ackId);
        EXPECT_EQ(pending.word(0), 512u);
    }
    const Ack done = parseAck(sent.back());
    EXPECT_EQ(done.header.answer, 0x0083);
    EXPECT_EQ(done.header.ackId, ackId);
    return done;
}

TEST(GvcpAcquisition, SlowStartKeepsTheHostWaitingWithPendingAcks)
{
    Device d;
    d.ack(writeReg({{0x0954, 0x2}}, 47), kHostA); // the host enables PENDING_ACK
    d.service.words[0x17500] = 1; // TCP stream mode
    d.holdWrites(0xB004, 2);
    const Ack done = keptWaiting(d.send(writeReg({{0xB004, 1}}, 48), kHostA), 48);
    EXPECT_EQ(done.word(0), 1u);
    EXPECT_TRUE(d.device->streaming());
    EXPECT_EQ(d.device->tcpMode(), 1u);
    EXPECT_EQ(d.value(0xB004), 0u);

    d.service.duringWrite = nullptr;
    EXPECT_EQ(d.send(writeReg({{0xB004, 1}}, 48), kHostA).size(), 1u) << "its retry: the cached ack";
    EXPECT_EQ(d.service.writesTo(0xB004), 1u);

    d.ack(writeReg({{0xB008, 1}}, 49), kHostA);
    EXPECT_FALSE(d.device->streaming());
}

// Out of threads, an acquisition start is refused with an error, changes nothing and says
// so, and the device goes on answering: a later start, with threads to be had again,
// streams.
TEST(GvcpAcquisition, AStartWithoutAWorkerThreadIsRefusedAndTheDeviceGoesOn)
{
    Device d;
    WithoutThreadsRun run;
    const std::string output = captured([&] {
        run = runWithoutThreads([&d](ThreadLimit& threads) {
            // The child's own checks: a failed expectation there would not reach the case.
            auto answered = [&d](uint16_t reqId, uint16_t wantStatus, uint32_t wantIndex) {
                const std::vector<Sent> sent = d.send(writeReg({{0xB004, 1}}, reqId), kHostA);
                gvcp::AckHeader header{};
                return sent.size() == 1 &&
                       gvcp::parseAckHeader(sent[0].bytes.data(), sent[0].bytes.size(), &header) &&
                       header.answer == 0x0083 && header.status == wantStatus && header.ackId == reqId &&
                       sent[0].bytes.size() == gvcp::kHeaderSize + 4 &&
                       gvcp::be32(sent[0].bytes.data() + gvcp::kHeaderSize) == wantIndex;
            };
            if (!answered(80, 0x8FFF, 0))
                return 1;
            if (d.device->streaming() || d.service.writesTo(0xB004) != 0)
                return 2;
            if (!threads.lift())
                return 3;
            if (!answered(81, 0x0000, 1))
                return 4;
            return d.device->streaming() && d.service.writesTo(0xB004) == 1 ? 0 : 5;
        });
    });
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
    EXPECT_EQ(linesWith(output, "acquisition start | no worker thread"), 1) << output;
    EXPECT_EQ(linesWith(output, "---------------- start streaming."), 1) << output;
}

TEST(GvcpWriteRegister, SlowCameraRegisterWritesKeepTheHostWaitingToo)
{
    Device d;
    d.ack(writeReg({{0x0954, 0x2}}, 49), kHostA);
    d.holdWrites(kExposure, 2);
    keptWaiting(d.send(writeReg({{kExposure, 7000}}, 50), kHostA), 50);
    EXPECT_EQ(d.value(kExposure), 7000u);
}

// Out of threads, a live register access of a host that enabled PENDING_ACK is still
// carried out and answered, only without PENDING_ACK meanwhile, and the device goes on.
TEST(GvcpWriteRegister, AnAccessWithoutAWorkerThreadIsDoneInPlace)
{
    Device d;
    d.ack(writeReg({{0x0954, 0x2}}, 51), kHostA);
    WithoutThreadsRun run;
    const std::string output = captured([&] {
        run = runWithoutThreads([&d](ThreadLimit&) {
            const std::vector<Sent> sent = d.send(writeReg({{kExposure, 7000}}, 52), kHostA);
            gvcp::AckHeader header{};
            if (sent.size() != 1 || !gvcp::parseAckHeader(sent[0].bytes.data(), sent[0].bytes.size(), &header) ||
                header.answer != 0x0083 || header.status != 0 || header.ackId != 52)
                return 1;
            if (d.value(kExposure) != 7000u)
                return 2;
            return d.send(readReg({kExposure}, 53), kHostA).size() == 1 ? 0 : 3;
        });
    });
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
    EXPECT_NE(output.find("register access | no worker thread"), std::string::npos) << output;
}

// A host gets PENDING_ACK only when it enabled them and the device advertises them.
TEST(GvcpWriteRegister, NoPendingAckTheHostDidNotEnable)
{
    struct Case {
        const char* name;
        uint32_t configuration;
        uint32_t capability;
    } const cases[] = {
        {"enable bit clear", 0x0, 0xFBA0007F},
        {"other configuration bits", 0xFFFFFFFD, 0xFBA0007F},
        {"capability not advertised", 0x2, 0xFBA0007F & ~0x20u},
    };
    uint16_t id = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.device->registers().setValue(0x0934, c.capability);
        d.ack(writeReg({{0x0954, c.configuration}}, ++id), kHostA);
        d.service.slowWrites[0xB004] = std::chrono::milliseconds(450);
        const std::vector<Sent> sent = d.send(writeReg({{0xB004, 1}}, ++id), kHostA);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(parseAck(sent[0]).header.answer, 0x0083);
        EXPECT_TRUE(d.device->streaming());
    }
}

// ---- control privilege -----------------------------------------------------------------

class GvcpPrivilege : public ::testing::Test {
protected:
    void takeControl(const sockaddr_in& who, uint32_t value = 2)
    {
        ASSERT_EQ(status(d.ack(writeReg({{kCcp, value}}, next()), who)), 0);
    }
    uint16_t next() { return ++m_id; }

    Device d;
    uint16_t m_id = 100;
};

TEST_F(GvcpPrivilege, OtherHostsAreDeniedWritesButMayRead)
{
    takeControl(kHostA);
    EXPECT_EQ(d.value(kPrimaryIp), 0x7F000001u);
    EXPECT_EQ(d.value(kPrimaryPort), 50000u);

    for (const sockaddr_in& other : {kHostB, kHostAOtherPort}) {
        const Ack write = d.ack(writeReg({{kExposure, 1}, {0x0938, 1}}, next()), other);
        EXPECT_EQ(status(write), static_cast<uint16_t>(Status::AccessDenied));
        EXPECT_EQ(write.word(0), 0u);
        const Ack mem = d.ack(writeMem(0x0100, Bytes(4, 1), next()), other);
        EXPECT_EQ(status(mem), static_cast<uint16_t>(Status::AccessDenied));
        EXPECT_EQ(status(d.ack(readReg({kExposure}, next()), other)), 0);
        EXPECT_EQ(status(d.ack(readMem(0x40000000, 16, next()), other)), 0) << "control is not exclusive";
    }
    EXPECT_EQ(d.service.writesTo(kExposure), 0u);
    EXPECT_EQ(d.value(0x0938), 3000u);
    EXPECT_EQ(status(d.ack(writeReg({{kExposure, 1}}, next()), kHostA)), 0);
}

TEST_F(GvcpPrivilege, ExclusiveAccessAlsoDeniesMemoryReads)
{
    takeControl(kHostA, 1);
    const Ack mem = d.ack(readMem(0x40000000, 16, next()), kHostB);
    EXPECT_EQ(status(mem), static_cast<uint16_t>(Status::AccessDenied));
    EXPECT_EQ(mem.payload.size(), 4u);
    EXPECT_EQ(mem.word(0), 0x40000000u);
}

TEST_F(GvcpPrivilege, SilentPrimaryExpiresAtTheNextRequestOfAnyOtherHost)
{
    d.service.words[kAcquisitionStatus] = 1;
    takeControl(kHostA);
    d.ack(writeReg({{0x0D18, 0x7F000001}, {0x0D00, 6000}}, next()), kHostA);
    d.send(writeReg({{0xB004, 1}}, next()), kHostA);
    ASSERT_TRUE(d.device->streaming());

    d.now += 3000 + Heartbeat::kGraceMs - 1; // still alive
    EXPECT_EQ(status(d.ack(writeReg({{kExposure, 2}}, next()), kHostB)),
              static_cast<uint16_t>(Status::AccessDenied));
    d.now += 1;
    // Not a CCP write: any access check finds the primary gone.
    EXPECT_EQ(status(d.ack(writeReg({{kExposure, 2}}, next()), kHostB)), 0);
    EXPECT_EQ(d.value(kPrimaryIp), 0u);
    EXPECT_EQ(d.value(kCcp), 0u);
    EXPECT_EQ(d.service.words[kAcquisitionStatus], 0u);
    EXPECT_EQ(d.stream.targets.back(), (std::pair<uint32_t, uint16_t>{0, 0}));
    EXPECT_FALSE(d.device->streaming());
    takeControl(kHostB);
    EXPECT_EQ(d.value(kPrimaryIp), 0x0A000002u);
}

// A host that dies is not there to write CCP again, and nobody else may ask: the worker
// ends its control when its heartbeat expires. It waits for that moment, not on a tick,
// so it must hear of control taken and of a timeout shortened while it waits.
TEST(GvcpWorker, DeadPrimaryLosesControlWhenItsHeartbeatExpires)
{
    struct Case {
        const char* name;
        bool workerWaitsFirst;
        uint32_t longTimeoutMs; // the worker waits for this one before it is shortened (0: none)
        uint32_t timeoutMs;     // the one in force when the host dies
    };
    const Case cases[] = {
        {"control taken before the worker starts", false, 0, 3000},
        {"control taken while the worker waits", true, 0, 3000},
        {"timeout shortened while the worker waits for the longer one", false, 60000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SteppedClock clock;
        platform::ScopedClock installed(clock);
        Device d(&Heartbeat::monotonicMs);
        uint16_t id = 100;
        if (c.workerWaitsFirst) {
            d.device->startWorker();
            // Answered by the worker, which then waits again.
            d.send(command(Command::Discovery, {}, ++id), kHostB);
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> lock(d.transport.mutex);
                return !d.transport.sent.empty();
            }));
        }
        ASSERT_EQ(status(d.ack(writeReg({{kCcp, 2}}, ++id), kHostA)), 0);
        d.ack(writeReg({{0x0D18, 0x7F000001}, {0x0D00, 6000}}, ++id), kHostA);
        if (c.longTimeoutMs != 0) {
            d.ack(writeReg({{0x0938, c.longTimeoutMs}}, ++id), kHostA);
            d.device->startWorker();
            ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
            d.ack(writeReg({{0x0938, c.timeoutMs}}, ++id), kHostA);
        }
        d.device->startWorker();

        // Every write was the host's heartbeat, all at the same time of the clock. The
        // worker may have reckoned its wait before a step and begun it after, so that the
        // wait counts from the step: a second step of the same length reaches that
        // deadline too, but neither the longer timeout's nor that of a wait for work alone.
        const size_t stops = d.service.writesTo(kAcquisitionStatus);
        int steps = 0;
        EXPECT_TRUE(eventually([&] {
            if (d.service.writesTo(kAcquisitionStatus) == stops + 1)
                return true;
            if (steps < 2 && clock.sleepers() == 1) {
                clock.advanceMs(c.timeoutMs + Heartbeat::kGraceMs);
                ++steps;
            }
            return false;
        }, std::chrono::seconds(20)))
            << "the worker stops the acquisition of the host it drops";
        // The registers are read once the worker has stopped: it changes them under the
        // device's own lock.
        d.device->stopWorker();
        EXPECT_EQ(d.value(kPrimaryIp), 0u);
        EXPECT_EQ(d.value(kCcp), 0u);
        EXPECT_EQ(d.stream.targets.back(), (std::pair<uint32_t, uint16_t>{0, 0}));
    }
}

TEST_F(GvcpPrivilege, DestinationSetWithoutControlIsClearedWhenControlIsTaken)
{
    d.ack(writeReg({{0x0D18, 0x0A000009}, {0x0D00, 6000}}, next()), kHostB);
    ASSERT_EQ(d.stream.targets.back(), (std::pair<uint32_t, uint16_t>{0x0A000009, 6000}));
    takeControl(kHostA);
    EXPECT_EQ(d.stream.targets.back(), (std::pair<uint32_t, uint16_t>{0, 0}));
}

TEST_F(GvcpPrivilege, PrimaryWaitingOnALongWriteIsNotSilent)
{
    takeControl(kHostA);
    // A user-set load that outlasts the heartbeat timeout and its grace: the host was
    // kept waiting, so its silence counts from the answer.
    d.service.duringWrite = [this](uint32_t) { d.now += 6000; };
    EXPECT_EQ(status(d.ack(writeReg({{kExposure, 3}}, next()), kHostA)), 0);
    d.service.duringWrite = nullptr;
    EXPECT_EQ(status(d.ack(writeReg({{kExposure, 2}}, next()), kHostB)),
              static_cast<uint16_t>(Status::AccessDenied));
    EXPECT_EQ(d.value(kPrimaryIp), 0x7F000001u);
    d.now += 4000;
    EXPECT_EQ(status(d.ack(writeReg({{kExposure, 2}}, next()), kHostB)), 0) << "silent from the answer on";
}

TEST_F(GvcpPrivilege, HeartbeatIsTheReadsAndWritesOfThePrimaryFromItsOwnPort)
{
    takeControl(kHostA);
    for (int second = 0; second < 10; ++second) {
        d.now += 1000;
        d.ack(readReg({kCcp}, next()), kHostA);
    }
    EXPECT_EQ(status(d.ack(writeReg({{kCcp, 2}}, next()), kHostB)),
              static_cast<uint16_t>(Status::AccessDenied))
        << "a primary that keeps reading keeps control";

    for (int second = 0; second < 5; ++second) {
        d.now += 1000;
        d.ack(readReg({kCcp}, next()), kHostAOtherPort);  // its address, another port
        d.ack(readMem(0x0A00, 4, next()), kHostA);       // memory reads are no heartbeat
    }
    takeControl(kHostB);
    EXPECT_EQ(d.value(kPrimaryIp), 0x0A000002u);
}

TEST_F(GvcpPrivilege, ReleaseAndTheOtherCcpValues)
{
    takeControl(kHostA);
    takeControl(kHostA, 0);
    EXPECT_EQ(d.value(kPrimaryIp), 0u);
    takeControl(kHostB, 1);
    EXPECT_EQ(d.value(kPrimaryIp), 0x0A000002u);
    takeControl(kHostB, 0);

    takeControl(kHostA, 3); // both bits: one grant (and a "denied" banner for the second)
    EXPECT_EQ(d.value(kPrimaryIp), 0x7F000001u);
    EXPECT_EQ(d.value(kCcp), 3u);
    takeControl(kHostA, 0);

    takeControl(kHostB, 0x200); // neither bit
    EXPECT_EQ(d.value(kCcp), 0x200u);
    EXPECT_EQ(d.value(kPrimaryIp), 0u);
}

TEST_F(GvcpPrivilege, HeartbeatTimeoutIsBoundedAndAChangeAppliesAtOnce)
{
    struct Case {
        const char* what;
        uint32_t written;
        uint32_t stored;
    } const cases[] = {
        {"a shorter timeout", 1000, 1000},
        {"a longer one", 20000, 20000},
        {"the largest taken", Heartbeat::kMaxTimeoutMs, Heartbeat::kMaxTimeoutMs},
        {"one past it", Heartbeat::kMaxTimeoutMs + 1, Heartbeat::kMaxTimeoutMs},
        {"a host's 'forever'", 0xFFFFFFFF, Heartbeat::kMaxTimeoutMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        takeControl(kHostA);
        // Written while control is held: from this write on, not from the next grant.
        EXPECT_EQ(status(d.ack(writeReg({{0x0938, c.written}}, next()), kHostA)), 0);
        EXPECT_EQ(d.value(0x0938), c.stored) << "read back as it is taken";
        d.now += c.stored + Heartbeat::kGraceMs - 1;
        EXPECT_EQ(status(d.ack(writeReg({{kCcp, 2}}, next()), kHostB)),
                  static_cast<uint16_t>(Status::AccessDenied));
        d.now += 1;
        takeControl(kHostB);
        EXPECT_EQ(d.value(kPrimaryIp), 0x0A000002u) << "the silent host lost control";
        takeControl(kHostB, 0);
    }
}

TEST_F(GvcpPrivilege, ReleaseStopsTheStreamToTheHostThatReleased)
{
    d.service.words[kAcquisitionStatus] = 1;
    takeControl(kHostA);
    d.ack(writeReg({{0x0D18, 0x7F000001}, {0x0D00, 6000}}, next()), kHostA);
    d.send(writeReg({{0xB004, 1}}, next()), kHostA);
    ASSERT_TRUE(d.device->streaming());

    takeControl(kHostA, 0);
    EXPECT_FALSE(d.device->streaming()) << "without waiting for another host";
    EXPECT_EQ(d.stream.targets.back(), (std::pair<uint32_t, uint16_t>{0, 0}));
    EXPECT_EQ(d.service.words[kAcquisitionStatus], 0u);
    EXPECT_EQ(d.value(kPrimaryIp), 0u);
}

// ---- packet resend ---------------------------------------------------------------------

Bytes resendPayload(uint32_t first, uint32_t last, uint64_t blockId, uint16_t channel = 0)
{
    Bytes payload(20, 0);
    gvcp::putBe16(&payload[0], channel);
    gvcp::putBe32(&payload[4], first);
    gvcp::putBe32(&payload[8], last);
    gvcp::putBe32(&payload[12], static_cast<uint32_t>(blockId >> 32));
    gvcp::putBe32(&payload[16], static_cast<uint32_t>(blockId));
    return payload;
}

TEST_F(GvcpPrivilege, PacketResendIsQueuedOnlyForTheStreamsHostWhateverItsFlagsAndNeverAnswered)
{
    // Before any destination is set nobody's request counts.
    EXPECT_TRUE(d.send(command(Command::PacketResend, resendPayload(3, 9, 0x100000002ull), 60, 0), kHostA).empty());
    EXPECT_TRUE(d.device->takeResendRequests().empty());

    takeControl(kHostA);
    d.ack(writeReg({{0x0D18, 0x7F000001}, {0x0D00, 6000}}, next()), kHostA);
    struct Case {
        const char* what;
        sockaddr_in from;
        uint16_t channel;
        bool queued;
    } const cases[] = {
        {"the stream's host, from its control port", kHostA, 0, true},
        {"the stream's host, from its stream socket", host("127.0.0.1", 6000), 0, true},
        {"another program on the stream's host", kHostAOtherPort, 0, false},
        {"another host", kHostB, 0, false},
        {"a stream channel the camera does not have", kHostA, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes datagram = command(Command::PacketResend, resendPayload(3, 9, 0x100000002ull, c.channel), 60, 0x00);
        datagram[0] = 0x00; // hosts' own key and flags
        EXPECT_TRUE(d.send(datagram, c.from).empty());
        const std::vector<ResendRequest> queued = d.device->takeResendRequests();
        ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(queued[0].blockId, 0x100000002ull);
            EXPECT_EQ(queued[0].firstPacketId, 3u);
            EXPECT_EQ(queued[0].lastPacketId, 9u);
        }
    }

    for (size_t i = 0; i < GvcpDevice::kMaxResendRequests + 10; ++i)
        d.send(command(Command::PacketResend, resendPayload(1, 1, 0x100000000ull + i), 61), host("127.0.0.1", 6000));
    const std::vector<ResendRequest> queued = d.device->takeResendRequests();
    ASSERT_EQ(queued.size(), GvcpDevice::kMaxResendRequests);
    EXPECT_EQ(queued.front().blockId, 0x100000000ull + 10) << "the oldest went first";
}

TEST_F(GvcpPrivilege, GvspConfigurationKeepsTheBlockIdsThePacketsCarry)
{
    takeControl(kHostA);
    EXPECT_EQ(d.value(0x0960), 0x40000000u) << "64-bit block ids, as every packet says";
    EXPECT_EQ(status(d.ack(writeReg({{0x0960, 0}}, next()), kHostA)), 0x8002) << "16-bit ids are not offered";
    EXPECT_EQ(d.value(0x0960), 0x40000000u);
    EXPECT_EQ(status(d.ack(writeReg({{0x0960, 0x40000000}}, next()), kHostA)), 0);
}

// ---- live lists ------------------------------------------------------------------------

TEST(GvcpLiveRegisters, ListsHoldTheDocumentedRegisters)
{
    EXPECT_EQ(gvcp::liveReadListCount(), 221u);
    EXPECT_EQ(gvcp::liveWriteListCount(), 222u);
    EXPECT_TRUE(gvcp::isLiveRead(0x17100));   // PayloadSize is read live
    EXPECT_FALSE(gvcp::isLiveWrite(0x17100)); // but never written
    EXPECT_TRUE(gvcp::isLiveWrite(0xAF00));
    EXPECT_FALSE(gvcp::isLiveRead(0xB01A));   // not a word address
}

// Every register the register table names (and so every GenICam feature) is the
// service's over GVCP, whether or not the lists hold it; unnamed addresses outside the
// lists stay in the camera block.
TEST(GvcpLiveRegisters, NamedRegistersAreTheServicesBothWays)
{
    struct Case {
        const char* name;
        uint32_t address;
        bool liveRead;
        bool liveWrite;
    } const cases[] = {
        {"WidthMax", 0x10600, true, false},            // read-only: its writes stay here
        {"ModelName", 0x10100, true, false},
        {"DeviceID", 0x10000, true, false},
        {"RtspEnable", 0x10B00, true, true},
        {"TriggerParamB044", 0xB044, true, true},      // read list only until named
        {"UartBufferSize", 0x19200, true, true},
        {"stream 3 RtspUrl", 0x11800, true, false},    // per-stream, read-only
        {"stream 2 Bitrate", 0x11188, true, true},
        {"GvspPacketSizeMax", 0x1720C, true, true},
        {"TcpStreamMode", 0x17500, true, true},
        {"unnamed word in a list", 0x12310, true, false},
        {"unnamed, in no list", 0xA104, false, false},
        {"inside a named text", 0x10104, false, false},
        {"past the window", 0x21000, false, false},    // REG_MAC_ADDRESS
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gvcp::isLiveRead(c.address), c.liveRead);
        EXPECT_EQ(gvcp::isLiveWrite(c.address), c.liveWrite);
    }
}

TEST(GvcpReadRegister, NamedRegistersReadAndWriteThroughTheService)
{
    Device d;
    d.service.words[0x10600] = 4096; // WidthMax, which the camera block holds as 0
    EXPECT_EQ(d.ack(readReg({0x10600}, 70), kHostA).word(0), 4096u);

    // A write that went to the camera block while its read was live was lost.
    d.ack(writeReg({{0xB044, 17}, {0x19200, 256}}, 71), kHostA);
    EXPECT_EQ(d.service.words[0xB044], 17u);
    EXPECT_EQ(d.service.words[0x19200], 256u);
    const Ack back = d.ack(readReg({0xB044, 0x19200}, 72), kHostA);
    EXPECT_EQ(back.word(0), 17u);
    EXPECT_EQ(back.word(1), 256u);

    // Texts come whole from the service (the fake answers 'T' bytes).
    const Ack text = d.ack(readMem(0x10100, 32, 73), kHostA);
    ASSERT_EQ(text.payload.size(), 4u + 32u);
    EXPECT_EQ(text.payload[4], 'T');
    EXPECT_EQ(text.payload[4 + 31], 'T');
    // A longest read that starts three bytes into a block (the serial port's transfer
    // bytes): the block is asked for from its first word, three bytes more than the read.
    const Ack unaligned = d.ack(readMem(0x19210 + 3, 536, 75), kHostA);
    ASSERT_EQ(unaligned.payload.size(), 4u + 536u);
    EXPECT_EQ(Bytes(unaligned.payload.begin() + 4, unaligned.payload.end()), Bytes(536, 'T'));
    // Camera bytes no register names are the block's own.
    const Ack plain = d.ack(readMem(0xA100, 8, 74), kHostA);
    EXPECT_EQ(gvcp::be32(plain.payload.data() + 8), 1000u);
}

} // namespace
