// The simulated image libraries: life-cycle checks, stored blocks, injected failures and
// the statistics layout the DSP capture loop reads.
#include "platform/ImageLib.h"
#include "sim/ImageLibControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using sim::ImageLibControl;
using sim::ImageLibOutcome;

// The descriptor is a plain number that the simulation accepts without a device being opened.
// LogKeepsKeyArgumentsAndPrintsRefusals looks for "fd=7" in the formatted log, so a new value here
// has to be changed there too.
constexpr int kIavFd = 7;

// Brings the simulated library to a known life-cycle state for each test. The library is driven
// through free functions and ImageLibControl through static calls, so what they hold outlives a
// fixture object; the reset on both sides of a test keeps its state, log and injected failures
// from reaching the next one. Tests that need a prepared library call initialise(), and those that
// need the 3A running call start().
class ImageLibSimTest : public ::testing::Test {
protected:
    void SetUp() override { ImageLibControl::reset(); }
    void TearDown() override { ImageLibControl::reset(); }

    // The preparation and start the AAA thread runs, reduced to the calls the life
    // cycle needs.
    void initialise(uint32_t channels = 1)
    {
        // The order matters: the channel count comes before init, the pipeline needs an
        // initialised library, and preparing the ISP needs a pipeline. ASSERT_EQ returns without a
        // value, so this helper must stay void, and a failure in it ends the helper rather than
        // the calling test.
        ASSERT_EQ(img_config_vin_channel_num(channels), 0);
        ASSERT_EQ(img_lib_init(), 0);
        for (uint32_t c = 0; c < channels; ++c)
            m_channels[c].hdrExposureCount = 1;
        ASSERT_EQ(img_config_pipeline(kIavFd, m_channels), 0);
        ASSERT_EQ(img_prepare_isp(kIavFd), 0);
    }
    // The channel count is passed on to initialise(), so start(2) leaves two channels configured
    // and running. Calling start() on a library that is already initialised fails, because a
    // second img_lib_init is refused until img_lib_deinit has been called.
    void start(uint32_t channels = 1)
    {
        initialise(channels);
        ASSERT_EQ(img_start_aaa(kIavFd), 0);
    }

    ImgDspContext context(uint32_t id) const
    {
        ImgDspContext c{};
        c.contextId = id;
        // Gives the context the first configuration id of its own channel. The ids that
        // PostConfigurationIdsMustBelongToTheContextsChannel has accepted and refused fit nine per
        // channel: channel 1 then starts at 9 and ends at 17.
        c.configId = id * kImgConfigIdsPerChannel;
        return c;
    }

    // Sized for the maximum and zeroed, because the library calls take the whole array whatever
    // the channel count. initialise() fills in the exposure count of the channels in use, and a
    // test may change an entry before passing the array on.
    ImgChannelConfig m_channels[kImgMaxChannels] = {};
};

// Returns a reference into the caller's vector, so the vector must outlive the result. The
// non-const reference parameter enforces this in part: a temporary returned by
// ImageLibControl::calls() does not bind to it, and callers have to store the log first.
const sim::ImageLibCall& lastCall(std::vector<sim::ImageLibCall>& calls)
{
    // An empty log yields this blank record instead of undefined behaviour from back(). A call
    // that was never logged then shows up as a failed expectation on the outcome or note, and the
    // remaining cases still run.
    static const sim::ImageLibCall none;
    return calls.empty() ? none : calls.back();
}

