// The thermal source's stream and the image the feed makes of it.
//
// The source sends back-to-back records: a 6-byte header, a 160 x 120 image of 2-byte
// values, a 2-byte trailer; header and trailer carry nothing the camera uses. A value is
// (second byte) + 255 x (first byte). The feed doubles the image to 320 x 240: a luma
// plane, then a plane of the same number of rows holding one Cb, Cr pair per two luma
// pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace thermal {

constexpr int THERMAL_RECORD_SIZE = 38408;
constexpr int THERMAL_RING_SIZE = 3 * THERMAL_RECORD_SIZE;
constexpr int kRecordHeaderSize = 6;
constexpr int kImageWidth = 160;
constexpr int kImageHeight = 120;
constexpr int kImageSize = kImageWidth * kImageHeight * 2;
static_assert(kRecordHeaderSize + kImageSize + 2 == THERMAL_RECORD_SIZE, "record layout");

constexpr int kOutputWidth = 2 * kImageWidth;
constexpr int kOutputHeight = 2 * kImageHeight;
constexpr int kOutputLumaSize = kOutputWidth * kOutputHeight;
constexpr int kOutputSize = 2 * kOutputLumaSize;
static_assert(kOutputSize == 153600, "luma plane and Cb/Cr plane");

// The feed's images go round five slots of the driver's user buffer.
constexpr uint32_t kSlotSize = 0x26000;
constexpr uint32_t kSlotCount = 5;
static_assert(kSlotSize >= static_cast<uint32_t>(kOutputSize), "an image fits its slot");

// Value of pixel `index` (row by row) of a 160 x 120 image.
inline int pixelValue(const uint8_t* image, int index)
{
    return image[2 * index + 1] + 255 * image[2 * index];
}

} // namespace thermal
