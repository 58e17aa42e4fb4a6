// The image-tuning and statistics services over loopback in the test's own network
// namespace, against the simulated image library and its call log: every item's Load and
// Apply, the "Post CFG" cycle, the HDR blocks with their tables, the statistics stream,
// and clients that send hostile channels, split their requests or leave at once.
#include "aaa/ImageLibGate.h"
#include "net/PrivateNetwork.h"
#include "platform/Iav.h"
#include "support/AaaTestRoot.h"
#include "support/Eventually.h"
#include "support/NetClient.h"
#include "support/ThreadState.h"
#include "support/WithoutThreads.h"
#include "tuning/TuningServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tuning;
using std::chrono::milliseconds;
using Names = std::vector<std::string>;

// Markers that SetUp places in the AAA info at bytes 0x14 and 0x44, which are 32-bit words 5 and
// 17. The exposure item must hand them back in its own block.
constexpr uint32_t kWord5 = 0x55555555;
constexpr uint32_t kWord17 = 0x17171717;

// Fills a block whose bytes depend on place and seed, so a shifted block or one belonging to
// another item does not compare equal. Seed 1 starts 14, 21, 28; the sum wraps at 256.
std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed * 13 + 1);
    return bytes;
}

// The library functions called since the log was last cleared, in order.
Names calledFunctions()
{
    Names names;
    for (const sim::ImageLibCall& call : sim::ImageLibControl::calls())
        names.push_back(call.function);
    return names;
}

// Builds the full library names from their endings, keeping the order given: "get" with
// "tone_curve" becomes amba_img_dsp_get_tone_curve. Order matters, since the tests compare whole
// call lists.
Names dsp(const char* direction, const Names& suffixes)
{
    Names names;
    for (const std::string& suffix : suffixes)
        names.push_back(std::string("amba_img_dsp_") + direction + "_" + suffix);
    return names;
}

