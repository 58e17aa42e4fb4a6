// The automatic exposure on the register actions without a service: what one statistics
// frame writes to the registers, the FPGA, the sensor, the image library and the lens,
// the day/night switch on a stepped clock, and the closed loop against a plant.
#include "platform/Clock.h"
#include "platform/ImageLib.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "service/AutoExposure.h"
#include "service/areas/RegisterActionsFixture.h"
#include "sim/IavControl.h"
#include "sim/ImageLibControl.h"
#include "support/ExposurePlant.h"
#include "support/RunningImageLib.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using Registers = std::vector<std::pair<uint32_t, uint32_t>>;
using sim::ImageLibControl;

// Builds the text that calls() is expected to hold for one SPI write, with all three numbers in
// decimal. The cases compare whole lists of these lines, so a changed format here fails them all
// at once.
std::string spi(int chipSelect, uint32_t address, uint32_t value)
{
    return "SPIWrite " + std::to_string(chipSelect) + " " + std::to_string(address) + " " +
           std::to_string(value);
}

// The FPGA's single-exposure write of `exposure`.
std::string exposureWrite(uint32_t exposure)
{
    // The time goes out as 48 ticks per unit, split in two: the bits above 16 are merged into the
    // address, the low 16 are the value. 1100 gives 52800, so address 0x1000 and value 52800; 2000
    // gives 96000 (0x17700), so address 0x1001 and value 0x7700. Multiples of 48 have their low
    // four bits clear, so the mask drops nothing.
    const uint32_t ticks = exposure * 48;
    return spi(1, 0x1000 | (ticks >> 16), ticks & 0xFFF0);
}

// The sensor's gain write of free run.
std::string gainWrite(uint32_t gain)
{
    // The code comes from TriggerArea itself, so the cases using this helper check which gain is
    // written and where to, not the numbers in the code table.
    return spi(0, 34, TriggerArea::gainCode(gain));
}

// Counts the places where `part` begins in `text`, overlapping ones included. An empty `part`
// matches at every position and gives the text's length plus one, which is why callers test for ""
// before they count a case's line.
size_t count(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Drives AutoExposure directly, one frame per run(), on a real register map whose hardware calls
// are recorded. A test calls useModel() for a known state, changes registers with set(), runs
// frames, then compares the registers, calls() and the printed lines.
class AutoExposureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(platform::cameraRoot().empty());
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        ImageLibControl::reset();
        startImageLibrary();
        useModel('P');
    }
    void TearDown() override
    {
        // The library goes first, while the control it runs against still has this test's state;
        // the reset then leaves nothing for the next test.
        m_library.reset();
        ImageLibControl::reset();
    }

    // The library as the AAA thread leaves it running, its gate open.
    void startImageLibrary()
    {
        m_library.reset();
        m_library = std::make_unique<RunningImageLib>();
    }

    // A fresh register map of `model` with a plain configuration each case changes: both
    // automatics off, every update acting (period 0), undamped steps, target 128,
    // exposure 1000 in 10..100000, gain 100 in 100..1000.
    void useModel(int model)
    {
        // The loop is built on the areas of m_registers, so it has to go before they are replaced.
        // Swapping these steps would leave it, for a moment, on areas that no longer exist.
        m_loop.reset();
        m_registers = std::make_unique<RegisterActionsFixture>(model);
        m_loop = std::make_unique<AutoExposure>(m_registers->actions.area<TriggerArea>(),
                                                m_registers->actions.area<ImageArea>(),
                                                m_registers->actions.area<LensArea>());
        set({{REG_AE_TARGET, 128}, {REG_EXPOSURE_AUTO, 0}, {REG_GAIN_AUTO, 0},
             {REG_EXPOSURE_AUTO_MIN, 10}, {REG_EXPOSURE_AUTO_MAX, 100000}, {REG_GAIN_AUTO_MIN, 100},
             {REG_GAIN_AUTO_MAX, 1000}, {REG_AE_PERIOD, 0}, {REG_AE_PERIOD_COUNTER, 0},
             {REG_AE_STEP_LIMIT, 3}, {REG_AE_METERING_MODE, 0}, {REG_EXPOSURE_TIME, 1000},
             {REG_GAIN, 100}, {REG_TRIGGER_MODE, 0}, {REG_COLOR_MATRIX_AUTO, 0},
             {REG_DAY_NIGHT_AUTO, 0}, {REG_AWB_AUTO, 0}});
        // From here on calls() shows only what the test itself causes.
        m_registers->log.clear();
    }

    // Stores straight into the map, in the order given, without going through the service's
    // register writes. When an address occurs twice the later value stays, which lets a case
    // override an entry listed before it.
    void set(const Registers& registers)
    {
        for (const auto& [address, value] : registers)
            map().setValue(address, value);
    }
    RegisterMap& map() { return m_registers->map(); }
    uint32_t word(uint32_t address) { return map().getValue(address); }
    Calls calls() const { return m_registers->calls(); }

    // `tiles` may stay null as long as metering is off. The three gains matter only to the tests
    // with REG_AWB_AUTO on; each frame must also be accepted with 0.
    void run(double brightness, const int32_t* tiles = nullptr, int32_t red = 4096,
             int32_t green = 4096, int32_t blue = 4096)
    {
        EXPECT_EQ(m_loop->onStatistics(map(), tiles, red, green, blue, brightness), 0);
    }
    // One frame, and what it printed.
    std::string runPrinting(double brightness, const int32_t* tiles = nullptr)
    {
        ::testing::internal::CaptureStdout();
        run(brightness, tiles);
        return ::testing::internal::GetCapturedStdout();
    }

    TempRoot m_root;
    std::unique_ptr<RunningImageLib> m_library;
    std::unique_ptr<RegisterActionsFixture> m_registers;
    // Declared after m_registers so that it is destroyed before it: the loop works on the areas
    // held there.
    std::unique_ptr<AutoExposure> m_loop;
};