// Runs a table of calls, each from a freshly built life-cycle stage. A misuse must return -1, be
// logged with a note and raise the misuse count by exactly one; a permitted call must return 0 and
// leave the count at zero.
TEST_F(ImageLibSimTest, CallsOutsideTheirLifeCycleStateAreRefusedAndFlagged)
{
    enum Stage { PowerOn, Initialised, Running, Stopped, Deinitialised };
    const uint32_t zeros[kImgMaxChannels] = {};
    const uint16_t ratios[kImgMaxChannels] = {1024, 1024, 1024, 1024};
    ImgWbGain gain{};
    static uint8_t parseArea[kImgAaaDataSize];
    struct Case {
        const char* function;
        Stage stage;
        std::function<int()> call;
        bool misuse;
    };
    const ImgDspContext ctx = context(0);
    const Case cases[] = {
        {"img_config_pipeline", PowerOn, [&] { return img_config_pipeline(kIavFd, m_channels); }, true},
        {"img_start_aaa", PowerOn, [] { return img_start_aaa(kIavFd); }, true},
        {"amba_img_dsp_get_wb_gain", PowerOn, [&] { return amba_img_dsp_get_wb_gain(&ctx, &gain); }, true},
        {"parse_aaa_data", PowerOn, [&] { return parse_aaa_data(nullptr, m_channels, parseArea); }, true},
        {"img_enable_ae", Initialised, [&] { return img_enable_ae(zeros, kImgAllChannels); }, true},
        {"img_set_ae_target_ratio", Initialised, [&] { return img_set_ae_target_ratio(ratios, 0xFFFF); }, true},
        {"img_set_color_saturation", Initialised, [] { return img_set_color_saturation(64, 1); }, true},
        {"img_stop_aaa", Initialised, [] { return img_stop_aaa(); }, true},
        {"img_lib_init", Initialised, [] { return img_lib_init(); }, true},
        {"img_lib_deinit", Running, [] { return img_lib_deinit(); }, true},
        {"img_start_aaa", Running, [] { return img_start_aaa(kIavFd); }, true},
        {"img_set_awb_mode", Stopped, [] { return img_set_awb_mode(10, 0xFFFF); }, true},
        {"amba_img_dsp_get_wb_gain", Deinitialised, [&] { return amba_img_dsp_get_wb_gain(&ctx, &gain); }, true},
        // Usable in every state, and what each stage is for.
        {"img_config_vin_channel_num", PowerOn, [] { return img_config_vin_channel_num(1); }, false},
        {"img_config_vin_channel_num", Running, [] { return img_config_vin_channel_num(1); }, false},
        {"img_enable_ae", Running, [&] { return img_enable_ae(zeros, kImgAllChannels); }, false},
        {"amba_img_dsp_get_wb_gain", Initialised, [&] { return amba_img_dsp_get_wb_gain(&ctx, &gain); }, false},
        {"img_lib_init", Deinitialised, [] { return img_lib_init(); }, false},
    };
    // Every case rebuilds its stage from a reset, so the order of the table does not matter.
    // Stopped passes through Running on the way, while Deinitialised goes straight from init to
    // deinit without the 3A having been started.
    for (const Case& c : cases) {
        ImageLibControl::reset();
        if (c.stage != PowerOn)
            initialise();
        if (c.stage == Running || c.stage == Stopped) {
            ASSERT_EQ(img_start_aaa(kIavFd), 0);
        }
        if (c.stage == Stopped) {
            ASSERT_EQ(img_stop_aaa(), 0);
        }
        if (c.stage == Deinitialised) {
            ASSERT_EQ(img_lib_deinit(), 0);
        }
        // The preparation itself must be free of misuse, otherwise the count of 1 checked below
        // could not be put down to the call under test.
        ASSERT_EQ(ImageLibControl::misuseCount(), 0u) << c.function;

        int rc = c.call();
        // The preparation may have logged the same function already. For img_start_aaa in stage
        // Running the log holds two entries, the successful start and then the refused one, which
        // is why the last entry is examined.
        auto calls = ImageLibControl::calls(c.function);
        const sim::ImageLibCall& call = lastCall(calls);
        if (c.misuse) {
            EXPECT_EQ(rc, -1) << c.function << " in stage " << c.stage;
            EXPECT_EQ(call.outcome, ImageLibOutcome::Misuse) << c.function << " in stage " << c.stage;
            EXPECT_FALSE(call.note.empty()) << c.function;
            EXPECT_EQ(ImageLibControl::misuseCount(), 1u) << c.function;
        } else {
            EXPECT_EQ(rc, 0) << c.function << " in stage " << c.stage << ": " << call.note;
            EXPECT_EQ(ImageLibControl::misuseCount(), 0u) << c.function;
        }
    }
}

TEST_F(ImageLibSimTest, StartNeedsAPreparedIspAndTheDriverMayRepeatTheCycle)
{
    // Init alone is not enough: without a pipeline the ISP cannot be prepared, and without a
    // prepared ISP the 3A cannot start. Both refusals count as misuse, yet the library stays
    // initialised and can still be shut down properly.
    ASSERT_EQ(img_lib_init(), 0);
    EXPECT_EQ(img_prepare_isp(kIavFd), -1);  // no pipeline yet
    EXPECT_EQ(img_start_aaa(kIavFd), -1);    // not prepared
    EXPECT_EQ(ImageLibControl::misuseCount(), 2u);
    EXPECT_EQ(img_lib_deinit(), 0);

    // Clears the counts as well as the entries. The refused start above would otherwise make the
    // count of img_start_aaa three instead of the two expected after the loop, and the two
    // refusals would still show in the misuse count.
    ImageLibControl::clearLog();
    for (int cycle = 0; cycle < 2; ++cycle) {
        start();
        EXPECT_EQ(img_set_work_mode(0), 0);
        EXPECT_TRUE(ImageLibControl::liveState().running);
        EXPECT_EQ(img_stop_aaa(), 0);
        EXPECT_EQ(img_lib_deinit(), 0);
    }
    EXPECT_EQ(ImageLibControl::misuseCount(), 0u) << ImageLibControl::formatLog();
    EXPECT_EQ(ImageLibControl::callCount("img_start_aaa"), 2u);
    EXPECT_FALSE(ImageLibControl::liveState().initialised);
}

