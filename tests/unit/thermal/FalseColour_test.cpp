// The false colouring: where a value falls on the colour ramp, the range it is measured
// against, and how the 160 x 120 image is doubled into the encoder's planes.
#include "thermal/FalseColour.h"
#include "thermal/ThermalImage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using thermal::Yuv;

// Stores one pixel as two bytes in base 255, high digit first, not as a 16-bit word. 27315 becomes
// 107 and 30, because 107 x 255 + 30 = 27315. Dividing by 256 here would shift the values the
// tests expect back.
void setPixel(std::vector<uint8_t>& image, int column, int row, int value)
{
    const size_t at = 2 * (size_t(row) * thermal::kImageWidth + column);
    image[at] = static_cast<uint8_t>(value / 255);
    image[at + 1] = static_cast<uint8_t>(value % 255);
}

std::vector<uint8_t> flatImage(int value)
{
    std::vector<uint8_t> image(thermal::kImageSize);
    for (int row = 0; row < thermal::kImageHeight; ++row)
        for (int column = 0; column < thermal::kImageWidth; ++column)
            setPixel(image, column, row, value);
    return image;
}

// Sets the manual flag along with the limits. Without the flag the range would be taken from the
// image, as the default ThermalRange case below shows.
ThermalRange manualRange(uint32_t min, uint32_t max)
{
    ThermalRange range;
    range.manualRange = 1;
    range.rangeMin = min;
    range.rangeMax = max;
    return range;
}

// The table walks the ramp through its corners. Position x is (v - min) x 1280 / (max - min), here
// a width of 10000, so 33319 gives 6004 x 0.128 = 768.51 and must colour like 768. Values below
// the range go on darkening from blue 128, and values above it stay at the colour of the maximum.
TEST(FalseColour, ValuesFollowTheRampOfTheManualRange)
{
    // The camera's default range: 27315 to 37315, so x = (v - 27315) x 0.128.
    struct Case {
        int value;
        Yuv expected;
        const char* what;
    };
    const Case cases[] = {
        {27315, {14, 193, 117}, "the minimum: dark blue"},
        {26815, {7, 160, 122}, "below: x = -64, blue 64"},
        {26315, {0, 128, 128}, "below: x = -128, black"},
        {24971, {0, 39, 142}, "below: x = -300, blue -172, Y clamped at 0"},
        {0, {0, 0, 255}, "far below: Y and Cb clamped at 0, Cr at 255"},
        {29315, {106, 215, 51}, "x = 256: (0, 128, 255)"},
        {30314, {183, 172, 0}, "x = 383.87: (0, 255, 255), Cr clamped"},
        {31315, {168, 106, 8}, "x = 512: (0, 255, 127)"},
        {33315, {192, 19, 84}, "x = 768: (128, 255, 0)"},
        {33319, {192, 19, 84}, "x = 768.51: truncated, not rounded"},
        {35315, {154, 40, 204}, "x = 1024: (255, 127, 0)"},
        {36815, {123, 94, 225}, "x = 1216: (255, 64, 64)"},
        {37315, {169, 106, 193}, "the maximum: (255, 128, 128)"},
        {40000, {169, 106, 193}, "above the range"},
    };
    // The image is flat zero on purpose: a manual range must ignore it. Were the image measured,
    // the range would have no width and the cases could not match.
    const thermal::ValueRange range = thermal::colourRange(flatImage(0).data(), manualRange(27315, 37315));
    for (const Case& c : cases) {
        const Yuv got = thermal::valueColour(c.value, range);
        EXPECT_EQ(got.y, c.expected.y) << c.what;
        EXPECT_EQ(got.cb, c.expected.cb) << c.what;
        EXPECT_EQ(got.cr, c.expected.cr) << c.what;
    }
}