// Runs a TuningServer on its own thread against the simulated library. A test first edits m_start,
// then calls startServer, which brings the library up and waits until the server is ready.
// Requests then go over real sockets, and the library's call log shows what they caused. Tests of
// the process service or of the statistics server alone skip startServer and use the same set-up
// and teardown.
class TuningServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        ::setenv("DEXMOREL_TUNING_ADDRESS", "127.0.0.1", 1);
        m_root.write("/dev/iav", "");
        resetAaaSimulation();
        m_fd = platform::videoDriver().open("/dev/iav", O_RDWR);
        ASSERT_GE(m_fd, 0);
        // Channels beyond those a test starts are filled in too. One exposure is the plain case;
        // tests of HDR raise the count before they start the server.
        for (uint32_t c = 0; c < kImgMaxChannels; ++c) {
            m_start.channels[c].hdrExposureCount = 1;
            uint8_t* info = reinterpret_cast<uint8_t*>(&m_start.aaaInfo[c]);
            std::memcpy(info + 0x14, &kWord5, sizeof(kWord5));
            std::memcpy(info + 0x44, &kWord17, sizeof(kWord17));
        }
    }
    // The server thread has to be gone before the library is taken down, or a request could still
    // be calling into it. The driver is closed after the library, which was started on that
    // descriptor.
    void TearDown() override
    {
        stopServer();
        {
            // Holds the library gate for the stop, the deinit and the new state together. A test
            // that did not call startServer leaves the state other than Running, and then there is
            // no 3A to stop.
            aaa::ImageLibChange gate;
            if (gate.state() == aaa::ImageLibState::Running)
                img_stop_aaa();
            img_lib_deinit();
            gate.setState(aaa::ImageLibState::Down);
        }
        // The descriptor is -1 when the open failed or when a test has closed it itself.
        if (m_fd >= 0)
            platform::videoDriver().close(m_fd);
        resetAaaSimulation();
        ::unsetenv("DEXMOREL_TUNING_ADDRESS");
    }

    // The block the AAA thread hands the process service: one channel, on the driver.
    void fillProcessParams(TuningThreadParams& params, ImgDspContext& context)
    {
        // The context is handed over as a pointer, so the caller's ImgDspContext must outlive the
        // service started with these parameters.
        params.iavFd = m_fd;
        params.context = &context;
        params.channelCount = 1;
        params.channels = m_start.channels;
    }

    // The library as a 3A start leaves it, and the service started on `channels`.
    void startServer(int channels)
    {
        // Changes to m_start made after this call reach neither the pipeline configuration nor the
        // launch made here, so tests set pipeline, image mode and exposure counts beforehand.
        m_start.iavFd = m_fd;
        m_start.channelCount = channels;
        {
            // The calls follow the order of a 3A start: init, channel count, pipeline, prepare,
            // start. The state becomes Running once they have succeeded, and the gate is released
            // at the closing brace, before the server starts to take requests.
            aaa::ImageLibChange gate;
            ASSERT_EQ(img_lib_init(), 0);
            ASSERT_EQ(img_config_vin_channel_num(static_cast<uint32_t>(channels)), 0);
            ASSERT_EQ(img_config_pipeline(m_fd, m_start.channels), 0);
            ASSERT_EQ(img_prepare_isp(m_fd), 0);
            ASSERT_EQ(img_start_aaa(m_fd), 0);
            gate.setState(aaa::ImageLibState::Running);
        }
        restartServer();
    }
    void restartServer()
    {
        // Needs a stopped server: assigning to m_thread while it still holds a running thread
        // would terminate the process. The library is left as it is, so a test can change m_start
        // between stopServer and this call without a new 3A start.
        m_server = std::make_unique<TuningServer>();
        m_thread = std::thread([this] { m_server->launch_amage_server(m_start, &m_ready); });
        // A client that connected before the server listens would be refused, so the start waits
        // for the post. The log is cleared afterwards, which keeps calls made during the launch
        // out of a test's first count.
        ASSERT_TRUE(m_ready.wait(std::chrono::seconds(3)));
        sim::ImageLibControl::clearLog();
    }
    void stopServer()
    {
        // Suspending makes the launch call return, which lets the join finish. The object is
        // destroyed last because the thread runs inside it. The two checks make a second call
        // harmless, so TearDown can follow a test that stopped the server itself.
        if (m_server)
            m_server->suspend_amage_server();
        if (m_thread.joinable())
            m_thread.join();
        m_server.reset();
    }

    // Returns the connected socket with the request sent and the answer still to be read, or -1.
    // The caller owns the descriptor and usually passes it to untilClosed, which closes it.
    static int sendRequest(uint32_t requestId, uint32_t item, uint8_t channel = 0, uint32_t tab = 0,
                           uint32_t option = 0)
    {
        const int fd = netclient::connectTo(kTuningPort);
        if (fd < 0)
            return -1;
        TuningRequest request{};
        request.requestId = requestId;
        request.tabId = tab;
        request.itemId = item;
        request.option = option;
        request.channelId = channel;
        // A short send and a failed one both end here: -1 turns into a huge unsigned number in
        // this comparison and so differs from the size. MSG_NOSIGNAL turns a connection the server
        // has already closed into an error instead of a SIGPIPE that would end the test program.
        if (::send(fd, &request, sizeof(request), MSG_NOSIGNAL) != sizeof(request)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Everything the server answers before it closes the connection.
    static std::string untilClosed(int fd)
    {
        // Reading up to the close rather than for an expected size also catches surplus bytes. The
        // three seconds bound the wait if the server keeps the connection open.
        const std::string bytes = netclient::receiveFor(fd, milliseconds(3000));
        ::close(fd);
        return bytes;
    }
    static std::string load(uint32_t item, uint8_t channel = 0, uint32_t tab = 0, uint32_t option = 0)
    {
        const int fd = sendRequest(kRequestLoad, item, channel, tab, option);
        // The text stands in for a failed connection, because an empty string is what tests expect
        // from a refused request and would hide the failure.
        return fd < 0 ? std::string("no connection") : untilClosed(fd);
    }
    // Sends the request and then its block, and returns after the connection has ended, so the
    // caller can read the call log straight away. An empty block sends the request alone, as the
    // "Post CFG" item wants.
    static void apply(uint32_t item, const std::vector<uint8_t>& block, uint8_t channel = 0)
    {
        const int fd = sendRequest(kRequestApply, item, channel);
        ASSERT_GE(fd, 0);
        if (!block.empty()) {
            ASSERT_EQ(::send(fd, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
        }
        // The server closes the connection once it has made its calls.
        EXPECT_EQ(untilClosed(fd), "");
    }

    TempRoot m_root;
    int m_fd = -1;
    TuningStartRecord m_start;
    std::unique_ptr<TuningServer> m_server;
    // Outlives the server thread, which may still be inside post() when the wait returns.
    BinarySemaphore m_ready;
    // Must be joined before the fixture is destroyed, since destroying a running std::thread
    // terminates the process. TearDown does so through stopServer.
    std::thread m_thread;
};

// For each item an Apply comes first and a Load second, with the library calls compared by name
// and order and the answer by size. Where the library gives back what it was given, the bytes are
// compared as well.
TEST_F(TuningServerTest, EveryItemLoadsAndAppliesThroughTheLibrary)
{
    const Names firstSharpen = {"1st_sharpen_noise_both", "1st_sharpen_noise_noise",
                                "1st_sharpen_noise_sharpen_coring", "1st_sharpen_noise_sharpen_fir",
                                "1st_sharpen_noise_sharpen_min_coring_result",
                                "1st_sharpen_noise_sharpen_max_coring_result",
                                "1st_sharpen_noise_sharpen_coring_index_scale",
                                "1st_sharpen_noise_sharpen_scale_coring"};
    // A Load of this item reads both alternatives, the spatial filter and the first sharpening,
    // for ten calls in total. An Apply picks one of them by the block's first byte, which is why
    // the item appears three times in the table.
    Names sharpenA = {"luma_processing_mode", "advance_spatial_filter"};
    sharpenA.insert(sharpenA.end(), firstSharpen.begin(), firstSharpen.end());
    const Names finalSharpen = {"final_sharpen_noise_both", "final_sharpen_noise_noise",
                                "final_sharpen_noise_sharpen_coring", "final_sharpen_noise_sharpen_fir",
                                "final_sharpen_noise_sharpen_min_coring_result",
                                "final_sharpen_noise_sharpen_max_coring_result",
                                "final_sharpen_noise_sharpen_coring_index_scale",
                                "final_sharpen_noise_sharpen_scale_coring"};
    // With one exposure no two exposures are blended, so no alpha records are read or set. What
    // remains is three common records and three for the single, last exposure.
    const Names hdrDspOneExposure = {"hdr_raw_offset", "dgain_saturation_level", "wb_gain",
                                     "hdr_dgain_saturation_level", "amp_linearization", "front_end_wb_gain"};
    struct Case {
        uint32_t item;
        size_t loadSize;          // the answer without its "!"
        bool endMark;
        Names loadCalls;
        size_t applySize;
        Names applyCalls;
        bool roundTrip;           // a Load after an Apply returns the applied block
        int firstByte;            // overrides the pattern's first byte (-1: keep)
    };
    // Sizes are in bytes. In this table the "!" follows the three largest answers, of 36288, 6536
    // and 1876 bytes; the tone curve with 1536 goes without. A zero load size means the server
    // closes without answering, as it also does for item 9.
    const Case cases[] = {
        {kItemPostConfig, 0, false, {}, 0, {"amba_img_dsp_post_exe_cfg", "amba_img_dsp_clone_iso_cfg"}, false, -1},
        {kItemBlackLevel, 10, false, dsp("get", {"static_black_level", "deferred_black_level"}), 10,
         dsp("set", {"static_black_level", "deferred_black_level"}), true, -1},
        {kItemColorCorrection, 36288, true, dsp("get", {"color_correction_reg", "color_correction"}), 36288,
         dsp("set", {"color_correction_reg", "color_correction"}), true, -1},
        {kItemToneCurve, 1536, false, dsp("get", {"tone_curve"}), 1536, dsp("set", {"tone_curve"}), true, -1},
        {kItemRgbToYuv, 24, false, dsp("get", {"rgb_to_yuv_matrix"}), 24, dsp("set", {"rgb_to_yuv_matrix"}), true,
         -1},
        {kItemWbGain, 20, false, dsp("get", {"wb_gain"}), 20, dsp("set", {"wb_gain"}), false, -1},
        {kItemDgainSaturation, 16, false, dsp("get", {"dgain_saturation_level"}), 16,
         dsp("set", {"dgain_saturation_level"}), true, -1},
        {kItemLocalExposure, 518, false, dsp("get", {"local_exposure"}), 518, dsp("set", {"local_exposure"}), true,
         -1},
        {kItemChromaScale, 260, false, dsp("get", {"chroma_scale"}), 260, dsp("set", {"chroma_scale"}), true, -1},
        {kItemBadPixel, 4, false, dsp("get", {"dynamic_bad_pixel_correction"}), 4,
         dsp("set", {"dynamic_bad_pixel_correction"}), true, -1},
        {kItemCfaLeakage, 12, false, dsp("get", {"cfa_leakage_filter"}), 12, dsp("set", {"cfa_leakage_filter"}),
         true, -1},
        {kItemAntiAliasing, 8, false, dsp("get", {"anti_aliasing"}), 8, dsp("set", {"anti_aliasing"}), true, -1},
        {kItemCfaNoise, 36, false, dsp("get", {"cfa_noise_filter"}), 36, dsp("set", {"cfa_noise_filter"}), true,
         -1},
        {kItemChromaMedian, 16, false, dsp("get", {"chroma_median_filter"}), 16,
         dsp("set", {"chroma_median_filter"}), true, -1},
        // First byte 1: the first sharpening ("SA"), FIR before coring; 0: the spatial filter.
        {kItemSharpeningA, 1876, true, dsp("get", sharpenA), 1876,
         dsp("set", {"luma_processing_mode", "1st_sharpen_noise_both", "1st_sharpen_noise_noise",
                     "1st_sharpen_noise_sharpen_fir", "1st_sharpen_noise_sharpen_coring",
                     "1st_sharpen_noise_sharpen_min_coring_result", "1st_sharpen_noise_sharpen_max_coring_result",
                     "1st_sharpen_noise_sharpen_coring_index_scale", "1st_sharpen_noise_sharpen_scale_coring"}),
         false, 1},
        {kItemSharpeningA, 1876, true, dsp("get", sharpenA), 1876,
         dsp("set", {"luma_processing_mode", "advance_spatial_filter"}), false, 0},
        {kItemSharpeningA, 1876, true, dsp("get", sharpenA), 1876, dsp("set", {"luma_processing_mode"}), false, 2},
        {kItemMctf, 364, false, dsp("get", {"video_mctf"}), 364, dsp("set", {"video_mctf"}), true, -1},
        {kItemSharpeningB, 1360, false, dsp("get", finalSharpen), 1360, dsp("set", finalSharpen), false, -1},
        {kItemChromaNoise, 14, false, dsp("get", {"chroma_filter"}), 14, dsp("set", {"chroma_filter"}), true, -1},
        {kItemAaaControl, 64, false, {"img_get_awb_cntl_status", "img_get_ae_cntl_status", "img_get_adj_cntl_status"},
         64, {"img_enable_ae", "img_enable_awb", "img_enable_adj"}, false, -1},
        {kItemExposureControl, 24, false, {"img_get_sensor_agc", "img_get_sensor_shutter", "amba_img_dsp_get_wb_gain"},
         24, {"img_set_sensor_shutter", "img_set_sensor_agc", "amba_img_dsp_set_wb_gain"}, false, -1},
        {kItemDemosaic, 8, false, dsp("get", {"demosaic"}), 8, dsp("set", {"demosaic"}), true, -1},
        {kItemGbGrMismatch, 6, false, dsp("get", {"gbgr_mismatch"}), 6, dsp("set", {"gbgr_mismatch"}), true, -1},
        {kItemChannelConfig, 140, false, {}, 0, {}, false, -1},
        {kItemCheckIp, 0, false, {}, 0, {}, false, -1},
        {kItemGetRawData, 0, false, {}, 0, {}, false, -1},
        {kItemHdrBatch, 220, false,
         {"img_get_hdr_batch", "img_get_hdr_sensor_shutter_group", "img_get_hdr_sensor_agc_group",
          "img_get_hdr_blend_config", "img_get_hdr_alpha_value", "img_get_hdr_threshold",
          "img_get_dynamic_shutter_ratio", "img_get_pw_cfg", "img_get_hdr_drc_strength", "img_get_hdr_enable",
          "img_get_ae_target"},
         220,
         {"img_set_hdr_enable", "img_get_hdr_batch", "img_set_hdr_batch", "img_set_hdr_alpha_value",
          "img_set_hdr_threshold", "img_set_hdr_sensor_shutter_agc_group", "img_set_hdr_blend_config",
          "img_set_dynamic_shutter_ratio", "img_set_pw_cfg", "img_set_hdr_drc_strength", "img_get_ae_target",
          "img_get_ae_target_ratio", "img_set_ae_target_ratio"},
         false, -1},
        {kItemContrastEnhance, 606, false, dsp("get", {"contrast_enhance"}), 606, dsp("set", {"contrast_enhance"}),
         true, -1},
        {kItemHdrDsp, 6536, true, dsp("get", hdrDspOneExposure), 6536, dsp("set", hdrDspOneExposure), false, -1},
        {kItemRgbIr, 4, false, dsp("get", {"rgb_ir"}), 4, dsp("set", {"rgb_ir"}), true, -1},
        {kItemVinCount, 4, false, {}, 0, {}, false, -1},
        {9, 0, false, {}, 0, {}, false, -1},
    };
    startServer(1);
    for (const Case& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item) + " first byte " + std::to_string(c.firstByte));
        // The item number seeds the pattern, so a Load that returned another item's block would
        // not match. A case that overrides the first byte needs a block of at least one byte;
        // those without a block keep -1.
        std::vector<uint8_t> block = pattern(c.applySize, c.item);
        if (c.firstByte >= 0)
            block[0] = static_cast<uint8_t>(c.firstByte);
        sim::ImageLibControl::clearLog();
        apply(c.item, block);
        EXPECT_EQ(calledFunctions(), c.applyCalls);

        // Cleared a second time so that the calls of the Apply do not count for the Load.
        sim::ImageLibControl::clearLog();
        const std::string answer = load(c.item);
        EXPECT_EQ(calledFunctions(), c.loadCalls);
        // Has to be fatal: the check of the last character below would read from an empty string
        // if the answer were missing.
        ASSERT_EQ(answer.size(), c.loadSize + (c.endMark ? 1 : 0));
        if (c.endMark) {
            EXPECT_EQ(answer.back(), '!');
        }
        if (c.roundTrip) {
            EXPECT_EQ(answer.substr(0, c.loadSize), std::string(block.begin(), block.end()));
        }
    }
    EXPECT_EQ(sim::ImageLibControl::misuseCount(), 0u);
}

// Covers items whose Load does not simply return what was applied, plus requests that must have no
// effect. The HDR pipeline flag is set before the start and matters for the black-level step
// further down.
TEST_F(TuningServerTest, ItemsThatChangeTheirBlockOnTheWay)
{
    m_start.channels[0].hdrPipeline = 1;
    startServer(1);

    // White balance keeps the gain record's fourth word, which the exposure item sets.
    std::vector<uint8_t> exposure(sizeof(ExposureControlBlock), 0);
    // The exposure block carries this 16-bit gain at byte 12. It is applied first so that the
    // library holds 0x1234 when the white-balance block arrives.
    const uint16_t aeGain = 0x1234;
    std::memcpy(&exposure[12], &aeGain, sizeof(aeGain));
    apply(kItemExposureControl, exposure);
    // The fourth word, 0xBEEF, is the one the server must drop. Red 100 and the global gain 500
    // must arrive, while the stored gain word stays 0x1234.
    ImgWbGain gain{100, 200, 300, 0xBEEF, 500};
    std::vector<uint8_t> wb(sizeof(gain));
    std::memcpy(wb.data(), &gain, sizeof(gain));
    apply(kItemWbGain, wb);
    ImgWbGain stored{};
    const std::string wbAnswer = load(kItemWbGain);
    ASSERT_EQ(wbAnswer.size(), sizeof(stored));
    std::memcpy(&stored, wbAnswer.data(), sizeof(stored));
    EXPECT_EQ(stored.red, 100u);
    EXPECT_EQ(stored.globalGain, 500u);
    EXPECT_EQ(stored.aeGain, aeGain);

    // Exposure: the channel's sensor values, its gain word and two words of its AAA info.
    std::vector<uint8_t> sensor(sizeof(ExposureControlBlock), 0);
    // The block opens with the sensor gain and then the shutter, four bytes apart. The AAA info
    // words are left zero in the sent block, so finding the markers in the answer shows that the
    // server filled them in.
    const uint32_t gainAndShutter[2] = {77, 8800};
    std::memcpy(sensor.data(), gainAndShutter, sizeof(gainAndShutter));
    std::memcpy(&sensor[12], &aeGain, sizeof(aeGain));
    apply(kItemExposureControl, sensor);
    const std::string exposureAnswer = load(kItemExposureControl);
    ASSERT_EQ(exposureAnswer.size(), sizeof(ExposureControlBlock));
    ExposureControlBlock back;
    std::memcpy(&back, exposureAnswer.data(), sizeof(back));
    EXPECT_EQ(back.sensorGain, 77u);
    EXPECT_EQ(back.shutter, 8800u);
    EXPECT_EQ(back.aeGain, aeGain);
    EXPECT_EQ(back.aaaInfoWord17, kWord17);
    EXPECT_EQ(back.aaaInfoWord5, kWord5);

    // The final sharpening always goes in with byte 3 of its first record clear.
    std::vector<uint8_t> sharpen = pattern(1360, 17);
    // Byte 3 of this pattern is 3 x 7 + 17 x 13 + 1 = 243, so the clearing is visible: an
    // unchanged byte would make the comparison fail.
    apply(kItemSharpeningB, sharpen);
    const std::string sharpenAnswer = load(kItemSharpeningB);
    sharpen[3] = 0;
    EXPECT_EQ(sharpenAnswer, std::string(sharpen.begin(), sharpen.end()));

    // An HDR pipeline makes a black-level Apply run the HDR post-processing too.
    sim::ImageLibControl::clearLog();
    apply(kItemBlackLevel, pattern(10, 1));
    // The first two calls are the ones the table of the previous test expects without the HDR
    // pipeline; the third comes on top and must be last.
    EXPECT_EQ(calledFunctions(), Names({"amba_img_dsp_set_static_black_level",
                                        "amba_img_dsp_set_deferred_black_level",
                                        "amba_img_dsp_set_hdr_video_post_proc"}));

    // The channel's own records and the channel count.
    const std::string config = load(kItemChannelConfig);
    ASSERT_EQ(config.size(), sizeof(ImgChannelConfig));
    EXPECT_EQ(std::memcmp(config.data(), &m_start.channels[0], sizeof(ImgChannelConfig)), 0);
    const uint32_t one = 1;
    EXPECT_EQ(load(kItemVinCount), std::string(reinterpret_cast<const char*>(&one), sizeof(one)));

    // Other tabs and requests answer nothing and call nothing.
    sim::ImageLibControl::clearLog();
    // The same item under tab 0 answers 24 bytes, so it is the tab that silences these two Loads.
    // The request number 7 below is neither Load nor Apply.
    EXPECT_EQ(load(kItemRgbToYuv, 0, 2), "");
    EXPECT_EQ(load(kItemRgbToYuv, 0, 1), "");
    EXPECT_EQ(untilClosed(sendRequest(7, kItemRgbToYuv)), "");
    EXPECT_TRUE(calledFunctions().empty());
}

// The size of the block and the number of library calls both depend on the channel's pipeline: 364
// bytes with one call for 0, 560 bytes with five for 1 and 2, and 560 bytes with eight for 3.
// Pipeline 4 is outside the handled set and gives nothing.
TEST_F(TuningServerTest, MctfBlockFollowsTheIspPipeline)
{
    struct Case {
        uint32_t pipeline;
        size_t size;
        size_t calls;
    };
    startServer(1);
    for (const Case& c : {Case{0, 364, 1}, Case{1, 560, 5}, Case{2, 560, 5}, Case{3, 560, 8}, Case{4, 0, 0}}) {
        SCOPED_TRACE(c.pipeline);
        // The record is changed while no server thread runs, so the new server is launched with
        // the new pipeline. The restart also empties the log, which is why the Load needs no
        // clearing of its own.
        stopServer();
        m_start.channels[0].ispPipeline = c.pipeline;
        restartServer();
        EXPECT_EQ(load(kItemMctf).size(), c.size);
        EXPECT_EQ(calledFunctions().size(), c.calls);
        sim::ImageLibControl::clearLog();
        // For pipeline 4 the pattern is empty, so the Apply consists of the bare request and must
        // cause no call.
        apply(kItemMctf, pattern(c.size, c.pipeline));
        EXPECT_EQ(calledFunctions().size(), c.calls);
    }
}

// Channel c owns the ids 9c to 9c + 8. Each step posts the current id of both channels, 0 and 9 at
// first, and clones it to the following one, here 9 to 10. The tenth step is back at 0 and 9.
TEST_F(TuningServerTest, PostConfigCyclesThroughEachChannelsNineIds)
{
    startServer(2);
    apply(kItemPostConfig, {});
    const std::vector<sim::ImageLibCall> posts = sim::ImageLibControl::calls("amba_img_dsp_post_exe_cfg");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].arg("id"), "0");
    EXPECT_EQ(posts[1].arg("id"), "9");
    const std::vector<sim::ImageLibCall> clones = sim::ImageLibControl::calls("amba_img_dsp_clone_iso_cfg");
    ASSERT_EQ(clones.size(), 2u);
    EXPECT_EQ(clones[1].arg("from"), "9");
    EXPECT_EQ(clones[1].arg("to"), "10");
    // One driver call serves both channels: bits 0 and 1 of the mask give 3.
    EXPECT_EQ(sim::IavControl::multiChanCfgApplies(), std::vector<uint32_t>({0x3}));

    // Steps two to nine use up the ids 1 to 8 of channel 0. The log is then cleared so that it
    // holds the tenth step alone.
    for (int i = 0; i < 8; ++i)
        apply(kItemPostConfig, {});
    sim::ImageLibControl::clearLog();
    apply(kItemPostConfig, {});
    const std::vector<sim::ImageLibCall> tenth = sim::ImageLibControl::calls("amba_img_dsp_post_exe_cfg");
    ASSERT_EQ(tenth.size(), 2u);
    EXPECT_EQ(tenth[0].arg("id"), "0");
    EXPECT_EQ(tenth[1].arg("id"), "9");

    // A failing post stops the step before the driver is asked.
    sim::ImageLibControl::failNext("amba_img_dsp_post_exe_cfg");
    apply(kItemPostConfig, {});
    // Ten is 1 + 8 + 1 successful steps. Clearing the library's log leaves the driver's record
    // alone, and the failed eleventh step must not add to it.
    EXPECT_EQ(sim::IavControl::multiChanCfgApplies().size(), 10u);
}

