// The simulated driver's raw-encode channel: streams whose source is its buffer (-b 4)
// carry the last image handed over with IAV_IOC_SET_RAW_ENCODE, scaled to their size.
#include "platform/sim/iav/IavFixture.h"

#include <turbojpeg.h>

#include <cstdlib>

using namespace platform;

namespace {

// The raw image is a luma plane of 320 x 240 bytes followed by a chroma plane of the same size,
// 153600 bytes in all.
constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;

// Smooth planes, so that JPEG keeps them within a few steps.
uint8_t lumaAt(uint32_t x, uint32_t y) { return static_cast<uint8_t>(30 + x / 2 + y / 4); }
// Both chroma ramps stay inside a byte without wrapping: Cb runs from 60 to 139 over the width, Cr
// from 200 down to 81 over the height.
uint8_t cbAt(uint32_t x, uint32_t) { return static_cast<uint8_t>(60 + x / 4); }
uint8_t crAt(uint32_t, uint32_t y) { return static_cast<uint8_t>(200 - y / 2); }

class IavRawSource : public IavFixture {
protected:
    // The test image into the user buffer at `offset`, then its raw encode.
    int encodeRaw(uint32_t offset)
    {
        uint8_t* user = mapBuffer(kIavBufferUser);
        EXPECT_NE(user, nullptr);
        uint8_t* luma = user + offset;
        uint8_t* chroma = luma + kWidth * kHeight;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                luma[y * kWidth + x] = lumaAt(x, y);
                // Chroma is interleaved, Cb in even columns and Cr in odd ones, with a row for
                // every luma row. Each pair of pixels thus shares one Cb and one Cr sample.
                chroma[y * kWidth + x] = (x % 2 == 0) ? cbAt(x, y) : crAt(x, y);
            }
        }
        IavRawEncode raw{};
        raw.userOffset = offset;
        raw.size = 2 * kWidth * kHeight;
        raw.pitch = kWidth;
        raw.format = 1;
        raw.flags = 1;
        return request(IAV_IOC_SET_RAW_ENCODE, &raw);
    }
};

TEST_F(IavRawSource, StreamsOfTheRawBufferCarryTheLastRawImageScaled)
{
    sim::IavControl::runEncoderCommand("test_encode -A -m 320x240 -b 0 -B -m 640x480 -b 4 --quality 95");
    sim::IavControl::runEncoderCommand("test_encode -A -e");
    sim::IavControl::runEncoderCommand("test_encode -B -e");
    // Nothing to show before the first raw image; the scene's stream runs meanwhile.
    IavDescQuery query;
    ASSERT_TRUE(nextFrame(&query, 0));
    EXPECT_FALSE(nextFrame(&query, 1, 300));

    // An offset other than zero proves that the image is taken from where the request says and not
    // from the start of the user buffer.
    ASSERT_EQ(encodeRaw(2 * 0x26000), 0);
    ASSERT_TRUE(nextFrame(&query, 1));
    const uint8_t* ring = mapBuffer(kIavBufferBitstream, 2);
    ASSERT_NE(ring, nullptr);
    const uint8_t* jpeg = ring + frameField(query, frame_desc::kDataOffset);
    const uint32_t size = frameField(query, frame_desc::kSize);

    tjhandle handle = tjInitDecompress();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    // The header is checked before decoding because the buffer below holds exactly one 640x480
    // image in 4:2:0; another size or subsampling would not fit the plane arithmetic.
    ASSERT_EQ(tjDecompressHeader3(handle, jpeg, size, &width, &height, &subsampling, &colourspace), 0);
    ASSERT_EQ(width, 640);
    ASSERT_EQ(height, 480);
    ASSERT_EQ(subsampling, TJSAMP_420);
    std::vector<uint8_t> yuv(640 * 480 * 3 / 2);
    // A padding of 1 packs the rows, so Cb starts right after 640 * 480 luma bytes and Cr 320 *
    // 240 bytes later.
    ASSERT_EQ(tjDecompressToYUV2(handle, jpeg, size, yuv.data(), width, 1, height, TJFLAG_ACCURATEDCT), 0);
    tjDestroy(handle);
    const uint8_t* y = yuv.data();
    const uint8_t* cb = y + 640 * 480;
    const uint8_t* cr = cb + 320 * 240;
    int worst = 0;
    for (uint32_t row = 5; row < 480; row += 23) {
        for (uint32_t column = 7; column < 640; column += 29) {
            worst = std::max(worst, std::abs(y[row * 640 + column] - lumaAt(column / 2, row / 2)));
            // The stream's chroma plane is as wide as the source image, but the source has one Cb
            // for two columns. Column 94 maps to source column 47, whose pair starts at 46, so Cb
            // should be near 60 + 46 / 4 = 71.
            const uint32_t pair = (column / 2) / 2 * 2;
            worst = std::max(worst, std::abs(cb[(row / 2) * 320 + column / 2] - cbAt(pair, row / 2)));
            worst = std::max(worst, std::abs(cr[(row / 2) * 320 + column / 2] - crAt(pair, row / 2)));
        }
    }
    // The comparison allows a few steps because JPEG is lossy even at quality 95.
    EXPECT_LE(worst, 4);
    EXPECT_EQ(sim::IavControl::rawEncodes().size(), 1u);
}

} // namespace