TEST_F(ImageLibSimTest, LogKeepsKeyArgumentsAndPrintsRefusals)
{
    const uint16_t ratios[kImgMaxChannels] = {0x400, 0x400, 0x400, 0x400};
    // The call is logged with its arguments although it is refused, so the log can show what a
    // misplaced call tried to do. The ratios are given as 0x400 and come back in decimal as 1024,
    // while the mask is printed in hexadecimal.
    img_set_ae_target_ratio(ratios, 0xFFFF);  // before start: refused
    start();
    ImgAwbCustomGain gain{};
    gain.red = 1500;
    gain.green = 1024;
    gain.blue = 1800;
    ASSERT_EQ(img_set_awb_custom_gain(&gain, 0xFFFF), 0);

    auto ratioCalls = ImageLibControl::calls("img_set_ae_target_ratio");
    ASSERT_EQ(ratioCalls.size(), 1u);
    EXPECT_EQ(ratioCalls[0].arg("ratio"), "[1024,1024,1024,1024]");
    EXPECT_EQ(ratioCalls[0].arg("mask"), "0xffff");
    auto gainCalls = ImageLibControl::calls("img_set_awb_custom_gain");
    ASSERT_EQ(gainCalls.size(), 1u);
    EXPECT_EQ(gainCalls[0].arg("r"), "1500");
    EXPECT_EQ(gainCalls[0].arg("b"), "1800");
    EXPECT_EQ(gainCalls[0].arg("missing"), "");

    std::string log = ImageLibControl::formatLog();
    EXPECT_NE(log.find("img_set_ae_target_ratio(ratio=[1024,1024,1024,1024] mask=0xffff) = -1 [MISUSE: library not initialised]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("img_start_aaa(fd=7) = 0\n"), std::string::npos) << log;

    // Lowering the capacity trims what is already held: seven library calls have been made by now
    // and two remain. callCount keeps its own tally, so it does not shrink with the log.
    ImageLibControl::setLogCapacity(2);
    EXPECT_EQ(ImageLibControl::calls().size(), 2u);
    EXPECT_EQ(ImageLibControl::callCount("img_lib_init"), 1u);  // counts outlive the retained log
    ImageLibControl::setLogCapacity(ImageLibControl::kDefaultLogCapacity);
}

TEST_F(ImageLibSimTest, InjectedFailuresReturnTheirResultAndLeaveTheStateAlone)
{
    initialise();
    // Queues two failures with result -5. The first two starts use them up without setting the
    // running flag, and the third goes through to the real check and succeeds, which shows that
    // the prepared state survived.
    ImageLibControl::failNext("img_start_aaa", -5, 2);
    EXPECT_EQ(img_start_aaa(kIavFd), -5);
    EXPECT_EQ(img_start_aaa(kIavFd), -5);
    EXPECT_FALSE(ImageLibControl::liveState().running);
    EXPECT_EQ(img_start_aaa(kIavFd), 0);
    auto calls = ImageLibControl::calls("img_start_aaa");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].outcome, ImageLibOutcome::Injected);
    EXPECT_EQ(calls[2].outcome, ImageLibOutcome::Ok);

    // A refused call does not use up the failure meant for a proper one.
    ASSERT_EQ(img_stop_aaa(), 0);
    // Without further arguments one failure with -1 is queued, the same result a refusal gives, so
    // the outcome has to tell them apart. The call after the stop is Misuse, the first one after
    // the restart is Injected, and the next succeeds. The restart needs no new img_prepare_isp.
    ImageLibControl::failNext("img_set_awb_mode");
    EXPECT_EQ(img_set_awb_mode(0, 0xFFFF), -1);
    // The assignment yields the vector itself, an lvalue that lastCall() can bind to, so the
    // record it returns stays valid for the comparison.
    EXPECT_EQ(lastCall(calls = ImageLibControl::calls("img_set_awb_mode")).outcome, ImageLibOutcome::Misuse);
    ASSERT_EQ(img_start_aaa(kIavFd), 0);
    EXPECT_EQ(img_set_awb_mode(0, 0xFFFF), -1);
    EXPECT_EQ(lastCall(calls = ImageLibControl::calls("img_set_awb_mode")).outcome, ImageLibOutcome::Injected);
    EXPECT_EQ(img_set_awb_mode(0, 0xFFFF), 0);

    // Unlike failNext, this failure is not used up: it holds for all three calls below and ends
    // with clearFailures().
    ImageLibControl::failAlways("parse_aaa_data", -2);
    static uint8_t area[kImgAaaDataSize];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(parse_aaa_data(nullptr, m_channels, area), -2);
    ImageLibControl::clearFailures();
    EXPECT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
}

