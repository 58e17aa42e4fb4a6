// Image, lens, window and accessory registers without a service: what each write stores
// and what it hands the image library, the SPI bus, the lens, the video driver and the
// command runner, and the small operations behind them.
#include "aaa/AaaPrepare.h"
#include "platform/Clock.h"
#include "platform/ImageLib.h"
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/areas/RegisterActionsFixture.h"
#include "sim/ImageLibControl.h"
#include "support/CapturedStdout.h"
#include "support/RunningImageLib.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using sim::ImageLibControl;
using Calls = std::vector<std::string>;
using Presets = std::vector<std::pair<uint32_t, uint32_t>>;

// The windows a DPTZ write of `buffer` configures, and its apply.
Calls dptz(uint32_t buffer, const std::string& output)
{
    // The log prints a record as kind, channel and buffer, so the first two entries for buffer 1
    // carry "2 1 1" and those for buffer 2 "2 1 2".
    const std::string identity = "2 1 " + std::to_string(buffer);
    // The query is logged before its answer is filled in, which is why its windows are all zero.
    // The apply names only kind and channel, so it looks the same for either buffer.
    return {"getVideoProc " + identity + " in 0,0,0,0 out 0,0,0,0",
            "configureVideoProc " + identity + " in 0,0,320,240 out " + output, "applyVideoProc 2 1"};
}

// What the log shows for the five thermal values that use() presets. A write to one thermal
// register hands over the whole range, so the other cases differ from this line in a single field.
const std::string kThermalRange = "setThermalRange manual=1 spanMode=2 min=27315 max=37315 span=500";

// Drives the register actions against a running simulated image library. write() goes through the
// actions and set() straight into the map; what follows is read from two logs, calls() for the
// fixture's recording parts and library() for the image library.
class ImageAreaTest : public ::testing::Test {
protected:
    // The root is checked first because the actions run commands that need one; if the check
    // fails, the test body is skipped. The simulation is reset before the library starts, so
    // nothing carries over from the test before.
    void SetUp() override
    {
        ASSERT_FALSE(platform::cameraRoot().empty());
        ImageLibControl::reset();
        m_library = std::make_unique<RunningImageLib>();
        use('P');
    }
    // The library goes down before the simulation under it is reset. After a failed root check
    // m_library is still null, and resetting an empty pointer does nothing.
    void TearDown() override
    {
        m_library.reset();
        ImageLibControl::reset();
    }

    // Fresh actions over model `modelCode`'s factory map with known registers, empty logs.
    void use(int modelCode)
    {
        // The fixture is replaced whole, but the image library is not restarted and keeps its
        // settings. Zoom 10, focus 20, offset 30 and iris 40 all differ, so a log line shows which
        // register each argument came from.
        m_registers = std::make_unique<RegisterActionsFixture>(modelCode);
        set({{REG_WB_GAIN_R, 1024},
             {REG_WB_GAIN_G, 1024},
             {REG_WB_GAIN_B, 1024},
             {REG_ZOOM, 10},
             {REG_FOCUS, 20},
             {REG_FOCUS_OFFSET, 30},
             {REG_IRIS, 40},
             {REG_LENS_PRESET_INDEX, 3},
             {REG_AE_METERING_ROW, 2},
             {REG_AE_METERING_COLUMN, 9},
             {REG_DAY_NIGHT_FILTER, 1},
             {REG_DAY_NIGHT_LENS_PRESET, 1},
             {REG_DAY_NIGHT_DAY_PRESET, 5},
             {REG_DAY_NIGHT_SATURATION, 1},
             {REG_DAY_NIGHT_IO_OUTPUT, 2},
             {REG_IO2_SOURCE, 1},
             {REG_IO2_INVERTER, 0},
             {REG_IO3_SOURCE, 0},
             {REG_IO3_INVERTER, 0},
             {REG_FILTER_SWITCHER, 1},
             {REG_DPTZ_BUF2_X, 7},
             {REG_DPTZ_BUF2_Y, 9},
             {REG_DPTZ_BUF2_WIDTH, 333},
             {REG_DPTZ_BUF2_HEIGHT, 250},
             {REG_DPTZ_BUF1_X, 16},
             {REG_DPTZ_BUF1_Y, 32},
             {REG_DPTZ_BUF1_WIDTH, 640},
             {REG_DPTZ_BUF1_HEIGHT, 480},
             {REG_THERMAL_MANUAL_RANGE, 1},
             {REG_THERMAL_RANGE_MIN, 27315},
             {REG_THERMAL_RANGE_MAX, 37315},
             {REG_THERMAL_RANGE_SPAN, 500},
             {REG_THERMAL_SPAN_MODE, 2},
             {REG_SPI_ADDRESS, 0x3A},
             {REG_SPI_VALUE, 0x77}});
        // Differs from the preset SPI value 0x77, so a read that stores its answer can be told
        // from one that does not.
        m_registers->video.spiReadValue = 0x1234;
        // Drops what building the fixture or earlier writes logged, so a test can compare complete
        // lists instead of searching for its own entries.
        m_registers->log.clear();
        ImageLibControl::clearLog();
    }
    // The values bypass the actions, so registers can be laid out without driving any hardware
    // part. When an address is repeated, the later pair wins.
    void set(const Presets& presets)
    {
        for (const auto& preset : presets)
            m_registers->map().setValue(preset.first, preset.second);
    }
    // Returns the action's own result. After -1 the register may still hold the new value, since a
    // write can be stored and then refused.
    int write(uint32_t address, uint32_t value) { return m_registers->write(address, value); }
    // Reads the map without the read hooks; a test of a hook calls actions.read() instead.
    uint32_t word(uint32_t address) const { return m_registers->word(address); }
    Calls calls() const { return m_registers->calls(); }
    // The image library's calls since the last clear, as "function arguments".
    static Calls library()
    {
        // Joined with one space, as in "img_set_wdr_enable enable=1 mask=0xffff", so a sequence
        // compares as a list together with its order.
        Calls out;
        for (const sim::ImageLibCall& call : ImageLibControl::calls())
            out.push_back(call.function + " " + call.arguments);
        return out;
    }
    // Reaching an area directly runs one operation without the register write around it, such as a
    // preset load that fills the registers but moves no lens.
    LensArea& lens() { return m_registers->actions.area<LensArea>(); }
    WindowArea& window() { return m_registers->actions.area<WindowArea>(); }

