// The scene's light and colour cast: what the statistics record reports of them, how the
// pictures' chroma shows what the white balance leaves of the cast, the image library's
// white balance taking it out, and the scene file a person edits on a running camera.
#include "platform/sim/iav/IavFixture.h"

#include "platform/ImageLib.h"
#include "sim/ImageLibControl.h"
#include "sim/SceneLight.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace platform;

namespace {

// The scene's mean luma at a level: the mean over one period of its ramp.
double sceneMean(uint32_t level)
{
    double sum = 0;
    for (uint32_t x = 0; x < 256u; ++x)
        sum += sim::sceneLuma(x, 0, 0, level);
    return sum / 256u;
}

class IavSceneLight : public IavFixture {
protected:
    void TearDown() override
    {
        sim::ImageLibControl::reset();
        IavFixture::TearDown();
    }

    // The image library's AAA start, reduced to the calls its life cycle needs.
    void startImageLibrary()
    {
        ASSERT_EQ(img_config_vin_channel_num(1), 0);
        ASSERT_EQ(img_lib_init(), 0);
        m_channels[0].hdrExposureCount = 1;
        ASSERT_EQ(img_config_pipeline(m_fd, m_channels), 0);
        ASSERT_EQ(img_prepare_isp(m_fd), 0);
        ASSERT_EQ(img_start_aaa(m_fd), 0);
    }
    // The driver's statistics of a frame made after the caller's change, through
    // parse_aaa_data into `output` (kImgAaaDataSize bytes).
    void parseStatistics(uint8_t* output)
    {
        IavDescQuery canvas;
        ASSERT_TRUE(canvasAfterChange(&canvas));
        uint8_t area[kIavStatisticsArea0Size] = {};
        IavStatisticsRead read{};
        read.area[0] = area;
        ASSERT_EQ(request(IAV_IOC_IMG_READ_STATISTICS, &read), 0);
        ImgStatPointers pointers{};
        pointers.area[0] = area;
        ASSERT_EQ(parse_aaa_data(&pointers, m_channels, output), 0);
    }

    sim::SimStatisticsRecord statistics()
    {
        uint8_t area[kIavStatisticsArea0Size] = {};
        IavStatisticsRead read{};
        read.area[0] = area;
        EXPECT_EQ(request(IAV_IOC_IMG_READ_STATISTICS, &read), 0);
        sim::SimStatisticsRecord record;
        std::memcpy(&record, area, sizeof(record));
        return record;
    }

    // Cb and Cr of a painted canvas against the scene's own, at a few points.
    void expectCanvasChroma(double residualRed, double residualBlue, int tolerance)
    {
        uint8_t* dsp = mapBuffer(kIavBufferDsp);
        ASSERT_NE(dsp, nullptr);
        IavDescQuery canvas;
        ASSERT_TRUE(canvasAfterChange(&canvas));
        const uint32_t frame = canvas.u32At(canvas_desc::kSensorFrame);
        const uint32_t chroma = canvas.u32At(canvas_desc::kChromaOffset);
        const uint32_t pitch = canvas.u16At(canvas_desc::kPitch);
        for (uint32_t x = 0; x < 320; x += 22) {
            for (uint32_t y : {0u, 9u, 200u}) {
                uint8_t cb = 0;
                uint8_t cr = 0;
                sim::sceneChroma(x, y, frame, &cb, &cr, residualRed, residualBlue);
                EXPECT_NEAR(dsp[chroma + (y / 2) * pitch + (x & ~1u)], cb, tolerance) << x << "," << y;
                EXPECT_NEAR(dsp[chroma + (y / 2) * pitch + (x & ~1u) + 1], cr, tolerance) << x << "," << y;
            }
        }
    }