// One get and set pair with the size of its data in bytes. The untyped pointers let a single loop
// exercise blocks of different sizes, so a function whose parameter is a typed record does not fit
// in this table.
struct DspBlock {
    const char* name;
    size_t size;
    int (*get)(const ImgDspContext*, void*);
    int (*set)(const ImgDspContext*, const void*);
};

// Turns a list entry into a DspBlock by quoting the suffix for the name and pasting it onto the
// get and set prefixes. The trailing comma separates neighbouring entries. A block added to
// IMG_DSP_BLOCK_LIST is thereby tested without a change here.
#define DSP_BLOCK_CASE(suffix, size) {#suffix, size, amba_img_dsp_get_##suffix, amba_img_dsp_set_##suffix},
const DspBlock kDspBlocks[] = {IMG_DSP_BLOCK_LIST(DSP_BLOCK_CASE)};
#undef DSP_BLOCK_CASE

TEST_F(ImageLibSimTest, DspBlocksReadBackWhatWasSetPerContext)
{
    initialise(2);
    const ImgDspContext first = context(0);
    const ImgDspContext second = context(1);
    for (const DspBlock& block : kDspBlocks) {
        std::vector<uint8_t> written(block.size);
        // The bytes run 1, 8, 15 and so on, and as 7 is odd they take all 256 values before
        // repeating. The first byte is never zero, so the pattern differs from the default of even
        // a one-byte block, and misplaced bytes show up.
        for (size_t i = 0; i < block.size; ++i)
            written[i] = static_cast<uint8_t>(i * 7 + 1);
        // Filled with a value that is neither the default nor the start of the pattern, so the
        // first get passes only if it really writes zeros over the whole block.
        std::vector<uint8_t> read(block.size, 0xEE);
        ASSERT_EQ(block.get(&first, read.data()), 0) << block.name;
        EXPECT_EQ(read, std::vector<uint8_t>(block.size, 0)) << block.name << " default";

        ASSERT_EQ(block.set(&first, written.data()), 0) << block.name;
        ASSERT_EQ(block.get(&first, read.data()), 0) << block.name;
        EXPECT_EQ(read, written) << block.name;
        // The buffer still holds the pattern read from context 0. The get for context 1 must
        // therefore overwrite it completely with zeros, and one that returned 0 without writing
        // would be caught.
        ASSERT_EQ(block.get(&second, read.data()), 0) << block.name;
        EXPECT_EQ(read, std::vector<uint8_t>(block.size, 0)) << block.name << " leaked into context 1";
    }

    ImgDspContext bad = context(0);
    bad.contextId = kImgMaxChannels;
    uint8_t scratch[kImgToneCurveSize];
    EXPECT_EQ(amba_img_dsp_get_tone_curve(&bad, scratch), -1);
    EXPECT_EQ(amba_img_dsp_get_tone_curve(nullptr, scratch), -1);

    // A new init is a new library.
    ASSERT_EQ(img_lib_deinit(), 0);
    initialise(2);
    // The first byte starts at 1, so the zero expected below must have been written by the get
    // after the new init.
    uint8_t blackLevel[kImgStaticBlackLevelSize] = {1};
    ASSERT_EQ(amba_img_dsp_get_static_black_level(&first, blackLevel), 0);
    EXPECT_EQ(blackLevel[0], 0);
}

TEST_F(ImageLibSimTest, TypedRecordsStartFromUsableDefaults)
{
    start();
    const ImgDspContext ctx = context(0);
    ImgWbGain gain{};
    ASSERT_EQ(amba_img_dsp_get_wb_gain(&ctx, &gain), 0);
    EXPECT_EQ(gain.red, kImgUnityGain);
    EXPECT_EQ(gain.green, kImgUnityGain);
    EXPECT_EQ(gain.blue, kImgUnityGain);

    ImgRgbToYuvMatrix matrix{};
    ASSERT_EQ(amba_img_dsp_get_rgb_to_yuv_matrix(&ctx, &matrix), 0);
    EXPECT_EQ(matrix.matrix[0] + matrix.matrix[1] + matrix.matrix[2], 1024);  // Y row sums to 1.0
    matrix.matrix[0] = 400;
    ASSERT_EQ(amba_img_dsp_set_rgb_to_yuv_matrix(&ctx, &matrix), 0);
    ImgRgbToYuvMatrix again{};
    ASSERT_EQ(amba_img_dsp_get_rgb_to_yuv_matrix(&ctx, &again), 0);
    EXPECT_EQ(std::memcmp(&again, &matrix, sizeof(matrix)), 0);

    uint16_t ratios[kImgMaxChannels] = {};
    ASSERT_EQ(img_get_ae_target_ratio(ratios), 0);
    EXPECT_EQ(ratios[0], kImgUnityRatio);
    const uint16_t half[kImgMaxChannels] = {512, 512, 512, 512};
    // The mask 1u << 2 selects channel 2, so the 512 given for the other channels is ignored. The
    // exposure target follows the ratio: with half of unity, twice the target of channel 2 equals
    // that of channel 0.
    ASSERT_EQ(img_set_ae_target_ratio(half, 1u << 2), 0);
    ASSERT_EQ(img_get_ae_target_ratio(ratios), 0);
    EXPECT_EQ(ratios[1], kImgUnityRatio);  // only the masked channel moves
    EXPECT_EQ(ratios[2], 512);
    uint32_t targets[kImgMaxChannels] = {};
    ASSERT_EQ(img_get_ae_target(targets), 0);
    EXPECT_EQ(targets[2] * 2, targets[0]);
}

