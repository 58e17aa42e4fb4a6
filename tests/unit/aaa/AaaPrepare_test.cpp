// AAA preparation against the simulated driver and image library: what reaches the
// library per sensor, the colour-correction files, the channel count, and the image
// settings (parsed into tables of a known pattern, and through a whole preparation).
#include "aaa/AaaPrepare.h"
#include "aaa/AaaSession.h"
#include "aaa/ImageLibGate.h"
#include "aaa/ImageSettings.h"
#include "aaa/TuningTables.h"
#include "support/AaaTestRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// Each test runs do_prepare_aaa directly on the test's own thread, with no AAA thread in between.
// SetUp supplies what that thread would otherwise have to: device file, colour-correction files,
// tuning model and an open driver descriptor in g_aaaFd. Descriptor and model are globals, so
// TearDown puts both back, and tests or table rows that prepare more than once have to reset the
// simulation and the session themselves if they count calls.
class AaaPrepareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        writeColorCorrectionFiles(m_root);
        resetAaaSimulation();
        // A nonzero model settles the table variant. With 0 the choice falls to the network
        // address file, which would make the results depend on what a test wrote there.
        aaa::setTuningModel('P');
        g_aaaFd = platform::videoDriver().open("/dev/iav", O_RDWR);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no preparation runs on
        // a failed open.
        ASSERT_GE(g_aaaFd.load(), 0);
    }
    void TearDown() override
    {
        // The close takes the descriptor from the global, so it has to come before the global is
        // set to -1, the value that stands for no open descriptor.
        platform::videoDriver().close(g_aaaFd);
        g_aaaFd = -1;
        aaa::setTuningModel(0);
        resetAaaSimulation();
    }

    // do_prepare_aaa's result and what it printed.
    int prepare(std::string* output)
    {
        ::testing::internal::CaptureStdout();
        // Nothing between starting the capture and fetching it may leave early: GoogleTest allows
        // one stdout capture at a time and aborts when a second one is started.
        const int rc = do_prepare_aaa();
        *output = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    static bool printed(const std::string& output, const std::string& text)
    {
        return output.find(text) != std::string::npos;
    }

    // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
    // the next. Within a test they stay, which matters to the loops over cases.
    TempRoot m_root;
};

