// Register writes through the device service: what is stored, what is refused, and what
// reaches the camera (the command lines, as the command observer sees them).
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "support/CommandRecorder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Command lines are compared as whole text, program path included, so a changed option order also
// fails these tests.
const std::string kEncoder = "/usr/local/bin/test_encode";

// The service is declared last and so destroyed first, while the recorder and the temporary root
// it works with still exist.
class RegisterWritesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Device reset and NTP run commands: never without a sandbox to catch them.
        ASSERT_FALSE(platform::cameraRoot().empty());
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        m_service = std::make_unique<AmbaService>();
        // SetUp runs on the finished object, so hdmiFlag() reaches the derived fixture's override;
        // called from a constructor it would not.
        ASSERT_EQ(m_service->start('P', 0, hdmiFlag()), 0);
        // Start runs commands of its own. Without this, counts of zero and exact lists of lines
        // would include them.
        m_recorder.clear();
    }
    virtual int hdmiFlag() const { return 0; }

    int write(uint32_t address, uint32_t value)
    {
        return m_service->writeRegister(address, &value, sizeof(value));
    }
    // Reads the map directly rather than through _readReg, whose hooks may store a fresh value
    // first. A test thus sees what the write itself left behind.
    uint32_t word(uint32_t address) { return m_service->registerMap()->getValue(address); }
    std::vector<std::string> lines() { return m_recorder.lines(); }
    // Counts the lines that contain the text, not its occurrences. A search for test_encode also
    // finds test_encode_generic, which makes a count of zero the stronger check.
    size_t count(const std::string& part)
    {
        // Kept in a local because lines() returns a new vector at each call: begin and end must
        // come from the same one.
        const std::vector<std::string> all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    // Unlike count(), this needs the whole line to match, so extra options make it false.
    bool ran(const std::string& line)
    {
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    TempRoot m_root;
    CommandRecorder m_recorder;
    std::unique_ptr<AmbaService> m_service;
};

class HdmiRegisterWritesTest : public RegisterWritesTest {
protected:
    int hdmiFlag() const override { return 1; }
};

TEST_F(RegisterWritesTest, StoresExactlyWhatTheRegisterTakes)
{
    struct Case {
        const char* what;
        uint32_t address;
        Bytes data;
        uint32_t length; // as the caller states it
        int result;
        Bytes stored; // the 8 bytes at the address afterwards, which start as 0xAA
    };
    const uint8_t a = 0xAA;
    const uint32_t plain = 0x11050;
    // A handled word always takes four bytes: longer data is cut, shorter data filled with zeros,
    // and length 0 stores 0. A plain register takes just the bytes given. Lengths with the top bit
    // set count as negative and are refused, as are bad values; the 0xAA bytes then stay. A
    // command also leaves them, yet returns 0.
    const Case cases[] = {
        {"8 bytes to a handled word", REG_PIXEL_FORMAT, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 0,
         {1, 2, 3, 4, a, a, a, a}},
        {"8 bytes to a plain register", plain, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 0,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"2 bytes to a handled word are zero-padded", REG_PIXEL_FORMAT, {1, 2}, 2, 0,
         {1, 2, 0, 0, a, a, a, a}},
        {"2 bytes to a plain register", plain, {1, 2}, 2, 0, {1, 2, a, a, a, a, a, a}},
        {"no bytes to a handled word", REG_PIXEL_FORMAT, {}, 0, 0, {0, 0, 0, 0, a, a, a, a}},
        {"negative length to a handled word", REG_PIXEL_FORMAT, {1, 2, 3, 4}, 0xFFFFFFFF, -1,
         Bytes(8, a)},
        {"negative length to a plain register", plain, {1, 2, 3, 4}, 0x80000000, -1, Bytes(8, a)},
        {"a command is not stored", REG_ACQUISITION_STOP, {5, 0, 0, 0}, 4, 0, Bytes(8, a)},
        {"unknown resolution code", REG_STREAM_RESOLUTION, {3, 0, 0, 0}, 4, -1, Bytes(8, a)},
        {"negative resolution code", streamRegister(REG_STREAM_RESOLUTION, 3),
         {0xFF, 0xFF, 0xFF, 0xFF}, 4, -1, Bytes(8, a)},
        {"negative decimation", REG_STREAM_DECIMATION, {0xFF, 0xFF, 0xFF, 0xFF}, 4, -1, Bytes(8, a)},
        {"negative source width", REG_STREAM_SOURCE_WIDTH, {0, 0, 0, 0x80}, 4, -1, Bytes(8, a)},
    };
    RegisterMap* map = m_service->registerMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled through the map, so that no write handler runs. Eight bytes cover the register
        // and the word after it, which shows a write that goes too far.
        map->writeBytes(c.address, Bytes(8, a).data(), 8);
        // Exactly the caller's bytes on the heap: a read past them shows under ASan.
        std::unique_ptr<uint8_t[]> data(new uint8_t[std::max<size_t>(c.data.size(), 1)]);
        std::copy(c.data.begin(), c.data.end(), data.get());
        EXPECT_EQ(m_service->writeRegister(c.address, data.get(), c.length), c.result);
        Bytes stored(8);
        map->readBytes(c.address, stored.data(), 8);
        EXPECT_EQ(stored, c.stored);
    }
}

