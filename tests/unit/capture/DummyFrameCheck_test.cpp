// Dummy-frame classification of YUV canvases and JPEG frames.
#include "capture/DummyFrameCheck.h"
#include "support/CapturedStdout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <turbojpeg.h>
#include <vector>

namespace {

// Gains are fixed-point numbers with 1024 as one, so the 4096 used further down is a gain of 4.
constexpr uint32_t kUnity = 1024;

// ---------------------------------------------------------------------------------------
// YUV canvases

// A flat canvas of 64 x 64 pixels; luma and chroma in buffers of exactly their size.
struct Canvas {
    static constexpr uint32_t kPixels = 64 * 64;
    // The chroma plane holds one U, V pair for four pixels, half as many bytes as luma: 4096
    // pixels give 4096 luma and 2048 chroma bytes.
    Canvas(uint8_t y, uint8_t u, uint8_t v) : luma(kPixels, y), chroma(kPixels / 2)
    {
        for (size_t i = 0; i < chroma.size(); i += 2) {
            chroma[i] = u;
            chroma[i + 1] = v;
        }
    }
    // True means a real frame and false a dummy; the expected values in the tables follow the same
    // sense.
    bool real(uint32_t gainR = kUnity, uint32_t gainG = kUnity, uint32_t gainB = kUnity) const
    {
        return checkDummyFrameYUV(luma.data(), chroma.data(), kPixels, gainR, gainG, gainB);
    }
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
};

// Neighbouring values pin each end of a range. At gain 1024, Y 4 is real, 5 and 87 are dummies and
// 88 is real, so the dummy range is 5..87. At 2048 it reaches 105, and at 4096 it is 19..137. The
// last row shows that the largest 32-bit gain leaves Y 50 outside.
TEST(DummyFrameYUV, AFlatGreyIsADummyInsideTheGainsRange)
{
    // Grey (U = V = 128) gives R = G = B = Y; the ranges are open at both ends.
    struct Case {
        uint32_t gain;
        int y;
        bool real;
    };
    const Case cases[] = {
        {1024, 50, false}, {1024, 100, true}, {1024, 4, true},   {1024, 5, false},
        {1024, 87, false}, {1024, 88, true},  {2048, 4, true},   {2048, 5, false},
        {2048, 105, false}, {2048, 106, true}, {4096, 18, true}, {4096, 19, false},
        {4096, 137, false}, {4096, 138, true}, {0, 4, true},     {0, 5, false},
        {0xFFFFFFFF, 50, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + ", Y " + std::to_string(c.y));
        EXPECT_EQ(Canvas(static_cast<uint8_t>(c.y), 128, 128).real(c.gain, c.gain, c.gain), c.real);
    }
}

// The first three rows keep the gains at one and move the colour, so channels fall in or out of
// 5..87. The last two keep grey 120 and move the gains, which shows that each channel is measured
// against the range of its own gain.
TEST(DummyFrameYUV, TwoMatchingChannelsOfThreeMakeADummy)
{
    struct Case {
        const char* what;
        uint8_t y, u, v;
        uint32_t gainR, gainG, gainB;
        bool real;
    };
    const Case cases[] = {
        // R 50, G 39, B 103
        {"R and G match, B does not", 50, 158, 128, kUnity, kUnity, kUnity, false},
        // R 92, G 18, B 103
        {"only G matches", 50, 158, 158, kUnity, kUnity, kUnity, true},
        // R 92, G 28, B 50
        {"G and B match, R does not", 50, 128, 158, kUnity, kUnity, kUnity, false},
        // Grey 120: only the red range (19..137 at gain 4) holds it.
        {"one channel by its own gain", 120, 128, 128, 4096, kUnity, kUnity, true},
        {"two channels by their own gains", 120, 128, 128, 4096, 4096, kUnity, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Canvas(c.y, c.u, c.v).real(c.gainR, c.gainG, c.gainB), c.real);
    }
}

// The canvas starts as a flat grey 50, a dummy, so a change that is noticed turns the result to
// real. The rows sit on both sides of each limit: luma byte 255 counts and 256 does not, chroma
// byte 127 counts and 128 does not.
TEST(DummyFrameYUV, OnlyTheFirst256LumaAnd128ChromaBytesMustBeFlat)
{
    struct Case {
        bool lumaPlane;
        size_t at;
        bool real;
    };
    const Case cases[] = {
        {true, 1, true},     {true, 255, true},    {true, 256, false},
        {false, 2, true},    {false, 3, true},     {false, 126, true},
        {false, 127, true},  {false, 128, false},  {false, 129, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lumaPlane ? "luma " : "chroma ") + std::to_string(c.at));
        Canvas canvas(50, 128, 128);
        // This has to be a reference: a copy would take the change and leave the canvas flat.
        std::vector<uint8_t>& plane = c.lumaPlane ? canvas.luma : canvas.chroma;
        // Flipping the lowest bit moves the value by one (50 to 51, 128 to 129), so even the
        // smallest difference must end the flatness.
        plane[c.at] ^= 1;
        EXPECT_EQ(canvas.real(), c.real);
    }
}

