// Driver access: the buffer maps and what a failure of each leaves, capture threads,
// sensor-side register access, the DPTZ windows and the thermal range.
#include "control/AmbaControl.h"
#include "platform/Command.h"
#include "platform/Iav.h"
#include "registers/ModelRegisterMaps.h"
#include "registers/Registers.h"
#include "service/areas/WindowArea.h"
#include "sim/IavControl.h"
#include "support/CommandRecorder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Makes AmbaControl usable on its own by giving its callbacks empty bodies; the tests look at
// return codes, maps and the simulated driver, not at delivered frames.
class TestControl : public AmbaControl {
public:
    void onFrame(const uint8_t*) override {}
    void onStatistics(const int32_t*, int32_t, int32_t, int32_t, double) override {}
    void setFrameHoldOffMark(int64_t) override {}
};

class AmbaControlTest : public ::testing::Test {
protected:
    // openDriver() needs the device file to exist under the temporary root, so an empty one is
    // enough. The simulator's state is static and outlives a test, so it is reset both here and in
    // TearDown(); otherwise an injected failure could hit the next test.
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        sim::IavControl::reset();
    }
    void TearDown() override { sim::IavControl::reset(); }

    TempRoot m_root;
};

TEST_F(AmbaControlTest, EachMapFailureIsReportedAndTheRestStillMapped)
{
    using platform::IAV_IOC_QUERY_BUF;
    struct Case {
        unsigned long request;
        // The buffer id as the driver counts it: 0 is DSP memory, 1 the bitstream, 2 the user
        // buffer and 4 the overlay. It narrows the injected failure to that one buffer.
        int64_t buffer;
        const char* message;
    };
    const Case cases[] = {
        {IAV_IOC_QUERY_BUF, 1, "[ERROR] map bsb failed"},
        {sim::kIavMmap, 1, "[ERROR] map bsb failed"},
        {IAV_IOC_QUERY_BUF, 0, "[ERROR] map dsp failed"},
        {sim::kIavMmap, 0, "[ERROR] map dsp failed"},
        {IAV_IOC_QUERY_BUF, 4, "[ERROR] map overlay failed"},
        {sim::kIavMmap, 4, "[ERROR] map overlay failed"},
        {IAV_IOC_QUERY_BUF, 2, "[ERROR] map ufm failed"},
        {sim::kIavMmap, 2, "[ERROR] map ufm failed"},
    };
    for (const Case& c : cases) {
        sim::IavControl::reset();
        // Fails one request for one buffer only, so the requests for the other buffers succeed.
        sim::IavControl::failNext(c.request, EIO, 1, c.buffer);
        TestControl control;
        ::testing::internal::CaptureStdout();
        // A failed map does not fail the open: the result stays 0, and callers have to check the
        // buffer's pointer.
        EXPECT_EQ(control.openDriver(), 0);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find(c.message), std::string::npos) << c.message << "\n" << output;
        // Indexed by driver buffer id, which is why slot 3 holds a null placeholder; the loop
        // below skips that id.
        const MappedBuffer* buffers[] = {&control.dspBuffer(), &control.bitstreamBuffer(),
                                         &control.userBuffer(), nullptr,
                                         &control.overlayBuffer()};
        // Checks both directions: the failed buffer is null and each of the other three is mapped.
        for (int64_t id : {0, 1, 2, 4})
            EXPECT_EQ(buffers[id]->map == nullptr, id == c.buffer) << c.message << " buffer " << id;
    }
}

TEST_F(AmbaControlTest, BitstreamIsMappedTwiceItsSize)
{
    TestControl control;
    ASSERT_EQ(control.openDriver(), 0);
    const MappedBuffer& bsb = control.bitstreamBuffer();
    ASSERT_NE(bsb.map, nullptr);
    // `size` is the length of the buffer itself, while `mappedLength` is the doubled span of
    // address space. Only reads through the map may run past `size`.
    EXPECT_EQ(bsb.mappedLength, size_t(bsb.size) * 2);
    // The second half mirrors the first: a frame across the end reads in one piece.
    EXPECT_EQ(bsb.map[bsb.size + 123], bsb.map[123]);
}