TEST_F(AutoExposureTest, OneUpdateStepsExposureThenGainWithinTheirLimits)
{
    struct Case {
        const char* what;
        Registers registers;     // over the plain configuration
        double brightness;
        uint32_t exposure;       // REG_EXPOSURE_TIME afterwards
        uint32_t gain;           // REG_GAIN afterwards
        Calls calls;             // to the FPGA and the sensor
        const char* printed;     // a line the update prints; "" when it prints no step
    };
    const Registers ae = {{REG_EXPOSURE_AUTO, 1}};
    const Registers agc = {{REG_GAIN_AUTO, 1}};
    // Takes `base` by value, so the shared `ae` and `agc` lists stay as they are. The additions go
    // to the end because set() lets the last entry for an address win.
    auto with = [](Registers base, const Registers& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // At target 128 and brightness 192, 1000 * 128 / 192 is 666.67 and is cut to 666. A value
    // outside its limits is only pulled to the limit, with no step in that frame and no line
    // printed: gain 50 becomes 100, although brightness 64 would double it to 200. The target
    // comparison uses whole numbers, so 128.9 counts as 128 and nothing moves.
    const Case cases[] = {
        {"T 128, Y 64, E 1000, damping 0: d = 100", with(ae, {{REG_AE_STEP_LIMIT, 0}}), 64, 1100,
         100, {exposureWrite(1100)}, "AEC : 1100 [128 64]\n"},
        {"damping 1: d / 5", with(ae, {{REG_AE_STEP_LIMIT, 1}}), 64, 1200, 100,
         {exposureWrite(1200)}, "AEC : 1200 [128 64]\n"},
        {"damping 2: d / 2.5", with(ae, {{REG_AE_STEP_LIMIT, 2}}), 64, 1400, 100,
         {exposureWrite(1400)}, "AEC : 1400 [128 64]\n"},
        {"damping 3: d = 1000", ae, 64, 2000, 100, {exposureWrite(2000)}, "AEC : 2000 [128 64]\n"},
        {"damping 3 clamped at Emax", with(ae, {{REG_EXPOSURE_AUTO_MAX, 1500}}), 64, 1500, 100,
         {exposureWrite(1500)}, "AEC : 1500 [128 64]\n"},
        {"too bright at minimum gain steps down", ae, 256.0 * 0.75, 666, 100, {exposureWrite(666)},
         "AEC : 666 [128 192]\n"},
        {"too bright steps down no further than Emin", with(ae, {{REG_EXPOSURE_AUTO_MIN, 900}}),
         255, 900, 100, {exposureWrite(900)}, "AEC : 900 [128 255]\n"},
        {"a correction below one raises the exposure by one",
         with(ae, {{REG_EXPOSURE_TIME, 5}, {REG_EXPOSURE_AUTO_MIN, 1}, {REG_AE_STEP_LIMIT, 0}}),
         127.5, 6, 100, {exposureWrite(6)}, "AEC : 6 [128 127]\n"},
        {"a correction below one lowers the exposure by one",
         with(ae, {{REG_EXPOSURE_TIME, 5}, {REG_EXPOSURE_AUTO_MIN, 1}, {REG_AE_STEP_LIMIT, 0}}),
         129, 4, 100, {exposureWrite(4)}, "AEC : 4 [128 129]\n"},
        {"a correction below one moves the gain by one",
         with(agc, {{REG_GAIN, 150}, {REG_AE_STEP_LIMIT, 0}}), 129, 1000, 149, {gainWrite(149)},
         "AGC : 149 [128 129]\n"},
        {"AE on, AGC off, too bright with the gain above Gmin: nothing moves",
         with(ae, {{REG_GAIN, 300}}), 200, 1000, 300, {}, ""},
        {"exposure with headroom keeps the gain at Gmin and nothing else",
         with(with(ae, agc), {{REG_GAIN, 300}}), 64, 1000, 100, {gainWrite(100)}, ""},
        {"at Emax the gain steps up", with(with(ae, agc), {{REG_EXPOSURE_AUTO_MAX, 1000}}), 64,
         1000, 200, {gainWrite(200)}, "AGC : 200 [128 64]\n"},
        {"gain below Gmin is raised to it", with(agc, {{REG_GAIN, 50}}), 64, 1000, 100,
         {gainWrite(100)}, ""},
        {"gain above Gmax is lowered to it", with(agc, {{REG_GAIN, 2000}}), 64, 1000, 1000,
         {gainWrite(1000)}, ""},
        {"exposure below Emin is raised to it", with(ae, {{REG_EXPOSURE_TIME, 5}}), 64, 10, 100,
         {exposureWrite(10)}, ""},
        {"exposure above Emax is lowered to it", with(ae, {{REG_EXPOSURE_TIME, 200000}}), 64,
         100000, 100, {exposureWrite(100000)}, ""},
        {"gain below the table's first threshold writes no code",
         with(agc, {{REG_GAIN_AUTO_MIN, 10}, {REG_GAIN, 60}}), 200, 1000, 38,
         {spi(0, 34, 0x7FFF)}, "AGC : 38 [128 200]\n"},
        {"gain at the table's end writes no code",
         with(agc, {{REG_GAIN_AUTO_MAX, 20000}, {REG_GAIN, 12000}}), 64, 1000, 20000,
         {spi(0, 34, 0x7FFF)}, "AGC : 20000 [128 64]\n"},
        {"brightness on target moves nothing", with(ae, agc), 128.9, 1000, 100, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh map, as the case before has moved the exposure or the
        // gain.
        useModel('P');
        set(c.registers);
        const std::string printed = runPrinting(c.brightness);
        EXPECT_EQ(word(REG_EXPOSURE_TIME), c.exposure);
        EXPECT_EQ(word(REG_GAIN), c.gain);
        EXPECT_EQ(calls(), c.calls);
        if (*c.printed != '\0') {
            EXPECT_EQ(count(printed, c.printed), 1u) << printed;
        }
        // Counts the step lines of both kinds together, so a second step on the other register in
        // the same frame fails the case even when the expected line is there.
        EXPECT_EQ(count(printed, "AEC : ") + count(printed, "AGC : "), *c.printed != '\0' ? 1u : 0u)
            << printed;
    }
}

// In mode 2 a step is worked out and printed but not stored: the line says 2000 while
// REG_EXPOSURE_TIME stays at 1000. The pull to a limit is stored all the same (gain 50 to 100,
// exposure 5 to 10), yet neither reaches the hardware.
TEST_F(AutoExposureTest, TriggerModeTwoOnlyPrintsTheStepsAndKeepsCodesOffTheHardware)
{
    struct Case {
        const char* what;
        Registers registers;
        uint32_t exposure;
        uint32_t gain;
        const char* printed;
    };
    const Case cases[] = {
        {"exposure step", {{REG_EXPOSURE_AUTO, 1}}, 1000, 100, "AEC : 2000 [128 64]\n"},
        {"gain step", {{REG_GAIN_AUTO, 1}}, 1000, 100, "AGC : 200 [128 64]\n"},
        {"gain limit", {{REG_GAIN_AUTO, 1}, {REG_GAIN, 50}}, 1000, 100, ""},
        {"exposure limit", {{REG_EXPOSURE_AUTO, 1}, {REG_EXPOSURE_TIME, 5}}, 10, 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useModel('P');
        // The mode is given to the video side here and to REG_TRIGGER_MODE below; the two have to
        // agree for the case to stand for one real mode.
        m_registers->video.setTriggerMode(2);
        set(c.registers);
        set({{REG_TRIGGER_MODE, 2}});
        // Drops whatever the set-up recorded, so the empty list expected below speaks of the frame
        // alone.
        m_registers->log.clear();
        const std::string printed = runPrinting(64);
        EXPECT_EQ(word(REG_EXPOSURE_TIME), c.exposure);
        EXPECT_EQ(word(REG_GAIN), c.gain);
        EXPECT_EQ(calls(), Calls{});
        if (*c.printed != '\0') {
            EXPECT_EQ(count(printed, c.printed), 1u) << printed;
        }
    }

    // In mode 1 the gain code goes to the FPGA.
    useModel('P');
    m_registers->video.setTriggerMode(1);
    set({{REG_GAIN_AUTO, 1}, {REG_TRIGGER_MODE, 1}});
    m_registers->log.clear();
    run(64);
    // The gain doubles from 100 to 200 as it would in free run, but the code goes to chip select 1
    // at 0x2000 instead of chip select 0 at 34.
    EXPECT_EQ(calls(), Calls{spi(1, 0x2000, TriggerArea::gainCode(200))});
}

// The period is the number of frames skipped between updates, so period 3 acts on every fourth
// frame. The counter runs 1, 2, 3 and returns to 0 on the frame that acts; with period 0 it stays
// at 0.
TEST_F(AutoExposureTest, PeriodCountsStatisticsFramesBetweenUpdates)
{
    for (uint32_t period : {0u, 3u}) {
        SCOPED_TRACE(period);
        // The upper limit below has to be raised for this test. Each update doubles the exposure,
        // and from 1000 the plain limit of 100000 would be reached on frame 7, leaving frame 8
        // with no change to detect.
        useModel('P');
        set({{REG_EXPOSURE_AUTO, 1}, {REG_AE_PERIOD, period}, {REG_EXPOSURE_AUTO_MAX, 0xFFFFFFFF}});
        std::vector<int> updates;
        for (int frame = 1; frame <= 8; ++frame) {
            const uint32_t before = word(REG_EXPOSURE_TIME);
            run(64);
            if (word(REG_EXPOSURE_TIME) != before)
                updates.push_back(frame);
            EXPECT_EQ(word(REG_AE_PERIOD_COUNTER), period == 0 ? 0u : uint32_t(frame % 4));
        }
        const std::vector<int> expected = period == 0 ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}
                                                      : std::vector<int>{4, 8};
        EXPECT_EQ(updates, expected);
    }
}

// The register picks the row and the bit in it the column, whatever the register names suggest.
// Column 0 holds a different value in each row and the other tiles are 255 except two, so a
// swapped row and column or a wrong stride changes the average and with it the printed exposure.
TEST_F(AutoExposureTest, MeteringAveragesTheTilesEnabledRowByRow)
{
    int32_t tiles[AutoExposure::kTiles];
    std::fill(std::begin(tiles), std::end(tiles), 255);
    for (int row = 0; row < AutoExposure::kTileRows; ++row)
        tiles[row * AutoExposure::kTileColumns] = 10 + row;
    tiles[2 * 12 + 9] = 64;  // row 2, column 9
    tiles[7 * 12 + 11] = 32; // row 7, column 11
    const int32_t black[AutoExposure::kTiles] = {};
    struct Case {
        const char* what;
        Registers rows;
        double brightness;
        const int32_t* tiles;
        const char* printed;   // "" when the frame ends before the counter moves
    };
    // The two tiles average (64 + 32) / 2 = 48, and 1000 * 128 / 48 is cut to 2666. The frame
    // brightness of 200 would ask for a shorter exposure, so a step up proves the tiles were used.
    // With only tile 0 of row 0, whose value is 10, the step goes to 12800.
    const Case cases[] = {
        {"two tiles", {{REG_AE_METERING_TILE_EN_C2, 1u << 9}, {REG_AE_METERING_TILE_EN_C7, 1u << 11}},
         200, tiles, "AEC : 2666 [128 48]\n"},
        {"a row's bits above column 11 select nothing", {{REG_AE_METERING_TILE_EN_C0, 0xFFFFF001}},
         200, tiles, "AEC : 12800 [128 10]\n"},
        {"no tile: the frame's brightness", {}, 64, tiles, "AEC : 2000 [128 64]\n"},
        {"no tile, frame darker than one", {}, 0.9, tiles, ""},
        {"enabled tiles darker than one", {{REG_AE_METERING_TILE_EN_C2, 1u << 9}}, 64, black, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useModel('P');
        set({{REG_EXPOSURE_AUTO, 1}, {REG_AE_METERING_MODE, 1}, {REG_AE_PERIOD, 1}});
        // The factory map enables every tile: start from none.
        for (int row = 0; row < 13; ++row)
            set({{REG_AE_METERING_TILE_EN_C0 + 4 * row, 0}});
        set(c.rows);
        // With period 1 the first frame only counts and the second one acts, which separates a
        // frame that was dropped early from one that was merely waiting.
        std::string printed = runPrinting(c.brightness, c.tiles);
        // A counted frame would have left the counter at 1. Finding 0 shows that the frame ended
        // before the counting, so no second frame is needed.
        if (*c.printed == '\0') {
            EXPECT_EQ(word(REG_AE_PERIOD_COUNTER), 0u);
        } else {
            EXPECT_EQ(word(REG_AE_PERIOD_COUNTER), 1u);
            printed = runPrinting(c.brightness, c.tiles);
            EXPECT_EQ(count(printed, c.printed), 1u) << printed;
        }
    }

    // Without metering a frame darker than one still counts and steps.
    useModel('P');
    set({{REG_EXPOSURE_AUTO, 1}, {REG_AE_PERIOD, 1}});
    run(0.5);
    EXPECT_EQ(word(REG_AE_PERIOD_COUNTER), 1u);
}

// Checks that values a conversion or a multiplication could wrap end at a limit instead. Zero,
// negative and not-a-number brightness all count as black and drive the exposure to its maximum;
// infinity counts as 255, and 1000 * 128 / 255 is cut to 501.
TEST_F(AutoExposureTest, ExtremeInputsStayInsideTheRegisterRange)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr uint32_t kTop = 0xFFFFFFFF;
    struct Case {
        const char* what;
        Registers registers;
        double brightness;
        uint32_t exposure;
        uint32_t gain;
    };
    // Doubling 0xFFFFFFF0 does not fit in 32 bits, so the result has to be limited before it is
    // stored. The huge target read as a signed number would be -1: the frame would look too
    // bright, and with the gain above its minimum the exposure would stay at 1000 instead of
    // reaching 100000.
    const Case cases[] = {
        {"black frame", {{REG_EXPOSURE_AUTO, 1}}, 0, 100000, 100},
        {"brightness not a number", {{REG_EXPOSURE_AUTO, 1}}, kNaN, 100000, 100},
        {"negative brightness", {{REG_EXPOSURE_AUTO, 1}}, -5, 100000, 100},
        {"infinite brightness is white", {{REG_EXPOSURE_AUTO, 1}}, kInfinity, 501, 100},
        {"huge exposure", {{REG_EXPOSURE_AUTO, 1}, {REG_EXPOSURE_TIME, kTop - 15}, {REG_EXPOSURE_AUTO_MAX, kTop}},
         64, kTop, 100},
        {"huge gain", {{REG_GAIN_AUTO, 1}, {REG_GAIN, kTop - 15}, {REG_GAIN_AUTO_MAX, kTop}}, 64, 1000, kTop},
        {"huge target is far above, not below",
         {{REG_EXPOSURE_AUTO, 1}, {REG_AE_TARGET, kTop}, {REG_GAIN, 300}}, 64, 100000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useModel('P');
        set(c.registers);
        run(c.brightness);
        EXPECT_EQ(word(REG_EXPOSURE_TIME), c.exposure);
        EXPECT_EQ(word(REG_GAIN), c.gain);
    }

    // The longest exposure the FPGA takes, and no gain code, for the huge values.
    useModel('P');
    set({{REG_EXPOSURE_AUTO, 1}, {REG_EXPOSURE_TIME, kTop - 15}, {REG_EXPOSURE_AUTO_MAX, kTop}});
    run(64);
    // The register may hold 0xFFFFFFFF, but that times 48 would wrap 32 bits, so the write is held
    // to kMaxFpgaTime.
    EXPECT_EQ(calls(), Calls{exposureWrite(TriggerArea::kMaxFpgaTime)});
}

// The scale is a percentage, and the expected values follow from judging brightness * scale / 100,
// capped at 255, against the target. At 64 and 100% that is 64, so the scale doubles to 200.
TEST_F(AutoExposureTest, ColorMatrixScaleFollowsTheTargetAndScalesTheMatrix)
{
    struct Case {
        const char* what;
        int model;
        uint32_t scale;
        Registers limits;
        double brightness;
        uint32_t next;
        const char* matrix; // the matrix given to the library
    };
    // 150% of 601 is 901.5 and gives 901, and 150% of -173 gives -259: coefficients are cut
    // towards zero. At the huge scale the weighted brightness is capped at 255, so the next scale
    // is 0xFFFFFFFF * 128 / 255 = 2155905152, and the coefficients stop at the 16-bit signed
    // limits instead of wrapping.
    const Case cases[] = {
        {"too dark doubles the scale (damping 3)", 'P', 100, {}, 64, 200,
         "y=[612,1202,234] u=[-346,-678,1024] v=[1024,-858,-166]"},
        {"other models scale only the luma row", 'R', 100, {}, 64, 200,
         "y=[612,1202,234] u=[-173,-339,512] v=[512,-429,-83]"},
        {"clamped to the maximum", 'P', 100, {{REG_COLOR_MATRIX_AUTO_MAX, 150}}, 64, 150,
         "y=[459,901,175] u=[-259,-508,768] v=[768,-643,-124]"},
        {"a zero scale still moves by one", 'P', 0, {{REG_COLOR_MATRIX_AUTO_MIN, 0}}, 64, 1,
         "y=[3,6,1] u=[-1,-3,5] v=[5,-4,0]"},
        {"a huge scale saturates the coefficients", 'P', 0xFFFFFFFF,
         {{REG_COLOR_MATRIX_AUTO_MAX, 0xFFFFFFFF}}, 64, 2155905152u,
         "y=[32767,32767,32767] u=[-32768,-32768,32767] v=[32767,-32768,-32768]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an empty call log and a newly started library, so the single matrix call
        // expected below can only come from its own frame.
        ImageLibControl::reset();
        startImageLibrary();
        useModel(c.model);
        set({{REG_COLOR_MATRIX_AUTO, 1}, {REG_COLOR_MATRIX_AUTO_MIN, 10}, {REG_COLOR_MATRIX_AUTO_MAX, 400},
             {REG_COLOR_MATRIX_SCALE, c.scale}});
        set(c.limits);
        run(c.brightness);
        EXPECT_EQ(word(REG_COLOR_MATRIX_SCALE), c.next);
        const auto sets = ImageLibControl::calls("amba_img_dsp_set_rgb_to_yuv_matrix");
        // An assertion rather than an expectation, because the next line indexes the first call.
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_NE(sets[0].arguments.find(c.matrix), std::string::npos) << sets[0].arguments;
    }

    // The matrix of a scale written by hand: 50% truncates.
    useModel('P');
    set({{REG_COLOR_MATRIX_SCALE, 50}});
    // The last case above left its own matrix call in the log, which would make the count below
    // two.
    ImageLibControl::clearLog();
    m_registers->actions.area<ImageArea>()._applyColorMatrix(map());
    const auto sets = ImageLibControl::calls("amba_img_dsp_set_rgb_to_yuv_matrix");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(sets[0].arguments.find("y=[153,300,58] u=[-86,-169,256] v=[256,-214,-41]"), std::string::npos)
        << sets[0].arguments;
}

TEST_F(AutoExposureTest, WhiteBalanceGainsAreMirroredWhileAwbIsOn)
{
    set({{REG_AWB_AUTO, 1}});
    // The brightness is on target and the other automatics are off, so the mirror is all this
    // frame does. The registers take the raw gains, with -6 kept as its 32-bit pattern; the
    // library gets a quarter of each, such as 8320 / 4 = 2080.
    run(128, nullptr, 8320, 4096, -6);
    EXPECT_EQ(word(REG_WB_GAIN_R), 8320u);
    EXPECT_EQ(word(REG_WB_GAIN_G), 4096u);
    EXPECT_EQ(word(REG_WB_GAIN_B), 0xFFFFFFFAu);
    auto gains = ImageLibControl::calls("img_set_awb_custom_gain");
    ASSERT_EQ(gains.size(), 1u);
    // Quarters truncated towards zero: -6 / 4 is -1.
    EXPECT_EQ(gains[0].arguments, "r=2080 g=1024 b=4294967295 mask=0xffff");
    EXPECT_EQ(gains[0].outcome, sim::ImageLibOutcome::Ok) << gains[0].note;

    // Every update follows the DSP.
    run(128, nullptr, 5000, 4000, 3000);
    EXPECT_EQ(word(REG_WB_GAIN_R), 5000u);
    EXPECT_EQ(ImageLibControl::calls("img_set_awb_custom_gain").size(), 2u);

    // Off: the registers keep what they hold.
    set({{REG_AWB_AUTO, 0}});
    run(128, nullptr, 1, 2, 3);
    EXPECT_EQ(word(REG_WB_GAIN_R), 5000u);
    // Still two calls: with the automatic off nothing is passed to the library either.
    EXPECT_EQ(ImageLibControl::calls("img_set_awb_custom_gain").size(), 2u);

    // A colour-matrix scale exactly on target ends the update before the mirror.
    set({{REG_AWB_AUTO, 1}, {REG_COLOR_MATRIX_AUTO, 1}, {REG_COLOR_MATRIX_SCALE, 200}});
    // 64 * 200 / 100 is exactly 128, so the colour-matrix step has nothing to do and the update
    // returns there. The gains 7, 8 and 9 therefore reach no register.
    run(64, nullptr, 7, 8, 9);
    EXPECT_EQ(word(REG_WB_GAIN_R), 5000u);
    EXPECT_EQ(word(REG_COLOR_MATRIX_SCALE), 200u);
}

// Adds a stepped clock and a full set of day/night settings to the plain configuration. Exposure
// 20000 lies above the night threshold of 10000, and since the brightness stays on target the loop
// never moves it: tests choose the side by writing REG_EXPOSURE_TIME.
class DayNightTest : public AutoExposureTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, as it creates the map that the settings below are
        // written to.
        AutoExposureTest::SetUp();
        // Brightness on target: only the day/night switch acts.
        set({{REG_EXPOSURE_AUTO, 1}, {REG_DAY_NIGHT_AUTO, 1}, {REG_DAY_NIGHT_TO_NIGHT, 10000},
             {REG_DAY_NIGHT_TO_DAY, 1000}, {REG_DAY_NIGHT_IO_OUTPUT, 2}, {REG_IO2_SOURCE, 0},
             {REG_IO3_SOURCE, 0}, {REG_IO2_INVERTER, 0}, {REG_IO3_INVERTER, 0},
             {REG_DAY_NIGHT_FILTER, 1}, {REG_DAY_NIGHT_SATURATION, 1}, {REG_DAY_NIGHT_LENS_PRESET, 1},
             {REG_DAY_NIGHT_NIGHT_PRESET, 3}, {REG_DAY_NIGHT_DAY_PRESET, 4}, {REG_EXPOSURE_TIME, 20000}});
        // Zoom, focus, focus offset and iris, in that order, for night preset 3. Day preset 4 gets
        // no file on purpose, so the day shows the defaults.
        m_root.write("/root/LensPreset03", "11 22 33 44\n");
        m_registers->log.clear();
    }

    // One frame on target after `ms` more milliseconds; the switch lines it printed.
    std::string frameAfter(int64_t ms)
    {
        m_clock.advanceMs(ms);
        // Both logs are emptied before the frame, so the checks after it see that frame's calls
        // and nothing older.
        ImageLibControl::clearLog();
        m_registers->log.clear();
        return runPrinting(128);
    }
    // What one side's settings left in the registers and gave the image library.
    struct Settings {
        uint32_t io2Source, filter, saturation, zoom, focus, focusOffset, iris;
    };
    // Has to follow a frameAfter() that switched: the single saturation call it asks for is
    // counted from the log that frame started empty.
    void expectSettings(const Settings& expected)
    {
        EXPECT_EQ(word(REG_IO2_SOURCE), expected.io2Source);
        EXPECT_EQ(word(REG_FILTER_SWITCHER), expected.filter);
        EXPECT_EQ(word(REG_SATURATION), expected.saturation);
        const auto saturations = ImageLibControl::calls("img_set_color_saturation");
        ASSERT_EQ(saturations.size(), 1u);
        EXPECT_EQ(saturations[0].arguments,
                  "saturation=" + std::to_string(expected.saturation) + " mask=0x1");
        EXPECT_EQ(word(REG_ZOOM), expected.zoom);
        EXPECT_EQ(word(REG_FOCUS), expected.focus);
        EXPECT_EQ(word(REG_FOCUS_OFFSET), expected.focusOffset);
        EXPECT_EQ(word(REG_IRIS), expected.iris);
    }

    platform::SteppedClock m_clock{1000000000}; // 1000 ms
    // Installs m_clock for as long as this member lives. It is declared after the clock, so it is
    // removed before the clock is destroyed; both exist before SetUp() builds the loop.
    platform::ScopedClock m_useClock{m_clock};
};

TEST_F(DayNightTest, SwitchesByExposureAtMostOnceInTwoSeconds)
{
    const char* toNight = "      ------------------------ day => night";
    const char* toDay = "      ------------------------ night => day";
    // The first two writes belong to the output line, the third to the filter and the rest to the
    // lens, whose focus offset is set before zoom and focus. The second night below relies on this
    // order when it skips the first two.
    const Calls nightCalls = {spi(1, 0x4800, 0), spi(1, 0xA000, 0), spi(1, 0x7000, 2),
                              "setFocusOffset 33", "setZoomFocus 11 22", "setIris 44"};

    // 2000 ms after the start mark at 0 is not yet more than 2000 ms.
    EXPECT_EQ(count(frameAfter(1000), toNight), 0u);
    EXPECT_EQ(calls(), Calls{});

    // The clock began at 1000 ms, so this frame comes at 2001 ms, the first moment more than 2000
    // ms after the mark. The switch moves the mark here, which puts the next possible one at 4002
    // ms.
    std::string printed = frameAfter(1);
    EXPECT_EQ(count(printed, toNight), 1u) << printed;
    EXPECT_EQ(count(printed, "      IO2 : source = exposure active"), 1u) << printed;
    EXPECT_EQ(calls(), nightCalls);
    expectSettings({1, 1, 0, 11, 22, 33, 44});

    // Exactly 2000 ms later: no switch; one more millisecond: the night again, without
    // the output that is already on.
    EXPECT_EQ(count(frameAfter(2000), toNight), 0u);
    EXPECT_EQ(calls(), Calls{});
    printed = frameAfter(1);
    EXPECT_EQ(count(printed, toNight), 1u) << printed;
    EXPECT_EQ(count(printed, "IO2 : source"), 0u) << printed;
    // The switch does not remember which side it is on: while the exposure stays long, the filter
    // and lens settings are sent again each time the interval has passed. Only the output is
    // skipped, because its source register already says on.
    EXPECT_EQ(calls(), Calls(nightCalls.begin() + 2, nightCalls.end()));

    // Short exposure: the day, with the defaults of a preset without a file.
    set({{REG_EXPOSURE_TIME, 500}});
    // 500 lies below the day threshold of 1000, so the other side is chosen as soon as the
    // interval allows.
    printed = frameAfter(2001);
    EXPECT_EQ(count(printed, toDay), 1u) << printed;
    EXPECT_EQ(count(printed, toNight), 0u) << printed;
    EXPECT_EQ(count(printed, "      IO2 : source = off"), 1u) << printed;
    EXPECT_EQ(calls(), (Calls{spi(1, 0x4000, 0), spi(1, 0xA000, 0), spi(1, 0x7000, 3),
                              "setFocusOffset 50", "setZoomFocus 0 7", "setIris 0"}));
    expectSettings({0, 0, 64, 0, 7, 50, 0});

    // Between the thresholds nothing switches; without AE nothing switches.
    set({{REG_EXPOSURE_TIME, 5000}});
    // 5000 lies between 1000 and 10000. The frame comes 2001 ms later, so the thresholds and not
    // the interval hold the switch back.
    EXPECT_EQ(count(frameAfter(2001), "------------------------"), 0u);
    set({{REG_EXPOSURE_TIME, 20000}, {REG_EXPOSURE_AUTO, 0}});
    // 20000 would mean night again and the interval has passed; only the missing exposure
    // automatic prevents it.
    EXPECT_EQ(count(frameAfter(2001), "------------------------"), 0u);
    EXPECT_EQ(calls(), Calls{});
}

// REG_DAY_NIGHT_IO_OUTPUT names the line, 2 or 3, and 0 drives neither. Both sources return to 0
// before each case, since a line that is already on would get no writes.
TEST_F(DayNightTest, OutputFollowsTheNightOnTheChosenLineOnly)
{
    struct Case {
        uint32_t output;
        uint32_t io2;
        uint32_t io3;
        const char* line;
    };
    const Case cases[] = {
        {2, 1, 0, "      IO2 : source = exposure active"},
        {3, 0, 1, "      IO3 : source = exposure active"},
        {0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        set({{REG_DAY_NIGHT_IO_OUTPUT, c.output}, {REG_IO2_SOURCE, 0}, {REG_IO3_SOURCE, 0},
             {REG_DAY_NIGHT_FILTER, 0}, {REG_DAY_NIGHT_SATURATION, 0}, {REG_DAY_NIGHT_LENS_PRESET, 0},
             {REG_EXPOSURE_TIME, 20000}});
        const std::string printed = frameAfter(2001);
        EXPECT_EQ(word(REG_IO2_SOURCE), c.io2);
        EXPECT_EQ(word(REG_IO3_SOURCE), c.io3);
        if (c.line != nullptr) {
            EXPECT_EQ(count(printed, c.line), 1u) << printed;
        }
        // Filter, saturation and lens preset are off here, so the two writes of the output line
        // are the only calls left to count.
        EXPECT_EQ(calls().size(), c.line != nullptr ? 2u : 0u);
    }
}

// Calls the filter's register handler directly. Model 'P' needs one FPGA write, with value 3 for
// position 0 and value 2 for position 1. Model 'Q' clears both outputs before it raises one, so
// they are not on together; position 1 leaves both off.
TEST_F(AutoExposureTest, FilterSwitchGoesThroughTheFpgaOrTheZoomLens)
{
    struct Case {
        int model;
        uint32_t position;
        Calls calls;
    };
    const Case cases[] = {
        {'P', 0, {spi(1, 0x7000, 3)}},
        {'P', 1, {spi(1, 0x7000, 2)}},
        {'P', 2, {}},
        {'P', 3, {}},
        {'Q', 0, {"setFilterOutput 0 0", "setFilterOutput 1 0", "setFilterOutput 0 1"}},
        {'Q', 1, {"setFilterOutput 0 0", "setFilterOutput 1 0"}},
        {'Q', 2, {"setFilterOutput 1 0", "setFilterOutput 0 0", "setFilterOutput 1 1"}},
        {'Q', 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, char(c.model)) + " " + std::to_string(c.position));
        useModel(c.model);
        set({{REG_FILTER_SWITCHER, c.position}});
        ::testing::internal::CaptureStdout();
        m_registers->actions.area<ImageArea>()._writeReg_filterSwitcher(map());
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(calls(), c.calls);
        // The handler prints its start and end lines for positions that move nothing too. The
        // newline in the expected text keeps a longer number from matching.
        EXPECT_EQ(count(printed, "_writeReg_filterSwitcher() " + std::to_string(c.position) + "\n"), 1u);
        EXPECT_EQ(count(printed, "_writeReg_filterSwitcher() done"), 1u);
    }
}

// An index of 0 or more names the preset file itself, while -1 takes the number from
// REG_LENS_PRESET_INDEX. Index 12 has no file and gives the defaults 0, 7, 50 and 0, although the
// register points to the existing file 7.
TEST_F(AutoExposureTest, LensPresetFileOrItsDefaults)
{
    // This reference belongs to the current m_registers; a call to useModel() further down would
    // leave it dangling.
    LensArea& lens = m_registers->actions.area<LensArea>();
    m_root.write("/root/LensPreset07", "1 2 3 4\n");
    m_root.write("/root/LensPreset08", "9 8\n");
    struct Case {
        int index;
        uint32_t presetIndex; // REG_LENS_PRESET_INDEX
        uint32_t zoom, focus, offset, iris;
    };
    const Case cases[] = {
        {7, 0, 1, 2, 3, 4},
        {-1, 7, 1, 2, 3, 4},
        {8, 0, 9, 8, 50, 0}, // a short file keeps the rest of the defaults
        {12, 7, 0, 7, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        set({{REG_LENS_PRESET_INDEX, c.presetIndex}, {REG_ZOOM, 99}, {REG_FOCUS, 99},
             {REG_FOCUS_OFFSET, 99}, {REG_IRIS, 99}});
        // The four registers were set to 99, which no case expects, so a value the load failed to
        // write shows up.
        lens._loadLensPreset(map(), c.index);
        EXPECT_EQ(word(REG_ZOOM), c.zoom);
        EXPECT_EQ(word(REG_FOCUS), c.focus);
        EXPECT_EQ(word(REG_FOCUS_OFFSET), c.offset);
        EXPECT_EQ(word(REG_IRIS), c.iris);
    }
    EXPECT_EQ(calls(), Calls{}) << "loading a preset does not move the lens";
}

// Lets the loop and a simulated scene act on each other until they settle, first at the exposure
// limit and then well inside it. The limits are checked on the way as well as at the end.
TEST_F(AutoExposureTest, ClosedLoopSettlesOnTheTargetFromDarkAndAfterTheLightChanges)
{
    // The factory's loop (update every second frame, damping 0).
    useModel('P');
    useDarkStart(map(), 0, 1);
    auto withinLimits = [](uint32_t exposure, uint32_t gain, double) {
        EXPECT_GE(exposure, 20u);
        EXPECT_LE(exposure, 10000u);
        EXPECT_GE(gain, 100u);
        EXPECT_LE(gain, 1000u);
    };
    ExposurePlant plant;
    ::testing::internal::CaptureStdout();
    // Too dark for the longest exposure: the gain makes up the rest (125).
    plant.light = 8;
    const int dark = framesToSettle(*m_loop, map(), plant, 2000, withinLimits);
    // Read before the light changes, as the second run continues from these registers and
    // overwrites them.
    const uint32_t darkGain = word(REG_GAIN);
    const uint32_t darkExposure = word(REG_EXPOSURE_TIME);
    // Four times the light: the gain falls to its minimum, the exposure to about 3125.
    plant.light *= 4;
    // Too much light takes the gain down before the exposure moves. Light 32 at gain 100 needs the
    // same product as light 8 at gain 125 and exposure 10000: 8 * 10000 * 125 / (32 * 100) = 3125.
    const int brighter = framesToSettle(*m_loop, map(), plant, 2000, withinLimits);
    ::testing::internal::GetCapturedStdout();

    EXPECT_GT(dark, 0);
    EXPECT_EQ(darkExposure, 10000u);
    // The tolerance is about a tenth of the expected value, here and for the exposure below,
    // because the damped loop may settle close to the target without hitting the ideal value.
    EXPECT_NEAR(darkGain, 125, 13);
    EXPECT_GT(brighter, 0);
    EXPECT_EQ(word(REG_GAIN), 100u);
    EXPECT_NEAR(word(REG_EXPOSURE_TIME), 3125, 313);
}

// Sends statistics through AmbaService before start(), while it runs and after stop(). Only the
// middle call may change the exposure.
TEST(AutoExposureService, StatisticsReachTheLoopOnlyWhileTheServiceRuns)
{
    TempRoot root;
    ASSERT_FALSE(platform::cameraRoot().empty());
    root.write("/dev/iav", "");
    root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
    sim::IavControl::reset();
    const int32_t tiles[AutoExposure::kTiles] = {};
    {
        AmbaService service;
        // Not started: there is no register map to act on.
        service.onStatistics(tiles, 4096, 4096, 4096, 10);

        ASSERT_EQ(service.start('P', 0, 0), 0);
        RegisterMap* map = service.registerMap();
        ASSERT_NE(map, nullptr);
        const uint32_t on = 1;
        const uint32_t longest = 40000;
        const uint32_t every = 0;
        // The limit and the period are written before the automatic is switched on, so that
        // statistics arriving from another thread do not step with the old settings.
        service.writeRegister(REG_EXPOSURE_AUTO_MAX, &longest, sizeof(longest));
        service.writeRegister(REG_AE_PERIOD, &every, sizeof(every));
        service.writeRegister(REG_EXPOSURE_AUTO, &on, sizeof(on));
        const uint32_t before = map->getValue(REG_EXPOSURE_TIME);
        // The DSP thread may deliver its own statistics meanwhile: either moves the
        // exposure off its start.
        service.onStatistics(tiles, 4096, 4096, 4096, 10);
        EXPECT_NE(map->getValue(REG_EXPOSURE_TIME), before);

        service.stop();
        // The automatic is still on and brightness 10 is far below the target, so a loop that was
        // still reached would replace this value. The map pointer stays usable after stop()
        // because the service itself lives until the end of the block.
        map->setValue(REG_EXPOSURE_TIME, 1234);
        service.onStatistics(tiles, 4096, 4096, 4096, 10);
        EXPECT_EQ(map->getValue(REG_EXPOSURE_TIME), 1234u) << "a stopped service leaves the map alone";
    }
    // Done after the block, when the service has been destroyed and no longer uses the simulated
    // device.
    sim::IavControl::reset();
}

} // namespace