TEST_F(ImageLibSimTest, TuningPairsOfThe3aLibraryRoundTrip)
{
    // Two channels are started so that channel 1 can be set while channel 0 serves as the control.
    // The read buffer still holds channel 1's strengths, beginning with 0x40, when channel 0 is
    // read, so its zero has to come from the library.
    start(2);
    uint8_t drc[kImgHdrDrcStrengthSize];
    for (size_t i = 0; i < sizeof(drc); ++i)
        drc[i] = static_cast<uint8_t>(0x40 + i);
    ASSERT_EQ(img_set_hdr_drc_strength(1, drc), 0);
    uint8_t read[kImgHdrDrcStrengthSize] = {};
    ASSERT_EQ(img_get_hdr_drc_strength(1, read), 0);
    EXPECT_EQ(std::memcmp(read, drc, sizeof(drc)), 0);
    ASSERT_EQ(img_get_hdr_drc_strength(0, read), 0);
    EXPECT_EQ(read[0], 0);

    ImgHdrBatch batch{};
    batch.exposure[1].shutter = 1234;
    batch.active[1] = 1;
    ASSERT_EQ(img_set_hdr_batch(1, &batch), 0);
    ImgHdrBatch back{};
    ASSERT_EQ(img_get_hdr_batch(1, &back), 0);
    EXPECT_EQ(back.exposure[1].shutter, 1234u);
    EXPECT_EQ(back.active[1], 1u);

    ASSERT_EQ(img_set_sensor_shutter(1, 900), 0);
    ASSERT_EQ(img_set_sensor_agc(1, 12), 0);
    uint32_t shutter = 0;
    uint32_t agc = 0;
    ASSERT_EQ(img_get_sensor_shutter(1, &shutter), 0);
    ASSERT_EQ(img_get_sensor_agc(1, &agc), 0);
    EXPECT_EQ(shutter, 900u);
    EXPECT_EQ(agc, 12u);
    EXPECT_EQ(img_get_sensor_shutter(kImgMaxChannels, &shutter), -1);

    // The mask covers all channels, so a zero in the array switches AWB off for that channel
    // rather than leaving it as it was.
    const uint32_t on[kImgMaxChannels] = {1, 0, 1, 0};
    ASSERT_EQ(img_enable_awb(on, 0xFFFF), 0);
    ImgAwbControlStatus awb{};
    ASSERT_EQ(img_get_awb_cntl_status(&awb), 0);
    EXPECT_EQ(awb.enable[0], 1u);
    EXPECT_EQ(awb.enable[1], 0u);
}

TEST_F(ImageLibSimTest, ExposureRecordsCarryTheirTablesByAddress)
{
    initialise();
    const ImgDspContext ctx = context(0);
    uint8_t table[kImgAmpLinearizationTableSize];
    for (size_t i = 0; i < sizeof(table); ++i)
        table[i] = static_cast<uint8_t>(i);
    uint8_t record[kImgAmpLinearizationSize] = {};
    record[0] = 3;
    // The record carries the table as a 64-bit address at a fixed offset. memcpy places it there
    // because a byte array gives no guarantee of the alignment a uint64_t needs.
    uint64_t address = reinterpret_cast<uintptr_t>(table);
    std::memcpy(record + kImgTablePointerOffset, &address, sizeof(address));
    ASSERT_EQ(amba_img_dsp_set_amp_linearization(&ctx, 1, record), 0);
    std::memset(table, 0, sizeof(table));  // the library keeps its own copy

    uint8_t back[kImgAmpLinearizationSize] = {};
    ASSERT_EQ(amba_img_dsp_get_amp_linearization(&ctx, 1, back), 0);
    EXPECT_EQ(back[0], 3);
    uint64_t libraryAddress = 0;
    std::memcpy(&libraryAddress, back + kImgTablePointerOffset, sizeof(libraryAddress));
    ASSERT_NE(libraryAddress, 0u);
    // The address read back must differ from the one passed in, since the record now refers to the
    // library's table. That the bytes survived the memset is proved by copy[200] and the last
    // byte; copy[0] is zero either way.
    ASSERT_NE(libraryAddress, address);
    const uint8_t* copy = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(libraryAddress));
    EXPECT_EQ(copy[0], 0);
    EXPECT_EQ(copy[200], 200);
    EXPECT_EQ(copy[kImgAmpLinearizationTableSize - 1], static_cast<uint8_t>(kImgAmpLinearizationTableSize - 1));

    // An all-zero record holds a null table address, which the setter refuses. The next check uses
    // a valid record with an exposure index one past the last, so there the index alone is at
    // fault.
    uint8_t noTable[kImgHdrAlphaCalcAlphaSize] = {};
    EXPECT_EQ(amba_img_dsp_set_hdr_alpha_calc_alpha(&ctx, 0, noTable), -1);
    EXPECT_EQ(amba_img_dsp_set_amp_linearization(&ctx, kImgMaxExposures, record), -1);
}