// One image serves the three ways to a range. Its extremes, 1000 and 2000, lie far from the
// register values, so a range taken from the wrong source shows at once. In span mode the register
// maximum 37315 gives way to 27315 + 10 x 1280 = 40115.
TEST(FalseColour, RangeComesFromTheImageTheRegistersOrTheSpan)
{
    std::vector<uint8_t> image = flatImage(1500);
    setPixel(image, 3, 4, 1000);
    setPixel(image, 150, 100, 2000);
    ThermalRange span = manualRange(27315, 37315);
    span.spanMode = 1;
    span.rangeSpan = 10;
    struct Case {
        ThermalRange range;
        int64_t min;
        int64_t max;
        const char* what;
    };
    const Case cases[] = {
        {ThermalRange{}, 1000, 2000, "automatic: the image's lowest and highest value"},
        {manualRange(27315, 37315), 27315, 37315, "manual"},
        {span, 27315, 27315 + 12800, "span mode: the span in steps of 1280"},
    };
    for (const Case& c : cases) {
        const thermal::ValueRange got = thermal::colourRange(image.data(), c.range);
        EXPECT_EQ(got.min, c.min) << c.what;
        EXPECT_EQ(got.max, c.max) << c.what;
    }
    // In span mode 40000 lies inside the range (x = 1268.5) instead of above it.
    const Yuv inSpan = thermal::valueColour(40000, thermal::colourRange(image.data(), span));
    // Past x = 1152 green and blue climb together from 0, so 1268.5 gives 1268 - 1152 = 116 for
    // both. The plain manual range would have given 128.
    const Yuv expected = thermal::toYuv({255, 116, 116});
    EXPECT_EQ(inSpan.y, expected.y);
    EXPECT_EQ(inSpan.cr, expected.cr);
}

// The ramp position divides by max minus min, so a range with no width, or one turned round, needs
// its own answer: the colour of the minimum, whatever the pixel holds.
TEST(FalseColour, RangeWithoutWidthColoursEverythingDarkBlue)
{
    struct Case {
        ThermalRange range;
        int value;
        const char* what;
    };
    const Case cases[] = {
        {ThermalRange{}, 0, "all-zero image (nothing received yet)"},
        {ThermalRange{}, 30000, "flat image"},
        {manualRange(37315, 27315), 30000, "manual range upside down"},
        {manualRange(30000, 30000), 40000, "manual range of one value"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> output(thermal::kOutputSize);
        thermal::falseColour(flatImage(c.value).data(), c.range, output.data());
        for (int i = 0; i < thermal::kOutputLumaSize; ++i)
            ASSERT_EQ(output[i], 14) << c.what << " luma " << i;
        // The chroma bytes follow the luma plane as Cb, Cr pairs, hence the step of two. The
        // assertions stop at the first wrong byte instead of reporting thousands.
        for (int i = thermal::kOutputLumaSize; i < thermal::kOutputSize; i += 2) {
            ASSERT_EQ(output[i], 193) << c.what << " Cb " << i;
            ASSERT_EQ(output[i + 1], 117) << c.what << " Cr " << i;
        }
    }
}

TEST(FalseColour, EachPixelFillsTwoByTwoLumaAndOneChromaPairOnTwoRows)
{
    std::vector<uint8_t> image = flatImage(27315);
    setPixel(image, 0, 0, 40000);       // above: (255, 128, 128)
    setPixel(image, 159, 119, 33315);   // (128, 255, 0)
    setPixel(image, 7, 5, 29315);       // (0, 128, 255)
    std::vector<uint8_t> output(thermal::kOutputSize);
    thermal::falseColour(image.data(), manualRange(27315, 37315), output.data());

    struct Case {
        int column;
        int row;
        Yuv expected;
    };
    // The first three are the pixels set above. The other four are direct neighbours that must
    // keep the background colour, which catches a block written one place too wide, too low or too
    // far left.
    const Case cases[] = {{0, 0, {169, 106, 193}},   {159, 119, {192, 19, 84}}, {7, 5, {106, 215, 51}},
                          {1, 0, {14, 193, 117}},    {0, 1, {14, 193, 117}},    {8, 5, {14, 193, 117}},
                          {158, 119, {14, 193, 117}}};
    const uint8_t* luma = output.data();
    const uint8_t* chroma = luma + thermal::kOutputLumaSize;
    constexpr int width = thermal::kOutputWidth;
    for (const Case& c : cases) {
        for (int dy = 0; dy < 2; ++dy) {
            // Pixel (7, 5) covers luma columns 14 and 15 on rows 10 and 11. Its Cb and Cr take
            // bytes 14 and 15 of those same two rows in the chroma plane, so chroma keeps the full
            // height and a row has as many bytes as a luma row.
            const int y = 2 * c.row + dy;
            for (int dx = 0; dx < 2; ++dx)
                EXPECT_EQ(luma[y * width + 2 * c.column + dx], c.expected.y) << c.column << "," << c.row;
            EXPECT_EQ(chroma[y * width + 2 * c.column], c.expected.cb) << c.column << "," << c.row;
            EXPECT_EQ(chroma[y * width + 2 * c.column + 1], c.expected.cr) << c.column << "," << c.row;
        }
    }
}

} // namespace