// Uses channel 1 of two, so that a mix-up with channel 0 shows. Three exposures mean two blended
// ones and a last one, which decides which tables are sent and which are left out.
TEST_F(TuningServerTest, HdrBlocksCarryTheirTablesButNoAddressIsFollowed)
{
    for (uint32_t c = 0; c < 2; ++c)
        m_start.channels[c].hdrExposureCount = 3;
    m_start.channels[1].imageMode = 8;
    startServer(2);

    using namespace hdr_dsp;
    std::vector<uint8_t> block = pattern(kBlockSize, 34);
    // Addresses from the network: following any of them would read foreign memory.
    const uint64_t hostile = 0x4141414141414141ULL;
    // Overwrites the pointer fields of the records for the maximum number of exposures, beyond the
    // three in use. The server has to put its own table addresses there before the library sees
    // the records.
    for (uint32_t i = 0; i < kImgMaxExposures; ++i) {
        std::memcpy(&block[alphaRecordAt(i) + kImgTablePointerOffset], &hostile, sizeof(hostile));
        std::memcpy(&block[linearizationRecordAt(i) + kImgTablePointerOffset], &hostile, sizeof(hostile));
    }
    apply(kItemHdrDsp, block, 1);
    const std::vector<sim::ImageLibCall> calls = sim::ImageLibControl::calls();
    // Three common records, seven for each of the two blended exposures, three for the
    // last, then the post-processing.
    ASSERT_EQ(calls.size(), 3u + 2 * 7 + 3 + 1);
    // The total is 3 + 14 + 3 + 1 = 21 calls. The post-processing has to come last, because it
    // works on what the records before it have set, and the loop below checks that each call names
    // context 1.
    EXPECT_EQ(calls.back().function, "amba_img_dsp_set_hdr_video_post_proc");
    for (const sim::ImageLibCall& call : calls)
        EXPECT_EQ(call.arg("ctx"), "1") << call.function;

    const std::string answer = load(kItemHdrDsp, 1);
    ASSERT_EQ(answer.size(), kBlockSize + 1);
    for (uint32_t i = 0; i < 3; ++i) {
        // The tables must return byte for byte, which can only happen if the library read them
        // from the block and not through the addresses sent. The extra byte in the answer's size
        // is the closing "!".
        SCOPED_TRACE(i);
        EXPECT_EQ(answer.substr(linearizationTableAt(i), kImgAmpLinearizationTableSize),
                  std::string(&block[linearizationTableAt(i)],
                              &block[linearizationTableAt(i)] + kImgAmpLinearizationTableSize));
        EXPECT_EQ(answer.substr(frontEndWbGainAt(i), kImgFrontEndWbGainSize),
                  std::string(&block[frontEndWbGainAt(i)], &block[frontEndWbGainAt(i)] + kImgFrontEndWbGainSize));
    }
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(answer.substr(alphaTableAt(i), kImgHdrAlphaTableSize),
                  std::string(&block[alphaTableAt(i)], &block[alphaTableAt(i)] + kImgHdrAlphaTableSize));
    // No alpha calculation for the last exposure: its table stays as the library had it.
    EXPECT_EQ(answer.substr(alphaTableAt(2), kImgHdrAlphaTableSize), std::string(kImgHdrAlphaTableSize, '\0'));
    // Executing the configuration reads the tables the records point at once more: the
    // block they sit in outlived its request.
    apply(kItemPostConfig, {}, 1);
    EXPECT_EQ(sim::ImageLibControl::callCount("amba_img_dsp_post_exe_cfg"), 2u) << "one per channel";
    // Compares with a plain equality so that a mismatch does not print thousands of raw bytes.
    EXPECT_TRUE(load(kItemHdrDsp, 1) == answer) << "the tables as the block held them";

    // HDR batch: the ratio that gives the block's AE target; image mode 8 keeps the
    // sensor's shutter and gain groups out.
    HdrBatchBlock batch{};
    // Exposure 2 is the last of the channel's three. Exposure 3 lies beyond them and gets values
    // that would be easy to recognise if the server took them.
    batch.hdrEnable = 1;
    batch.exposure[0] = {1000, 20, 1};
    batch.exposure[2] = {3000, 60, 3};
    batch.exposure[3] = {9999, 99, 9};
    batch.aeTarget = 512;
    std::vector<uint8_t> bytes(sizeof(batch));
    std::memcpy(bytes.data(), &batch, sizeof(batch));
    sim::ImageLibControl::clearLog();
    apply(kItemHdrBatch, bytes, 1);
    EXPECT_EQ(sim::ImageLibControl::callCount("img_set_hdr_sensor_shutter_agc_group"), 0u);
    EXPECT_EQ(sim::ImageLibControl::liveState().aeTargetRatio[1], 512);
    // Channel 0 was not addressed and must still have the unity ratio, so the target was applied
    // to one channel alone.
    EXPECT_EQ(sim::ImageLibControl::liveState().aeTargetRatio[0], kImgUnityRatio);
    const std::string batchAnswer = load(kItemHdrBatch, 1);
    ASSERT_EQ(batchAnswer.size(), sizeof(HdrBatchBlock));
    HdrBatchBlock back;
    std::memcpy(&back, batchAnswer.data(), sizeof(back));
    EXPECT_EQ(back.hdrEnable, 1u);
    EXPECT_EQ(back.aeTarget, 512u);
    EXPECT_EQ(back.exposure[2].shutter, 3000u);
    // Only the channel's exposures are taken.
    EXPECT_EQ(back.exposure[3].shutter, 0u);
}