TEST(DummyFrameYUV, ASmallCanvasIsReadOnlyAsFarAsItReaches)
{
    // 8 x 8 pixels: 64 luma and 32 chroma bytes, each in a buffer of exactly that size.
    std::vector<uint8_t> luma(64, 50);
    std::vector<uint8_t> chroma(32, 128);
    EXPECT_FALSE(checkDummyFrameYUV(luma.data(), chroma.data(), 64, kUnity, kUnity, kUnity));
    // The last luma byte alone differs, which shows that the comparison runs to the very end of a
    // canvas shorter than 256 bytes.
    luma[63] = 51;
    EXPECT_TRUE(checkDummyFrameYUV(luma.data(), chroma.data(), 64, kUnity, kUnity, kUnity));
    // Luma is made flat again, so that the result below can come from the last chroma byte alone.
    luma[63] = 50;
    chroma[31] = 129;
    EXPECT_TRUE(checkDummyFrameYUV(luma.data(), chroma.data(), 64, kUnity, kUnity, kUnity));

    // Nothing to look at is nothing to hold back.
    EXPECT_TRUE(checkDummyFrameYUV(luma.data(), chroma.data(), 0, kUnity, kUnity, kUnity));
    // Three pixels have 3 / 2 = 1 chroma byte, less than one U, V pair, and count as real like an
    // empty canvas.
    EXPECT_TRUE(checkDummyFrameYUV(luma.data(), chroma.data(), 3, kUnity, kUnity, kUnity));
    EXPECT_TRUE(checkDummyFrameYUV(nullptr, chroma.data(), 64, kUnity, kUnity, kUnity));
    EXPECT_TRUE(checkDummyFrameYUV(luma.data(), nullptr, 64, kUnity, kUnity, kUnity));
}

// ---------------------------------------------------------------------------------------
// JPEG frames

using Bytes = std::vector<uint8_t>;

// Returns an empty vector when the compression fails. The pitch of 0 tells the library that the
// rows lie next to each other without padding.
Bytes encode(const Bytes& pixels, int width, int height, int pixelFormat, int subsampling)
{
    tjhandle compressor = tjInitCompress();
    // With a null pointer and no flag against it, tjCompress2 allocates the output itself; the
    // buffer then belongs to the caller and goes back through tjFree once its bytes are copied.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    Bytes out;
    if (tjCompress2(compressor, pixels.data(), width, 0, height, pixelFormat, &jpeg, &size, subsampling,
                    95, 0) == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(compressor);
    return out;
}

Bytes flatJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b)
{
    Bytes pixels(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
    }
    return encode(pixels, width, height, TJPF_RGB, TJSAMP_420);
}