TEST_F(AmbaControlTest, MissingDriverLeavesTheCameraWithoutCapture)
{
    ::unlink(m_root.file("/dev/iav").c_str());
    TestControl control;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(control.openDriver(), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("failed to open /dev/iav"),
              std::string::npos);
    EXPECT_EQ(control.iavFd(), -1);
    // startCapture() depends on a successful openDriver(); without one it refuses and leaves the
    // running flag false.
    EXPECT_EQ(control.startCapture(), -1) << "no loops to spin on a descriptor never opened";
    EXPECT_FALSE(control.captureRunning());
}

// map_efm() has three outcomes. With no partition enabled it succeeds without mapping; with just
// one it fails, as the two are used together; with both it maps them, unless the resource query or
// the mmap fails, and then neither partition stays mapped.
TEST_F(AmbaControlTest, EfmPartitionsAreMappedOnlyWhenBothAreEnabled)
{
    struct Case {
        // A bit mask with one bit per partition: 1 and 2 each enable a single one, 3 enables both.
        uint32_t partitionMap;
        unsigned long failing;   // request made to fail once, or 0
        int result;
        bool mapped;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, 0, false, "map_efm() done"},
        {1, 0, -1, false, "Please enable EFM partition for dsp partition!"},
        {2, 0, -1, false, "Please enable EFM partition for dsp partition!"},
        {3, 0, 0, true, "dsp_partition_map = 00000003"},
        {3, platform::IAV_IOC_GET_SYSTEM_RESOURCE, -1, false, "IAV_IOC_GET_SYSTEM_RESOURCE error"},
        {3, sim::kIavMmap, -1, false, "mmap (5) failed: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "partition map " << c.partitionMap << ", failing " << c.failing);
        sim::IavControl::reset();
        sim::IavControl::setDspPartitionMap(c.partitionMap);
        TestControl control;
        ASSERT_EQ(control.openDriver(), 0);
        // Armed only after openDriver(), which issues mmap requests of its own; armed earlier, the
        // failure would be used up there and never reach map_efm().
        if (c.failing != 0)
            sim::IavControl::failNext(c.failing, EIO);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(control.map_efm(), c.result);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        for (int partition = 0; partition < 2; ++partition)
            EXPECT_EQ(control.efmBuffer(partition).map != nullptr, c.mapped) << partition;
        if (!c.mapped)
            continue;
        // The partitions are the DSP memory's last two, in order: what is written through
        // one shows in the DSP buffer at its place.
        const MappedBuffer& dsp = control.dspBuffer();
        for (int partition = 0; partition < 2; ++partition) {
            const MappedBuffer& efm = control.efmBuffer(partition);
            // Guards the checks that follow: a zero size would leave no byte to write through the
            // map.
            ASSERT_GT(efm.size, 0u);
            // Partition 0 starts two partition sizes before the end of DSP memory and partition 1
            // starts one size before it. Multiplying in 64 bits keeps the product from wrapping.
            EXPECT_EQ(efm.offset, dsp.offset + dsp.size - (2 - partition) * uint64_t(efm.size));
            // Each partition gets its own value, 0x5A and 0x5B, so two maps of the same memory
            // would not pass.
            efm.map[0] = static_cast<uint8_t>(0x5A + partition);
            EXPECT_EQ(dsp.map[efm.offset - dsp.offset], 0x5A + partition);
        }
    }
}

