// The trigger, exposure and gain registers without a service: the FPGA time and gain
// codes, the order of the board-switch commands and SPI writes of each trigger mode, and
// what every write of the area stores and sends.
#include "platform/Clock.h"
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/areas/RegisterActionsFixture.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using Presets = std::vector<std::pair<uint32_t, uint32_t>>;

// Rebuilds the text the recording encoder logs for an SPI write. Numbers are decimal there, so the
// hexadecimal constants in the tables match only after this conversion.
std::string spi(int chipSelect, uint32_t address, uint32_t value)
{
    return "SPIWrite " + std::to_string(chipSelect) + " " + std::to_string(address) + " " +
           std::to_string(value);
}

// The full command line as logged, compared character by character; a change in spacing or option
// order in the code under test fails these tests.
std::string vin(const char* option, int value)
{
    return std::string("/usr/local/bin/test_vin -x ") + option + " -v " + std::to_string(value);
}

// The trigger line's pulse outside the frame-detector modes.
const Calls kPulse = {vin("23", 1), vin("23", 0)};

// Concatenates the parts in the given order, so the expected sequences can share pieces while the
// comparison still covers the order of every call.
Calls join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Drives the trigger area through register reads and writes and judges it by one shared log, in
// which encoder commands and video calls appear in the order they were made. Because both go to
// the same log, a test can check ordering between the two sides. Helpers that only prepare state
// bypass the actions or clear the log.
class TriggerAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The actions' commands only reach the recording encoder; still never without a
        // sandbox in case one slips through.
        ASSERT_FALSE(platform::cameraRoot().empty());
        use('P');
    }

    // A fresh set of actions over model `modelCode`'s factory map, in trigger mode 0 with
    // known exposure, gain and trigger registers.
    void use(int modelCode)
    {
        // Replaces the whole fixture, so the log, the video's mode and the area's internal state
        // start afresh. References taken from the old fixture, such as the one area() returns, are
        // dangling after this.
        m_registers = std::make_unique<RegisterActionsFixture>(modelCode);
        set({{REG_EXPOSURE_TIME, 10000},
             {REG_GAIN, 150},
             {REG_PSEUDO_MULTISHOT_COUNT, 3},
             {REG_TRIGGER_ACTIVATION, 1},
             {REG_MULTI_EXPOSURE_CONTROL, 4},
             {REG_MULTI_EXPOSURE_TIME_0, 1},
             {REG_MULTI_EXPOSURE_TIME_1, 10000},
             {REG_MULTI_EXPOSURE_TIME_2, 15000},
             {REG_MULTI_EXPOSURE_TIME_3, 0},
             {REG_MULTI_EXPOSURE_GAIN_0, 100},
             {REG_MULTI_EXPOSURE_GAIN_1, 150},
             {REG_MULTI_EXPOSURE_GAIN_2, 200},
             {REG_MULTI_EXPOSURE_GAIN_3, 99}});
    }

    // Stores straight into the map without running any write action, so presets send no commands
    // and also work for registers whose write would be refused.
    void set(const Presets& presets)
    {
        for (const auto& preset : presets)
            m_registers->map().setValue(preset.first, preset.second);
    }
    // The capture side's mode, without the commands of a change.
    void inMode(uint32_t mode)
    {
        // The recording video logs this call too, so the log is cleared right after it. Call this
        // last in the preparation, just before the write under test.
        m_registers->video.setTriggerMode(mode);
        m_registers->log.clear();
    }
    int write(uint32_t address, uint32_t value) { return m_registers->write(address, value); }
    // The stored register value, untouched by any read action. It can differ from read(), as the
    // frame detector delay shows.
    uint32_t word(uint32_t address) const { return m_registers->word(address); }
    // Goes through the actions, so it returns what a client would see, including values computed
    // at read time.
    uint32_t read(uint32_t address)
    {
        uint32_t value = 0;
        m_registers->actions.read(m_registers->map(), address, &value, sizeof(value));
        return value;
    }
    Calls calls() const { return m_registers->calls(); }
    TriggerArea& area() { return m_registers->actions.area<TriggerArea>(); }

    // Member order matters: the sandbox and the clock are built before the fixture that uses them
    // and destroyed after it. The installed clock refers to m_clock and so must follow it.
    TempRoot m_root;
    platform::SteppedClock m_clock; // starts at 1000 ms
    platform::ScopedClock m_installed{m_clock};
    std::unique_ptr<RegisterActionsFixture> m_registers;
};

