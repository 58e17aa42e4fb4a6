// False colouring and doubling of the thermal image.
#include "thermal/FalseColour.h"

#include "thermal/ThermalImage.h"

#include <algorithm>

namespace thermal {

namespace {

constexpr float kRampLength = 1280.0f;
// Far below the range the colour no longer changes (Y and Cb at 0, Cr at 255 once the
// blue level is below -1,530); the bound only keeps the conversion to int defined.
constexpr float kLowestLevel = -65536.0f;

// A ramp piece's level, truncated. The levels are not clamped to 0..255: below the range
// the blue level goes negative, and only the Y, Cb and Cr made from it are clamped.
int level(float value)
{
    return static_cast<int>(std::max(value, kLowestLevel));
}

uint8_t toByte(double value)
{
    return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

} // namespace

ValueRange colourRange(const uint8_t* image, const ThermalRange& range)
{
    if (range.manualRange == 0) {
        ValueRange found{99999999, -1};
        for (int i = 0; i < kImageWidth * kImageHeight; ++i) {
            const int value = pixelValue(image, i);
            found.min = std::min<int64_t>(found.min, value);
            found.max = std::max<int64_t>(found.max, value);
        }
        return found;
    }
    const int64_t min = range.rangeMin;
    const int64_t max = range.spanMode != 0 ? min + int64_t(range.rangeSpan) * 1280 : int64_t(range.rangeMax);
    return ValueRange{min, max};
}

Rgb rampColour(float x)
{
    if (x < 128)
        return {0, 0, level(x + 128)};
    if (x < 384)
        return {0, level(x - 128), 255};
    if (x < 640)
        return {0, 255, level(255 - (x - 384))};
    if (x < 896)
        return {level(x - 640), 255, 0};
    if (x < 1152)
        return {255, level(255 - (x - 896)), 0};
    if (x < 1280)
        return {255, level(x - 1152), level(x - 1152)};
    return {255, 128, 128};
}

Yuv toYuv(const Rgb& c)
{
    const double y = 0.306 * c.red + 0.601 * c.green + 0.117 * c.blue;
    const double cb = 128 - 0.173 * c.red - 0.339 * c.green + 0.512 * c.blue;
    const double cr = 128 + 0.512 * c.red - 0.429 * c.green - 0.083 * c.blue;
    return {toByte(y), toByte(cb), toByte(cr)};
}

Yuv valueColour(int value, const ValueRange& range)
{
    const int64_t span = range.max - range.min;
    if (span <= 0)
        return toYuv({0, 0, 128});
    const float x = static_cast<float>(value - range.min) / static_cast<float>(span) * kRampLength;
    return toYuv(rampColour(x));
}

void falseColour(const uint8_t* image, const ThermalRange& range, uint8_t* output)
{
    const ValueRange values = colourRange(image, range);
    uint8_t* luma = output;
    uint8_t* chroma = output + kOutputLumaSize;
    for (int row = 0; row < kImageHeight; ++row) {
        uint8_t* luma0 = luma + 2 * row * kOutputWidth;
        uint8_t* luma1 = luma0 + kOutputWidth;
        uint8_t* chroma0 = chroma + 2 * row * kOutputWidth;
        uint8_t* chroma1 = chroma0 + kOutputWidth;
        for (int column = 0; column < kImageWidth; ++column) {
            const Yuv c = valueColour(pixelValue(image, row * kImageWidth + column), values);
            const int at = 2 * column;
            luma0[at] = luma0[at + 1] = luma1[at] = luma1[at + 1] = c.y;
            chroma0[at] = chroma1[at] = c.cb;
            chroma0[at + 1] = chroma1[at + 1] = c.cr;
        }
    }
}

} // namespace thermal