// Start and stop must alternate: a stop with no capture running and a second start both answer -1
// and change nothing.
TEST_F(AmbaControlTest, CaptureThreadsStartOnceAndStopPromptly)
{
    TestControl control;
    ASSERT_EQ(control.openDriver(), 0);
    EXPECT_EQ(control.stopCapture(), -1);
    EXPECT_EQ(control.startCapture(), 0);
    EXPECT_EQ(control.startCapture(), -1);
    // The time limit shows that the capture loops notice the stop by themselves; one blocked in an
    // endless wait would hold up stopCapture().
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(control.stopCapture(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(control.stopCapture(), -1);
}

TEST_F(AmbaControlTest, BothBaseOperationsAnswerZero)
{
    TestControl control;
    BaseControl& base = control;
    EXPECT_EQ(base.reservedOperation0(), 0);
    EXPECT_EQ(base.reservedOperation1(), 0);
}

TEST_F(AmbaControlTest, CaptureThreadBodiesEndWithTheirExitCodes)
{
    // The using declarations make the thread bodies public, so the test can call them directly,
    // without starting threads.
    struct Loops : TestControl {
        using AmbaControl::doCaptureLoopBSB;
        using AmbaControl::doCaptureLoopDSP;
        using AmbaControl::doFeedImageLoop;
        using AmbaControl::doVcapSyncLoop;
    };
    struct Case {
        const char* name;
        // A member pointer of the derived type, since that is where the bodies are accessible;
        // they are called on `control` itself.
        int (Loops::*body)();
        int code;
    };
    const Case cases[] = {
        {"bitstream", &Loops::doCaptureLoopBSB, 10000},
        {"DSP", &Loops::doCaptureLoopDSP, 10001},
        {"VCAP sync", &Loops::doVcapSyncLoop, 10002},
        {"thermal feed", &Loops::doFeedImageLoop, 10003},
    };
    // startCapture() is deliberately not called. With the running flag unset each body returns on
    // the test's own thread; with it set, the call would loop.
    Loops control;
    ASSERT_EQ(control.openDriver(), 0);
    ::testing::internal::CaptureStdout();
    // Not running: each body ends at its first run check.
    for (const Case& c : cases)
        EXPECT_EQ((control.*c.body)(), c.code) << c.name;
    ::testing::internal::GetCapturedStdout();
}

// On models P and Q the sensor shares its line with another device, so an access with chip select
// 0 is wrapped in two tool calls: `-v 0x00` switches to the sensor and `-v 0x01` switches back.
// Chip select 1 and the other models issue no command.
TEST_F(AmbaControlTest, SensorAccessIsSwitchedOnlyOnSingleSensorBoards)
{
    struct Case {
        int model;
        int chipSelect;
        bool switched;
    };
    const Case cases[] = {{'P', 0, true}, {'Q', 0, true}, {'P', 1, false}, {'R', 0, false},
                          {'V', 0, false}};
    for (const Case& c : cases) {
        TestControl control;
        // The model decides whether SPIWrite() switches the line, so it is set before the first
        // access.
        control.setModel(c.model, 0);
        ASSERT_EQ(control.openDriver(), 0);
        // Drops any accesses made while the driver was opened, so the count below covers just the
        // one write. The recorder is created after the open for the same reason.
        sim::IavControl::clearVinAccesses();
        CommandRecorder recorder;
        EXPECT_EQ(control.SPIWrite(c.chipSelect, 4, 0x2218), 0);
        const std::vector<std::string> expected =
            c.switched ? std::vector<std::string>{"/usr/local/bin/test_vin -x 21 -v 0x00",
                                                  "/usr/local/bin/test_vin -x 21 -v 0x01"}
                       : std::vector<std::string>{};
        EXPECT_EQ(recorder.lines(), expected) << char(c.model) << " cs " << c.chipSelect;
        const std::vector<sim::IavVinAccess> accesses = sim::IavControl::vinAccesses();
        ASSERT_EQ(accesses.size(), 1u);
        EXPECT_TRUE(accesses[0].write);
        // The driver sees source 0 whichever chip select was asked for; the choice of device lies
        // in the line switch, not in the request.
        EXPECT_EQ(accesses[0].sourceId, 0u);
        EXPECT_EQ(accesses[0].address, 4u);
        EXPECT_EQ(accesses[0].value, 0x2218u);

        uint32_t value = 0;
        // Reads through chip select 1, which needs no switch, and finds the value even where the
        // write used 0.
        EXPECT_EQ(control.SPIRead(1, 4, &value), 0);
        EXPECT_EQ(value, 0x2218u) << "the driver answers what was written";
    }
}

// Hands the board-line commands the daemon runs to the simulated board as they run, the
// way the tool switches the lines before the command returns.
class BoardLines : public platform::CommandObserver {
public:
    // Registers itself for the lifetime of the object. The destructor sets the observer to null
    // and does not restore an earlier one, so this must not be nested inside another observer's
    // scope.
    BoardLines() { platform::setCommandObserver(this); }
    ~BoardLines() override { platform::setCommandObserver(nullptr); }
    void onCommand(const std::string& commandLine) override
    {
        // The trailing space is part of the prefix, so what remains are the bare arguments:
        // `/usr/local/bin/test_vin -x 21 -v 0x00` is passed on as `-x 21 -v 0x00`. Initialising a
        // function-local static is thread-safe, which matters as commands may come from several
        // threads.
        static const std::string kTool = "/usr/local/bin/test_vin ";
        if (commandLine.compare(0, kTool.size(), kTool) == 0)
            sim::IavControl::runVinCommand(commandLine.substr(kTool.size()));
    }
};

TEST_F(AmbaControlTest, SensorAndFpgaAccessesOfTwoThreadsEachReachTheirOwnDevice)
{
    // A register write on one thread and the automatic exposure on another: an FPGA write
    // between the switch to the sensor and its write would land on the sensor.
    constexpr uint32_t kSensorAddress = 39;
    constexpr uint32_t kFpgaAddress = 0x2000;
    constexpr int kRounds = 100;
    TestControl control;
    // A model whose sensor access is switched; on the others there would be no window between
    // switch and write to protect.
    control.setModel('P', 0);
    ASSERT_EQ(control.openDriver(), 0);
    sim::IavControl::clearVinAccesses();
    BoardLines lines;
    ::testing::internal::CaptureStdout();
    // Each round is one write and one read, and each of them has to switch to the sensor, access
    // it and switch back as one unit against the other thread.
    std::thread sensor([&] {
        for (int i = 0; i < kRounds; ++i) {
            control.SPIWrite(0, kSensorAddress, uint32_t(i));
            uint32_t value = 0;
            control.SPIRead(0, kSensorAddress, &value);
        }
    });
    std::thread fpga([&] {
        for (int i = 0; i < kRounds; ++i)
            control.SPIWrite(1, kFpgaAddress, uint32_t(i));
    });
    sensor.join();
    fpga.join();
    ::testing::internal::GetCapturedStdout();

    const std::vector<sim::IavVinAccess> accesses = sim::IavControl::vinAccesses();
    // Two sensor accesses and one FPGA access per round, so 3 * 100 = 300; a lost access fails
    // here, before the routing is looked at.
    ASSERT_EQ(accesses.size(), size_t(3 * kRounds));
    size_t misrouted = 0;
    // An access is misrouted when its side and its address disagree, which catches both errors:
    // address 39 reaching the FPGA, and address 0x2000 reaching the sensor.
    for (const sim::IavVinAccess& access : accesses)
        if (access.sensorSide != (access.address == kSensorAddress))
            ++misrouted;
    EXPECT_EQ(misrouted, 0u);
    // Every sensor access ends by switching back, so whichever thread finishes last, the line
    // selects the FPGA.
    EXPECT_EQ(sim::IavControl::boardState().spiSelect, 1u) << "left on the FPGA";
}

// The window registers' operations on the driver: the DPTZ windows as the simulated
// driver takes them, the thermal range as the capture side keeps it, the raw SPI read.
class WindowAreaOnTheDriverTest : public AmbaControlTest {
protected:
    // The base SetUp() has to come first, as it creates the device file that openDriver() opens.
    // The window area is built last, from the opened control.
    void SetUp() override
    {
        AmbaControlTest::SetUp();
        m_control = std::make_unique<TestControl>();
        // The model with the thermal windows; its sensor is reached without the switch.
        m_control->setModel('S', 0);
        ASSERT_EQ(m_control->openDriver(), 0);
        m_map = createRegisterMap('S', 0);
        // The one control object fills both constructor parameters.
        m_window = std::make_unique<WindowArea>(*m_control, *m_control);
    }
    void TearDown() override
    {
        // Taken down in reverse order: the window area works on the control and must go before it,
        // and the simulator is reset once the control is gone.
        m_window.reset();
        m_control.reset();
        AmbaControlTest::TearDown();
    }

    std::unique_ptr<TestControl> m_control;
    std::unique_ptr<RegisterMap> m_map;
    std::unique_ptr<WindowArea> m_window;
};

// Positions and sizes are rounded down, not to the nearest step. Buffer 2 asks for 333x250 at (7,
// 9) and gets 320x240 at (4, 8); buffer 1 keeps its position (100, 60) while 1000x500 becomes
// 992x496.
TEST_F(WindowAreaOnTheDriverTest, DptzWindowsReachTheDriverAlignedAndApplied)
{
    m_map->setValue(REG_DPTZ_BUF2_X, 7);
    m_map->setValue(REG_DPTZ_BUF2_Y, 9);
    m_map->setValue(REG_DPTZ_BUF2_WIDTH, 333);
    m_map->setValue(REG_DPTZ_BUF2_HEIGHT, 250);
    m_map->setValue(REG_DPTZ_BUF1_X, 100);
    m_map->setValue(REG_DPTZ_BUF1_Y, 60);
    m_map->setValue(REG_DPTZ_BUF1_WIDTH, 1000);
    m_map->setValue(REG_DPTZ_BUF1_HEIGHT, 500);
    // Buffer 2 goes first on purpose: the driver records windows in the order they are applied,
    // and the expected list follows that order.
    ASSERT_EQ(m_window->_applyDptzBuffer2(*m_map), 0);
    ASSERT_EQ(m_window->_applyDptzBuffer1(*m_map), 0);

    const std::vector<platform::IavVideoProc> applied = sim::IavControl::appliedVideoProcs();
    ASSERT_EQ(applied.size(), 2u);
    struct Expected {
        uint32_t buffer;
        platform::IavWindow output;
    };
    const Expected expected[] = {{2, {4, 8, 320, 240}}, {1, {100, 60, 992, 496}}};
    for (size_t i = 0; i < applied.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(applied[i].kind, platform::kIavVideoProcMultiChanDptz);
        EXPECT_EQ(applied[i].channel, 1u);
        EXPECT_EQ(applied[i].buffer, expected[i].buffer);
        // The input window is the same for both buffers, the whole 320x240 picture from its
        // origin; the registers only shape the output window.
        EXPECT_EQ(applied[i].input.x, 0u);
        EXPECT_EQ(applied[i].input.y, 0u);
        EXPECT_EQ(applied[i].input.width, 320u);
        EXPECT_EQ(applied[i].input.height, 240u);
        EXPECT_EQ(applied[i].output.x, expected[i].output.x);
        EXPECT_EQ(applied[i].output.y, expected[i].output.y);
        EXPECT_EQ(applied[i].output.width, expected[i].output.width);
        EXPECT_EQ(applied[i].output.height, expected[i].output.height);
    }

    // A window the driver refuses (narrower than one block, or a failed request) is not
    // applied.
    m_map->setValue(REG_DPTZ_BUF2_WIDTH, 31);
    EXPECT_LT(m_window->_applyDptzBuffer2(*m_map), 0);
    EXPECT_EQ(sim::IavControl::appliedVideoProcs().size(), 2u);

    // The width is valid again, so the injected error is the only thing that can make this call
    // fail. The count staying at 2 shows the refused window was not recorded.
    m_map->setValue(REG_DPTZ_BUF2_WIDTH, 64);
    sim::IavControl::failNext(platform::IAV_IOC_CFG_VIDEO_PROC, EIO);
    EXPECT_LT(m_window->_applyDptzBuffer2(*m_map), 0);
    EXPECT_EQ(sim::IavControl::appliedVideoProcs().size(), 2u);
}

TEST_F(WindowAreaOnTheDriverTest, ThermalRangeIsKeptByNameNotByAddress)
{
    // Address order: manual range, minimum, maximum, span, span mode.
    m_map->setValue(REG_THERMAL_MANUAL_RANGE, 1);
    // The five values all differ, so two fields swapped while copying would show up.
    m_map->setValue(REG_THERMAL_RANGE_MIN, 27315);
    m_map->setValue(REG_THERMAL_RANGE_MAX, 37315);
    m_map->setValue(REG_THERMAL_RANGE_SPAN, 1000);
    m_map->setValue(REG_THERMAL_SPAN_MODE, 2);
    m_window->_mirrorThermalRange(*m_map);
    // The values are read back from the control, which holds the range once _mirrorThermalRange()
    // has copied it out of the registers.
    const ThermalRange range = m_control->thermalRange();
    EXPECT_EQ(range.manualRange, 1u);
    EXPECT_EQ(range.spanMode, 2u);
    EXPECT_EQ(range.rangeMin, 27315u);
    EXPECT_EQ(range.rangeMax, 37315u);
    EXPECT_EQ(range.rangeSpan, 1000u);
}

TEST_F(WindowAreaOnTheDriverTest, SpiReadAsksTheSensorThroughTheDriver)
{
    ASSERT_EQ(m_control->SPIWrite(0, 0x3A, 0x5C), 0);
    m_map->setValue(REG_SPI_ADDRESS, 0x3A);
    // A value the sensor does not hold, so a read that never stored its result would be noticed.
    m_map->setValue(REG_SPI_VALUE, 0xFFFF);
    ASSERT_EQ(m_window->writeSpiRead(*m_map, REG_SPI_READ, 1), 0);
    EXPECT_EQ(m_map->getValue(REG_SPI_VALUE), 0x5Cu);

    // A failed driver read is not reported to the caller: the register write still returns 0, and
    // the value register becomes 0 instead of keeping the earlier 0x5C.
    sim::IavControl::failNext(platform::IAV_IOC_VIN_REG_READ, EIO);
    ASSERT_EQ(m_window->writeSpiRead(*m_map, REG_SPI_READ, 1), 0);
    EXPECT_EQ(m_map->getValue(REG_SPI_VALUE), 0u);
}

} // namespace

namespace {

// The pattern is a table of 255 slots telling which frames to deliver. The count is 255 *
// numerator / denominator, rounded down: 1/2 gives 127 and 1/3 gives 85. Ratios above one, and
// those with a zero or negative term, deliver every frame.
TEST(FrameRatePattern, SpreadsDeliveredFramesEvenly)
{
    TempRoot root;
    TestControl control;
    struct Case {
        int numerator;
        int denominator;
        int delivered; // of 255
    };
    const Case cases[] = {{1, 1, 255}, {1, 2, 127}, {30, 30, 255}, {1, 3, 85},
                          {2, 1, 255}, {1, 0, 255}, {0, 0, 255},  {-1, 2, 255}};
    for (const Case& c : cases) {
        control.setFrameRatePattern(c.numerator, c.denominator);
        int delivered = 0;
        for (size_t i = 0; i < 255; ++i)
            delivered += control.frameRatePatternAt(i) ? 1 : 0;
        EXPECT_EQ(delivered, c.delivered) << c.numerator << "/" << c.denominator;
    }
    // The count alone would also accept 127 delivered frames in a row, so this checks that
    // neighbouring slots differ.
    control.setFrameRatePattern(1, 2);
    for (size_t i = 1; i < 255; ++i)
        EXPECT_NE(control.frameRatePatternAt(i), control.frameRatePatternAt(i - 1)) << "1/2 alternates";
}

} // namespace

namespace {

// The DMA helpers inside the DSP buffer: copies land where the physical addresses say,
// and a request that would leave the buffer never reaches the driver.
class DspCopyTest : public AmbaControlTest {
protected:
    void SetUp() override
    {
        AmbaControlTest::SetUp();
        m_control = std::make_unique<TestControl>();
        ASSERT_EQ(m_control->openDriver(), 0);
        // The helpers below write straight through this pointer. A fatal failure in SetUp() keeps
        // the test body from running with a null map.
        ASSERT_NE(m_dsp().map, nullptr);
    }
    void TearDown() override
    {
        m_control.reset();
        AmbaControlTest::TearDown();
    }
    const MappedBuffer& m_dsp() const { return m_control->dspBuffer(); }
    // The copy calls take physical addresses while the test reads and writes through the map; this
    // turns an offset in the map into the matching address.
    uint64_t physical(uint64_t offset) const { return m_dsp().offset + offset; }
    // Steps by 7 modulo 256, so the sequence repeats only after 256 bytes. Rows 64 bytes apart
    // start at different values, and a copy from the wrong row does not compare equal.
    void fill(uint64_t offset, size_t length, uint8_t first)
    {
        for (size_t i = 0; i < length; ++i)
            m_dsp().map[offset + i] = static_cast<uint8_t>(first + i * 7);
    }

    std::unique_ptr<TestControl> m_control;
};

TEST_F(DspCopyTest, RowsAreCopiedBetweenPhysicalAddressesWithTheirPitches)
{
    fill(0x1000, 4 * 64, 1);
    // Marks the destination with a known byte, which shows whether the copy wrote into the gap
    // between the 40-byte width and the 96-byte pitch.
    std::memset(m_dsp().map + 0x20000, 0xEE, 4 * 96);
    ASSERT_EQ(m_control->dmaCopyPhysical(physical(0x1000), 64, physical(0x20000), 96, 40, 4), 0);
    for (uint32_t row = 0; row < 4; ++row) {
        EXPECT_EQ(std::memcmp(m_dsp().map + 0x20000 + row * 96, m_dsp().map + 0x1000 + row * 64, 40), 0) << row;
        EXPECT_EQ(m_dsp().map[0x20000 + row * 96 + 40], 0xEE) << "beyond the width stays";
    }
}

TEST_F(DspCopyTest, RequestsOutsideTheBufferAreRefused)
{
    // In the second case the destination starts 3 * 64 bytes before the end, so the fourth row
    // would begin exactly at the end.
    const uint64_t size = m_dsp().size;
    struct Case {
        const char* what;
        uint64_t source;
        uint32_t sourcePitch;
        uint64_t destination;
        uint32_t width;
        uint32_t height;
    };
    const Case cases[] = {
        {"source below the buffer", m_dsp().offset - 64, 64, physical(0), 64, 1},
        {"destination's last row past the end", physical(0), 64, physical(size - 64 * 3), 64, 4},
        {"source past the end", physical(size), 64, physical(0), 64, 1},
        {"rows wider than their pitch", physical(0), 32, physical(0x10000), 64, 1},
        {"no rows", physical(0), 64, physical(0x10000), 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure waits for the driver's next copy: the refused request must leave it to
        // the good one that follows.
        sim::IavControl::failNext(platform::IAV_IOC_GDMA_COPY, EIO);
        EXPECT_EQ(m_control->dmaCopyPhysical(c.source, c.sourcePitch, c.destination, 64, c.width, c.height), -1);
        // Valid on its own, so -1 can only come from the failure still waiting. Had the refused
        // request reached the driver, it would have used that failure up and this copy would
        // return 0.
        EXPECT_EQ(m_control->dmaCopyPhysical(physical(0), 64, physical(0x10000), 64, 64, 1), -1)
            << "the refused request reached the driver";
        // Removes a failure that may still be pending, so that it cannot spill into the next case
        // or the final copy.
        sim::IavControl::clearFailures();
    }
    // The last row may end exactly at the buffer's end.
    EXPECT_EQ(m_control->dmaCopyPhysical(physical(0), 64, physical(size - 64 * 3), 64, 64, 3), 0);
}

TEST_F(DspCopyTest, CanvasCopyFillsTheChromaDestinationWithNeutralFirst)
{
    // A 48 x 4 frame with pitch 64 into a destination of pitch 80.
    const uint64_t luma = 0x1000, chroma = 0x2000, toLuma = 0x40000, toChroma = 0x41000;
    fill(luma, 4 * 64, 3);
    fill(chroma, 2 * 64, 100);
    // Marks three rows although a 4-line frame has only 4 / 2 = 2 chroma rows; the third shows
    // whether the fill stops in time.
    std::memset(m_dsp().map + toChroma, 0x11, 3 * 80);
    ASSERT_EQ(m_control->copyCanvasToDsp(physical(luma), physical(chroma), 64, physical(toLuma),
                                         physical(toChroma), 80, 48, 4),
              0);
    for (uint32_t row = 0; row < 4; ++row)
        EXPECT_EQ(std::memcmp(m_dsp().map + toLuma + row * 80, m_dsp().map + luma + row * 64, 48), 0);
    for (uint32_t row = 0; row < 2; ++row) {
        EXPECT_EQ(std::memcmp(m_dsp().map + toChroma + row * 80, m_dsp().map + chroma + row * 64, 48), 0);
        // Bytes 48 to 79 lie between the frame width and the destination pitch. The copy does not
        // reach them, so they keep the 128 of the fill that ran before it.
        EXPECT_EQ(m_dsp().map[toChroma + row * 80 + 48], 128) << "the rest of the row is neutral";
        EXPECT_EQ(m_dsp().map[toChroma + row * 80 + 79], 128);
    }
    EXPECT_EQ(m_dsp().map[toChroma + 2 * 80], 0x11) << "only half the height is filled";

    // A chroma destination that would run past the end: nothing is written at all.
    const uint64_t last = m_dsp().size - 80;
    // Only one 80-byte row is left here, so the first chroma row would fit and the second would
    // not. The marker surviving shows that the bounds are checked before the neutral fill begins.
    std::memset(m_dsp().map + last, 0x22, 80);
    EXPECT_EQ(m_control->copyCanvasToDsp(physical(luma), physical(chroma), 64, physical(toLuma), physical(last),
                                         80, 48, 4),
              -1);
    EXPECT_EQ(m_dsp().map[last], 0x22);
}

} // namespace