TEST_F(ImageLibSimTest, PostConfigurationIdsMustBelongToTheContextsChannel)
{
    initialise(2);
    ImgDspContext ctx = context(1);
    // Channel 1 takes 9 and 17 but neither 0, which is channel 0's, nor 18, the first id beyond
    // its range. In the last call the first id is valid, so the refusal shows that the second is
    // checked as well.
    EXPECT_EQ(amba_img_dsp_post_exe_cfg(kIavFd, &ctx, 9), 0);
    EXPECT_EQ(amba_img_dsp_clone_iso_cfg(&ctx, 17, 9), 0);
    EXPECT_EQ(amba_img_dsp_post_exe_cfg(kIavFd, &ctx, 0), -1);
    EXPECT_EQ(amba_img_dsp_clone_iso_cfg(&ctx, 9, 18), -1);
}

// What the DSP capture loop computes from channel 0's luma histogram.
struct LumaSummary {
    double sum = 0;
    double mean = 0;
    int nonZeroBins = 0;
};

// The histograms lie one after another, so the index is scaled by the size of a whole one: 0 is
// luma, and 1 and 3 are read as colour. A bin covers four levels, which puts level 128 in bin 32.
LumaSummary summarise(const uint8_t* area, size_t histogram)
{
    uint32_t bins[kImgHistogramBins];
    std::memcpy(bins, area + kImgAaaRgbHistogramOffset + histogram * sizeof(bins), sizeof(bins));
    LumaSummary s;
    double weighted = 0;
    for (size_t j = 0; j < kImgHistogramBins; ++j) {
        s.sum += bins[j];
        weighted += 4.0 * j * bins[j] + 2;
        s.nonZeroBins += bins[j] != 0;
    }
    s.mean = weighted / s.sum;
    return s;
}

// Tiles are numbered row by row, with k = row * columns + column. The stride is wider than the
// value read, and memcpy avoids any demand on the alignment of the area.
uint32_t tileLuma(const uint8_t* area, size_t k)
{
    uint32_t value;
    std::memcpy(&value, area + kImgAaaTileLumaOffset + k * kImgAaaTileLumaStride, sizeof(value));
    return value;
}

TEST_F(ImageLibSimTest, ParsedStatisticsFollowTheCaptureLoopsLayout)
{
    start(2);
    static uint8_t area[kImgAaaDataSize];
    // The fill makes untouched bytes recognisable, so the checks at the end can tell what the
    // parse wrote from what it left alone. The empty pointers supply no driver record, and the
    // library falls back on its built-in scene of mean luma 128.
    std::memset(area, 0xA5, sizeof(area));
    ImgStatPointers empty{};
    ASSERT_EQ(parse_aaa_data(&empty, m_channels, area), 0);

    for (uint32_t j = 0; j < 2; ++j) {
        const uint8_t* channel = area + j * kImgAaaChannelArea;
        EXPECT_EQ(channel[kImgAaaGridColumnsOffset], 12) << j;
        EXPECT_EQ(channel[kImgAaaGridRowsOffset], 8) << j;
        double tiles = 0;
        for (size_t k = 0; k < 96; ++k)
            tiles += tileLuma(channel, k);
        EXPECT_NEAR(tiles / 96, 128, 1) << j;
        // In the grid of 12 columns and 8 rows, tile 4 * 12 + 6 = 54 is row 4, column 6, next to
        // the middle; tile 0 is a corner.
        EXPECT_GT(tileLuma(channel, 4 * 12 + 6), tileLuma(channel, 0)) << "centre brighter than the corner";

        LumaSummary luma = summarise(channel, 0);
        EXPECT_GE(luma.sum, 1000) << j;
        EXPECT_NEAR(luma.mean, 128, 1) << j;
        EXPECT_GT(luma.nonZeroBins, 4) << "a mid-grey scene is not a uniform image";
    }
    // After the white balance the colour histograms sit where the luma does.
    EXPECT_NEAR(summarise(area, 1).mean, 128, 2);
    EXPECT_NEAR(summarise(area, 3).mean, 128, 2);
    // Only the fields of the two configured channels are written: between them and after
    // the two channels the area holds what the caller left in it, as after the vendor's parse.
    EXPECT_EQ(area[kImgAaaTileLumaOffset + 4], 0xA5) << "the word after a tile's luma";
    EXPECT_EQ(area[kImgAaaChannelArea - 1], 0xA5);
    EXPECT_EQ(area[2 * kImgAaaChannelArea + kImgAaaGridColumnsOffset], 0xA5);
    EXPECT_EQ(area[kImgAaaDataSize - 1], 0xA5);

    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    EXPECT_EQ(area[kImgAaaGridColumnsOffset], 12);
    EXPECT_EQ(parse_aaa_data(nullptr, m_channels, nullptr), -1);
}

