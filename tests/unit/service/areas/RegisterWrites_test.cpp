// Register writes through the write-route table, without a service: what is stored,
// what is refused, and what each action asks of the encoder set-up, the capture side,
// the frame sink's command list, the RTSP server and the camera's own tools.
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/areas/RegisterActionsFixture.h"
#include "support/CommandRecorder.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"
#include "support/WithoutThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

class RegisterWritesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Device reset and NTP run commands: never without a sandbox to catch them.
        ASSERT_FALSE(platform::cameraRoot().empty());
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        m_registers = std::make_unique<RegisterActionsFixture>();
        // Forgets any command run while the registers were being made, so that tests count only
        // their own.
        m_recorder.clear();
    }

    RegisterActionsFixture& registers() { return *m_registers; }
    // Writes one 4-byte word through the write routes and returns their result, 0 or -1. Writes of
    // another length go through the fixture directly.
    int write(uint32_t address, uint32_t value) { return m_registers->write(address, value); }
    uint32_t word(uint32_t address) const { return m_registers->word(address); }
    Calls calls() const { return m_registers->calls(); }
    void clearCalls() { m_registers->log.clear(); }
    // Counts the recorded command lines that contain the text anywhere, so arguments can be
    // matched as well as tool names.
    size_t ran(const std::string& part)
    {
        const Calls all = m_recorder.lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    // Members are destroyed in reverse order: the registers go first and wait for an ntpd run
    // still going, while the sandbox and the recorder it uses are still there.
    TempRoot m_root;
    CommandRecorder m_recorder;
    std::unique_ptr<RegisterActionsFixture> m_registers;
};

// A handled word takes exactly its first four bytes and refuses fewer; a plain register takes any
// length but zero. Refused writes return -1 and leave the map as it was, while commands return 0
// and are not stored.
TEST_F(RegisterWritesTest, StoresExactlyWhatTheRegisterTakes)
{
    struct Case {
        const char* what;
        uint32_t address;
        Bytes data;
        int result;
        Bytes stored; // the 8 bytes at the address afterwards, which start as 0xAA
    };
    // The filling of the eight bytes before each write, so that every byte a write did not touch
    // can be told.
    const uint8_t a = 0xAA;
    const uint32_t plain = 0x11050;
    // The four bytes 0xFF are -1 as a signed word, and 0, 0, 0, 0x80 is the lowest signed value;
    // both must be refused and not taken as very large numbers.
    const Case cases[] = {
        {"8 bytes to a handled word", REG_PIXEL_FORMAT, {1, 2, 3, 4, 5, 6, 7, 8}, 0,
         {1, 2, 3, 4, a, a, a, a}},
        {"8 bytes to a plain register", plain, {1, 2, 3, 4, 5, 6, 7, 8}, 0,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"2 bytes to a handled word are refused", REG_PIXEL_FORMAT, {1, 2}, -1, Bytes(8, a)},
        {"2 bytes to a plain register", plain, {1, 2}, 0, {1, 2, a, a, a, a, a, a}},
        {"no bytes to a handled word", REG_PIXEL_FORMAT, {}, -1, Bytes(8, a)},
        {"no bytes to a plain register", plain, {}, -1, Bytes(8, a)},
        {"no bytes to a command", REG_ACQUISITION_STOP, {}, -1, Bytes(8, a)},
        {"a command is not stored", REG_ACQUISITION_STOP, {5, 0, 0, 0}, 0, Bytes(8, a)},
        {"a capture command record is handed on, not stored", REG_CAPTURE_COMMAND,
         Bytes(156, 7), 0, Bytes(8, a)},
        {"unknown resolution code", REG_STREAM_RESOLUTION, {3, 0, 0, 0}, -1, Bytes(8, a)},
        {"negative resolution code", streamRegister(REG_STREAM_RESOLUTION, 3),
         {0xFF, 0xFF, 0xFF, 0xFF}, -1, Bytes(8, a)},
        {"negative decimation", REG_STREAM_DECIMATION, {0xFF, 0xFF, 0xFF, 0xFF}, -1, Bytes(8, a)},
        {"negative source width", REG_STREAM_SOURCE_WIDTH, {0, 0, 0, 0x80}, -1, Bytes(8, a)},
    };
    RegisterMap& map = registers().map();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Goes straight into the map, so that the filling runs no action and is not refused by a
        // register's own checks.
        map.writeBytes(c.address, Bytes(8, a).data(), 8);
        // Exactly the caller's bytes on the heap: a read past them shows under ASan.
        std::unique_ptr<uint8_t[]> data(new uint8_t[std::max<size_t>(c.data.size(), 1)]);
        std::copy(c.data.begin(), c.data.end(), data.get());
        EXPECT_EQ(registers().write(c.address, data.get(), static_cast<uint32_t>(c.data.size())),
                  c.result);
        Bytes stored(8);
        // Eight bytes are compared even for a four-byte register, which shows a write that spills
        // into the next word.
        map.readBytes(c.address, stored.data(), 8);
        EXPECT_EQ(stored, c.stored);
    }
}