TEST_F(RegisterWritesTest, StreamFormatWaitsForAcquisitionStart)
{
    // Set before the start so that it shows up in the set-up line: 15 over the denominator 30
    // becomes --frame-factor 15/30 in the -B part.
    write(streamRegister(REG_STREAM_FRAME_FACTOR_NUM, 2), 15);
    write(REG_STREAM_RESOLUTION, 512);
    EXPECT_EQ(count("test_encode"), 0u) << "nothing reaches the encoder yet";
    // Readers already see the new geometry.
    EXPECT_EQ(word(REG_STREAM_DECIMATION), 2u);
    EXPECT_EQ(word(REG_STREAM_WIDTH), 1920u);
    EXPECT_EQ(word(REG_STREAM3_RESOLUTION_MASK), 0x2FEu);

    write(REG_ACQUISITION_START, 1);
    const std::vector<std::string> first = lines();
    const auto setUp = std::find_if(first.begin(), first.end(), [](const std::string& l) {
        // With position 0, rfind can match only at the start of the line, so this is a prefix
        // test.
        return l.rfind(kEncoder + " -X --bmaxsize 2048x1080", 0) == 0;
    });
    // Must be an ASSERT: the next line dereferences the iterator.
    ASSERT_NE(setUp, first.end());
    EXPECT_NE(setUp->find("-B --smaxsize 720x480 --frame-factor 15/30"), std::string::npos);
    EXPECT_EQ(count(" -X --bmaxsize"), 1u);
    const auto started = std::find(first.begin(), first.end(), kEncoder + " -A -e");
    // Both iterators point into the same vector, so the later one ran later. The end iterator also
    // compares greater than setUp, which is why a missing start needs its own check.
    EXPECT_TRUE(started > setUp && started != first.end()) << "the streams start after the set-up";
    EXPECT_EQ(word(REG_ACQUISITION_STATUS), 1u);

    m_recorder.clear();
    write(REG_ACQUISITION_START, 1);
    // The first start has used up the pending change. With nothing written since, the second has
    // no set-up to apply and must not stop running streams.
    EXPECT_EQ(count("--stop-multi"), 0u) << "a second start only starts the streams";
    EXPECT_TRUE(ran(kEncoder + " -A -e"));

    write(REG_ACQUISITION_STOP, 1);
    EXPECT_EQ(word(REG_ACQUISITION_STATUS), 0u);
}

// Started with the HDMI flag, the service takes the same resolution write but leaves the encoder's
// format alone. Two starts show that the change isn't merely put off to the next one; acquisition
// itself still begins.
TEST_F(HdmiRegisterWritesTest, StreamFormatIsNeverApplied)
{
    write(REG_STREAM_RESOLUTION, 512);
    write(REG_ACQUISITION_START, 1);
    write(REG_ACQUISITION_START, 1);
    EXPECT_EQ(count("--stop-multi"), 0u);
    EXPECT_EQ(count(" -X --bmaxsize"), 0u);
    EXPECT_EQ(word(REG_ACQUISITION_STATUS), 1u);
}

