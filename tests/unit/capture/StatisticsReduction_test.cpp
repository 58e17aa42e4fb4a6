// The DSP loop's statistics: the reduction of a parsed frame to the 3A callback's tile
// lumas and mean luma, and, on a running loop, what reaches the callback and the
// statistics service.
#include "aaa/ImageLibGate.h"
#include "capture/StatisticsReduction.h"
#include "control/AmbaControl.h"
#include "support/AaaTestRoot.h"
#include "support/Eventually.h"
#include "tuning/StatisticsServer.h"
#include "tuning/TuningProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using capture::StatisticsFrame;

// A parse area with the given bins set in channel 0's histograms (luma, red, green, blue).
struct Bin {
    int histogram;
    uint32_t bin;
    uint32_t count;
};
// The area starts all zero, so a bin that is not listed holds no samples, and a bin listed twice
// keeps the later count instead of the sum. The default grid of 0 x 0 suits tests that look at
// histograms alone.
std::vector<uint8_t> parsedWith(const std::vector<Bin>& bins, uint8_t columns = 0, uint8_t rows = 0)
{
    std::vector<uint8_t> parsed(kImgAaaDataSize, 0);
    for (const Bin& b : bins)
        std::memcpy(parsed.data() + kImgAaaRgbHistogramOffset + 4 * (kImgHistogramBins * b.histogram + b.bin),
                    &b.count, sizeof(b.count));
    parsed[kImgAaaGridColumnsOffset] = columns;
    parsed[kImgAaaGridRowsOffset] = rows;
    // Tile k gets the luma k + 1, so no source tile is 0 and a value tells which tile it came
    // from. The 200 tiles go beyond the largest grid tried, 16 x 8 = 128, so tiles wrongly taken
    // from past the grid would show.
    for (uint32_t k = 0; k < 200; ++k) {
        const uint32_t luma = k + 1;
        std::memcpy(parsed.data() + kImgAaaTileLumaOffset + kImgAaaTileLumaStride * k, &luma, sizeof(luma));
    }
    return parsed;
}

// The bins of a uniformly coloured image: one per histogram, inside each window.
std::vector<Bin> uniform(uint32_t luma, uint32_t red, uint32_t green, uint32_t blue, uint32_t count = 32768)
{
    // The same count goes into all four histograms. With one bin in each, whether the frame is
    // flat depends on the bin positions alone.
    return {{0, luma, count}, {1, red, count}, {2, green, count}, {3, blue, count}};
}