    // Declared first, so it exists before the library and the actions and is destroyed after them.
    TempRoot m_root;
    std::unique_ptr<RunningImageLib> m_library;
    std::unique_ptr<RegisterActionsFixture> m_registers;
};

TEST_F(ImageAreaTest, LibraryWritesWaitForThreeARunningAndSayWhenTheyCannot)
{
    // With 3A down (before its start, or being stopped) no write reaches the library:
    // each is stored and refused; with 3A running each makes its call.
    struct Case {
        uint32_t address;
        uint32_t value;
        const char* function;
    };
    const Case cases[] = {
        {REG_SATURATION, 77, "img_set_color_saturation"},
        {REG_SHARPNESS, 5, "img_set_sharpening_strength"},
        {REG_WDR_ENABLE, 1, "img_set_wdr_enable"},
        {REG_WDR_STRENGTH, 9, "img_set_wdr_strength"},
        {REG_AWB_MODE, 2, "img_set_awb_mode"},
        {REG_AWB_METHOD, 1, "img_set_awb_method"},
        {REG_AWB_AUTO, 0, "img_enable_awb"},
        {REG_WB_GAIN_R, 2048, "img_set_awb_custom_gain"},
        {REG_AE_TARGET, 50, "img_set_ae_target_ratio"},
        {REG_COLOR_MATRIX_SCALE, 150, "amba_img_dsp_set_rgb_to_yuv_matrix"},
    };
    // The first pass takes away the library that SetUp() started, the second starts another under
    // the same registers and actions. The actions therefore have to look at the library's state at
    // each write and not once when they are built.
    for (bool running : {false, true}) {
        if (!running)
            m_library.reset();
        else
            m_library = std::make_unique<RunningImageLib>();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.function) + (running ? " running" : " down"));
            ImageLibControl::clearLog();
            EXPECT_EQ(write(c.address, c.value), running ? 0 : -1);
            // The store does not depend on the result: saturation reads back 77 after the -1 as
            // well.
            EXPECT_EQ(word(c.address), c.value);
            // Only the named function is counted, since a write may make further calls;
            // REG_AWB_AUTO, for one, also sets a mode.
            EXPECT_EQ(ImageLibControl::calls(c.function).size(), running ? 1u : 0u);
            EXPECT_EQ(ImageLibControl::misuseCount(), 0u);
        }
    }
}

TEST_F(ImageAreaTest, ColourMatrixTakesTheContextThePreparationSetUp)
{
    // A preparation of two channels leaves the context on the second one.
    const ImgDspContext prepared = g_imgDspContext;
    // With this context the matrix calls log ctx=1. An action that used a fixed context would log
    // ctx=0, the value the other matrix tests expect.
    g_imgDspContext = ImgDspContext{0, 1, 0, 1, 255, 0};
    ASSERT_EQ(write(REG_COLOR_MATRIX_SCALE, 100), 0);
    // Put back before the remaining checks, because a failing ASSERT leaves the test at once and
    // the global outlives it.
    g_imgDspContext = prepared;
    const std::vector<sim::ImageLibCall> calls = ImageLibControl::calls("amba_img_dsp_set_rgb_to_yuv_matrix");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg("ctx"), "1");
    // The read has to use the same context as the write, or one channel's matrix would be scaled
    // into another's.
    EXPECT_EQ(ImageLibControl::calls("amba_img_dsp_get_rgb_to_yuv_matrix").at(0).arg("ctx"), "1");
}

