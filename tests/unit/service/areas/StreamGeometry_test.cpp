// Stream windows from resolution codes, with the zero, negative and unknown inputs a
// client or a corrupt user set can give.
#include "service/areas/StreamGeometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using namespace stream_geometry;

// Serves as both input and expectation: the fields follow the order of the braced lists in the
// tables, so reordering them would silently change every case. The source size is left out because
// the tests pass or check it separately.
struct Window {
    int32_t resolution, decimation, offsetX, offsetY, width, height;
};

// Copies the window field by field, so a StreamConfig with a different member order still works.
// The window is not checked here, which lets the tables feed in negative sizes and unknown codes.
StreamConfig streamWith(int32_t sourceWidth, int32_t sourceHeight, const Window& w)
{
    StreamConfig s;
    s.sourceWidth = sourceWidth;
    s.sourceHeight = sourceHeight;
    s.resolution = w.resolution;
    s.decimation = w.decimation;
    s.offsetX = w.offsetX;
    s.offsetY = w.offsetY;
    s.width = w.width;
    s.height = w.height;
    return s;
}

// Uses EXPECT rather than ASSERT, so one run reports every field that differs. The source size is
// not compared; a test that cares about it must check it itself.
void expectWindow(const StreamConfig& s, const Window& w)
{
    EXPECT_EQ(s.resolution, w.resolution);
    EXPECT_EQ(s.decimation, w.decimation);
    EXPECT_EQ(s.offsetX, w.offsetX);
    EXPECT_EQ(s.offsetY, w.offsetY);
    EXPECT_EQ(s.width, w.width);
    EXPECT_EQ(s.height, w.height);
}