TEST(StatisticsReduction, TheMeanCountsTwoPerBinAndFlatOrThinFramesAreMarked)
{
    struct Case {
        const char* what;
        std::vector<Bin> bins;
        double mean;
        bool tooFew;
        bool flat;
    };
    // The expected mean is the sum of 4 * bin * count, plus 2 for each of the 64 bins whether
    // filled or not, over the luma samples. The first case gives (80000 + 160000 + 128) / 4000 =
    // 60.032. With no samples at all the mean is 0 and not a division by zero.
    const Case cases[] = {
        {"two luma bins", {{0, 10, 2000}, {0, 20, 2000}}, (4.0 * 10 * 2000 + 4.0 * 20 * 2000 + 2 * 64) / 4000, false,
         false},
        {"uniform colour, every bin at a window's edge", uniform(15, 38, 6, 32), (4.0 * 15 * 32768 + 128) / 32768,
         false, true},
        {"uniform colour, luma past its window", uniform(26, 30, 10, 25), (4.0 * 26 * 32768 + 128) / 32768, false,
         false},
        {"uniform colour, blue before its window", uniform(20, 30, 10, 21), (4.0 * 20 * 32768 + 128) / 32768, false,
         false},
        {"a fifth bin inside the windows", {{0, 20, 2000}, {0, 21, 2000}, {1, 30, 1}, {2, 10, 1}, {3, 25, 1}},
         (4.0 * 20 * 2000 + 4.0 * 21 * 2000 + 128) / 4000, false, false},
        {"999 luma samples", {{0, 40, 999}}, (4.0 * 40 * 999 + 128) / 999, true, false},
        {"1000 luma samples", {{0, 40, 1000}}, (4.0 * 40 * 1000 + 128) / 1000, false, false},
        {"bright: mean above 255", {{0, 63, 5000}}, (4.0 * 63 * 5000 + 128) / 5000, false, false},
        {"nothing", {}, 0.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> parsed = parsedWith(c.bins);
        const StatisticsFrame frame = capture::reduceStatistics(parsed.data());
        EXPECT_DOUBLE_EQ(frame.mean, c.mean);
        EXPECT_EQ(frame.tooFewSamples, c.tooFew);
        EXPECT_EQ(frame.flat, c.flat);
        // The reduction must also hand the histogram counts through unchanged.
        for (const Bin& b : c.bins)
            EXPECT_EQ(frame.histogram[b.histogram][b.bin], b.count);
    }
}

TEST(StatisticsReduction, TilesFollowTheGridUpToNinetySix)
{
    struct Case {
        uint8_t columns;
        uint8_t rows;
        size_t kept;
    };
    // 16 x 8 makes 128 tiles, of which the first 96 are kept; a grid without columns keeps none,
    // whatever its rows say.
    for (const Case& c : {Case{12, 8, 96}, Case{3, 2, 6}, Case{16, 8, 96}, Case{0, 8, 0}}) {
        SCOPED_TRACE(::testing::Message() << int(c.columns) << " x " << int(c.rows));
        const std::vector<uint8_t> parsed = parsedWith({{0, 1, 5000}}, c.columns, c.rows);
        const StatisticsFrame frame = capture::reduceStatistics(parsed.data());
        // All 96 slots are checked, not just the kept ones. The source holds non-zero lumas past
        // the grid, so a 0 there shows that the reduction stopped where it should.
        for (size_t k = 0; k < capture::kMaxAeTiles; ++k)
            EXPECT_EQ(frame.tiles[k], k < c.kept ? int32_t(k + 1) : 0) << k;
    }
}

class StatisticsRecorder : public AmbaControl {
public:
    using AmbaControl::_onStatistics;

    void onFrame(const uint8_t*) override {}
    void onStatistics(const int32_t* tiles, int32_t, int32_t, int32_t, double mean) override
    {
        // Means pile up, one per callback, so their number tells how often the callback ran; the
        // tiles are those of the latest call.
        m_means.push_back(mean);
        // The tiles are copied here, so the test does not depend on how long the caller's array
        // lives. The caller must provide kMaxAeTiles entries even for a smaller grid.
        m_tiles.assign(tiles, tiles + capture::kMaxAeTiles);
    }
    void setFrameHoldOffMark(int64_t) override {}

    std::vector<double> m_means;
    std::vector<int32_t> m_tiles;
};

// The statistics block of channel 0 reduced as the loop reduces a parse area.
StatisticsFrame publishedFrame()
{
    uint8_t block[tuning::kStatisticsBlockSize];
    tuning::statisticsArea().fillBlock(0, 0, block);
    std::vector<uint8_t> parsed(kImgAaaDataSize, 0);
    // Only the histograms are put back. The grid bytes stay 0, so the result serves for the mean
    // and the sample flags but not for tiles.
    std::memcpy(parsed.data() + kImgAaaRgbHistogramOffset, block + tuning::kStatisticsRgbBlockAt,
                kImgHistogramBlockSize);
    return capture::reduceStatistics(parsed.data());
}

TEST(AmbaControlStatistics, AFrameGoesToTheStatisticsServiceAndItsReductionToTheCallback)
{
    TempRoot root;
    root.write("/dev/iav", "");
    root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
    writeColorCorrectionFiles(root);
    resetAaaSimulation();
    // Cleared first, so that a block left by an earlier test cannot pass for the one published
    // here.
    tuning::statisticsArea().clear();
    {
        StatisticsRecorder control;
        ASSERT_EQ(control.openDriver(), 0);
        // The AAA thread prepares and starts 3A on its own.
        ASSERT_TRUE(eventually([] { return sim::ImageLibControl::liveState().running; }));
        // The count is taken once 3A runs, and the wait is for a frame beyond it, so there is a
        // fresh frame to reduce.
        const uint64_t frames = sim::IavControl::sensorFrames();
        ASSERT_TRUE(eventually([&] { return sim::IavControl::sensorFrames() > frames; }));
        const aaa::ImageLibUse library;
        ASSERT_TRUE(library.running());
        // Called directly on the test's thread, so exactly one callback and one parse are expected
        // below.
        control._onStatistics();
        ASSERT_EQ(control.m_means.size(), 1u);
        EXPECT_EQ(sim::ImageLibControl::callCount("parse_aaa_data"), 1u);
        // What the statistics service sends is the frame the callback was given.
        const StatisticsFrame published = publishedFrame();
        EXPECT_FALSE(published.tooFewSamples);
        EXPECT_DOUBLE_EQ(published.mean, control.m_means[0]);
        EXPECT_GT(control.m_means[0], 0.0);
        EXPECT_LT(control.m_means[0], 256.0);
        // The library's 12 x 8 grid: every tile measured, nothing after it.
        EXPECT_EQ(std::count(control.m_tiles.begin(), control.m_tiles.end(), 0), 0);
    }
    // The recorder has gone out of scope by now, so the simulation is not reset under a live
    // control.
    resetAaaSimulation();
}

} // namespace