// One row for each write on model 'P'. Both call lists are compared whole, so a missing, extra or
// reordered call fails the row.
TEST_F(ImageAreaTest, EveryRegisterStoresAsItShouldAndMakesItsCalls)
{
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t value;
        // False for the command registers, which act on a write and keep their old word: lens
        // apply, preset load and save, capture clear and command, SPI read and write.
        bool stored;
        Calls calls;   // SPI, lens, video driver, command runner, capture commands
        Calls library; // image library
    };
    // White balance gains go out as a quarter of the register with the fraction dropped: 1024
    // gives 256, 2000 gives 500, 4003 gives 1000. The matrix scale is a percentage cut toward
    // zero: at 90, 306 becomes 275 and -173 becomes -155. Chunk enable and GPIO 40 reduce a
    // non-zero value to 1, here from 5.
    const Case cases[] = {
        {"awb auto off", REG_AWB_AUTO, 0, true, {},
         {"img_enable_awb enable=[1,1,1,1] mask=0xffff", "img_set_awb_mode mode=10 mask=0xffff"}},
        {"awb auto on", REG_AWB_AUTO, 1, true, {},
         {"img_enable_awb enable=[1,1,1,1] mask=0xffff", "img_set_awb_mode mode=0 mask=0xffff"}},
        {"wb gain r", REG_WB_GAIN_R, 2000, true, {}, {"img_set_awb_custom_gain r=500 g=256 b=256 mask=0xffff"}},
        {"wb gain g", REG_WB_GAIN_G, 2048, true, {}, {"img_set_awb_custom_gain r=256 g=512 b=256 mask=0xffff"}},
        {"wb gain b", REG_WB_GAIN_B, 4003, true, {}, {"img_set_awb_custom_gain r=256 g=256 b=1000 mask=0xffff"}},
        {"wdr enable", REG_WDR_ENABLE, 1, true, {}, {"img_set_wdr_enable enable=1 mask=0xffff"}},
        {"wdr strength", REG_WDR_STRENGTH, 77, true, {}, {"img_set_wdr_strength strength=77 mask=0xffff"}},
        {"sharpness", REG_SHARPNESS, 33, true, {}, {"img_set_sharpening_strength strength=33 mask=0xffff"}},
        {"awb mode", REG_AWB_MODE, 3, true, {}, {"img_set_awb_mode mode=3 mask=0xffff"}},
        {"awb method", REG_AWB_METHOD, 2, true, {}, {"img_set_awb_method method=2 mask=0xffff"}},
        {"saturation", REG_SATURATION, 90, true, {}, {"img_set_color_saturation saturation=90 mask=0x1"}},
        {"ae target", REG_AE_TARGET, 128, true, {},
         {"img_set_ae_target_ratio ratio=[128,128,128,128] mask=0xffff"}},
        {"metering mode", REG_AE_METERING_MODE, 1, true, {}, {}},
        {"metering row", REG_AE_METERING_ROW, 4, true, {}, {}},
        {"metering column", REG_AE_METERING_COLUMN, 5, true, {}, {}},
        {"metering tile", REG_AE_METERING_TILE_EN, 1, true, {}, {}},
        // IO2 back to off (both outputs rewritten), filter to day, day preset 5 (no
        // file: the defaults), day saturation.
        {"day/night auto", REG_DAY_NIGHT_AUTO, 1, true,
         {spi(1, 0x4000, 0), spi(1, 0xA000, 0), spi(1, 0x7000, 3), "setFocusOffset 50", "setZoomFocus 0 7",
          "setIris 0"},
         {"img_set_color_saturation saturation=64 mask=0x1"}},
        {"filter night", REG_FILTER_SWITCHER, 1, true, {spi(1, 0x7000, 2)}, {}},
        {"filter day", REG_FILTER_SWITCHER, 0, true, {spi(1, 0x7000, 3)}, {}},
        {"filter unknown", REG_FILTER_SWITCHER, 3, true, {}, {}},
        {"zoom", REG_ZOOM, 11, true, {"setZoomFocus 11 20"}, {}},
        {"focus", REG_FOCUS, 21, true, {"setZoomFocus 10 21"}, {}},
        {"focus offset", REG_FOCUS_OFFSET, 31, true, {"setFocusOffset 31"}, {}},
        {"iris", REG_IRIS, 41, true, {"setIris 41"}, {}},
        {"lens apply", REG_LENS_APPLY, 1, false,
         {"setFocusOffset 30", "resetAxes", "setZoomFocus 10 20", "setIris 40"}, {}},
        {"preset index", REG_LENS_PRESET_INDEX, 6, true, {}, {}},
        // Preset 3 has no file: the defaults go to the lens.
        {"preset load", REG_LENS_PRESET_LOAD, 1, false, {"setFocusOffset 50", "setZoomFocus 0 7", "setIris 0"}, {}},
        {"preset save", REG_LENS_PRESET_SAVE, 1, false, {"/bin/sync"}, {}},
        {"preset current", REG_LENS_PRESET_CURRENT, 2, true, {"/bin/sync"}, {}},
        {"chunk enable", REG_CHUNK_ENABLE, 5, true, {"setChunkEnable 1"}, {}},
        {"chunk disable", REG_CHUNK_ENABLE, 0, true, {"setChunkEnable 0"}, {}},
        {"capture clear", REG_CAPTURE_COMMAND_CLEAR, 1, false, {"clearCaptureCommands"}, {}},
        {"capture parameter", REG_CAPTURE_COMMAND_PARAM, 12, true, {"setCaptureParameter 12"}, {}},
        {"capture command", REG_CAPTURE_COMMAND, 1, false, {"addCaptureCommand 4"}, {}},
        {"dptz2 x", REG_DPTZ_BUF2_X, 7, true, dptz(2, "4,8,320,240"), {}},
        {"dptz2 y", REG_DPTZ_BUF2_Y, 17, true, dptz(2, "4,16,320,240"), {}},
        {"dptz2 width", REG_DPTZ_BUF2_WIDTH, 64, true, dptz(2, "4,8,64,240"), {}},
        {"dptz2 height", REG_DPTZ_BUF2_HEIGHT, 250, true, dptz(2, "4,8,320,240"), {}},
        {"dptz1 x", REG_DPTZ_BUF1_X, 18, true, dptz(1, "16,32,640,480"), {}},
        {"dptz1 y", REG_DPTZ_BUF1_Y, 35, true, dptz(1, "16,32,640,480"), {}},
        {"dptz1 width", REG_DPTZ_BUF1_WIDTH, 700, true, dptz(1, "16,32,672,480"), {}},
        {"dptz1 height", REG_DPTZ_BUF1_HEIGHT, 479, true, dptz(1, "16,32,640,464"), {}},
        {"thermal manual", REG_THERMAL_MANUAL_RANGE, 1, true, {kThermalRange}, {}},
        {"thermal min", REG_THERMAL_RANGE_MIN, 27000, true,
         {"setThermalRange manual=1 spanMode=2 min=27000 max=37315 span=500"}, {}},
        {"thermal max", REG_THERMAL_RANGE_MAX, 38000, true,
         {"setThermalRange manual=1 spanMode=2 min=27315 max=38000 span=500"}, {}},
        {"thermal span", REG_THERMAL_RANGE_SPAN, 600, true,
         {"setThermalRange manual=1 spanMode=2 min=27315 max=37315 span=600"}, {}},
        {"thermal span mode", REG_THERMAL_SPAN_MODE, 3, true,
         {"setThermalRange manual=1 spanMode=3 min=27315 max=37315 span=500"}, {}},
        {"gpio40 high", REG_GPIO40_OUTPUT, 5, true, {"/bin/echo 1 > /sys/class/gpio/gpio40/value\n"}, {}},
        {"gpio40 low", REG_GPIO40_OUTPUT, 0, true, {"/bin/echo 0 > /sys/class/gpio/gpio40/value\n"}, {}},
        {"color matrix scale", REG_COLOR_MATRIX_SCALE, 90, true, {},
         {"amba_img_dsp_get_rgb_to_yuv_matrix ctx=0 cfg=0",
          "amba_img_dsp_set_rgb_to_yuv_matrix ctx=0 cfg=0 y=[275,540,105] u=[-155,-305,460] v=[460,-386,-74]"}},
        {"spi address", REG_SPI_ADDRESS, 0x40, true, {}, {}},
        {"spi value", REG_SPI_VALUE, 0x41, true, {}, {}},
        {"spi read", REG_SPI_READ, 1, false, {"SPIRead 0 58"}, {}},
        {"spi write", REG_SPI_WRITE, 1, false, {spi(0, 0x3A, 0x77)}, {}},
    };
    // In the DPTZ rows the register keeps the number as written while the driver gets it rounded
    // down: x 18 to 16, y 35 to 32, width 700 to 672 (21 times 32), height 479 to 464 (29 times
    // 16). A write of one edge sends all four, the other three coming from the presets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without fresh registers, the filter, lens and IO state left by one row would change the
        // calls of the next.
        use('P');
        // No action reads its own register before the store, so a mark there tells a
        // store from none.
        constexpr uint32_t kMark = 0xDEADBEEF;
        set({{c.address, kMark}});
        EXPECT_EQ(write(c.address, c.value), 0);
        EXPECT_EQ(word(c.address), c.stored ? c.value : kMark);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(library(), c.library);
    }
}