TEST_F(ImageLibSimTest, StatisticsFollowTheConfiguredGridTheDriverAndTheSceneHook)
{
    start();
    static uint8_t area[kImgAaaDataSize];

    ImgStatTiles tiles{};
    // Six by four gives 24 tiles, numbered 0 to 23, so tile 24 is the first one outside the grid.
    // Sixteen by eight would be 128 tiles and is refused, while the usual twelve by eight makes
    // 96.
    tiles.aeColumns = 6;
    tiles.aeRows = 4;
    ASSERT_EQ(img_config_stat_tiles(0, &tiles), 0);
    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    EXPECT_EQ(area[kImgAaaGridColumnsOffset], 6);
    EXPECT_EQ(area[kImgAaaGridRowsOffset], 4);
    EXPECT_EQ(tileLuma(area, 24), 0u);
    tiles.aeColumns = 16;
    tiles.aeRows = 8;
    EXPECT_EQ(img_config_stat_tiles(0, &tiles), -1) << "more tiles than the capture loop can take";

    // The simulated driver describes the frame itself.
    sim::SimStatisticsRecord record{};
    record.magic = sim::kSimStatisticsMagic;
    record.columns = 12;
    record.rows = 8;
    record.meanRed = 40;
    record.meanGreen = 80;
    record.meanBlue = 60;
    // The first 48 tiles, four rows of twelve, are dark and the other 48 bright, so the mean luma
    // is (48 * 50 + 48 * 150) / 96 = 100. The red gain follows from the channel means: 80 / 40
    // gives twice unity.
    for (size_t k = 0; k < kImgMaxAeTiles; ++k)
        record.tileLuma[k] = static_cast<uint8_t>(k < 48 ? 50 : 150);
    uint8_t driverArea[sim::kSimStatisticsAreaSize] = {};
    std::memcpy(driverArea, &record, sizeof(record));
    ImgStatPointers statistics{};
    statistics.area[0] = driverArea;
    ASSERT_EQ(parse_aaa_data(&statistics, m_channels, area), 0);
    EXPECT_EQ(area[kImgAaaGridColumnsOffset], 12);
    EXPECT_EQ(tileLuma(area, 0), 50u);
    EXPECT_EQ(tileLuma(area, 95), 150u);
    EXPECT_NEAR(summarise(area, 0).mean, 100, 1);
    const ImgDspContext ctx = context(0);
    ImgWbGain gain{};
    ASSERT_EQ(amba_img_dsp_get_wb_gain(&ctx, &gain), 0);
    EXPECT_EQ(gain.red, 2 * kImgUnityGain);  // red at half of green
    EXPECT_EQ(gain.green, kImgUnityGain);

    // A hook decides the scene: here a uniform bright image.
    ImageLibControl::setSceneSource([](const sim::SceneQuery& query) {
        sim::SceneSample sample;
        sample.luma = 200;
        sample.spread = 0;
        sample.redRatio = query.channel == 0 ? 1.0 : 0.5;
        sample.blueRatio = 1.0;
        return sample;
    });
    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    LumaSummary uniform = summarise(area, 0);
    EXPECT_EQ(uniform.nonZeroBins, 1);
    EXPECT_NEAR(uniform.mean, 200, 1);
    ImageLibControl::setSceneSource(nullptr);
    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    EXPECT_NEAR(summarise(area, 0).mean, 128, 1);
}