    ImgChannelConfig m_channels[kImgMaxChannels] = {};
};

TEST_F(IavSceneLight, StatisticsReportTheLitSceneWithTheCastInRedAndBlue)
{
    struct Case {
        double light;
        double red;
        double blue;
        uint32_t exposure;   // FPGA shot-0 exposure
    };
    const Case cases[] = {
        {1.0, 1.0, 1.0, 10000},   // neutral: all three channels alike
        {0.25, 1.4, 0.8, 10000},
        {1.0, 1.0, 1.0, 5000},    // exposure and light multiply
        {0.5, 1.0, 1.0, 20000},
        {2.0, 1.0, 1.0, 10000},   // clipped at white
        {1.5, 2.0, 0.5, 10000},   // red clipped at 255
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.light) + " " + std::to_string(c.red) + " " + std::to_string(c.exposure));
        const uint32_t ticks = c.exposure * 48;
        IavVinRegister reg{1, 0x1000 | (ticks >> 16), ticks & 0xFFF0};
        ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &reg), 0);
        sim::IavControl::setSceneLight(c.light);
        sim::IavControl::setColourCast(c.red, c.blue);
        const uint32_t level = static_cast<uint32_t>(std::lround(256.0 * c.light * c.exposure / 10000));
        EXPECT_EQ(sim::IavControl::exposure().level, level);
        IavDescQuery canvas;
        ASSERT_TRUE(canvasAfterChange(&canvas));

        const sim::SimStatisticsRecord record = statistics();
        const double luma = sceneMean(level);
        EXPECT_NEAR(record.meanGreen, luma, 1.0);
        // Raw red and blue: the light's cast through the sensor's weaker response.
        EXPECT_NEAR(record.meanRed, std::min(255.0, luma * c.red * sim::kSensorRedResponse), 1.5);
        EXPECT_NEAR(record.meanBlue, std::min(255.0, luma * c.blue * sim::kSensorBlueResponse), 1.5);
        // The tiles of this small canvas each hold a part of the ramp; together its mean.
        double tiles = 0;
        for (uint32_t tile = 0; tile < 96; ++tile)
            tiles += record.tileLuma[tile];
        EXPECT_NEAR(tiles / 96, luma, 2.0);
    }
}

TEST_F(IavSceneLight, TilesMeasureTheCanvasOfTheirFrame)
{
    // A canvas taller than wide rows the ramp differently: the tiles still agree with a
    // full mean of the picture they stand for.
    sim::IavControl::runEncoderCommand("test_encode -X --bsize 96x64");
    IavDescQuery canvas;
    ASSERT_TRUE(canvasAfterChange(&canvas));
    const sim::SimStatisticsRecord record = statistics();
    const uint32_t frame = record.frame - 1;
    for (uint32_t row = 0; row < 8; ++row) {
        for (uint32_t column = 0; column < 12; ++column) {
            double sum = 0;
            for (uint32_t y = row * 8; y < row * 8 + 8; ++y) {
                for (uint32_t x = column * 8; x < column * 8 + 8; ++x)
                    sum += sim::sceneLuma(x, y, frame);
            }
            EXPECT_NEAR(record.tileLuma[row * 12 + column], sum / 64, 1.0) << column << "," << row;
        }
    }
}

TEST_F(IavSceneLight, TheResidualCastMovesThePicturesChroma)
{
    // Neutral: the pictures as they always were.
    expectCanvasChroma(1.0, 1.0, 0);

    sim::IavControl::setColourCast(1.4, 0.8);
    expectCanvasChroma(1.4, 0.8, 0);
    uint8_t cb = 0, cr = 0, cbNeutral = 0, crNeutral = 0;
    sim::sceneChroma(10, 10, 3, &cb, &cr, 1.4, 0.8);
    sim::sceneChroma(10, 10, 3, &cbNeutral, &crNeutral);
    EXPECT_GT(cr, crNeutral + 20) << "a red cast raises Cr";
    EXPECT_LT(cb, cbNeutral - 10) << "less blue lowers Cb";

    // Gains the DSP applies count against the cast: twice the blue gain on a 0.5 cast.
    sim::IavControl::setColourCast(1.0, 0.5);
    sim::SceneLight::setWhiteBalanceGains(sim::kSensorNeutralRedGain, 4096, 2 * sim::kSensorNeutralBlueGain);
    expectCanvasChroma(1.0, 1.0, 0);

    // Unity gains leave the sensor's own response: a grey object comes out green.
    sim::IavControl::setColourCast(1.0, 1.0);
    sim::SceneLight::setWhiteBalanceGains(4096, 4096, 4096);
    expectCanvasChroma(sim::kSensorRedResponse, sim::kSensorBlueResponse, 0);
}