// Off does not disable white balance in the library: the enable flag stays 1 on each channel and
// the mode changes to custom instead.
TEST_F(ImageAreaTest, AutomaticWhiteBalanceOffHandsTheDspTheCustomGains)
{
    struct Case {
        uint32_t value;
        uint32_t mode;
    };
    // The value 7 counts as on, just like 1. Off comes again at the end, so the change to custom
    // is also seen coming from the automatic mode.
    for (const Case& c : {Case{0, kImgAwbModeCustom}, Case{1, kImgAwbModeAuto}, Case{7, kImgAwbModeAuto},
                          Case{0, kImgAwbModeCustom}}) {
        SCOPED_TRACE(c.value);
        // A separate fixture with the factory registers instead of the presets of use(). The
        // library from SetUp() keeps running, so the mode carries over from case to case.
        RegisterActionsFixture fixture;
        ASSERT_EQ(fixture.write(REG_AWB_AUTO, c.value), 0);
        EXPECT_EQ(fixture.word(REG_AWB_AUTO), c.value);
        const sim::ImageLibLiveState state = ImageLibControl::liveState();
        for (uint32_t channel = 0; channel < kImgMaxChannels; ++channel) {
            EXPECT_EQ(state.awbEnable[channel], 1u);
            EXPECT_EQ(state.awbMode[channel], c.mode);
        }
    }
}

TEST_F(ImageAreaTest, HandledRegistersStoreOneWordOfALongerWrite)
{
    // Copied at its full length, the second word would land in the register four bytes on. That
    // neighbour is set to 99 before the write and has to keep it.
    const uint32_t words[2] = {5, 6};
    for (uint32_t address : {REG_AE_METERING_MODE, REG_LENS_PRESET_INDEX, REG_SPI_ADDRESS, REG_THERMAL_RANGE_MIN}) {
        SCOPED_TRACE(address);
        set({{address + 4, 99}});
        ASSERT_EQ(m_registers->write(address, words, sizeof(words)), 0);
        EXPECT_EQ(word(address), 5u);
        EXPECT_EQ(word(address + 4), 99u);
    }
}

TEST_F(ImageAreaTest, AeTargetGoesToTheLibraryAsItsLow16Bits)
{
    struct Case {
        uint32_t target;
        uint16_t ratio;
    };
    // The factory target 100, the ends of the 16 bits, and words beyond them (also a
    // negative one) cut to them.
    for (const Case& c : {Case{100, 100}, Case{128, 128}, Case{0, 0}, Case{0xFFFF, 0xFFFF},
                          Case{0x12345, 0x2345}, Case{0xFFFFFFFF, 0xFFFF}}) {
        SCOPED_TRACE(c.target);
        ImageLibControl::clearLog();
        ASSERT_EQ(write(REG_AE_TARGET, c.target), 0);
        // The cut happens only on the way to the library: for 0x12345 the register reads back
        // whole, while the ratio is 0x2345, which the log prints as 9029.
        EXPECT_EQ(word(REG_AE_TARGET), c.target);
        const auto set = ImageLibControl::calls("img_set_ae_target_ratio");
        ASSERT_EQ(set.size(), 1u);
        const std::string ratio = std::to_string(c.ratio);
        EXPECT_EQ(set[0].arguments, "ratio=[" + ratio + "," + ratio + "," + ratio + "," + ratio + "] mask=0xffff");
    }
}