// The decimation is the largest whole factor at which the window still fits both ways, and the
// offsets count decimated pixels. For 720x480 in 3840x2160 the factors are 5 and 4, so 4 is taken.
// That leaves 960x540, with margins of 120 and 30 lines, and the 30 is expected as 28.
TEST(StreamGeometry, ResolveStreamWindowCentresTheCodesWindow)
{
    struct Case {
        const char* what;
        int32_t sourceWidth, sourceHeight, code;
        Window expected; // the stream starts as {code, 9, 7, 5, 3, 1}
        int result;
    };
    // The two kinds of refusal leave different traces. A known code that does not fit still stores
    // its size and a decimation of 0 but keeps the old offsets 7 and 5, while an unknown code
    // leaves the stream untouched.
    const Case cases[] = {
        {"4K in the full sensor", 4096, 2160, 4096, {4096, 1, 128, 0, 3840, 2160}, 0},
        {"1080p at decimation 2", 4096, 2160, 512, {512, 2, 64, 0, 1920, 1080}, 0},
        {"720x480 at decimation 4", 3840, 2160, 1, {1, 4, 120, 28, 720, 480}, 0},
        {"800x600 uses the mask-bit code 2", 1920, 1080, 2, {2, 1, 560, 240, 800, 600}, 0},
        {"source smaller than the window", 1000, 1000, 512, {512, 0, 7, 5, 1920, 1080}, -1},
        {"too short only", 1920, 1000, 512, {512, 0, 7, 5, 1920, 1080}, -1},
        {"zero source", 0, 0, 512, {512, 0, 7, 5, 1920, 1080}, -1},
        {"negative source", -4096, -2160, 512, {512, 0, 7, 5, 1920, 1080}, -1},
        {"unknown code is refused", 4096, 2160, 3, {3, 9, 7, 5, 3, 1}, -1},
        {"negative code is refused", 4096, 2160, -1, {-1, 9, 7, 5, 3, 1}, -1},
        {"free region is not a window code", 4096, 2160, kFreeRegion,
         {kFreeRegion, 9, 7, 5, 3, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream's own source is 0x0 here, so a correct result can come only from the source
        // size passed as arguments.
        StreamConfig s = streamWith(0, 0, {c.code, 9, 7, 5, 3, 1});
        EXPECT_EQ(_resolveStreamWindow(c.sourceWidth, c.sourceHeight, c.code, s), c.result);
        expectWindow(s, c.expected);
    }
}

TEST(StreamGeometry, SupportedResolutionsAndMasks)
{
    struct Case {
        int32_t width, height;
        std::vector<int32_t> codes;
        // One bit per supported code. Codes from 8 up are their own bit, while 1 and 2 are shifted
        // up by one: code 1 alone gives 0x2. For 1920x1080 the codes 512 to 8 add up to 0x2F8, and
        // codes 2 and 1 bring it to 0x2FE.
        uint32_t mask;
    };
    // A window that fits exactly counts, as 1600x1200 shows, and both dimensions must fit. Sources
    // below 720x480 give an empty list and mask 0.
    const Case cases[] = {
        {4096, 2160, {8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 2, 1}, 0x3FFE},
        // 1600x1200 does not fit 1080 lines.
        {1920, 1080, {512, 128, 64, 32, 16, 8, 2, 1}, 0x2FE},
        {1600, 1200, {256, 128, 64, 32, 16, 8, 2, 1}, 0x1FE},
        {720, 480, {1}, 0x2},
        {700, 400, {}, 0},
        {0, 0, {}, 0},
        {-1, -1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const std::vector<int32_t> codes = _supportedResolutions(c.width, c.height);
        // Compares the order as well as the contents, so the list must run from the highest code
        // to the lowest.
        EXPECT_EQ(codes, c.codes);
        uint32_t mask = 0;
        for (int32_t code : codes)
            mask |= resolutionMaskBit(code);
        EXPECT_EQ(mask, c.mask);
    }
    // Codes without a window contribute no bit, so they can be combined into a mask without harm,
    // and their size reads as -1 rather than 0.
    EXPECT_EQ(resolutionMaskBit(3), 0u);
    EXPECT_EQ(resolutionMaskBit(kFreeRegion), 0u);
    EXPECT_EQ(resolutionSize(3).width, -1);
    EXPECT_EQ(resolutionSize(3).height, -1);
}

// Stream 1 is settled first, because its source divided by its decimation becomes stream 3's
// source: 4096x2160 at decimation 2 gives 2048x1080. The returned mask lists the codes that fit
// that size. On model R the division is skipped, so decimation 3 still leaves 1920x1080.
TEST(StreamGeometry, UpdateBringsStreamsOneAndThreeInLine)
{
    struct Case {
        const char* what;
        int model;
        int32_t sourceWidth, sourceHeight;
        Window stream1, stream3;
        Window expected1, expected3;
        int32_t stream3Source[2];
        uint32_t mask;
    };
    const Window fourK3 = {4096, 1, 0, 0, 3840, 2160};
    // A free region has its size clamped before its offset. With 1600x1200 at 1248,480 in
    // 1920x1080, the height becomes 1080 and the offsets move to 320 and 0. Near INT32_MAX, offset
    // plus size would overflow, so the limit has to come from a subtraction: 1920 - 100 = 1820. A
    // decimation of zero or below must not reach the division; it gives a 0x0 source and mask 0.
    const Case cases[] = {
        {"factory 4K", 'P', 4096, 2160, {4096, 1, 0, 0, 0, 0}, fourK3,
         {4096, 1, 128, 0, 3840, 2160}, {4096, 1, 128, 0, 3840, 2160}, {4096, 2160}, 0x3FFE},
        {"1080p stream 1, stream 3 720x480 inside it", 'P', 4096, 2160, {512, 1, 0, 0, 0, 0},
         {1, 1, 0, 0, 720, 480}, {512, 2, 64, 0, 1920, 1080}, {1, 2, 152, 28, 720, 480},
         {2048, 1080}, 0x2FE},
        {"stream 3 window outside the output takes stream 1's code", 'P', 4096, 2160,
         {512, 1, 0, 0, 0, 0}, fourK3, {512, 2, 64, 0, 1920, 1080}, {512, 1, 64, 0, 1920, 1080},
         {2048, 1080}, 0x2FE},
        {"free region clamped to the output", 'P', 1920, 1080,
         {kFreeRegion, 1, 1248, 480, 1600, 1200}, {kFreeRegion, 1, 0, 0, 720, 480},
         {kFreeRegion, 1, 320, 0, 1600, 1080}, {kFreeRegion, 1, 0, 0, 720, 480}, {1920, 1080},
         0x2FE},
        {"free region offset near INT32_MAX", 'P', 1920, 1080,
         {kFreeRegion, 1, INT32_MAX, INT32_MAX, 100, 100}, {kFreeRegion, 1, 0, 0, 720, 480},
         {kFreeRegion, 1, 1820, 980, 100, 100}, {kFreeRegion, 1, 0, 0, 720, 480}, {1920, 1080},
         0x2FE},
        {"free region with negative size and offsets", 'P', 1920, 1080,
         {kFreeRegion, 1, -5, -5, -100, -100}, {kFreeRegion, 1, 0, 0, 720, 480},
         {kFreeRegion, 1, 0, 0, 0, 0}, {kFreeRegion, 1, 0, 0, 720, 480}, {1920, 1080}, 0x2FE},
        {"decimation 0 in a free region gives geometry 0", 'P', 4096, 2160,
         {kFreeRegion, 0, 16, 16, 1920, 1080}, fourK3, {kFreeRegion, 0, 0, 0, 0, 0},
         {kFreeRegion, 1, 0, 0, 3840, 2160}, {0, 0}, 0},
        {"negative decimation gives geometry 0", 'P', 4096, 2160,
         {kFreeRegion, -2, 0, 0, 1920, 1080}, {kFreeRegion, 1, 0, 0, 0, 0},
         {kFreeRegion, -2, 0, 0, 0, 0}, {kFreeRegion, 1, 0, 0, 0, 0}, {0, 0}, 0},
        {"zero source gives geometry 0", 'P', 0, 0, {512, 1, 8, 8, 0, 0}, {1, 1, 4, 4, 720, 480},
         {512, 0, 8, 8, 1920, 1080}, {512, 0, 4, 4, 1920, 1080}, {0, 0}, 0},
        {"unknown stream 1 code keeps its window", 'P', 4096, 2160, {3, 2, 8, 8, 640, 480},
         {1, 1, 0, 0, 720, 480}, {3, 2, 8, 8, 640, 480}, {1, 2, 152, 28, 720, 480}, {2048, 1080},
         0x2FE},
        {"R scales in the input: the source is the output", 'R', 1920, 1080,
         {kFreeRegion, 3, 1248, 480, 1600, 1200}, {kFreeRegion, 1, 0, 0, 720, 480},
         {kFreeRegion, 3, 320, 0, 1600, 1080}, {kFreeRegion, 1, 0, 0, 720, 480}, {1920, 1080},
         0x2FE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamConfig one = streamWith(c.sourceWidth, c.sourceHeight, c.stream1);
        // Starts without a source size, so the values checked below must have been written by the
        // update.
        StreamConfig three = streamWith(0, 0, c.stream3);
        EXPECT_EQ(updateStreamGeometry(c.model, one, three), c.mask);
        expectWindow(one, c.expected1);
        expectWindow(three, c.expected3);
        EXPECT_EQ(three.sourceWidth, c.stream3Source[0]);
        EXPECT_EQ(three.sourceHeight, c.stream3Source[1]);
    }
}

} // namespace
