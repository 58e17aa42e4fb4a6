// What the DSP loop makes of one parsed statistics frame for the automatic exposure: the
// AE tile lumas and the mean luma of channel 0's histogram, and whether the frame says
// anything about the exposure at all.
#pragma once

#include "platform/ImageLib.h"

#include <cstddef>
#include <cstdint>

namespace capture {

constexpr size_t kMaxAeTiles = 96;

struct StatisticsFrame {
    // The grid's tiles row by row, as many as fit; zero after the grid.
    int32_t tiles[kMaxAeTiles] = {};
    // Channel 0: luma, red, green, blue.
    uint32_t histogram[4][kImgHistogramBins] = {};
    // Samples of the luma histogram, and (4 x bin per sample + 2 per bin) / samples.
    double sum = 0.0;
    double mean = 0.0;
    // Too few samples to judge the exposure by.
    bool tooFewSamples = true;
    // One bin set in each histogram, all inside the windows of a uniformly coloured image.
    bool flat = false;
};

// `parsed`: kImgAaaDataSize bytes as parse_aaa_data wrote them.
StatisticsFrame reduceStatistics(const uint8_t* parsed);

} // namespace capture