// No acquisition start is needed for these. Streams 1, 2 and 3 appear as -A, -B and -C. The cases
// build on each other: 15/30, then 15/60 once the denominator is 60, and the flip repeats 15/60,
// so reordering them changes the expected lines.
TEST_F(RegisterWritesTest, ImmediateActionsReachTheEncoderAtOnce)
{
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t value;
        std::string line;
    };
    // In order: each case starts from what the one before left.
    const Case cases[] = {
        {"stream 1 frame-factor numerator", REG_STREAM_FRAME_FACTOR_NUM, 15,
         kEncoder + " -A --frame-factor 15/30"},
        {"stream 1 frame-factor denominator", REG_STREAM_FRAME_FACTOR_DEN, 60,
         kEncoder + " -A --frame-factor 15/60"},
        {"a flip sends the frame factor again", REG_SENSOR_FLIP_1, 1,
         kEncoder + " -A --frame-factor 15/60"},
        {"stream 2 quality", streamRegister(REG_STREAM_QUALITY, 2), 40, kEncoder + " -B --quality 40"},
        {"stream 3 quality", streamRegister(REG_STREAM_QUALITY, 3), 41, kEncoder + " -C --quality 41"},
        {"PIP restart", REG_PIP_RESTART, 1, "/usr/local/bin/test_encode_generic --stop-multi 0~4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flip expects the same line as the case before it; without the clear that older line
        // would satisfy the check.
        m_recorder.clear();
        EXPECT_EQ(write(c.address, c.value), 0);
        EXPECT_TRUE(ran(c.line));
    }
}

TEST_F(RegisterWritesTest, PipEnableDecidesWhetherStreamThreeStarts)
{
    const uint32_t stream3Enable = streamRegister(REG_STREAM_ENABLE, 3);
    write(REG_PIP_ENABLE, 0);
    // The enable word of stream 3 changes with the PIP write itself, ahead of the start that
    // carries it to the encoder.
    EXPECT_EQ(word(stream3Enable), 0u);
    write(REG_ACQUISITION_START, 1);
    EXPECT_EQ(count("--stop-multi 0~3"), 1u) << "PIP changes are applied at acquisition start";
    EXPECT_FALSE(ran(kEncoder + " -C -e"));
    EXPECT_EQ(word(stream3Enable), 0u) << "not undone by the set-up";

    m_recorder.clear();
    write(REG_PIP_ENABLE, 1);
    write(REG_ACQUISITION_START, 1);
    EXPECT_TRUE(ran(kEncoder + " -C -e"));
    EXPECT_EQ(word(stream3Enable), 1u);
}

TEST_F(RegisterWritesTest, NtpRunsOnlyForAHostNameOrAddress)
{
    struct Case {
        std::string server; // the register's bytes up to and with its NUL
        bool runs;
    };
    // The explicit lengths take in the terminating NUL: pool.example has 12 characters and is
    // written as 13 bytes. The register holds 256, so 255 letters and a NUL just fit, while 256
    // letters leave no end of string and are refused. A leading dash would reach ntpd as an
    // option.
    const Case cases[] = {
        {std::string("pool.example", 13), true},
        {std::string("10.0.0.1", 9), true},
        {std::string("fe80::1", 8), true},
        {std::string(255, 'a') + '\0', true},
        {std::string("pool.example;reboot", 20), false},
        {std::string("$(reboot)", 10), false},
        {std::string("pool example", 13), false},
        {std::string("pool.example\n", 14), false},
        {std::string("-dfoo", 6), false},
        {std::string(1, '\0'), false},
        {std::string(256, 'a'), false}, // no NUL inside the register
    };
    // A do-nothing ntpd, so that a started one counts as started.
    for (const char* dir : {"/usr", "/usr/sbin"})
        ::mkdir(m_root.file(dir).c_str(), 0755);
    m_root.write("/usr/sbin/ntpd", "#!/bin/sh\nexit 0\n");
    ::chmod(m_root.file("/usr/sbin/ntpd").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const Bytes clear(256, 0);
        // Each case starts from an empty register, so nothing of a longer name before it is left
        // behind.
        m_service->writeRegister(REG_NTP_SERVER, clear.data(), 256);
        m_service->writeRegister(REG_NTP_SERVER, c.server.data(), static_cast<uint32_t>(c.server.size()));
        // Cleared after the server is written, so what is recorded comes from the sync request
        // alone.
        m_recorder.clear();
        EXPECT_EQ(write(REG_NTP_SYNC, 1), c.runs ? 0 : -1);
        // When there is no NUL, find returns npos and substr keeps the whole text.
        const std::string name = c.server.substr(0, c.server.find('\0'));
        if (c.runs) {
            // Comparing the whole list also proves that nothing else ran beside ntpd.
            EXPECT_EQ(lines(), std::vector<std::string>{"/usr/sbin/ntpd -dq -p " + name});
        } else {
            EXPECT_EQ(count("ntpd"), 0u);
            EXPECT_EQ(count("reboot"), 0u);
        }
    }
}