// A time unit is 48 ticks. The bits above the low 16 are added to the group address and the rest,
// without its low four bits, is the value. So 10,000 gives 0x75300, which is address 0x1007 with
// value 0x5300.
TEST_F(TriggerAreaTest, FpgaTimeCarriesTheTickCountsHighBitsInTheAddress)
{
    struct Case {
        uint32_t group;
        uint32_t time;
        uint32_t address;
        uint32_t value;
    };
    // The clamp has to come before the multiplication. 1398101 gives 0x3FFFFF0 ticks, the last
    // that fits ten address bits, and one more would reach 0x4000020. In 32-bit arithmetic
    // 0x80000000 times 48 wraps to 0, which a check made afterwards would take for a short time.
    const Case cases[] = {
        {0x1000, 10000, 0x1007, 0x5300}, // 480,000 ticks = 0x75300
        {0x1000, 1, 0x1000, 0x0030},
        {0x1000, 0, 0x1000, 0x0000},
        {0x1000, 21, 0x1000, 0x03F0}, // 1008 = 0x3F0
        {0x1000, 22, 0x1000, 0x0420}, // 1056 = 0x420: the low four bits are dropped
        {0x1C00, 100000, 0x1C49, 0x3E00}, // 4,800,000 = 0x493E00
        // The longest time whose ticks fit; longer ones are clamped to it rather than
        // spilling into the group's bits (0x1400 for the exposure).
        {0x1000, 1398101, 0x13FF, 0xFFF0},
        {0x1000, 1398102, 0x13FF, 0xFFF0},
        {0x5000, 0xFFFFFFFF, 0x53FF, 0xFFF0}, // a negative register value
        {0x9000, 0x80000000, 0x93FF, 0xFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        // The cases share one fixture, so each must start with an empty log for the exact
        // comparison to hold.
        m_registers->log.clear();
        area().writeFpgaTime(c.group, c.time);
        EXPECT_EQ(calls(), Calls{spi(1, c.address, c.value)});
    }
}

// Gains below 100 or above 12795 have no row and give 0x7FFF. The code is not monotonic in the
// gain: 149 gives 3057 but 150 gives 2058, because a new segment starts there with a larger
// factor.
TEST_F(TriggerAreaTest, GainCodesAtTheTablesEdges)
{
    const std::pair<uint32_t, uint16_t> cases[] = {
        {0, 0x7FFF},      {99, 0x7FFF},      {100, 2049},       {101, 2073},
        {149, 3057},      {150, 2058},       {199, 2730},       {200, 2730},
        {201, 2067},      {300, 2052},       {803, 2063},       {12793, 32759},
        {12795, 32759},   {12796, 0x7FFF},   {65535, 0x7FFF},   {0xFFFFFFFF, 0x7FFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TriggerArea::gainCode(c.first), c.second) << "gain " << c.first;
}

// The table read back through the lookup: a row starts wherever the code changes. Each
// row's threshold must stay just below the gain its code gives, so a gain never gets a
// code above what it asks for, and within a segment the rows must be evenly coded.
TEST_F(TriggerAreaTest, GainTableFollowsTheSensorsGainSteps)
{
    // A run of rows that share one factor. The gain in hundredths is 100 * factor * code / 2048,
    // so code 2058 at factor 1.5 gives about 150.7. The step is the code distance between
    // neighbouring rows.
    struct Segment {
        double factor;
        uint32_t step;
        size_t rows;
    };
    const Segment segments[] = {{1, 24, 43}, {1.5, 16, 43}, {2, 16, 63}, {3, 8, 86},
                                {4, 8, 127}, {6, 8, 86},    {8, 8, 3838}};
    struct Row {
        uint32_t threshold;
        uint16_t code;
    };
    std::vector<Row> rows;
    // Covers each gain that has a code, from 100 to 12795. A gap in the table would show up as
    // 0x7FFF and stop the test at once.
    for (uint32_t gain = 100; gain < 12796; ++gain) {
        const uint16_t code = TriggerArea::gainCode(gain);
        ASSERT_NE(code, 0x7FFF) << "gain " << gain;
        // Compares with the previous row only, because the same code can come back in a later
        // segment under another factor.
        if (rows.empty() || rows.back().code != code)
            rows.push_back({gain, code});
    }

    size_t row = 0;
    for (const Segment& segment : segments) {
        SCOPED_TRACE("factor " + std::to_string(segment.factor));
        // Stops before the loop below would index past the rows found, which happens if the table
        // has lost rows.
        ASSERT_LE(row + segment.rows, rows.size());
        for (size_t i = row; i < row + segment.rows; ++i) {
            const double ideal = 100.0 * segment.factor * rows[i].code / 2048.0;
            EXPECT_LT(rows[i].threshold, ideal) << "row " << i;
            // Thresholds are whole numbers, so some distance below the exact gain is unavoidable;
            // this bounds it. The first row, threshold 100 with code 2049, lies about 0.05 below.
            EXPECT_GE(rows[i].threshold, ideal - 3.61) << "row " << i;
            // The first row of a segment has no step to check: its code falls back to near 2048
            // while the factor rises.
            if (i == row)
                continue;
            EXPECT_EQ(rows[i].code, rows[i - 1].code + segment.step) << "row " << i;
            EXPECT_GE(rows[i].threshold - rows[i - 1].threshold, 1u) << "row " << i;
            // The widest spacing is in the last segment, where a code step of 8 at factor 8 is
            // 3.125 in gain, so whole thresholds there lie 3 or 4 apart.
            EXPECT_LE(rows[i].threshold - rows[i - 1].threshold, 4u) << "row " << i;
        }
        row += segment.rows;
    }
    // Without this, extra rows after the last segment would pass unnoticed.
    EXPECT_EQ(rows.size(), row);
}

// Compares the complete log, so a missing, extra or reordered command fails. Each sequence tells
// the video its mode first, then switches option 22 off, and turns it on again as the last step,
// after the registers are written.
TEST_F(TriggerAreaTest, EachTriggerModeSetsUpTheBoardInOrder)
{
    struct Case {
        int model;
        uint32_t mode;
        Calls calls;
    };
    // The gain of 150 is code 2058 (0x80A); the exposure of 10,000 is 0x75300 ticks.
    const Calls freeRunTail = {vin("107", 0), spi(1, 0x1007, 0x5300), spi(0, 34, 2058),
                               spi(1, 0x2000, 2058), vin("22", 1)};
    // Shared by every mode outside 0, 3 and 4, including unknown ones. The final 1 in both trigger
    // entries is the activation register preset in use().
    const Calls triggered = {vin("107", 1), vin("23", 0), spi(1, 0x8000, 1), "setTriggerEdge 1"};
    // Modes 0, 3 and 4 differ only in the number passed to the video. They restart the burst with
    // the preset count of 3 and send the gain twice, to chip select 0 for the sensor and to chip
    // select 1 for the FPGA.
    auto frameRun = [&](uint32_t mode) {
        return join({{"setTriggerMode " + std::to_string(mode), vin("22", 0),
                      "setPseudoMultishotFrames 3 restart"},
                     freeRunTail});
    };
    // Mode 1 writes 1 to address 0x0000, while mode 2 writes the control register's preset 4 and
    // then all four shots' times before their gains. Shot 2's 15,000 is 720,000 ticks, 0xAFC80,
    // hence address 0x180A and value 0xFC80. Unknown modes get the trigger setup but no exposure,
    // gain or hold-off mark.
    const Case cases[] = {
        {'P', 0, frameRun(0)},
        {'P', 3, frameRun(3)},
        {'P', 4, frameRun(4)},
        {'P', 1,
         join({{"setTriggerMode 1", vin("22", 0)},
               triggered,
               {vin("22", 0), spi(1, 0x0000, 1), vin("22", 1)},
               kPulse,
               {spi(1, 0x1007, 0x5300), spi(1, 0x2000, 2058), "setFrameHoldOffMark 1000",
                vin("22", 1)}})},
        {'P', 2,
         join({{"setTriggerMode 2", vin("22", 0)},
               triggered,
               {vin("22", 0), spi(1, 0x0000, 4), vin("22", 1)},
               kPulse,
               {spi(1, 0x1000, 0x0030), spi(1, 0x1407, 0x5300), spi(1, 0x180A, 0xFC80),
                spi(1, 0x1C00, 0), spi(1, 0x2000, 2049), spi(1, 0x2400, 2058),
                spi(1, 0x2800, 2730), spi(1, 0x2C00, 0x7FFF), "setFrameHoldOffMark 1100",
                vin("22", 1)}})},
        {'P', 7, join({{"setTriggerMode 7", vin("22", 0)}, triggered, {vin("22", 1)}})},
        {'P', 0xFFFFFFFF,
         join({{"setTriggerMode 4294967295", vin("22", 0)}, triggered, {vin("22", 1)}})},
        // Boards without the switch: the same without its command.
        {'R', 0,
         {"setTriggerMode 0", vin("22", 0), "setPseudoMultishotFrames 3 restart",
          spi(1, 0x1007, 0x5300), spi(0, 34, 2058), spi(1, 0x2000, 2058), vin("22", 1)}},
        {'V', 7,
         {"setTriggerMode 7", vin("22", 0), vin("23", 0), spi(1, 0x8000, 1), "setTriggerEdge 1",
          vin("22", 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, char(c.model)) + " mode " + std::to_string(c.mode));
        use(c.model);
        // Starts from a different mode, so every case is a real change, including the one to mode
        // 0.
        inMode(c.mode == 0 ? 1 : 0);
        EXPECT_EQ(write(REG_TRIGGER_MODE, c.mode), 0);
        EXPECT_EQ(word(REG_TRIGGER_MODE), c.mode);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(m_registers->video.triggerMode(), c.mode);
    }
}

// Mode 1 marks the current time and mode 2 marks 100 ms later. The clock starts at 1000, so the
// changes come at 6000 and 6040 and the marks are 6000 and 6140.
TEST_F(TriggerAreaTest, ATriggerModeChangeMarksTheHoldOffOnThePlatformClock)
{
    m_clock.advanceMs(5000);
    write(REG_TRIGGER_MODE, 1);
    m_clock.advanceMs(40);
    write(REG_TRIGGER_MODE, 2);
    m_clock.advanceMs(40);
    write(REG_TRIGGER_MODE, 0); // leaves the mark where it was
    Calls marks;
    for (const std::string& call : calls()) {
        // True only when the call begins with the name, since a search from position 0 backwards
        // can match nowhere else.
        if (call.rfind("setFrameHoldOffMark", 0) == 0)
            marks.push_back(call);
    }
    EXPECT_EQ(marks, (Calls{"setFrameHoldOffMark 6000", "setFrameHoldOffMark 6140"}));
}

// The same register can act differently by mode: gain goes to the sensor in modes 0, 3 and 4, to
// the FPGA in mode 1, and is only stored in mode 2. A write is accepted with 0 even when it is
// dropped because the automatic control owns the value.
TEST_F(TriggerAreaTest, WriteActionsStoreAndSend)
{
    struct Case {
        const char* what;
        uint32_t mode;
        Presets presets;
        uint32_t address;
        uint32_t value;
        // False means the register must keep its earlier content, as for software triggers and for
        // exposure or gain under automatic control.
        bool stored;
        Calls calls;
    };
    const Case cases[] = {
        {"exposure", 0, {}, REG_EXPOSURE_TIME, 10000, true, {spi(1, 0x1007, 0x5300)}},
        {"exposure in the single-exposure mode", 1, {}, REG_EXPOSURE_TIME, 1, true,
         {spi(1, 0x1000, 0x30)}},
        {"an exposure too long for the FPGA keeps the client's value", 0, {}, REG_EXPOSURE_TIME,
         1398102, true, {spi(1, 0x13FF, 0xFFF0)}},
        {"exposure in the multi-exposure mode is only stored", 2, {}, REG_EXPOSURE_TIME, 10000,
         true, {}},
        {"exposure while the automatic exposure runs", 0, {{REG_EXPOSURE_AUTO, 1}},
         REG_EXPOSURE_TIME, 10000, false, {}},
        {"gain to the sensor in free run", 0, {}, REG_GAIN, 200, true, {spi(0, 34, 2730)}},
        {"gain to the sensor with the frame detector", 3, {}, REG_GAIN, 200, true,
         {spi(0, 34, 2730)}},
        {"gain to the sensor in pseudo multi-shot", 4, {}, REG_GAIN, 99, true,
         {spi(0, 34, 0x7FFF)}},
        {"gain to the FPGA in the single-exposure mode", 1, {}, REG_GAIN, 100, true,
         {spi(1, 0x2000, 2049)}},
        {"gain in the multi-exposure mode is only stored", 2, {}, REG_GAIN, 100, true, {}},
        {"gain while the automatic gain runs", 0, {{REG_GAIN_AUTO, 1}}, REG_GAIN, 100, false, {}},
        {"software trigger with the frame detector queues one", 3, {}, REG_TRIGGER_SOFTWARE, 1,
         false, {"softwareTrigger"}},
        {"software trigger in pseudo multi-shot", 4, {}, REG_TRIGGER_SOFTWARE, 1, false,
         {"softwareTrigger"}},
        {"software trigger pulses the FPGA's line", 1, {}, REG_TRIGGER_SOFTWARE, 1, false, kPulse},
        {"software trigger in free run", 0, {}, REG_TRIGGER_SOFTWARE, 0, false, kPulse},
        {"trigger on the rising edge", 0, {}, REG_TRIGGER_ACTIVATION, 0, true,
         {spi(1, 0x8000, 0), "setTriggerEdge 0"}},
        {"trigger on the falling edge", 0, {}, REG_TRIGGER_ACTIVATION, 1, true,
         {spi(1, 0x8000, 1), "setTriggerEdge 1"}},
        {"another activation leaves the edge", 0, {}, REG_TRIGGER_ACTIVATION, 2, true,
         {spi(1, 0x8000, 2)}},
        {"timer 0x5000", 0, {}, REG_FPGA_TIMER_5000, 10000, true, {spi(1, 0x5007, 0x5300)}},
        {"timer 0x9000", 0, {}, REG_FPGA_TIMER_9000, 1, true, {spi(1, 0x9000, 0x30)}},
        {"pseudo multi-shot count leaves a running burst", 4, {}, REG_PSEUDO_MULTISHOT_COUNT, 5,
         true, {"setPseudoMultishotFrames 5"}},
        {"frame detector delay in frame periods", 0, {}, REG_FRAME_DETECTOR_DELAY, 3, true,
         {"setFrameDetectorDelay 99999999"}},
        {"a delay too long for an int is the longest", 0, {}, REG_FRAME_DETECTOR_DELAY, 65, true,
         {"setFrameDetectorDelay 2133333312"}},
        {"a negative delay is the longest", 0, {}, REG_FRAME_DETECTOR_DELAY, 0xFFFFFFFF, true,
         {"setFrameDetectorDelay 2133333312"}},
        {"multi-exposure control", 0, {}, REG_MULTI_EXPOSURE_CONTROL, 6, true,
         join({{vin("22", 0), spi(1, 0x0000, 6), vin("22", 1)}, kPulse})},
        {"multi-exposure control with the frame detector", 3, {}, REG_MULTI_EXPOSURE_CONTROL, 6,
         true, {vin("22", 0), spi(1, 0x0000, 6), vin("22", 1), "softwareTrigger"}},
        {"shot time in free run is only stored", 0, {}, REG_MULTI_EXPOSURE_TIME_1, 10000, true, {}},
        {"shot 1 time in the multi-exposure mode", 2, {}, REG_MULTI_EXPOSURE_TIME_1, 10000, true,
         {spi(1, 0x1407, 0x5300)}},
        {"shot 3 time in the multi-exposure mode", 2, {}, REG_MULTI_EXPOSURE_TIME_3, 1, true,
         {spi(1, 0x1C00, 0x30)}},
        {"shot 0 time is clamped too", 2, {}, REG_MULTI_EXPOSURE_TIME_0, 0xFFFFFFFF, true,
         {spi(1, 0x13FF, 0xFFF0)}},
        {"shot gain in the single-exposure mode is only stored", 1, {}, REG_MULTI_EXPOSURE_GAIN_2,
         150, true, {}},
        {"shot 0 gain in the multi-exposure mode", 2, {}, REG_MULTI_EXPOSURE_GAIN_0, 150, true,
         {spi(1, 0x2000, 2058)}},
        {"shot 3 gain in the multi-exposure mode", 2, {}, REG_MULTI_EXPOSURE_GAIN_3, 200, true,
         {spi(1, 0x2C00, 2730)}},
        {"a negative shot gain has no code", 2, {}, REG_MULTI_EXPOSURE_GAIN_1, 0xFFFFFFFF, true,
         {spi(1, 0x2400, 0x7FFF)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use('P');
        set(c.presets);
        // A marker that no case writes, so a value that was stored can be told from one that was
        // not. It goes in without running an action and therefore sends nothing.
        const uint32_t before = 0xA5A5;
        set({{c.address, before}});
        inMode(c.mode);
        EXPECT_EQ(write(c.address, c.value), 0);
        EXPECT_EQ(word(c.address), c.stored ? c.value : before);
        EXPECT_EQ(calls(), c.calls);
    }
}

// In mode 0 the shot registers are only stored, so the mode change has to read them back and send
// them. Gain 300 is code 2052, and the high part of 0xEA600 turns address 0x1400 into 0x140E.
TEST_F(TriggerAreaTest, MultiExposureShotsReachTheFpgaAtTheChangeToTheirMode)
{
    write(REG_MULTI_EXPOSURE_TIME_1, 20000); // 960,000 ticks = 0xEA600
    write(REG_MULTI_EXPOSURE_GAIN_1, 300);
    EXPECT_EQ(calls(), Calls{});
    write(REG_TRIGGER_MODE, 2);
    const Calls all = calls();
    // Looks for the two writes anywhere in the log; their order is covered by the test of the mode
    // sequences.
    EXPECT_NE(std::find(all.begin(), all.end(), spi(1, 0x140E, 0xA600)), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), spi(1, 0x2400, 2052)), all.end());
}

// The automatic exposure looks at the mode and writes shot 0's time in one step: a change
// to the multi-exposure mode that comes while it decides waits for its write, and then
// writes its own shot times over it, never the other way round.
TEST_F(TriggerAreaTest, TheExposuresModeCheckAndWriteAreOneStepAgainstAModeChange)
{
    // Holds the exposure's thread just after it has looked at the mode, until the mode
    // change has run (or, when that waits for the exposure, for a second).
    class PausingVideo : public RecordingVideo {
    public:
        using RecordingVideo::RecordingVideo;
        // Reads the mode before pausing, so the exposure's thread goes on with the old value even
        // if the mode changes meanwhile. That is the stale decision the test needs to provoke.
        uint32_t triggerMode() const override
        {
            const uint32_t mode = RecordingVideo::triggerMode();
            // The mode change may call this as well and must not stop here, or both threads would
            // be waiting.
            if (std::this_thread::get_id() == pausedThread) {
                std::unique_lock<std::mutex> lock(mutex);
                checked = true;
                wake.notify_all();
                // The wait releases the mutex and has to be limited. When the mode change is
                // correctly held up by the exposure, changed cannot become true until the exposure
                // is done, so waiting without a limit would deadlock.
                wake.wait_for(lock, std::chrono::seconds(1), [this] { return changed; });
            }
            return mode;
        }
        std::thread::id pausedThread;
        // Mutable because triggerMode() is const yet has to lock, signal and record that it was
        // reached.
        mutable std::mutex mutex;
        mutable std::condition_variable wake;
        mutable bool checked = false;
        bool changed = false;
    };
    PausingVideo video(m_registers->log);
    // A separate area over the pausing video. It shares the fixture's encoder and log, so calls()
    // still shows the writes of both threads in order.
    TriggerArea trigger(m_registers->encoder, video);
    constexpr uint32_t kAutoExposure = 5000;
    std::thread exposure([&] {
        // Set on the new thread before it first asks for the mode. The main thread goes on only
        // after seeing checked under the mutex, so it cannot read a half-written id.
        video.pausedThread = std::this_thread::get_id();
        trigger.applyExposure(kAutoExposure);
    });
    {
        std::unique_lock<std::mutex> lock(video.mutex);
        ASSERT_TRUE(video.wake.wait_for(lock, std::chrono::seconds(10), [&] { return video.checked; }));
    }
    m_registers->log.clear();
    trigger._setTriggerMode(m_registers->map(), 2);
    {
        // Changed under the mutex, so the waiting thread cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(video.mutex);
        video.changed = true;
    }
    video.wake.notify_all();
    exposure.join();

    // Recomputes the expected SPI write for a shot 0 time. The automatic 5000 is 240,000 ticks,
    // 0x3A980, so address 0x1003 and value 0xA980; the register's preset 1 gives 0x1000 and 0x30.
    // The two texts differ, which lets the log show who wrote last.
    auto shot0 = [](uint32_t time) {
        const uint32_t ticks = time * TriggerArea::kFpgaTicksPerUnit;
        return spi(1, TriggerArea::kExposureGroup | (ticks >> 16), ticks & 0xFFF0);
    };
    std::string last;
    for (const std::string& call : calls()) {
        // Other writes of the mode change are skipped; what counts is which of the two shot 0
        // times comes last.
        if (call == shot0(kAutoExposure) || call == shot0(word(REG_MULTI_EXPOSURE_TIME_0)))
            last = call;
    }
    EXPECT_EQ(last, shot0(word(REG_MULTI_EXPOSURE_TIME_0)));
}

TEST_F(TriggerAreaTest, IoOutputSourcesAndInverters)
{
    struct Case {
        uint32_t io2Source;
        uint32_t io2Inverter;
        uint32_t io3Source;
        uint32_t io3Inverter;
        Calls calls;
    };
    // The setting is carried by the address and the value is 0. The source adds 0x800 and the
    // inverter 0x400, to 0x4000 for one output and 0xA000 for the other. Any nonzero inverter
    // counts as on, as the 7 giving 0xA400 shows.
    const Case cases[] = {
        {0, 0, 0, 0, {spi(1, 0x4000, 0), spi(1, 0xA000, 0)}},
        {0, 1, 1, 0, {spi(1, 0x4400, 0), spi(1, 0xA800, 0)}},
        {1, 0, 0, 7, {spi(1, 0x4800, 0), spi(1, 0xA400, 0)}},
        {1, 1, 1, 1, {spi(1, 0x4C00, 0), spi(1, 0xAC00, 0)}},
        // Another source writes nothing for its output; the other is still rewritten.
        {2, 1, 1, 1, {spi(1, 0xAC00, 0)}},
        {0, 0, 0xFFFFFFFF, 0, {spi(1, 0x4000, 0)}},
        {3, 0, 2, 0, {}},
    };
    // Whichever of the four registers is written, both outputs follow all four.
    const uint32_t written[] = {REG_IO2_SOURCE, REG_IO2_INVERTER, REG_IO3_SOURCE, REG_IO3_INVERTER};
    for (const Case& c : cases) {
        for (const uint32_t address : written) {
            SCOPED_TRACE(std::to_string(c.io2Source) + " " + std::to_string(c.io2Inverter) + " " +
                         std::to_string(c.io3Source) + " " + std::to_string(c.io3Inverter) +
                         " by " + std::to_string(address));
            set({{REG_IO2_SOURCE, c.io2Source},
                 {REG_IO2_INVERTER, c.io2Inverter},
                 {REG_IO3_SOURCE, c.io3Source},
                 {REG_IO3_INVERTER, c.io3Inverter}});
            inMode(0);
            // Writes back the value already stored, so the four registers keep the case's settings
            // and only the effect of the write is seen.
            EXPECT_EQ(write(address, word(address)), 0);
            EXPECT_EQ(calls(), c.calls);
        }
    }
}

// A frame period is 33,333,333 in the detector's units. The longest delay is 64 periods,
// 2,133,333,312, because 65 would be 2,166,666,645 and exceed a 32-bit int. A read divides the
// detector's own delay, so 100 stays in the register but reads back as 64.
TEST_F(TriggerAreaTest, FrameDetectorDelayReadsBackInFramePeriods)
{
    EXPECT_EQ(read(REG_FRAME_DETECTOR_DELAY), 3u) << "the detector's delay at construction";
    write(REG_FRAME_DETECTOR_DELAY, 2);
    EXPECT_EQ(m_registers->video.frameDetectorDelay(), 66666666);
    EXPECT_EQ(read(REG_FRAME_DETECTOR_DELAY), 2u);
    write(REG_FRAME_DETECTOR_DELAY, 100);
    EXPECT_EQ(word(REG_FRAME_DETECTOR_DELAY), 100u) << "stored as written";
    EXPECT_EQ(read(REG_FRAME_DETECTOR_DELAY), 64u) << "reads what the detector uses";

    // Sets the detector directly, past the register, to values that are not whole periods: 1.5
    // periods read as 1, and -1.5 as -1 rather than -2.
    m_registers->video.setFrameDetectorDelay(50000000);
    EXPECT_EQ(read(REG_FRAME_DETECTOR_DELAY), 1u) << "truncated";
    m_registers->video.setFrameDetectorDelay(-50000000);
    EXPECT_EQ(read(REG_FRAME_DETECTOR_DELAY), static_cast<uint32_t>(-1)) << "toward zero";
}

// More than 34 ms must have passed since the last capture that was sent. The requests come at
// 1000, 1034, 1035, 1069 and 1070; those at 1034 and 1069 are dropped and do not restart the
// interval. The argument selects address 0x3000 or 0x7000.
TEST_F(TriggerAreaTest, DummyCapturesAtMostEvery34Ms)
{
    area().requestDummyCapture(false);
    m_clock.advanceMs(34);
    area().requestDummyCapture(true); // 34 ms are not enough
    m_clock.advanceMs(1);
    area().requestDummyCapture(false);
    m_clock.advanceMs(34); // counted from the last one that ran, not the dropped one
    area().requestDummyCapture(true);
    m_clock.advanceMs(1);
    area().requestDummyCapture(true);
    EXPECT_EQ(calls(), (Calls{spi(1, 0x3000, 0), spi(1, 0x3000, 0), spi(1, 0x7000, 0)}));

    // These models send nothing for either argument, even on the first request of a fresh area,
    // when no interval could hold it back.
    for (const int model : {'R', 'S', 'U', 'V'}) {
        SCOPED_TRACE(std::string(1, char(model)));
        use(model);
        area().requestDummyCapture(false);
        area().requestDummyCapture(true);
        EXPECT_EQ(calls(), Calls{});
    }
    // The new fixture brings a new area with no earlier capture, so its first request goes out
    // although the clock has not moved since the last one above.
    use('Q');
    area().requestDummyCapture(true);
    EXPECT_EQ(calls(), Calls{spi(1, 0x7000, 0)});
}

} // namespace