// Runs one whole preparation per sensor kind and compares the printed lines, the channel
// configuration and the logged library calls. YUV input differs from the IMX226 in its files, its
// AE factor and in making no WDR call.
TEST_F(AaaPrepareTest, EachSensorKindTakesItsTablesAndFiles)
{
    struct Case {
        const char* name;
        uint8_t vinFormat;
        uint32_t sensorId;
        std::vector<std::string> lines;
        // Compared as text with the logged argument, so it has to be spelled as the simulation
        // writes it, hexadecimal prefix included.
        const char* aeFactor;
        size_t wdrCalls;
    };
    const Case cases[] = {
        {"imx226", 0, aaa::kSensorImx226,
         {"imx226", "\t!!! [CC] /etc/idsp/reg.bin file is loaded", "\t!!! [CC] /etc/idsp/sensors/imx226_02_3D.bin file is loaded",
          "       ----------------- 12 x 8", "do_prepare_aaa done!"},
         "0x600000", 1},
        {"yuv input", 1, 7,
         {"yuv_sensor input!3A won't run", "yuv input", "loading yuv reg.bin", "loading yuv 3d.bin",
          "\t!!! [CC] /etc/idsp/yuv_input_reg.bin file is loaded",
          "\t!!! [CC] /etc/idsp/sensors/yuv_input_3D.bin file is loaded", "do_prepare_aaa done!"},
         "0x1000000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets keep the rows apart. The checks below expect exactly one call of several
        // functions, and the second row would find two if the first row's log were kept.
        sim::ImageLibControl::reset();
        aaa::resetSessionForTest();
        sim::IavControl::setVinFormat(c.vinFormat);
        sim::IavControl::setSensorId(c.sensorId);
        std::string output;
        // Fatal, because the globals and the call log checked below describe this row only if its
        // preparation went through.
        ASSERT_EQ(prepare(&output), 0) << output;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(printed(output, line)) << line << "\n" << output;
        EXPECT_EQ(g_vinChannelCount, 1);
        // A VIN format other than 0 marks the channel as YUV input, and the flag is stored as 1
        // whatever the format's own number is.
        EXPECT_EQ(g_channelConfig[0].yuvInput, c.vinFormat != 0 ? 1u : 0u);
        EXPECT_EQ(g_channelConfig[0].width, 4096);
        // With no settings file the index stays at 2, which is why the IMX226 row expects the file
        // imx226_02_3D.bin.
        EXPECT_EQ(g_channelConfig[0].ccIndex, 2u);
        // The longest shutter of the AE table went through the library into the AAA info.
        EXPECT_EQ(g_aaaInfo[0].info.shutterLimits[0], aaa::kLongestShutter);
        const auto ae = sim::ImageLibControl::calls("img_format_ae_line");
        // Has to stop the test on a mismatch, since the next line reads the first element.
        ASSERT_EQ(ae.size(), 1u);
        EXPECT_EQ(ae[0].arg("factor"), c.aeFactor);
        EXPECT_EQ(countCalls("img_config_digit_wdr_info"), c.wdrCalls);
        EXPECT_EQ(countCalls("img_adj_load_cc_binary"), 1u);
        // Demosaic is left alone here because no settings made the luma weights equal;
        // SettingsChangeTheColourCorrectionAndTheDemosaic covers the other case.
        EXPECT_EQ(countCalls("amba_img_dsp_set_demosaic_internal"), 0u);
        EXPECT_EQ(countCalls("img_prepare_isp"), 1u);
        EXPECT_EQ(sim::ImageLibControl::misuseCount(), 0u) << sim::ImageLibControl::formatLog();
    }
}

// Each row breaks one thing and expects three effects: a result of -1, the message naming the
// cause, and no call of img_prepare_isp, so a half-made set-up does not get to the ISP.
TEST_F(AaaPrepareTest, FailuresStopThePreparation)
{
    struct Case {
        const char* name;
        uint8_t channels;
        const char* removed;    // a file made missing, or nullptr
        const char* truncated;  // a file made short, or nullptr
        uint32_t sensorId;
        const char* printed;
    };
    // The channel counts 0 and 5 lie just outside the accepted range of 1 to 4. The missing table
    // is number 3 although the default index is 2, so preparation needs the sensor's other tables
    // as well as the selected one.
    const Case cases[] = {
        {"no channel", 0, nullptr, nullptr, aaa::kSensorImx226, "vin_channel_num range is [1,4]!"},
        {"five channels", 5, nullptr, nullptr, aaa::kSensorImx226, "vin_channel_num range is [1,4]!"},
        {"missing 3D table", 1, "/etc/idsp/sensors/imx226_03_3D.bin", nullptr, aaa::kSensorImx226,
         "/etc/idsp/sensors/imx226_03_3D.bin cannot be opened"},
        {"short register set", 1, nullptr, "/etc/idsp/reg.bin", aaa::kSensorImx226, "read /etc/idsp/reg.bin error"},
        {"unknown sensor", 1, nullptr, nullptr, 999, "undefined sensor id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier rows delete or shorten files in the same root. Without writing them again, the
        // short register set row would also lack table 3 and could fail for the wrong reason.
        writeColorCorrectionFiles(m_root);
        sim::ImageLibControl::reset();
        aaa::resetSessionForTest();
        // Channel count and sensor are set in each row, so the 5 of the second row does not carry
        // over into the file and sensor rows.
        sim::IavControl::setVinChannelCount(c.channels);
        sim::IavControl::setSensorId(c.sensorId);
        if (c.removed != nullptr)
            std::remove(m_root.file(c.removed).c_str());
        if (c.truncated != nullptr)
            m_root.write(c.truncated, std::string(100, '\0'));
        std::string output;
        EXPECT_EQ(prepare(&output), -1);
        EXPECT_TRUE(printed(output, c.printed)) << output;
        EXPECT_FALSE(printed(output, "do_prepare_aaa done!"));
        EXPECT_EQ(countCalls("img_prepare_isp"), 0u);
    }
    // A channel count the driver cannot have never reaches the library.
    sim::ImageLibControl::reset();
    // The log was emptied just before, so the zero count of img_lib_init belongs to this attempt
    // alone and not to the rows above, which may have got further.
    sim::IavControl::setVinChannelCount(5);
    std::string output;
    EXPECT_EQ(prepare(&output), -1);
    EXPECT_EQ(countCalls("img_lib_init"), 0u);
}

// Goes from running 3A straight to a second preparation, with no stop in between. The second
// preparation must itself take the library down, or the simulation would count a misuse and the
// second start would not find a freshly prepared library.
TEST_F(AaaPrepareTest, PrepareWhile3aRunsStartsTheLibraryAfresh)
{
    std::string output;
    ASSERT_EQ(prepare(&output), 0) << output;
    ASSERT_EQ(do_start_aaa(), 0);
    ASSERT_EQ(prepare(&output), 0) << output;
    EXPECT_EQ(do_start_aaa(), 0);
    // One initialisation for each preparation; a count of 1 would mean that the second one reused
    // the running library.
    EXPECT_EQ(countCalls("img_lib_init"), 2u);
    EXPECT_EQ(sim::ImageLibControl::misuseCount(), 0u) << sim::ImageLibControl::formatLog();
}

TEST_F(AaaPrepareTest, ColourCorrectionStaysReadableUntilTheIspIsPrepared)
{
    // The library reads the tables it was handed once more in img_prepare_isp: what it
    // holds afterwards is the files' content, read from buffers that were still alive.
    std::string reg(kImgColorCorrectionRegSize, '\0');
    // The two buffers get different patterns, so a mix-up shows as well as a lost buffer. Stored
    // in one byte, i * 7 + 1 gives 1, 8, 15 and wraps at i = 37, where 260 becomes 4. Both factors
    // are odd, so a pattern repeats only after 256 bytes.
    std::string table(kImgColorCorrection3dSize, '\0');
    for (size_t i = 0; i < reg.size(); ++i)
        reg[i] = static_cast<char>(i * 7 + 1);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<char>(i * 13 + 5);
    // Replaces the files SetUp wrote. Table 2 is the one to fill, since no settings file changes
    // the default index.
    m_root.write("/etc/idsp/reg.bin", reg);
    m_root.write("/etc/idsp/sensors/imx226_02_3D.bin", table);
    std::string output;
    ASSERT_EQ(prepare(&output), 0) << output;
    ASSERT_EQ(countCalls("img_prepare_isp"), 1u);

    // Works on a copy, so that setting the context id does not alter the global the preparation
    // uses.
    ImgDspContext context = g_imgDspContext;
    context.contextId = 0;
    std::string heldReg(kImgColorCorrectionRegSize, '\0');
    std::string heldTable(kImgColorCorrection3dSize, '\0');
    ASSERT_EQ(amba_img_dsp_get_color_correction_reg(&context, &heldReg[0]), 0);
    ASSERT_EQ(amba_img_dsp_get_color_correction(&context, &heldTable[0]), 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary buffers.
    EXPECT_TRUE(heldReg == reg) << "the register set the library read in img_prepare_isp";
    EXPECT_TRUE(heldTable == table) << "the 3D table the library read in img_prepare_isp";
}

// Takes the settings through a whole preparation and looks at what comes out at the library: the
// index handed to the containers, the 3D table loaded, and whether demosaic is switched off, which
// takes three equal luma weights.
TEST_F(AaaPrepareTest, SettingsChangeTheColourCorrectionAndTheDemosaic)
{
    struct Case {
        const char* settings;
        bool demosaicOff;
        const char* cc;
        const char* file;
    };
    // The order of the rows matters. The third sets m11 alone, so if m12 and m13 from the second
    // row were still in the tables, all three would be 341 and demosaic would wrongly go off.
    // Likewise the second row expects index 2 again after the first row's 3.
    const Case cases[] = {
        {"color_correction.three_d_idx 3\n", false, "3", "/etc/idsp/sensors/imx226_03_3D.bin file is loaded"},
        {"rgb_to_yuv_matrix.m11 341\nrgb_to_yuv_matrix.m12 341\nrgb_to_yuv_matrix.m13 341\n", true, "2",
         "/etc/idsp/sensors/imx226_02_3D.bin file is loaded"},
        {"rgb_to_yuv_matrix.m11 341\n", false, "2", "/etc/idsp/sensors/imx226_02_3D.bin file is loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        sim::ImageLibControl::reset();
        aaa::resetSessionForTest();
        // Overwrites the previous row's settings, so a row is governed by its own lines only.
        m_root.write("/root/image_settings.txt", c.settings);
        std::string output;
        ASSERT_EQ(prepare(&output), 0) << output;
        EXPECT_TRUE(printed(output, c.file)) << output;
        const auto containers = sim::ImageLibControl::calls("img_adj_init_containers_liso");
        ASSERT_EQ(containers.size(), 1u);
        EXPECT_EQ(containers[0].arg("cc"), c.cc);
        const auto demosaic = sim::ImageLibControl::calls("amba_img_dsp_set_demosaic_internal");
        EXPECT_EQ(demosaic.size(), c.demosaicOff ? 1u : 0u);
        // Switching off is a single call with enable 0. When demosaic stays on, no call is made at
        // all, not one with enable 1.
        if (c.demosaicOff) {
            EXPECT_EQ(demosaic[0].arg("enable"), "0");
            EXPECT_TRUE(printed(output, "\t!!! demosaic.enable = false"));
        }
    }
}

// Prepares with different model and address pairs and compares the chosen tables with those
// fillImx226Tables gives for the expected model.
TEST_F(AaaPrepareTest, TableVariantsFollowTheModel)
{
    struct Case {
        int daemonModel;
        const char* mac;
        int variantOf;  // the model whose tables it must get
    };
    // A nonzero daemon model wins over the address: the first and fourth rows share one address,
    // yet 'P' keeps the P tables while 0 yields R. With model 0 and an empty address the choice
    // falls back to P.
    const Case cases[] = {{'P', "00:52:00:10:ab:0c\n", 'P'},
                          {'R', "00:50:00:10:ab:0c\n", 'R'},
                          {'S', "00:50:00:10:ab:0c\n", 'S'},
                          {0, "00:52:00:10:ab:0c\n", 'R'},
                          {0, "", 'P'}};
    // Fills a reference table straight from the model, bypassing the preparation and its choice of
    // model.
    const auto tablesOf = [](int model) {
        ImgAdjPointerTable table{};
        aaa::fillImx226Tables(model, &table);
        return table;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.daemonModel);
        sim::ImageLibControl::reset();
        aaa::resetSessionForTest();
        m_root.write("/sys/class/net/eth0/address", c.mac);
        aaa::setTuningModel(c.daemonModel);
        std::string output;
        ASSERT_EQ(prepare(&output), 0) << output;
        // The entries are pointers, so the comparison below tells which table was chosen, not
        // whether two tables hold the same values.
        const ImgAdjPointerTable expected = tablesOf(c.variantOf);
        for (uint32_t entry : {aaa::kAdjToneCurve, aaa::kAdjRgbToYuv, aaa::kAdjFinalSharpen})
            EXPECT_EQ(g_adjustmentTables[0].entry[entry], expected.entry[entry]) << entry;
    }
    // The variants really differ where the models do, and only there.
    EXPECT_NE(tablesOf('R').entry[aaa::kAdjToneCurve], tablesOf('S').entry[aaa::kAdjToneCurve]);
    // Without these checks the loop above would also pass if the model made no difference at all.
    EXPECT_NE(tablesOf('S').entry[aaa::kAdjRgbToYuv], tablesOf('R').entry[aaa::kAdjRgbToYuv]);
    // R and S share their sharpening, so of the three entries compared, the tone curve and the
    // RGB-to-YUV table tell them apart. Sharpening is what separates P from both.
    EXPECT_EQ(tablesOf('R').entry[aaa::kAdjFinalSharpen], tablesOf('S').entry[aaa::kAdjFinalSharpen]);
    EXPECT_NE(tablesOf('P').entry[aaa::kAdjFinalSharpen], tablesOf('S').entry[aaa::kAdjFinalSharpen]);
}

// imageModeOf is checked without fixture or driver, as its result depends on its three arguments
// alone; -1 means that no mode fits.
TEST(AaaImageMode, EachHdrModeFormatAndSensorHasItsMode)
{
    struct Case {
        uint32_t hdrMode;
        uint32_t format;
        uint32_t sensorId;
        int mode;
    };
    // The sensor decides only for some formats. With HDR mode 0 and format 1, sensor 8 gives mode
    // 2 and sensor 12306 gives mode 1. With HDR mode 1 and format 15, sensor 4111 gives 4, sensor
    // 4126 gives 8, and 12306 has no mode.
    const Case cases[] = {
        {1, 2, 0, 7},         {1, 1, 0, 5},        {1, 15, 4111, 4},    {1, 15, 4118, 4},
        {1, 15, 4126, 8},     {2, 1, 0, 6},        {0, 0, 0, 0},        {0, 1, 8, 2},
        {0, 3, 8, 2},         {0, 1, 12306, 1},    {0, 2, 0, 1},        {0, 3, 12306, 1},
        {0, 15, 8, 3},        {0, 15, 12316, 8},   {0, 15, 4122, 8},    {0, 15, 4123, 8},
        // Combinations no sensor has.
        {1, 0, 0, -1},        {1, 15, 12306, -1},  {2, 2, 0, -1},       {2, 15, 4111, -1},
        {0, 4, 0, -1},        {0, 15, 12306, -1},  {3, 0, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aaa::imageModeOf(c.hdrMode, c.format, c.sensorId), c.mode)
            << "HDR mode " << c.hdrMode << ", format " << c.format << ", sensor " << c.sensorId;
}

// The last argument of threeDFileName selects whose rule applies, true for the DSP and false for
// the adjustment library. The same channel can therefore get the linear file from one and the HDR
// file from the other.
TEST(AaaColourCorrection, TheDspAndTheAdjustmentLibraryTellHdrSetUpsApartByTheirOwnRules)
{
    struct Case {
        uint32_t hdrPipeline;
        uint32_t imageMode;
        uint32_t hdrFlag;
        const char* dsp;         // file 3
        const char* adjustment;  // file 3
    };
    const char* linear = "/etc/idsp/sensors/imx226_03_3D.bin";
    const char* hdr = "/etc/idsp/sensors/imx226_03_3D_hdr.bin";
    // Image mode 4 does not work alike on both sides. With flag 1 the DSP still gets the linear
    // file, as in {1, 4, 1}, while with flag 2 the adjustment library gets the HDR file, as in {1,
    // 4, 2}.
    const Case cases[] = {
        {0, 0, 0, linear, linear},
        {0, 4, 0, hdr, hdr},       // image mode 4 is HDR even without an HDR pipeline
        {1, 5, 1, linear, hdr},    // HDR flag 1: linear for the DSP only
        {1, 5, 2, hdr, linear},    // HDR flag 2: linear for the adjustment library only
        {2, 6, 0, hdr, hdr},
        {1, 4, 1, linear, hdr},
        {1, 4, 2, hdr, hdr},       // image mode 4 outweighs the flag for the adjustment library
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "HDR pipeline " << c.hdrPipeline << ", image mode " << c.imageMode
                                          << ", HDR flag " << c.hdrFlag);
        ImgChannelConfig config{};
        config.hdrPipeline = c.hdrPipeline;
        config.imageMode = c.imageMode;
        config.hdrFlag = c.hdrFlag;
        EXPECT_EQ(aaa::threeDFileName(config, 3, true), c.dsp);
        EXPECT_EQ(aaa::threeDFileName(config, 3, false), c.adjustment);
        // YUV input overrides all of the above: index, HDR pipeline, mode and flag no longer
        // matter, and both sides get the same file.
        config.yuvInput = 1;
        EXPECT_EQ(aaa::threeDFileName(config, 3, true), "/etc/idsp/sensors/yuv_input_3D.bin");
        EXPECT_EQ(aaa::threeDFileName(config, 3, false), "/etc/idsp/sensors/yuv_input_3D.bin");
    }
}

TEST_F(AaaPrepareTest, SettingsLeaveAChannelWithoutTablesAlone)
{
    // A channel off ISP pipeline 2 has an empty pointer table.
    m_root.write("/root/image_settings.txt", "tone_curve.curve_red 1 2 3\nvideo_mctf.enable 1\n");
    // Value-initialised, so the entries are null. The parser must step over keys whose table is
    // absent instead of writing through the pointer.
    ImgAdjPointerTable empty{};
    uint32_t cc = 2;
    // The result is 1 because the file was found and read, even though none of its lines could be
    // applied.
    EXPECT_EQ(aaa::loadImageSettings(m_root.file("/root/image_settings.txt"), &empty, &cc), 1);
    EXPECT_FALSE(aaa::hasEqualLumaWeights(empty));
}

// The parser on tables filled with a pattern, so that every byte it must not touch shows.
class ImageSettingsTest : public ::testing::Test {
protected:
    // Both halves of a word look the same, so untouched memory reads back alike in either byte
    // order, and a stray write of 0 shows too.
    static constexpr uint8_t kPattern = 0xA5;

    // Also called from within a test to put the pattern back between cases. It does not restore
    // m_cc.
    void SetUp() override
    {
        for (uint32_t i = 0; i < aaa::kAdjNamedEntries; ++i) {
            // All entries get the larger of the two sizes, so one allocation rule fits the MCTF
            // table and the tone curves alike.
            m_storage[i].assign(aaa::kMctfTableSize > aaa::kToneCurveTableSize ? aaa::kMctfTableSize
                                                                               : aaa::kToneCurveTableSize,
                                kPattern);
            // The table only borrows this memory. The pointers stay good because nothing resizes
            // the vectors except this function, which takes the address again afterwards.
            m_table.entry[i] = m_storage[i].data();
        }
    }

    // Repeated loads add up: the settings file is replaced, but table contents and m_cc keep what
    // earlier loads wrote.
    int load(const std::string& text)
    {
        m_root.write("/root/image_settings.txt", text);
        return aaa::loadImageSettings(m_root.file("/root/image_settings.txt"), &m_table, &m_cc);
    }
    // The first argument is a colour's offset in bytes, the second counts 16-bit points, so point
    // 2 lies 4 bytes further on. Copying avoids reading byte storage through a pointer of another
    // type.
    uint16_t curve(size_t at, size_t point) const
    {
        uint16_t value;
        std::memcpy(&value, m_storage[aaa::kAdjToneCurve].data() + at + 2 * point, sizeof(value));
        return value;
    }
    // The index counts 32-bit words, so word 22 begins at byte 88.
    int32_t word(uint32_t entry, size_t index) const
    {
        int32_t value;
        std::memcpy(&value, m_storage[entry].data() + 4 * index, sizeof(value));
        return value;
    }
    // Coefficients are numbered row by row from 0. The key m23 is row 2, column 3, hence
    // coefficient 1 * 3 + 2 = 5, which lies 10 bytes into the entry's matrix.
    int16_t matrix(size_t entry, size_t coefficient) const
    {
        int16_t value;
        std::memcpy(&value,
                    m_storage[aaa::kAdjRgbToYuv].data() + entry * aaa::kRgbToYuvEntryStride + aaa::kRgbToYuvMatrixAt +
                        2 * coefficient,
                    sizeof(value));
        return value;
    }

    TempRoot m_root;
    std::vector<uint8_t> m_storage[aaa::kAdjNamedEntries];
    ImgAdjPointerTable m_table{};
    uint32_t m_cc = 2;
};

constexpr uint16_t kUntouched16 = 0xA5A5;
constexpr int32_t kUntouched32 = int32_t(0xA5A5A5A5);

TEST_F(ImageSettingsTest, ToneCurveLinesSetTheirPointsAndNoOthers)
{
    // The carriage return after 30 must not count as part of the number, or the line would be
    // dropped as broken.
    EXPECT_EQ(load("# tone_curve.curve_red 7 7 7\ntone_curve.curve_red 10 20 30\r\n"), 1);
    EXPECT_EQ(curve(aaa::kToneCurveRedAt, 0), 10);
    EXPECT_EQ(curve(aaa::kToneCurveRedAt, 2), 30);
    // Three values set points 0 to 2; the rest of the curve keeps what the table held.
    EXPECT_EQ(curve(aaa::kToneCurveRedAt, 3), kUntouched16);
    EXPECT_EQ(curve(aaa::kToneCurveGreenAt, 0), kUntouched16);

    // More points than a colour holds: the curve is filled and the next colour left alone.
    std::string line = "tone_curve.curve_red";
    // Each value equals its own position, so the last point kept must read kToneCurvePoints - 1,
    // and a shift by one would show.
    for (size_t i = 0; i < aaa::kToneCurvePoints + 10; ++i)
        line += " " + std::to_string(i);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load(line + "\n"), 1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("the rest is ignored"), std::string::npos) << output;
    EXPECT_EQ(curve(aaa::kToneCurveRedAt, aaa::kToneCurvePoints - 1), aaa::kToneCurvePoints - 1);
    EXPECT_EQ(curve(aaa::kToneCurveGreenAt, 0), kUntouched16);
}

TEST_F(ImageSettingsTest, KeysWriteTheirWordsAndBrokenLinesAreSkipped)
{
    ::testing::internal::CaptureStdout();
    // The result stays 1 although several lines are unusable: it tells that the file was read, not
    // that its lines were right.
    EXPECT_EQ(load("li_demosaic.grad_clip_thresh\n"
                   "li_demosaic.activity_thresh 12x\n"
                   "li_demosaic.activity_difference_thresh 9\r\n"
                   "video_mctf.enable 1\n"
                   "rgb_to_yuv_matrix.m23 -200\r\n"
                   "color_correction.reg_path 4\n"
                   "color_correction.three_d_idx 9\n"
                   "unknown.key 5\n"
                   "color_correction.three_d_idx 4\n"),
              1);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("li_demosaic.grad_clip_thresh has no value"), std::string::npos) << output;
    EXPECT_NE(output.find("\"12x\" is not a number"), std::string::npos) << output;
    // Words 24 and 22 belong to the line without a value and to the one with 12x. The good line
    // between them in the table sets word 23, so the neighbours also show that it wrote no
    // further.
    EXPECT_EQ(word(aaa::kAdjDemosaic, 24), kUntouched32);
    EXPECT_EQ(word(aaa::kAdjDemosaic, 22), kUntouched32);
    EXPECT_EQ(word(aaa::kAdjDemosaic, 23), 9);
    // The value is repeated at a distance of 8 words for 16 entries: the last copy is at 23 + 120
    // = 143, and word 151 would be a seventeenth.
    EXPECT_EQ(word(aaa::kAdjDemosaic, 23 + 8 * 15), 9);
    EXPECT_EQ(word(aaa::kAdjDemosaic, 23 + 8 * 16), kUntouched32);
    // Here the copies are 256 words apart, so the sixteenth lies at word 22 + 3840 = 3862.
    EXPECT_EQ(word(aaa::kAdjMctf, 22 + 256 * 15), 1);
    EXPECT_EQ(word(aaa::kAdjMctf, 23), kUntouched32);
    for (size_t entry = 0; entry < aaa::kRgbToYuvEntries; ++entry)
        EXPECT_EQ(matrix(entry, 5), -200) << entry;
    EXPECT_EQ(matrix(0, 4), int16_t(kUntouched16));
    // The unknown key just before the last line does not end the parsing, so the index 4 after it
    // takes effect.
    EXPECT_EQ(m_cc, 4u);
}

TEST_F(ImageSettingsTest, AValueIsReadUpToTheRestOfTheLine)
{
    struct Case {
        const char* line;
        int32_t mctf;              // word 22 of the MCTF table
        uint16_t red[4];           // red points 0 to 3
    };
    // A single value ignores the words behind it, and extra spaces do no harm. A # ends the line,
    // so the list 10 20 #30 40 sets two points. A broken number discards the whole list: 2x leaves
    // even point 0 unset, so a curve must be parsed in full before it is written.
    const Case cases[] = {
        {"video_mctf.enable 1 # on", 1, {kUntouched16, kUntouched16, kUntouched16, kUntouched16}},
        {"video_mctf.enable 1 and more words", 1, {kUntouched16, kUntouched16, kUntouched16, kUntouched16}},
        {"video_mctf.enable  7", 7, {kUntouched16, kUntouched16, kUntouched16, kUntouched16}},
        {"video_mctf.enable # 1", kUntouched32, {kUntouched16, kUntouched16, kUntouched16, kUntouched16}},
        {"tone_curve.curve_red 10  20   30", kUntouched32, {10, 20, 30, kUntouched16}},
        {"tone_curve.curve_red 10 20 #30 40", kUntouched32, {10, 20, kUntouched16, kUntouched16}},
        {"tone_curve.curve_red 10 2x 30", kUntouched32, {kUntouched16, kUntouched16, kUntouched16, kUntouched16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Puts the pattern back, as the row with # 1 expects word 22 untouched right after a row
        // that wrote 7 to it.
        SetUp();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(load(std::string(c.line) + "\n"), 1);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(word(aaa::kAdjMctf, 22), c.mctf);
        for (size_t point = 0; point < 4; ++point)
            EXPECT_EQ(curve(aaa::kToneCurveRedAt, point), c.red[point]) << point;
    }
}

TEST_F(ImageSettingsTest, MissingFileChangesNothing)
{
    // A result of 0 is kept for a file that cannot be read; table and index then stay as the
    // caller passed them.
    EXPECT_EQ(aaa::loadImageSettings(m_root.file("/root/none.txt"), &m_table, &m_cc), 0);
    EXPECT_EQ(m_cc, 2u);
    EXPECT_EQ(word(aaa::kAdjAntiAliasing, 22), kUntouched32);
}

} // namespace