// Bad channels, early leavers and slow writers are tried against one running server. The last
// Loads show that it still serves after them.
TEST_F(TuningServerTest, HostileAndBrokenClientsEndOnlyTheirOwnConnection)
{
    startServer(2);
    // A channel the server has no records of.
    for (uint8_t channel : {uint8_t(2), uint8_t(4), uint8_t(255)}) {
        // With two channels started, 2 is the first number out of range and 255 the largest the
        // argument can hold. Both an item answered from the server's own records and one answered
        // through the library are tried, since either would index by channel.
        SCOPED_TRACE(int(channel));
        EXPECT_EQ(load(kItemChannelConfig, channel), "");
        EXPECT_EQ(load(kItemHdrDsp, channel), "");
    }
    EXPECT_TRUE(calledFunctions().empty());

    // Clients that connect and leave, or leave in the middle of a request.
    for (int i = 0; i < 3; ++i)
        ::close(netclient::connectTo(kTuningPort));
    const int partial = netclient::connectTo(kTuningPort);
    ASSERT_GE(partial, 0);
    // Three bytes are less than a request, so the server must drop the connection without acting
    // on them.
    ASSERT_EQ(::send(partial, "\0\0\0", 3, MSG_NOSIGNAL), 3);
    ::close(partial);

    // A request and its block split across many writes.
    const int split = netclient::connectTo(kTuningPort);
    ASSERT_GE(split, 0);
    TuningRequest request{};
    request.requestId = kRequestApply;
    request.itemId = kItemToneCurve;
    request.channelId = 1;
    std::vector<uint8_t> stream(sizeof(request));
    std::memcpy(stream.data(), &request, sizeof(request));
    const std::vector<uint8_t> curve = pattern(kImgToneCurveSize, 3);
    stream.insert(stream.end(), curve.begin(), curve.end());
    // Five bytes of the request first, then the rest in 500-byte pieces.
    for (size_t at = 0, piece = 5; at < stream.size(); at += piece, piece = 500) {
        // The last piece is shortened to what is left. The loop adds that shortened length to the
        // offset before setting the piece back to 500, so it ends exactly at the end of the
        // stream.
        piece = std::min(piece, stream.size() - at);
        ASSERT_EQ(::send(split, stream.data() + at, piece, MSG_NOSIGNAL), static_cast<ssize_t>(piece));
        // The pause gives the server time to read one piece before the next arrives; without it
        // the pieces could be joined and the split would go untested.
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(untilClosed(split), "");
    EXPECT_EQ(load(kItemToneCurve, 1), std::string(curve.begin(), curve.end()));
    // The curve went to channel 1, so channel 0 must not return it.
    EXPECT_NE(load(kItemToneCurve, 0), std::string(curve.begin(), curve.end()));
}

// The statistics client's side.
class StatisticsClient {
public:
    // Owns its socket from here to the destructor. A failed connection leaves a negative
    // descriptor, which tests notice through connected() or through a block of the wrong size.
    StatisticsClient()
        : m_fd(netclient::connectTo(kStatisticsPort))
    {
    }
    ~StatisticsClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    std::vector<uint8_t> block(milliseconds timeout = milliseconds(3000))
    {
        return netclient::receiveExactly(m_fd, kStatisticsBlockSize, timeout);
    }
    // One byte is the whole answer. The server sends a further block after it has received this
    // and paused; a client that leaves it out is treated as silent.
    void acknowledge() { ::send(m_fd, "!", 1, MSG_NOSIGNAL); }
    // Whether the server closes the connection within `timeout`.
    bool closedByServer(milliseconds timeout) { return netclient::closedByPeer(m_fd, timeout); }
    // Closes with a reset, so that the server's next read fails.
    void reset()
    {
        // Lingering switched on with a time of zero makes the close send a reset instead of an
        // orderly end. The descriptor is then set to -1, so the destructor does not close a number
        // that may by then belong to another socket.
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Gives each channel its own band of values: 0 to 60 for channel 0, 64 to 124 for channel 1. The
// period of 61 fits no power of two, so a part copied from a wrong offset of such a size also
// differs.
std::vector<uint8_t> statisticsChannels()
{
    std::vector<uint8_t> parsed(kImgMaxChannels * kImgAaaChannelArea);
    for (size_t i = 0; i < parsed.size(); ++i)
        parsed[i] = static_cast<uint8_t>(i / kImgAaaChannelArea * 64 + i % 61);
    return parsed;
}

TEST_F(TuningServerTest, StatisticsStreamFollowsTheSelectedChannel)
{
    m_start.channels[1].hdrExposureCount = 2;
    startServer(2);
    const std::vector<uint8_t> parsed = statisticsChannels();
    // Published before the client connects, so the first block already carries these values. Later
    // blocks can be compared with the first because nothing new is published.
    statisticsArea().publish(parsed.data(), 2);
    // The tuning tool selects channel 1.
    load(kItemVinCount, 1);

    StatisticsClient client;
    ASSERT_TRUE(client.connected());
    const std::vector<uint8_t> first = client.block();
    ASSERT_EQ(first.size(), kStatisticsBlockSize);
    const uint8_t* area = parsed.data() + kImgAaaChannelArea;
    // Channel 1 has two exposures, so two exposures' worth of tile statistics are sent. The space
    // up to the CFA histogram must be zero, not left-over data.
    const size_t tiles = 2 * kImgAaaTileStatsPerExposure;
    EXPECT_EQ(std::memcmp(first.data(), area + kImgAaaTileStatsOffset, tiles), 0);
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + tiles, first.begin() + kStatisticsCfaBlockAt),
              std::vector<uint8_t>(kStatisticsCfaBlockAt - tiles, 0));
    EXPECT_EQ(std::memcmp(&first[kStatisticsCfaBlockAt], area + kImgAaaCfaHistogramOffset, 1024), 0);
    EXPECT_EQ(std::memcmp(&first[kStatisticsRgbBlockAt], area + kImgAaaRgbHistogramOffset, 1024), 0);

    // Each answer brings the next block after the pause.
    const auto before = std::chrono::steady_clock::now();
    client.acknowledge();
    EXPECT_EQ(client.block(), first);
    // The clock starts before the answer is sent, so the measured time covers the whole pause and
    // a slow machine can only make it longer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(500));

    // The channel is read for every block.
    load(kItemVinCount, 0);
    // The Load has ended before this answer goes out, so the new selection is in place when the
    // next block is put together.
    client.acknowledge();
    const std::vector<uint8_t> channel0 = client.block();
    ASSERT_EQ(channel0.size(), kStatisticsBlockSize);
    EXPECT_EQ(std::memcmp(&channel0[kStatisticsCfaBlockAt], parsed.data() + kImgAaaCfaHistogramOffset, 1024), 0);
}

TEST_F(TuningServerTest, StatisticsClientsThatLeaveDoNotEndTheServer)
{
    // The statistics server runs alone here, without a tuning server. The channel and the exposure
    // counts are declared before it and are therefore destroyed after it, which matters because
    // its thread may read them until it stops.
    std::atomic<uint32_t> channel{0};
    const uint32_t exposures[kImgMaxChannels] = {1, 1, 1, 1};
    StatisticsServer server;
    ASSERT_EQ(server.start(channel, exposures), 0);
    // Connect and close at once, then leave without answering.
    for (int i = 0; i < 3; ++i)
        ::close(netclient::connectTo(kStatisticsPort));
    {
        // Takes its block and goes at the closing brace without answering, so the server is left
        // waiting on a connection that ends.
        StatisticsClient leaving;
        ASSERT_EQ(leaving.block().size(), kStatisticsBlockSize);
    }
    // A failed read (the client reset its connection) ends that client alone.
    {
        StatisticsClient broken;
        ASSERT_EQ(broken.block().size(), kStatisticsBlockSize);
        broken.reset();
    }
    StatisticsClient next;
    // Follows the clients that left badly: this one gets its first block and, after its answer, a
    // second, which shows that the serving thread is still running.
    ASSERT_EQ(next.block().size(), kStatisticsBlockSize);
    next.acknowledge();
    EXPECT_EQ(next.block().size(), kStatisticsBlockSize) << "the stream goes on after the pause";
    server.stop();
}

TEST_F(TuningServerTest, StatisticsClientThatStopsAnsweringGoesWhileOthersStream)
{
    std::atomic<uint32_t> channel{0};
    const uint32_t exposures[kImgMaxChannels] = {1, 1, 1, 1};
    StatisticsServer server;
    ASSERT_EQ(server.start(channel, exposures), 0);
    const milliseconds answerWait(StatisticsServer::kAnswerWaitMs);

    StatisticsClient silent;
    // Reads the first block and then stays quiet with its connection open, so the server can get
    // rid of it only by its own time limit.
    ASSERT_EQ(silent.block().size(), kStatisticsBlockSize);
    StatisticsClient answering;
    ASSERT_EQ(answering.block(milliseconds(1000)).size(), kStatisticsBlockSize) << "served beside the silent one";
    answering.acknowledge();
    // While this waits, the block for the answering client arrives and stays in its socket until
    // the next line reads it. The extra second allows for scheduling.
    EXPECT_TRUE(silent.closedByServer(answerWait + milliseconds(1000)));
    EXPECT_EQ(answering.block().size(), kStatisticsBlockSize);
    answering.acknowledge();

    // A full house of clients that never answer: a newcomer still gets in, and a client
    // that answers keeps its place.
    std::vector<std::unique_ptr<StatisticsClient>> crowd;
    // These fill the limit on their own while the answering client is still connected. The
    // pointers keep the sockets open until the test ends, so places come free only if the server
    // takes them.
    for (int i = 0; i < StatisticsServer::kMaxClients; ++i)
        crowd.push_back(std::make_unique<StatisticsClient>());
    StatisticsClient late;
    // The short limit means that a place has to be made for the newcomer at once.
    EXPECT_EQ(late.block(milliseconds(1000)).size(), kStatisticsBlockSize);
    EXPECT_EQ(answering.block().size(), kStatisticsBlockSize);
    late.acknowledge();
    EXPECT_EQ(late.block().size(), kStatisticsBlockSize);
    server.stop();
}

// The serving threads wait for clients without a timeout: a stop that comes right after
// the start, or before the launch, still ends them at once, and a statistics service
// started anew after its stops serves again.
TEST_F(TuningServerTest, ServicesStopAtOnceAlsoRightAfterTheirStart)
{
    std::atomic<uint32_t> channel{0};
    const uint32_t exposures[kImgMaxChannels] = {1, 1, 1, 1};
    StatisticsServer statistics;
    // Ten rounds give the stop a chance to meet the new thread at different points of its start.
    // Stopping twice must be harmless, and it must leave no wake-up behind that would keep the
    // next thread from sleeping.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(statistics.start(channel, exposures), 0);
        const auto begin = std::chrono::steady_clock::now();
        statistics.stop();
        statistics.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(500));
    }
    ASSERT_EQ(statistics.start(channel, exposures), 0);
    EXPECT_TRUE(eventually([] { return threadsAsleep("statistics"); })) << "the stops before leave nothing to wake it";
    {
        StatisticsClient client;
        EXPECT_EQ(client.block().size(), kStatisticsBlockSize);
    }
    statistics.stop();

    // Brings the library up once. The loop then builds its servers by hand, because restartServer
    // offers no place for a suspend before the launch.
    startServer(1);
    for (bool beforeLaunch : {false, true}) {
        SCOPED_TRACE(beforeLaunch ? "suspended before the launch" : "suspended once listening");
        stopServer();
        m_server = std::make_unique<TuningServer>();
        if (beforeLaunch)
            m_server->suspend_amage_server();
        m_thread = std::thread([this] { m_server->launch_amage_server(m_start, &m_ready); });
        // The ready signal must come even if the server was suspended beforehand; otherwise
        // whoever started it would sit out the full wait.
        ASSERT_TRUE(m_ready.wait(std::chrono::seconds(3)));
        const auto begin = std::chrono::steady_clock::now();
        m_server->suspend_amage_server();
        // A stop that got lost would leave the thread waiting for clients and this join would
        // hang. The refused connection afterwards shows that the listening socket is closed as
        // well.
        m_thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(500));
        EXPECT_LT(netclient::connectTo(kTuningPort), 0);
    }
}