// Writes each register once and compares the full list of calls it causes, so a missing, extra or
// reordered call fails the case.
TEST_F(RegisterWritesTest, ActionsReachTheEncoderAndCaptureSideAtOnce)
{
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t value;
        Calls calls;
    };
    const std::string generic = "/usr/local/bin/test_encode_generic";
    // In order: each case starts from what the one before left.
    const Case cases[] = {
        {"stream 1 frame-factor numerator", REG_STREAM_FRAME_FACTOR_NUM, 15,
         {"setFrameRatePattern 15/30", "setFrameFactor 0 15/30"}},
        {"stream 1 frame-factor denominator", REG_STREAM_FRAME_FACTOR_DEN, 60,
         {"setFrameRatePattern 15/60", "setFrameFactor 0 15/60"}},
        {"flip 1 sets bit 1 and sends the frame factor again", REG_SENSOR_FLIP_1, 1,
         {"SPIWrite 0 39 2", "setFrameRatePattern 15/60", "setFrameFactor 0 15/60"}},
        {"flip 0 adds bit 0", REG_SENSOR_FLIP_0, 7,
         {"SPIWrite 0 39 3", "setFrameRatePattern 15/60", "setFrameFactor 0 15/60"}},
        {"stream 2 quality", streamRegister(REG_STREAM_QUALITY, 2), 40, {"setQuality 1 40"}},
        {"stream 3 quality", streamRegister(REG_STREAM_QUALITY, 3), 41, {"setQuality 2 41"}},
        {"stream 2 frame factor waits for acquisition start",
         streamRegister(REG_STREAM_FRAME_FACTOR_NUM, 2), 15, {}},
        {"GVSP payload", REG_GVSP_PAYLOAD, 1, {"setJpegToSink 1"}},
        {"chunk enable is 0 or 1", REG_CHUNK_ENABLE, 5, {"setChunkEnable 1"}},
        {"capture parameter", REG_CAPTURE_COMMAND_PARAM, 9, {"setCaptureParameter 9"}},
        {"capture command clear", REG_CAPTURE_COMMAND_CLEAR, 0, {"clearCaptureCommands"}},
        {"capture command record", REG_CAPTURE_COMMAND, 1, {"addCaptureCommand 4"}},
        {"PIP restart", REG_PIP_RESTART, 1,
         {generic + " --stop-multi 0~4",
          generic + " --multi-chan-cfg /root/pip.lua --hdmi 1080p --raw-capture 1 --enc-raw-yuv 1",
          "setCapturePaused 1", "setupStreams", "setCapturePaused 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is emptied but the registers are kept, since later cases build on the values of
        // earlier ones.
        clearCalls();
        EXPECT_EQ(write(c.address, c.value), 0);
        EXPECT_EQ(calls(), c.calls);
    }
}

// Format writes change the registers at once but only mark the encoder set-up as out of date. The
// first acquisition start does the rebuild and clears the mark, so the next start does not repeat
// it.
TEST_F(RegisterWritesTest, StreamFormatIsRebuiltAtAcquisitionStartOnly)
{
    // The mode and feed setting are given to the fixture before any write; firstStart is the
    // complete call list of the first acquisition start.
    struct Case {
        const char* what;
        int hdmiMode;
        bool thermalFeed;
        Calls firstStart;
    };
    const std::string start = "startStreams A B C";
    const Case cases[] = {
        {"rebuilt with capture paused", 0, false,
         {"setCapturePaused 1", "setupStreams", "setCapturePaused 0", start}},
        {"the thermal feed runs first", 0, true,
         {"startFeed", "setCapturePaused 1", "setupStreams", "setCapturePaused 0", start}},
        {"never in HDMI mode", 1, false, {start}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, because the update mark, the call log and the recorded
        // set-ups must all start empty.
        m_registers = std::make_unique<RegisterActionsFixture>();
        registers().hdmiMode = c.hdmiMode;
        registers().thermalFeed = c.thermalFeed;
        write(streamRegister(REG_STREAM_FRAME_FACTOR_NUM, 2), 15);
        // Code 512 stands for decimation 2 and a width of 1920 here, as the checks below show.
        write(REG_STREAM_RESOLUTION, 512);
        EXPECT_EQ(calls(), Calls{}) << "nothing reaches the encoder yet";
        EXPECT_TRUE(registers().needUpdateVideoFormat);
        // Readers already see the new geometry.
        EXPECT_EQ(word(REG_STREAM_DECIMATION), 2u);
        EXPECT_EQ(word(REG_STREAM_WIDTH), 1920u);
        EXPECT_EQ(word(REG_STREAM3_RESOLUTION_MASK), 0x2FEu);

        write(REG_ACQUISITION_START, 1);
        EXPECT_EQ(calls(), c.firstStart);
        EXPECT_FALSE(registers().needUpdateVideoFormat) << "cleared in HDMI mode as well";
        EXPECT_EQ(word(REG_ACQUISITION_STATUS), 1u);
        // In HDMI mode no set-up takes place, so there is none to look at.
        if (c.hdmiMode == 0) {
            // An assertion and not an expectation, because the next line takes the first element.
            ASSERT_EQ(registers().encoder.setUps().size(), 1u);
            const Streams& setUp = registers().encoder.setUps()[0];
            EXPECT_EQ(setUp[0].resolution, 512);
            EXPECT_EQ(setUp[0].decimation, 2);
            EXPECT_EQ(setUp[0].width, 1920);
            // The set-up counts streams from 0, so this is the numerator written to stream 2
            // above: changes to different streams arrive in the same single set-up.
            EXPECT_EQ(setUp[1].frameFactorNum, 15);
        }

        clearCalls();
        write(REG_ACQUISITION_START, 1);
        EXPECT_EQ(calls(), Calls{start}) << "a second start only starts the streams";
        write(REG_ACQUISITION_STOP, 1);
        EXPECT_EQ(word(REG_ACQUISITION_STATUS), 0u);
    }
}

TEST_F(RegisterWritesTest, FourthStreamIsNeverStarted)
{
    // The words after stream 3's block are plain storage: an enable there, written by a
    // client or brought back by a user set, starts nothing.
    const uint32_t stream4Enable = streamRegister(REG_STREAM_ENABLE, 4);
    // The way the enable bit gets into the map differs from case to case, so it is a function. A
    // lambda that captures nothing converts to this pointer, so the fixture and address are passed
    // in.
    struct Case {
        const char* what;
        void (*enable)(RegisterActionsFixture& registers, uint32_t address);
    };
    const Case cases[] = {
        {"client write",
         [](RegisterActionsFixture& registers, uint32_t address) { registers.write(address, 1); }},
        {"loaded user set",
         [](RegisterActionsFixture& registers, uint32_t address) {
             registers.map().setValue(address, 1);
             // Saves the map with the bit set and then clears it, so the 1 checked at the end can
             // only have come from the load. The assertion leaves just the lambda, not the whole
             // test.
             ASSERT_EQ(registers.map().saveFile("/root/UserSet1.dat"), 0);
             registers.map().setValue(address, 0);
             registers.write(REG_USER_SET_SELECTOR, 1);
             registers.write(REG_USER_SET_LOAD, 1);
             ASSERT_EQ(registers.word(address), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_registers = std::make_unique<RegisterActionsFixture>();
        c.enable(registers(), stream4Enable);
        // Index 3 is the fourth stream, as the encoder counts from 0.
        EXPECT_FALSE(registers().encoder.stream(3).enable);
        // Checked for the client write only; a loaded user set may well ask for a rebuild, and
        // that is no error here.
        EXPECT_FALSE(registers().needUpdateVideoFormat && std::string(c.what) == "client write")
            << "not a stream-format register";
        // Starts twice, as the first start may rebuild the set-up and the second works from what
        // that left behind.
        write(REG_ACQUISITION_START, 1);
        write(REG_ACQUISITION_START, 1);
        // Only the last call is compared, because set-up calls may come before it.
        EXPECT_EQ(calls().back(), "startStreams A B C");
    }
}

TEST_F(RegisterWritesTest, PipEnableDecidesWhetherStreamThreeStarts)
{
    const uint32_t stream3Enable = streamRegister(REG_STREAM_ENABLE, 3);
    // Writing the PIP enable also changes stream 3's enable word at once; the encoder follows at
    // the next acquisition start.
    write(REG_PIP_ENABLE, 0);
    EXPECT_EQ(word(stream3Enable), 0u);
    write(REG_ACQUISITION_START, 1);
    EXPECT_EQ(registers().encoder.setUps().size(), 1u) << "PIP changes are applied at acquisition start";
    EXPECT_EQ(calls().back(), "startStreams A B");
    EXPECT_EQ(word(stream3Enable), 0u) << "not undone by the set-up";

    // Without this the first call in the log would still be one from the start with PIP off.
    clearCalls();
    write(REG_PIP_ENABLE, 1);
    write(REG_ACQUISITION_START, 1);
    // The encoder must hear of the PIP change before anything else happens, and the start of the
    // streams comes last.
    EXPECT_EQ(calls().front(), "setPipEnabled 1");
    EXPECT_EQ(calls().back(), "startStreams A B C");
    EXPECT_EQ(word(stream3Enable), 1u);
}

// The name ends up on a command line, so the sync write refuses one with shell characters, white
// space or a leading dash, as well as an empty one. Refused means -1 and no command run.
TEST_F(RegisterWritesTest, NtpRunsOnlyForAHostNameOrAddress)
{
    struct Case {
        std::string server; // the register's bytes up to and with its NUL
        bool runs;
    };
    // The lengths count the NUL: "pool.example" is 12 characters, so 13 bytes. 255 characters and
    // a NUL just fill the 256-byte register and are accepted; 256 characters leave no room for the
    // NUL and are refused.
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
        // The cases differ in length, so the register is cleared first; otherwise the end of a
        // longer earlier name could stay behind the new one.
        const Bytes clear(256, 0);
        registers().write(REG_NTP_SERVER, clear.data(), 256);
        registers().write(REG_NTP_SERVER, c.server.data(), static_cast<uint32_t>(c.server.size()));
        // Emptied after the name is stored and right before the sync, so what is recorded comes
        // from the sync alone.
        m_recorder.clear();
        EXPECT_EQ(write(REG_NTP_SYNC, 1), c.runs ? 0 : -1);
        // The command line carries the name without its NUL. Where there is none, find gives npos
        // and the whole string is taken, though that case runs nothing.
        const std::string name = c.server.substr(0, c.server.find('\0'));
        if (c.runs) {
            // The write returns before ntpd has necessarily been recorded, so the test waits for
            // the first line and then compares the list.
            EXPECT_TRUE(eventually([&] { return !m_recorder.lines().empty(); }));
            EXPECT_EQ(m_recorder.lines(), Calls{"/usr/sbin/ntpd -dq -p " + name});
        } else {
            EXPECT_EQ(ran("ntpd"), 0u);
            // Looks for the command hidden in the refused names as well, in case a shell ran it
            // without ntpd.
            EXPECT_EQ(ran("reboot"), 0u);
        }
    }
}

// However often the sync is written, one ntpd runs at a time: writes made while it runs
// make one more run after it, for the server written last.
TEST_F(RegisterWritesTest, NtpRunsOneAtATime)
{
    // The parent directory comes first, since mkdir makes one level at a time.
    for (const char* dir : {"/usr", "/usr/sbin"})
        ::mkdir(m_root.file(dir).c_str(), 0755);
    // Each run notes its server; one that finds another still running notes the overlap.
    // The sandbox's PATH has no tools: the script names the system's own.
    m_root.write("/usr/sbin/ntpd", "#!/bin/sh\nd=${0%/*}\n"
                                   "/bin/mkdir \"$d/running\" 2>/dev/null || echo overlap >> \"$d/runs\"\n"
                                   "/bin/sleep 0.3\necho \"$3\" >> \"$d/runs\"\n/bin/rmdir \"$d/running\"\n");
    ::chmod(m_root.file("/usr/sbin/ntpd").c_str(), 0755);
    // The first run takes a.example. The other four are written while it sleeps and each replaces
    // the one before, so a single further run for e.example is expected.
    const std::string servers[] = {"a.example", "b.example", "c.example", "d.example", "e.example"};
    for (const std::string& server : servers) {
        const Bytes clear(256, 0);
        registers().write(REG_NTP_SERVER, clear.data(), 256);
        registers().write(REG_NTP_SERVER, server.data(), static_cast<uint32_t>(server.size()));
        // Returns 0 also while a run is going: the request is then kept for later and not refused.
        EXPECT_EQ(write(REG_NTP_SYNC, 1), 0);
        // Waits until the first run has made its marker directory. Without the wait the next name
        // could be stored before the first run had picked up its own.
        if (server == servers[0]) {
            EXPECT_TRUE(eventually([&] { return ::access(m_root.file("/usr/sbin/running").c_str(), F_OK) == 0; }));
        }
    }
    // The second run starts only after the first has ended and each sleeps 0.3 seconds, so a
    // generous limit is given for slow machines.
    EXPECT_TRUE(eventually([&] { return m_root.read("/usr/sbin/runs").find("e.example") != std::string::npos; },
                           std::chrono::milliseconds(10000)));
    // The script notes its server before it removes its marker, so the last run may not be
    // finished when the wait above ends. The file is read only after this.
    m_registers.reset(); // waits for a run still going
    const std::string runs = m_root.read("/usr/sbin/runs");
    EXPECT_EQ(runs.find("overlap"), std::string::npos) << runs;
    // The script notes its third argument, the server that follows -dq and -p. The exact text also
    // shows that b, c and d were never run.
    EXPECT_EQ(runs, "a.example\ne.example\n") << "the first run, then one for the writes made meanwhile";
}

// Out of threads, the sync write is refused and runs nothing, and the runner is left
// idle: once threads can be had, the same write runs ntpd.
TEST_F(RegisterWritesTest, NtpSyncWithoutAThreadIsRefusedAndALaterOneRuns)
{
    const std::string server = "pool.example";
    // The one extra byte is the string's NUL, without which the name would not be ended by this
    // write.
    registers().write(REG_NTP_SERVER, server.c_str(), static_cast<uint32_t>(server.size() + 1));
    // Every step that can go wrong returns its own number, 1 to 5, and 0 means all went well, so
    // the result tells which step failed.
    const WithoutThreadsRun run = runWithoutThreads([this](ThreadLimit& threads) {
        // Written by a GVCP or pipe receive thread, where nothing catches a throw.
        const auto sync = [this]() noexcept { return write(REG_NTP_SYNC, 1); };
        if (sync() != -1)
            return 1;
        // The refused write must not have run ntpd in some other way either.
        if (ran("ntpd") != 0)
            return 2;
        if (!threads.lift())
            return 3;
        // A runner left marked running would only queue this one, and run nothing.
        if (sync() != 0)
            return 4;
        // Waits for exactly one run: the refused request must not be made up for later by a second
        // one.
        const bool ranOnce =
            eventually([this] { return ran("ntpd -dq -p pool.example") == 1; }, std::chrono::seconds(30));
        m_registers.reset(); // joins the runner's thread
        return ranOnce ? 0 : 5;
    });
    // Where the thread limit cannot be set up the test has nothing to say, so it is skipped with
    // the reason.
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    // The result means something only if the run ended by itself, hence an assertion before it is
    // read.
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
}

// Writing 0 removes the file, writing 1 does nothing to it, and both values are stored.
TEST_F(RegisterWritesTest, UserAccountZeroRemovesTheUserFile)
{
    write(REG_USER_ACCOUNT, 1);
    EXPECT_FALSE(std::ifstream(m_root.file("/root/user")).good()) << "1 creates nothing";
    EXPECT_EQ(word(REG_USER_ACCOUNT), 1u);

    m_root.write("/root/user", "admin\n");
    // The removal runs the camera's rm inside the sandbox, so the system's own is linked in there;
    // without it the file would stay.
    ASSERT_EQ(::symlink("/bin/rm", m_root.file("/bin/rm").c_str()), 0);
    write(REG_USER_ACCOUNT, 0);
    EXPECT_FALSE(std::ifstream(m_root.file("/root/user")).good());
    EXPECT_EQ(word(REG_USER_ACCOUNT), 0u);
}

// Device commands act on every write, also when the same value is written again, and the register
// never keeps the value.
TEST_F(RegisterWritesTest, DeviceCommandsAreNotStored)
{
    struct Case {
        const char* what;
        uint32_t address;
        Calls commands;
        // What the resync flag must be after both writes; a device reset must leave it alone.
        bool resyncRequested;
    };
    const Case cases[] = {
        {"resync request, twice", REG_RESYNC_REQUEST, {}, true},
        {"device reset", REG_DEVICE_RESET, {"/bin/sync", "/sbin/shutdown -r now"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves the flag set, so it is cleared before each one.
        registers().resyncRequested = false;
        m_recorder.clear();
        // Starts the word at 0, so that a 0 afterwards shows that the written 1 was not stored.
        registers().map().setValue(c.address, 0);
        EXPECT_EQ(write(c.address, 1), 0);
        EXPECT_EQ(write(c.address, 1), 0);
        // The case's commands twice over, in order: for the reset that is sync, shutdown, sync,
        // shutdown. Sync has to come before the shutdown so that data reaches the disk first.
        Calls expected;
        for (int i = 0; i < 2; ++i)
            expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(m_recorder.lines(), expected);
        EXPECT_EQ(registers().resyncRequested.load(), c.resyncRequested);
        EXPECT_EQ(word(c.address), 0u);
    }
}

// Follows one server through start, stop and restart; stopping a stopped server or starting a
// running one must change nothing.
TEST_F(RegisterWritesTest, RtspStopStartAndRestart)
{
    const RTSPServer& rtsp = registers().rtsp;
    registers().actions.streaming().startIfEnabled(registers().map());
    ASSERT_TRUE(rtsp.running()) << "started at start: REG_RTSP_ENABLE is 1";
    // A steady clock, since a change of the system time must not alter the measured stop.
    const auto before = std::chrono::steady_clock::now();
    write(REG_RTSP_STOP, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500))
        << "a stop waits for the thread only";
    EXPECT_FALSE(rtsp.running());
    write(REG_RTSP_STOP, 1);
    EXPECT_FALSE(rtsp.running());
    write(REG_RTSP_START, 1);
    write(REG_RTSP_START, 1);
    EXPECT_TRUE(rtsp.running());
    write(REG_RTSP_RESTART, 1);
    EXPECT_TRUE(rtsp.running());
    EXPECT_EQ(word(REG_RTSP_RESTART), 0u) << "commands are not stored";

    // Set in the map only, without a write action, as the enable register is meant to matter at
    // the next start here.
    registers().map().setValue(REG_RTSP_ENABLE, 0);
    // The server still runs from the restart above and has to be stopped first, or the last check
    // could not tell whether it was started again.
    write(REG_RTSP_STOP, 1);
    registers().actions.streaming().startIfEnabled(registers().map());
    EXPECT_FALSE(rtsp.running()) << "not started at start while REG_RTSP_ENABLE is 0";
}

} // namespace
