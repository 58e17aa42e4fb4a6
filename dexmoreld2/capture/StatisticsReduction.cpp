// The reduction of a parsed statistics frame to what the automatic exposure takes.
#include "capture/StatisticsReduction.h"

#include <cstring>

namespace capture {

namespace {

constexpr double kMinHistogramSamples = 1000.0;

// Bins of a uniformly coloured image, one window per histogram (luma, red, green, blue):
// such frames carry no exposure information.
struct BinWindow {
    uint32_t first;
    uint32_t last;
};
constexpr BinWindow kFlatImageWindows[4] = {{15, 25}, {28, 38}, {6, 16}, {22, 32}};

} // namespace

StatisticsFrame reduceStatistics(const uint8_t* parsed)
{
    StatisticsFrame frame;
    // The grid is as wide and high as the library says; only 96 tiles are kept.
    const size_t gridTiles = size_t(parsed[kImgAaaGridColumnsOffset]) * parsed[kImgAaaGridRowsOffset];
    for (size_t k = 0; k < gridTiles && k < kMaxAeTiles; ++k)
        std::memcpy(&frame.tiles[k], parsed + kImgAaaTileLumaOffset + kImgAaaTileLumaStride * k, sizeof(int32_t));

    std::memcpy(frame.histogram, parsed + kImgAaaRgbHistogramOffset, sizeof(frame.histogram));
    double weighted = 0.0;
    for (uint32_t bin = 0; bin < kImgHistogramBins; ++bin) {
        frame.sum += frame.histogram[0][bin];
        weighted += 4.0 * bin * frame.histogram[0][bin] + 2.0;
    }
    frame.tooFewSamples = frame.sum < kMinHistogramSamples;
    if (frame.sum > 0.0)
        frame.mean = weighted / frame.sum;

    int nonZero = 0;
    bool insideWindows = true;
    for (int h = 0; h < 4; ++h) {
        for (uint32_t bin = 0; bin < kImgHistogramBins; ++bin) {
            if (frame.histogram[h][bin] == 0)
                continue;
            ++nonZero;
            insideWindows = insideWindows && bin >= kFlatImageWindows[h].first && bin <= kFlatImageWindows[h].last;
        }
    }
    frame.flat = nonZero == 4 && insideWindows;
    return frame;
}

} // namespace capture