// Opens eight more silent connections than the server keeps waiting. Those eight are the first
// ones connected, and they must be closed to make room, while the others stay until their time for
// a request is over.
TEST_F(TuningServerTest, SilentClientsNeitherDelayALoadNorKeepTheirPlace)
{
    startServer(1);
    constexpr int kExtra = 8;
    std::vector<int> silent;
    for (int i = 0; i < ServiceSockets::kMaxWaiting + kExtra; ++i)
        silent.push_back(netclient::connectTo(kTuningPort));
    for (int i = 0; i < kExtra; ++i)
        EXPECT_TRUE(netclient::closedByPeer(silent[i], milliseconds(2000))) << "the oldest make room, client " << i;
    // Half a request is no request: it does not hold the others either.
    ASSERT_EQ(::send(silent.back(), "\0\0\0\0", 4, MSG_NOSIGNAL), 4);

    const auto begin = std::chrono::steady_clock::now();
    // The length is given because the text would otherwise end at its first zero byte. The four
    // bytes are the number 1, low byte first: one channel. This must be answered while the waiting
    // places are still filled.
    EXPECT_EQ(load(kItemVinCount), std::string("\1\0\0\0", 4));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1000));

    const milliseconds wait(ServiceSockets::kRequestWaitMs + 1000);
    // Starts at the ninth client, since the first eight are already known to be closed. The half
    // request at the very end has to go too: bytes that do not complete a request earn it no
    // further stay.
    for (size_t i = kExtra; i < silent.size(); ++i)
        EXPECT_TRUE(netclient::closedByPeer(silent[i], wait)) << "client " << i;
    for (int fd : silent)
        ::close(fd);
    EXPECT_EQ(load(kItemVinCount), std::string("\1\0\0\0", 4));
}