Bytes texturedJpeg(int width, int height)
{
    Bytes pixels(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 3];
            // The products pass 255 and the cast keeps their low byte: x = 100 gives 300, stored
            // as 44. Neighbouring pixels therefore differ all over the picture.
            p[0] = static_cast<uint8_t>(x * 3);
            p[1] = static_cast<uint8_t>(y * 5);
            p[2] = static_cast<uint8_t>((x ^ y) * 7);
        }
    }
    return encode(pixels, width, height, TJPF_RGB, TJSAMP_420);
}

// Where the entropy-coded data starts: just after the SOS segment.
size_t scanStart(const Bytes& jpeg)
{
    // The search starts behind the two bytes of the start-of-image marker. The bound i + 3 keeps
    // both length bytes inside the data.
    for (size_t i = 2; i + 3 < jpeg.size(); ++i) {
        // The segment's length is big-endian and counts its own two bytes but not the marker. With
        // a length of 12, the data starts at i + 2 + 12.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            return i + 2 + ((size_t(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    }
    // Zero cannot be a valid position, so callers can tell a missing marker by it.
    return 0;
}

class DummyFrameJPEG : public ::testing::Test {
protected:
    bool real(const Bytes& jpeg, uint32_t gainR = kUnity, uint32_t gainG = kUnity, uint32_t gainB = kUnity)
    {
        return check.checkDummyFrameJPEG(jpeg.data(), static_cast<int>(jpeg.size()), gainR, gainG, gainB);
    }
    // What the check prints while it classifies `jpeg`.
    std::string printed(const Bytes& jpeg, bool* isReal)
    {
        ::testing::internal::CaptureStdout();
        *isReal = real(jpeg);
        return ::testing::internal::GetCapturedStdout();
    }

    // One check serves all frames of a test, so anything it keeps from one frame is there when the
    // next arrives. GoogleTest builds a new fixture for each test.
    DummyFrameCheck check;
};

TEST_F(DummyFrameJPEG, FlatFramesAreJudgedByTheirColour)
{
    struct Case {
        const char* what;
        int width, height;
        uint8_t r, g, b;
        bool real;
    };
    // JPEG is lossy, so the colours stay well away from the limits 5 and 87; a rounding error in
    // the decoded value cannot change the result.
    const Case cases[] = {
        {"flat grey 50", 640, 480, 50, 50, 50, false},
        {"flat grey 100", 640, 480, 100, 100, 100, true},
        {"R and G match", 320, 240, 50, 50, 120, false},
        {"only G matches", 320, 240, 120, 50, 120, true},
        {"a frame of odd size", 333, 17, 40, 40, 40, false},
        {"one line", 256, 1, 40, 40, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes jpeg = flatJpeg(c.width, c.height, c.r, c.g, c.b);
        // An empty frame is also answered with false, so without this line a failed encoding would
        // pass for a recognised dummy.
        ASSERT_FALSE(jpeg.empty());
        EXPECT_EQ(real(jpeg), c.real);
    }
    EXPECT_TRUE(real(flatJpeg(640, 480, 120, 120, 120), kUnity, kUnity, kUnity));
    // 120 is above 87 but inside 19..137, so a gain of 4 on red and green gives the two matching
    // channels that a dummy needs.
    EXPECT_FALSE(real(flatJpeg(640, 480, 120, 120, 120), 4096, 4096, kUnity)) << "the gains decide";
}

TEST_F(DummyFrameJPEG, ATexturedFrameIsReal)
{
    EXPECT_TRUE(real(texturedJpeg(640, 480)));
    // Flat over the first 128 pixels of the first line only: the rest is not looked at.
    Bytes pixels(512 * 64 * 3, 50);
    // The change starts at pixel 128, a border of the 8-pixel blocks. With TJSAMP_444 chroma is
    // not shared across blocks either, so the loss of the encoding cannot leak into the first 128
    // pixels.
    for (size_t x = 128; x < 512; ++x)
        pixels[x * 3] = 200;
    EXPECT_FALSE(real(encode(pixels, 512, 64, TJPF_RGB, TJSAMP_444)));
}

TEST_F(DummyFrameJPEG, ANarrowFrameIsJudgedByThePixelsItHas)
{
    // A wide textured frame first, so that a check reading past the narrow frame's line
    // would find that frame's pixels there.
    EXPECT_TRUE(real(texturedJpeg(640, 48)));
    EXPECT_FALSE(real(flatJpeg(16, 16, 50, 50, 50)));
    EXPECT_FALSE(real(flatJpeg(1, 8, 50, 50, 50)));
    // This frame is flat as well but grey 100 lies above the range, so a narrow frame can still be
    // real by its colour.
    EXPECT_TRUE(real(flatJpeg(100, 16, 100, 100, 100)));
}

TEST_F(DummyFrameJPEG, AGreyscaleFrameIsDecodedToRgb)
{
    // The input has one byte for a pixel. Decoded to RGB it gives R = G = B = 50, so the same
    // colour limits apply as for a colour frame.
    EXPECT_FALSE(real(encode(Bytes(320 * 240, 50), 320, 240, TJPF_GRAY, TJSAMP_GRAY)));
    EXPECT_TRUE(real(encode(Bytes(320 * 240, 100), 320, 240, TJPF_GRAY, TJSAMP_GRAY)));
}

TEST_F(DummyFrameJPEG, AFrameThatDoesNotDecodeIsDroppedWithTheLibrarysMessage)
{
    // Undamaged, grey 100 is a real frame, so a false result for the cut copies comes from the
    // failed decoding and not from the colour.
    const Bytes whole = flatJpeg(640, 480, 100, 100, 100);
    const size_t scan = scanStart(whole);
    ASSERT_GT(scan, 0u);
    struct Case {
        const char* what;
        Bytes data;
        const char* message;
    };
    const Case cases[] = {
        {"cut in the header", Bytes(whole.begin(), whole.begin() + 40), "================ "},
        {"cut in the first line's data", Bytes(whole.begin(), whole.begin() + static_cast<long>(scan) + 8),
         "================ Premature end of JPEG file\n"},
        {"not a JPEG", Bytes(600, 0x42), "================ Not a JPEG file: starts with 0x42 0x42\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool isReal = true;
        const std::string text = printed(c.data, &isReal);
        EXPECT_FALSE(isReal);
        // The message is searched for within the output, so other text around it does no harm; for
        // the cut header the row asks for the prefix alone.
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// Each round sends a frame cut four bytes into its scan data and then a whole one through the same
// check. A failure that left decoder state behind would show in the good frame after it.
TEST_F(DummyFrameJPEG, TheDecoderRecoversAfterEveryFailure)
{
    const Bytes good = texturedJpeg(320, 240);
    const Bytes truncated(good.begin(), good.begin() + static_cast<long>(scanStart(good)) + 4);
    CapturedStdout capture;
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(real(truncated));
        ASSERT_TRUE(real(good));
    }
    capture.take();
}

// Null data and sizes of zero or less give false here, the opposite of the YUV check, where
// nothing to look at counts as real. The whole frame at the end shows that the refused calls leave
// the check usable.
TEST_F(DummyFrameJPEG, NoDataIsNoFrame)
{
    const Bytes jpeg = flatJpeg(64, 64, 100, 100, 100);
    EXPECT_FALSE(check.checkDummyFrameJPEG(nullptr, 100, kUnity, kUnity, kUnity));
    EXPECT_FALSE(check.checkDummyFrameJPEG(jpeg.data(), 0, kUnity, kUnity, kUnity));
    EXPECT_FALSE(check.checkDummyFrameJPEG(jpeg.data(), -5, kUnity, kUnity, kUnity));
    EXPECT_TRUE(real(jpeg));
}

} // namespace