TEST_F(ImageLibSimTest, WhiteBalanceGainsFollowTheAwbModeAndCustomGains)
{
    start();
    static uint8_t area[kImgAaaDataSize];
    const ImgDspContext ctx = context(0);
    ImgWbGain gain{};

    // Automatic: the gains that make the default scene neutral.
    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    ASSERT_EQ(amba_img_dsp_get_wb_gain(&ctx, &gain), 0);
    // The gain is the inverse of a colour's ratio to green, here 0.62 for red and 0.75 for blue.
    // The tolerance of 2 allows for rounding to an integer.
    EXPECT_NEAR(gain.red, kImgUnityGain / 0.62, 2);
    EXPECT_NEAR(gain.blue, kImgUnityGain / 0.75, 2);
    EXPECT_EQ(gain.green, kImgUnityGain);

    // Custom: four times the custom gains, and the scene no longer moves them.
    ImgAwbCustomGain custom{};
    custom.red = 1500;
    custom.green = 1024;
    custom.blue = 1300;
    ASSERT_EQ(img_set_awb_custom_gain(&custom, 0xFFFF), 0);
    ASSERT_EQ(amba_img_dsp_get_wb_gain(&ctx, &gain), 0);
    EXPECT_NEAR(gain.red, kImgUnityGain / 0.62, 2) << "custom gains wait for the custom mode";
    ASSERT_EQ(img_set_awb_mode(kImgAwbModeCustom, 0xFFFF), 0);
    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    ASSERT_EQ(amba_img_dsp_get_wb_gain(&ctx, &gain), 0);
    EXPECT_EQ(gain.red, 6000u);
    EXPECT_EQ(gain.green, 4096u);
    EXPECT_EQ(gain.blue, 5200u);

    // With AWB switched off the gains stay where they are.
    ASSERT_EQ(img_set_awb_mode(kImgAwbModeAuto, 0xFFFF), 0);
    const uint32_t off[kImgMaxChannels] = {};
    ASSERT_EQ(img_enable_awb(off, 0xFFFF), 0);
    ASSERT_EQ(parse_aaa_data(nullptr, m_channels, area), 0);
    ASSERT_EQ(amba_img_dsp_get_wb_gain(&ctx, &gain), 0);
    EXPECT_EQ(gain.red, 6000u);
}

TEST_F(ImageLibSimTest, SetUpCallsRejectWhatTheLibraryCannotTake)
{
    initialise();
    const ImgDspContext ctx = context(0);
    ImgVariableRange range = {0, 1};  // 256
    EXPECT_EQ(amba_img_dsp_set_variable_range(&ctx, &range), 0);
    range.range = 48;
    EXPECT_EQ(amba_img_dsp_set_variable_range(&ctx, &range), -1);
    EXPECT_EQ(img_set_dsp_variable_range(&ctx, 128), 0);
    EXPECT_EQ(img_set_dsp_variable_range(&ctx, 100), -1);

    ImgAeParam ae{};
    ae.tableCount = 1;
    // One line more than the maximum is refused. The same record with three lines is accepted, so
    // the count was the reason.
    ae.lineCount[0] = kImgMaxAeLines + 1;
    EXPECT_EQ(img_config_ae_param(0, &ae), -1);
    ae.lineCount[0] = 3;
    EXPECT_EQ(img_config_ae_param(0, &ae), 0);

    uint8_t lines[2 * kImgAeLineSize] = {};
    const uint32_t shutter = 1000;
    // The shutter is the first word of a line and is placed in the second line, so the check also
    // shows that formatting goes past the first. The factor 0x800000 is 2^23 and stands for one
    // half, hence 1.0 is 2^24 and 1000 becomes 500.
    std::memcpy(lines + kImgAeLineSize, &shutter, sizeof(shutter));
    ASSERT_EQ(img_format_ae_line(lines, 2, 0x800000), 0);  // factor one half
    uint32_t formatted = 0;
    std::memcpy(&formatted, lines + kImgAeLineSize, sizeof(formatted));
    EXPECT_EQ(formatted, 500u);

    static const uint8_t someTable[4] = {};
    ImgAdjPointerTable tables[kImgMaxChannels] = {};
    m_channels[0].ispPipeline = 2;
    EXPECT_EQ(img_adj_init_containers_liso(tables, 2, m_channels), -1) << "pipeline 2 needs its tables";
    // All entries are filled before the call is repeated, and pipeline 2 is then accepted. In the
    // last call nothing but the second argument changes, so the refusal is down to the 5.
    for (const void*& entry : tables[0].entry)
        entry = someTable;
    EXPECT_EQ(img_adj_init_containers_liso(tables, 2, m_channels), 0);
    EXPECT_EQ(img_adj_init_containers_liso(tables, 5, m_channels), -1);

    // Both outputs start at 9, a value not expected back, so the getter must write them. Pattern 2
    // is returned unchanged with an RGB-IR value of 0, while pattern 5 gives an RGB-IR value of 1.
    uint32_t bayer = 9;
    uint32_t rgbIr = 9;
    EXPECT_EQ(amba_img_dsp_get_rgb_ir_bayer_pattern(2, &bayer, &rgbIr), 0);
    EXPECT_EQ(bayer, 2u);
    EXPECT_EQ(rgbIr, 0u);
    EXPECT_EQ(amba_img_dsp_get_rgb_ir_bayer_pattern(5, &bayer, &rgbIr), 0);
    EXPECT_EQ(rgbIr, 1u);
}

} // namespace
