// The false colouring of a thermal image: each value's place in the colour range picks a
// colour on a ramp from dark blue over cyan, green and yellow to red and a pale red, and
// the image is doubled into the 320 x 240 luma and Cb/Cr planes the encoder takes.
#pragma once

#include "control/VideoControl.h"

#include <cstdint>

namespace thermal {

struct Rgb {
    int red;
    int green;
    int blue;
};

struct Yuv {
    uint8_t y;
    uint8_t cb;
    uint8_t cr;
};

// The values the ramp's ends stand for, from the colour-range registers: the image's own
// lowest and highest value without the manual range; the range's minimum and maximum,
// or the minimum and 1280 x the span with the span mode.
struct ValueRange {
    int64_t min;
    int64_t max;
};
ValueRange colourRange(const uint8_t* image, const ThermalRange& range);

// The ramp at x (0 the range's minimum, 1280 its maximum); below 0 the blue level falls
// on below 0 (toYuv clamps what it gives), above 1280 the colour is (255, 128, 128).
Rgb rampColour(float x);
Yuv toYuv(const Rgb& colour);
// The colour of `value`; a range without width colours everything as its minimum.
Yuv valueColour(int value, const ValueRange& range);

// A 160 x 120 image (kImageSize bytes) into the kOutputSize bytes at `output`.
void falseColour(const uint8_t* image, const ThermalRange& range, uint8_t* output);

} // namespace thermal