TEST_F(ImageAreaTest, MeteringTileSetsAndClearsOneBitOfItsRow)
{
    set({{REG_AE_METERING_TILE_EN_C2, 0x1}, {REG_AE_METERING_TILE_EN_C3, 0x5}});
    // The row register picks the word and the column register the bit. With row 2 and column 9
    // from use(), 1 << 9 is 0x200, and joined to the 0x1 already there it gives 0x201.
    ASSERT_EQ(write(REG_AE_METERING_TILE_EN, 1), 0);
    EXPECT_EQ(word(REG_AE_METERING_TILE_EN_C2), 0x201u) << "row 2, column 9";
    EXPECT_EQ(word(REG_AE_METERING_TILE_EN_C3), 0x5u);
    // The read hook sees the tile just set.
    uint32_t tile = 0;
    // Goes through the actions and not through word(), because the hook looks up the bit that the
    // row and column registers select.
    m_registers->actions.read(m_registers->map(), REG_AE_METERING_TILE_EN, &tile, sizeof(tile));
    EXPECT_EQ(tile, 1u);

    // Columns count modulo 32; a clear leaves the other tiles.
    set({{REG_AE_METERING_COLUMN, 32}});
    // Column 32 selects bit 0, so 0x201 loses its lowest bit and the tile of column 9 stays.
    ASSERT_EQ(write(REG_AE_METERING_TILE_EN, 0), 0);
    EXPECT_EQ(word(REG_AE_METERING_TILE_EN_C2), 0x200u);

    // Row 11 is the last of the grid; row 12 and beyond change nothing, not even the
    // register that lies there.
    set({{REG_AE_METERING_ROW, 11}, {REG_AE_METERING_COLUMN, 31}, {REG_AE_METERING_TILE_EN_C11, 0}});
    ASSERT_EQ(write(REG_AE_METERING_TILE_EN, 1), 0);
    EXPECT_EQ(word(REG_AE_METERING_TILE_EN_C11), 0x80000000u);
    // This register follows the last row's, so a row index of 12 without a bound would change it.
    // The row 0xFFFFFFFF also covers an index that turns into -1 when taken as signed.
    const uint32_t c12 = word(REG_AE_METERING_TILE_EN_C12);
    for (uint32_t row : {12u, 13u, 0xFFFFFFFFu}) {
        set({{REG_AE_METERING_ROW, row}});
        ASSERT_EQ(write(REG_AE_METERING_TILE_EN, 1), 0);
    }
    EXPECT_EQ(word(REG_AE_METERING_TILE_EN_C12), c12);
}