TEST_F(RegisterWritesTest, UserAccountZeroRemovesTheUserFile)
{
    write(REG_USER_ACCOUNT, 1);
    EXPECT_FALSE(std::ifstream(m_root.file("/root/user")).good()) << "1 creates nothing";
    EXPECT_EQ(word(REG_USER_ACCOUNT), 1u);

    m_root.write("/root/user", "admin\n");
    // Gives the sandbox a working /bin/rm. A program that does nothing, as for ntpd, would not do
    // here, since the file has to be gone afterwards.
    ASSERT_EQ(::symlink("/bin/rm", m_root.file("/bin/rm").c_str()), 0);
    write(REG_USER_ACCOUNT, 0);
    EXPECT_FALSE(std::ifstream(m_root.file("/root/user")).good());
    EXPECT_EQ(word(REG_USER_ACCOUNT), 0u);
}

// Stop and start are each written twice: repeating one must leave the server in the state it
// already had. A restart has to end with it running.
TEST_F(RegisterWritesTest, RtspStopStartAndRestart)
{
    ASSERT_TRUE(m_service->rtspServer().running()) << "started at start: REG_RTSP_ENABLE is 1";
    const Clock::time_point before = Clock::now();
    write(REG_RTSP_STOP, 1);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500)) << "a stop waits for the thread only";
    EXPECT_FALSE(m_service->rtspServer().running());
    write(REG_RTSP_STOP, 1);
    EXPECT_FALSE(m_service->rtspServer().running());
    write(REG_RTSP_START, 1);
    write(REG_RTSP_START, 1);
    EXPECT_TRUE(m_service->rtspServer().running());
    write(REG_RTSP_RESTART, 1);
    EXPECT_TRUE(m_service->rtspServer().running());
    EXPECT_EQ(word(REG_RTSP_RESTART), 0u) << "commands are not stored";
}

TEST_F(RegisterWritesTest, BootstrapWritesAreSavedOnlyForPersistentRegisters)
{
    // Bytes in the order given; the link-local bit (wire bit 2) is set, as that register
    // always keeps it.
    const uint32_t value = 0x15223344;
    // Taken from the value's own memory, so the test holds for either byte order; on a
    // little-endian host the bytes are 44 33 22 15.
    const std::string expected(reinterpret_cast<const char*>(&value), 4);
    write(GEVRegisterSpace::kNetworkInterfaceConfiguration, value);
    write(0x0018, value);
    const std::string saved = m_root.read("/root/bootstrap.dat");
    // In the saved file a register's address is its offset: the word of 0x0014 lies at byte 20 of
    // 40960.
    ASSERT_EQ(saved.size(), 40960u);
    EXPECT_EQ(saved.substr(0x0014, 4), expected);
    EXPECT_NE(saved.substr(0x0018, 4), expected);
    uint8_t read[4] = {};
    // The register outside the saved set still reads back its new value, so the write was taken
    // and merely kept out of the file.
    m_service->_readReg(0x0018, read, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), 4), expected) << "stored, not saved";
}

// Two requests close together must end in one run. The script isn't expected at once, so the test
// polls for up to 4 seconds.
TEST_F(RegisterWritesTest, ResyncRequestRunsTheScriptOnce)
{
    write(REG_RESYNC_REQUEST, 1);
    write(REG_RESYNC_REQUEST, 1);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(4);
    while (count("/root/resync.sh") == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Time for a second run to show itself; a check right after the first would pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count("/root/resync.sh"), 1u);
}

// The reader thread keeps the hooked read busy while this thread writes 200 values and reads each
// one back.
TEST_F(RegisterWritesTest, ConcurrentReadsAndWritesDoNotInterleave)
{
    // A write loads the stream registers into the encoder configuration, a hooked read
    // stores that configuration back. Interleaved, the read can put the old value over
    // the register between the write's store and its load, and the write is lost.
    const uint32_t encodeType = streamRegister(REG_STREAM_ENCODE_TYPE, 2);
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing) {
            uint32_t value;
            m_service->_readReg(encodeType, &value, 4);
        }
    });
    int lost = 0;
    for (uint32_t i = 1; i <= 200; ++i) {
        // Each round writes a new value, 1000001 up to 1000200, so an older one put back by the
        // reader can't pass for the current one.
        write(encodeType, 1000000 + i);
        // Starts at 0, which is never written, so a read that fills in nothing also counts as
        // lost.
        uint32_t value = 0;
        m_service->_readReg(encodeType, &value, 4);
        lost += value != 1000000 + i;
    }
    // Must come before the join, as the reader loops until it sees the flag.
    writing = false;
    reader.join();
    EXPECT_EQ(lost, 0);
}

} // namespace