TEST_F(TuningServerTest, ProcessServiceStartsOnceAndStops)
{
    m_start.iavFd = m_fd;
    // Both are locals whose addresses the service receives, so stopTuningThread has to run before
    // the test returns.
    TuningThreadParams params;
    ImgDspContext context{};
    fillProcessParams(params, context);
    ASSERT_EQ(startTuningThread(&params), 0);
    ASSERT_TRUE(params.ready.wait(std::chrono::seconds(3)));
    // The second start reports success but must not launch anything. The wait above used up the
    // first signal, so another one within 200 ms could only come from a second launch.
    EXPECT_EQ(startTuningThread(&params), 0);
    EXPECT_FALSE(params.ready.wait(milliseconds(200))) << "a second start starts nothing";
    const int client = netclient::connectTo(kTuningPort);
    EXPECT_GE(client, 0);
    ::close(client);
    stopTuningThread();
    EXPECT_LT(netclient::connectTo(kTuningPort), 0);
    EXPECT_LT(netclient::connectTo(kStatisticsPort), 0);

    // Without channels nothing listens.
    params.channelCount = 0;
    // A start with no channels still succeeds and still signals, so the caller does not wait in
    // vain, and it needs a stop like any other.
    ASSERT_EQ(startTuningThread(&params), 0);
    ASSERT_TRUE(params.ready.wait(std::chrono::seconds(3)));
    EXPECT_LT(netclient::connectTo(kTuningPort), 0);
    stopTuningThread();
}