// Model 'Q' switches the filter through two output lines of the lens, where model 'P' writes SPI
// address 0x7000. Both lines go low before one is raised, so the two are not high together;
// position 1 leaves both low.
TEST_F(ImageAreaTest, FilterOfTheZoomModelGoesThroughTheLensFilterLines)
{
    struct Case {
        uint32_t position;
        Calls calls;
    };
    const Case cases[] = {
        {0, {"setFilterOutput 0 0", "setFilterOutput 1 0", "setFilterOutput 0 1"}},
        {1, {"setFilterOutput 0 0", "setFilterOutput 1 0"}},
        {2, {"setFilterOutput 1 0", "setFilterOutput 0 0", "setFilterOutput 1 1"}},
        {3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        use('Q');
        set({{REG_FILTER_SWITCHER, 9}});
        // The register starts at 9, so no case writes the value that is already there.
        ASSERT_EQ(write(REG_FILTER_SWITCHER, c.position), 0);
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(ImageAreaTest, UnknownFilterPositionStillPrintsBothLines)
{
    CapturedStdout capture;
    ASSERT_EQ(write(REG_FILTER_SWITCHER, 3), 0);
    const std::string output = capture.take();
    EXPECT_TRUE(calls().empty());
    const size_t start = output.find("_writeReg_filterSwitcher() 3\n");
    ASSERT_NE(start, std::string::npos) << output;
    // The search starts at the first line's position, so the closing line has to come after it.
    EXPECT_NE(output.find("_writeReg_filterSwitcher() done", start), std::string::npos) << output;
}

// Writing 1 brings the camera to its day state in a fixed order: output off, filter to day, day
// lens preset, day saturation. Each step has its own switch register. use() turns all of them on,
// and the cases lay their presets over that to turn steps off.
TEST_F(ImageAreaTest, DayNightResetDrivesOnlyWhatItsSwitchesEnable)
{
    struct Case {
        const char* name;
        Presets presets;
        Calls calls;
        Calls library;
    };
    // The two writes that turn IO2 off. Output 3 uses address 0x4800 in place of 0x4000 and shares
    // the second write to 0xA000.
    const Calls kIoOff = {spi(1, 0x4000, 0), spi(1, 0xA000, 0)};
    const Case cases[] = {
        {"nothing enabled",
         {{REG_DAY_NIGHT_FILTER, 0}, {REG_DAY_NIGHT_LENS_PRESET, 0}, {REG_DAY_NIGHT_SATURATION, 0},
          {REG_DAY_NIGHT_IO_OUTPUT, 0}},
         {},
         {}},
        // Output 3 is the one the switch drives; IO2 stays as it is.
        {"output 3 only",
         {{REG_DAY_NIGHT_FILTER, 0}, {REG_DAY_NIGHT_LENS_PRESET, 0}, {REG_DAY_NIGHT_SATURATION, 0},
          {REG_DAY_NIGHT_IO_OUTPUT, 3}, {REG_IO3_SOURCE, 1}},
         {spi(1, 0x4800, 0), spi(1, 0xA000, 0)},
         {}},
        // An output already off is left alone.
        {"output 2 already off",
         {{REG_DAY_NIGHT_FILTER, 0}, {REG_DAY_NIGHT_LENS_PRESET, 0}, {REG_DAY_NIGHT_SATURATION, 0},
          {REG_IO2_SOURCE, 0}},
         {},
         {}},
        {"another output number",
         {{REG_DAY_NIGHT_FILTER, 0}, {REG_DAY_NIGHT_LENS_PRESET, 0}, {REG_DAY_NIGHT_SATURATION, 0},
          {REG_DAY_NIGHT_IO_OUTPUT, 4}},
         {},
         {}},
        {"filter and saturation",
         {{REG_DAY_NIGHT_LENS_PRESET, 0}, {REG_DAY_NIGHT_IO_OUTPUT, 0}},
         {spi(1, 0x7000, 3)},
         {"img_set_color_saturation saturation=64 mask=0x1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use('P');
        set(c.presets);
        // Remembered because, where no call is expected, the source register must not change
        // either, whether it starts at 1 or is already 0.
        const uint32_t io2 = word(REG_IO2_SOURCE);
        ASSERT_EQ(write(REG_DAY_NIGHT_AUTO, 1), 0);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(library(), c.library);
        if (c.calls.empty()) {
            EXPECT_EQ(word(REG_IO2_SOURCE), io2);
        }
    }

    // Everything enabled: the day state in the registers, the day preset from its file.
    use('P');
    m_root.write("/root/LensPreset05", "11 22 33 44\n");
    set({{REG_SATURATION, 0}});
    CapturedStdout capture;
    ASSERT_EQ(write(REG_DAY_NIGHT_AUTO, 1), 0);
    const std::string output = capture.take();
    // The file holds zoom, focus, focus offset and iris in that order, but the lens gets the
    // offset first: 33, then 11 and 22, then 44.
    EXPECT_EQ(calls(), (Calls{kIoOff[0], kIoOff[1], spi(1, 0x7000, 3), "setFocusOffset 33", "setZoomFocus 11 22",
                              "setIris 44"}));
    // The registers follow the hardware: IO2 source and filter fall from 1 to 0, zoom and iris
    // take the file's values, and the saturation zeroed above becomes 64.
    EXPECT_EQ(word(REG_IO2_SOURCE), 0u);
    EXPECT_EQ(word(REG_FILTER_SWITCHER), 0u);
    EXPECT_EQ(word(REG_ZOOM), 11u);
    EXPECT_EQ(word(REG_IRIS), 44u);
    EXPECT_EQ(word(REG_SATURATION), 64u);
    EXPECT_NE(output.find("I |       IO2 : source = off"), std::string::npos) << output;
    EXPECT_NE(output.find("zoom focus = 11 22"), std::string::npos) << output;
}

TEST_F(ImageAreaTest, LensPresetsRoundTripThroughTheirFiles)
{
    // Absent file: the defaults, without a move.
    lens()._loadLensPreset(m_registers->map(), 7);
    // The defaults replace the 10, 20, 30 and 40 of use(). The load itself only fills registers;
    // it is the write to REG_LENS_PRESET_LOAD that also moves the lens.
    EXPECT_EQ(word(REG_ZOOM), 0u);
    EXPECT_EQ(word(REG_FOCUS), 7u);
    EXPECT_EQ(word(REG_FOCUS_OFFSET), 50u);
    EXPECT_EQ(word(REG_IRIS), 0u);
    EXPECT_TRUE(calls().empty());

    // Save of the index register's preset, then a load of it by the register.
    set({{REG_ZOOM, 120}, {REG_FOCUS, 0xFFFFFFFF}, {REG_FOCUS_OFFSET, 45}, {REG_IRIS, 9}, {REG_LENS_PRESET_INDEX, 12}});
    // Index 12 names the file LensPreset12. The values are written as signed decimals, so the
    // focus 0xFFFFFFFF appears as -1.
    ASSERT_EQ(write(REG_LENS_PRESET_SAVE, 1), 0);
    EXPECT_EQ(m_root.read("/root/LensPreset12"), "120 -1 45 9");
    set({{REG_ZOOM, 0}, {REG_FOCUS, 0}, {REG_FOCUS_OFFSET, 0}, {REG_IRIS, 0}});
    // Drops the /bin/sync of the save, so the list compared below belongs to the load alone.
    m_registers->log.clear();
    CapturedStdout capture;
    ASSERT_EQ(write(REG_LENS_PRESET_LOAD, 1), 0);
    const std::string output = capture.take();
    EXPECT_EQ(calls(), (Calls{"setFocusOffset 45", "setZoomFocus 120 -1", "setIris 9"}));
    EXPECT_EQ(word(REG_FOCUS), 0xFFFFFFFFu);
    EXPECT_NE(output.find("I | lens preset 12 : 120 -1 45 9"), std::string::npos) << output;
    EXPECT_NE(output.find("zoom focus = 120 -1"), std::string::npos) << output;

    // A save replaces the file; preset 1 keeps two digits in its name.
    m_root.write("/root/LensPreset01", "1 2 3 4 5 6 7 8\n");
    // The old text has 16 characters and the new one 11, so a tail of old numbers would remain if
    // the file were not emptied first.
    lens()._saveLensPreset(m_registers->map(), 1);
    EXPECT_EQ(m_root.read("/root/LensPreset01"), "120 -1 45 9");

    // The current preset replaces its file, and its read hook gives it back.
    m_root.write("/root/CurLensPreset", "12345678");
    ASSERT_EQ(write(REG_LENS_PRESET_CURRENT, 4), 0);
    EXPECT_EQ(m_root.read("/root/CurLensPreset"), "4");
    set({{REG_LENS_PRESET_CURRENT, 0}});
    // The register was just set to 0, so a 4 can only come from the file.
    uint32_t current = 0;
    m_registers->actions.read(m_registers->map(), REG_LENS_PRESET_CURRENT, &current, sizeof(current));
    EXPECT_EQ(current, 4u);
}

TEST_F(ImageAreaTest, UnwritablePresetFilesAreSkippedWithoutAFlush)
{
    // /root missing: neither file can be created.
    ASSERT_EQ(std::system(("rm -rf '" + m_root.file("/root") + "'").c_str()), 0);
    // A preset file that cannot be created does not fail the register write, so both writes return
    // 0.
    ASSERT_EQ(write(REG_LENS_PRESET_SAVE, 1), 0);
    ASSERT_EQ(write(REG_LENS_PRESET_CURRENT, 2), 0);
    EXPECT_EQ(word(REG_LENS_PRESET_CURRENT), 2u) << "the register still holds the value";
    // The /bin/sync command follows only a file that was written, so here the log stays empty.
    EXPECT_TRUE(calls().empty());
}

// The scale is a percentage with the fraction dropped: at 50, 601 becomes 300. Models 'P' and 'Q'
// put all nine values in from fixed rows, while 'R' and 'S' replace the first three and pass the
// others through as read, so the preset 4 to 9 come back.
TEST_F(ImageAreaTest, ColorMatrixScalesTheLumaRowAndOnTwoModelsTheChromaRows)
{
    struct Case {
        int model;
        uint32_t scale;
        const char* rows;
    };
    // The record as read keeps the rows a model does not scale: preset to 1..9.
    const Case cases[] = {
        {'P', 100, "y=[306,601,117] u=[-173,-339,512] v=[512,-429,-83]"},
        {'P', 50, "y=[153,300,58] u=[-86,-169,256] v=[256,-214,-41]"},
        {'Q', 150, "y=[459,901,175] u=[-259,-508,768] v=[768,-643,-124]"},
        {'R', 100, "y=[306,601,117] u=[4,5,6] v=[7,8,9]"},
        {'S', 50, "y=[153,300,58] u=[4,5,6] v=[7,8,9]"},
        // Far beyond 16 bits: held at the ends instead of wrapping.
        {'P', 20000, "y=[32767,32767,23400] u=[-32768,-32768,32767] v=[32767,-32768,-16600]"},
    };
    // In the 20000 case 306 would become 61200 and is held at 32767, -173 would become -34600 and
    // is held at -32768, while 117 gives 23400, which still fits.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, char(c.model)) + " " + std::to_string(c.scale));
        use(c.model);
        const ImgDspContext context{};
        ImgRgbToYuvMatrix matrix{};
        for (int i = 0; i < 9; ++i)
            matrix.matrix[i] = static_cast<int16_t>(i + 1);
        // The offsets share the record with the matrix but are not scaled. The action has to start
        // from the record it reads, or these two would be lost.
        matrix.yOffset = 16;
        matrix.vOffset = 128;
        ASSERT_EQ(amba_img_dsp_set_rgb_to_yuv_matrix(&context, &matrix), 0);
        // Drops the call that put the test matrix in place, so the count of one below belongs to
        // the write.
        ImageLibControl::clearLog();
        ASSERT_EQ(write(REG_COLOR_MATRIX_SCALE, c.scale), 0);
        const auto set = ImageLibControl::calls("amba_img_dsp_set_rgb_to_yuv_matrix");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].arguments, std::string("ctx=0 cfg=0 ") + c.rows);
        ImgRgbToYuvMatrix applied{};
        // The offsets do not appear in the logged arguments, so they are checked on the matrix in
        // force.
        ASSERT_EQ(amba_img_dsp_get_rgb_to_yuv_matrix(&context, &applied), 0);
        EXPECT_EQ(applied.yOffset, 16);
        EXPECT_EQ(applied.vOffset, 128);
    }
}

// A matrix the library cannot give is not rebuilt from zeros: on the models that scale
// only the luma row that would take the picture's colour. The write fails, the library
// keeps its matrix.
TEST_F(ImageAreaTest, ColorMatrixThatCannotBeReadIsLeftAsItIs)
{
    // Model 'P' replaces all nine values and is still held to this rule, since its offsets too
    // come from the record that is read.
    for (int model : {'P', 'R', 'S', 'U', 'V'}) {
        SCOPED_TRACE(std::string(1, char(model)));
        use(model);
        const ImgDspContext context{};
        ImgRgbToYuvMatrix before{};
        for (int i = 0; i < 9; ++i)
            before.matrix[i] = static_cast<int16_t>(i + 1);
        ASSERT_EQ(amba_img_dsp_set_rgb_to_yuv_matrix(&context, &before), 0);
        ImageLibControl::clearLog();
        // Only the next read fails; the one at the end of the loop succeeds again and shows the
        // matrix in force.
        ImageLibControl::failNext("amba_img_dsp_get_rgb_to_yuv_matrix");
        EXPECT_EQ(write(REG_COLOR_MATRIX_SCALE, 150), -1);
        EXPECT_TRUE(ImageLibControl::calls("amba_img_dsp_set_rgb_to_yuv_matrix").empty());
        ImgRgbToYuvMatrix after{};
        ASSERT_EQ(amba_img_dsp_get_rgb_to_yuv_matrix(&context, &after), 0);
        EXPECT_TRUE(std::equal(std::begin(after.matrix), std::end(after.matrix), std::begin(before.matrix)));
    }
}

TEST_F(ImageAreaTest, SpiReadStoresTheAnswerOrZeroWhenTheReadFails)
{
    ASSERT_EQ(write(REG_SPI_READ, 1), 0);
    EXPECT_EQ(word(REG_SPI_VALUE), 0x1234u);

    m_registers->video.spiReadResult = -1;
    // The failing read still delivers 0xBAD, so a stored 0 shows that the result was checked and
    // the delivered value dropped. The register write returns 0 either way.
    m_registers->video.spiReadValue = 0xBAD;
    ASSERT_EQ(write(REG_SPI_READ, 1), 0);
    EXPECT_EQ(word(REG_SPI_VALUE), 0u);
}

TEST_F(ImageAreaTest, RefusedDptzWindowIsNotApplied)
{
    m_registers->video.configureResult = -1;
    CapturedStdout capture;
    // The register write returns 0 although the driver refuses the window. The refusal shows in
    // the absent apply, and as -1 when the operation is called directly.
    ASSERT_EQ(write(REG_DPTZ_BUF2_X, 7), 0);
    const std::string output = capture.take();
    EXPECT_EQ(word(REG_DPTZ_BUF2_X), 7u);
    const Calls expected = dptz(2, "4,8,320,240");
    // Query and configuration remain; the last entry, the apply, is left out.
    EXPECT_EQ(calls(), Calls(expected.begin(), expected.end() - 1));
    EXPECT_EQ(output.find("apply video proc"), std::string::npos) << output;
    EXPECT_EQ(window()._applyDptzBuffer1(m_registers->map()), -1);
}

TEST_F(ImageAreaTest, DptzPrintsTheRecordInForceBeforeChangingIt)
{
    platform::IavVideoProc& inForce = m_registers->video.videoProcInForce;
    inForce.mainWidth = 1920;
    inForce.mainHeight = 1080;
    inForce.input = {1, 2, 3, 4};
    inForce.output = {5, 6, 7, 8};
    CapturedStdout capture;
    ASSERT_EQ(window()._applyDptzBuffer1(m_registers->map()), 0);
    const std::string output = capture.take();
    const size_t header = output.find("-------------------------- vproc [ch1, buf1]\n");
    ASSERT_NE(header, std::string::npos) << output;
    // Kind, channel and buffer come from the query, the main size and both windows from the record
    // in force. The output window printed is the old 5 6 7 8, so the line is made before the new
    // window replaces it.
    EXPECT_NE(output.find("2 1 1 1920 1080, 1 2 3 4, 5 6 7 8\n", header), std::string::npos) << output;
    EXPECT_NE(output.find("I | apply video proc - IAV_VIDEO_PROC_MULTI_CHAN_DPTZ"), std::string::npos) << output;
}

TEST_F(ImageAreaTest, Gpio40SetUpAndPulseRunTheirCommandsInOrder)
{
    ::testing::internal::CaptureStdout();
    // The export has to come first, because the kernel creates the gpio40 directory only when the
    // pin is exported.
    window()._initGpio40();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls(), (Calls{"/bin/echo 40 > /sys/class/gpio/export\n",
                              "/bin/echo out > /sys/class/gpio/gpio40/direction\n"}));
    EXPECT_NE(output.find("/bin/echo 40 > /sys/class/gpio/export\n"), std::string::npos) << output;

    // High for one second, then low, then the pending flag cleared.
    m_registers->log.clear();
    platform::SteppedClock clock;
    platform::ScopedClock installed{clock};
    std::atomic<bool> pending{true};
    // The pulse sleeps while the line is high, so it needs a thread of its own while the test
    // moves the clock.
    std::thread pulse([&] { window()._pulseGpio40(pending); });
    // Once the thread sleeps on the stepped clock, the high command is in the log and the time
    // advanced below counts toward its second.
    while (clock.sleepers() == 0)
        std::this_thread::yield();
    EXPECT_EQ(calls(), (Calls{"/bin/echo 1 > /sys/class/gpio/gpio40/value\n"}));
    clock.advanceMs(999);
    EXPECT_TRUE(pending);
    // Completes the 1000 ms and wakes the pulse; one millisecond earlier the flag was still set.
    clock.advanceMs(1);
    // Joining first guarantees that the low command and the cleared flag are there to be checked.
    pulse.join();
    EXPECT_EQ(calls(), (Calls{"/bin/echo 1 > /sys/class/gpio/gpio40/value\n",
                              "/bin/echo 0 > /sys/class/gpio/gpio40/value\n"}));
    EXPECT_FALSE(pending);
}

} // namespace