TEST_F(IavSceneLight, TheImageLibrarysWhiteBalanceNeutralisesTheCast)
{
    startImageLibrary();

    struct Case {
        double red;
        double blue;
    };
    for (const Case& c : {Case{1.4, 0.8}, Case{0.7, 1.3}, Case{1.0, 1.0}}) {
        SCOPED_TRACE(std::to_string(c.red) + " " + std::to_string(c.blue));
        sim::IavControl::setColourCast(c.red, c.blue);
        static uint8_t output[kImgAaaDataSize];
        parseStatistics(output);

        const sim::SceneLightState state = sim::SceneLight::state();
        EXPECT_NEAR(state.residualRed(), 1.0, 0.02);
        EXPECT_NEAR(state.residualBlue(), 1.0, 0.02);
        expectCanvasChroma(1.0, 1.0, 1);
    }
}

TEST_F(IavSceneLight, TheMeanLumaOfTheHistogramsFollowsExposureGainAndLight)
{
    startImageLibrary();
    struct Case {
        uint32_t gainCode;
        double light;
        double mean;   // at exposure 10000
    };
    for (const Case& c : {Case{2048, 1.0, sceneMean(256)}, Case{1024, 1.0, sceneMean(128)},
                          Case{2048, 0.25, sceneMean(64)}, Case{4096, 4.0, sceneMean(2048)},
                          // Codes of the coarse stages 1.5 and 3: gains 2.0 and 3.0.
                          Case{2730, 1.0, sceneMean(512)}, Case{2052, 0.5, sceneMean(385)}}) {
        SCOPED_TRACE(std::to_string(c.gainCode) + " " + std::to_string(c.light));
        IavVinRegister gain{0, 34, c.gainCode};
        ASSERT_EQ(request(IAV_IOC_VIN_REG_WRITE, &gain), 0);
        sim::IavControl::setSceneLight(c.light);
        static uint8_t output[kImgAaaDataSize];
        parseStatistics(output);
        // The luma histogram after the white balance, as the capture loop weighs it.
        uint32_t bins[kImgHistogramBins];
        std::memcpy(bins, output + kImgAaaRgbHistogramOffset, sizeof(bins));
        double count = 0;
        double weighted = 0;
        for (size_t b = 0; b < kImgHistogramBins; ++b) {
            count += bins[b];
            weighted += 4.0 * b * bins[b];
        }
        EXPECT_NEAR(weighted / count, c.mean, 4.0);
    }
}

TEST(IavSceneFile, EditsOfTheSceneFileReachARunningSensor)
{
    TempRoot root;
    for (const char* dir : {"/var", "/var/lib", "/var/lib/sim"})
        ::mkdir(root.file(dir).c_str(), 0755);
    root.write("/dev/iav", "");
    sim::IavControl::reset();
    VideoDriver& driver = videoDriver();
    const int fd = driver.open("/dev/iav", O_RDWR);
    ASSERT_GE(fd, 0);

    root.write("/var/lib/sim/scene", "light=0.25 red=1.4 blue=0.8\n");
    EXPECT_TRUE(eventually([] { return sim::IavControl::exposure().level == 64; }));
    sim::SceneLightState state = sim::SceneLight::state();
    EXPECT_DOUBLE_EQ(state.red, 1.4);
    EXPECT_DOUBLE_EQ(state.blue, 0.8);

    // A key left out is neutral again; a file that cannot be read changes nothing.
    root.write("/var/lib/sim/scene", "blue=1.2");
    EXPECT_TRUE(eventually([] { return sim::IavControl::exposure().level == 256; }));
    state = sim::SceneLight::state();
    EXPECT_DOUBLE_EQ(state.red, 1.0);
    EXPECT_DOUBLE_EQ(state.blue, 1.2);
    root.write("/var/lib/sim/scene", "light=dark red=2");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_DOUBLE_EQ(sim::SceneLight::state().blue, 1.2);
    EXPECT_DOUBLE_EQ(sim::SceneLight::state().red, 1.0);

    EXPECT_EQ(driver.close(fd), 0);
    sim::IavControl::reset();
}

} // namespace