// The services start on the AAA thread, where a throw would end the daemon: out of
// threads, the start fails and leaves nothing behind, so that the next 3A start, with
// threads to be had, brings the services up.
TEST_F(TuningServerTest, AStartWithoutAThreadFailsAndALaterOneServes)
{
    // The start does not use the driver; its sensor thread must not run at the fork, or
    // the child could inherit the simulation's locks taken.
    platform::videoDriver().close(m_fd);
    // Keeps TearDown from closing the descriptor a second time. The parameters filled in below
    // then carry -1, which this start does not use.
    m_fd = -1;
    TuningThreadParams params;
    ImgDspContext context{};
    fillProcessParams(params, context);
    // The body runs in a child process, where a failed assertion would not be reported here. It
    // returns a number instead: 1 to 4 name the step that went wrong, 0 means that all went well.
    const WithoutThreadsRun run = runWithoutThreads([&params](ThreadLimit& threads) {
        // The noexcept turns an escaping exception into the end of the child, just as it would end
        // the daemon. The run then does not count as exited and the test fails.
        const auto start = [&params]() noexcept { return startTuningThread(&params); };
        if (start() != -1)
            return 1;
        if (!threads.lift())
            return 2;
        // A server left in its slot would take this start for a second one.
        if (start() != 0 || !params.ready.wait(std::chrono::seconds(30)))
            return 3;
        const int client = netclient::connectTo(kTuningPort);
        if (client < 0)
            return 4;
        ::close(client);
        stopTuningThread();
        return 0;
    });
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
}

} // namespace

namespace {

// The AAA thread's first 3A start brings the services up on the channels it prepared.
TEST(TuningServerStart, FirstAaaStartStartsTheServices)
{
    REQUIRE_PRIVATE_NETWORK();
    TempRoot root;
    root.write("/dev/iav", "");
    writeColorCorrectionFiles(root);
    resetAaaSimulation();
    sim::IavControl::setIavState(0);
    // Hooked in before the AAA thread starts, since that thread calls the starter during its first
    // 3A start.
    aaa::setTuningThreadStarter(&startTuningThread);
    std::thread aaaThread;
    aaa::startAaaThread(aaaThread, 'P');

    // The services come up on another thread some time later, so the flag is polled first. The
    // ready signal then tells that the port can be connected to.
    EXPECT_TRUE(eventually([] { return g_tuningThread.load(); }));
    EXPECT_TRUE(g_tuningParams.ready.wait(std::chrono::seconds(3)));
    const int client = netclient::connectTo(kTuningPort);
    ASSERT_GE(client, 0);
    // Zeroed apart from the item, which makes it a request for tab 0 and channel 0.
    TuningRequest request{};
    request.itemId = kItemVinCount;
    ASSERT_EQ(::send(client, &request, sizeof(request), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request)));
    const std::vector<uint8_t> answer = netclient::receiveExactly(client, sizeof(uint32_t));
    ::close(client);
    ASSERT_EQ(answer.size(), sizeof(uint32_t));
    uint32_t channels = 0;
    std::memcpy(&channels, answer.data(), sizeof(channels));
    // Compared with the count the AAA thread worked with, not with a fixed number, so the test
    // follows the simulated set-up.
    EXPECT_EQ(channels, static_cast<uint32_t>(g_vinChannelCount));

    // The AAA thread is the one that starts the services, so it is stopped first; in the other
    // order it could bring them up again after their stop.
    aaa::stopAaaThread(aaaThread);
    stopTuningThread();
    resetAaaSimulation();
}

} // namespace
