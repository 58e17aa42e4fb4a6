// Stream windows of the encoder: which region of the sensor picture each stream encodes
// and at which decimation, derived from the resolution codes that clients write.
//
// Every input here may come straight from a client or a user-set file, so nothing may
// divide by zero or overflow: a zero or negative decimation or source size gives an
// output size of 0, and a resolution code outside the table is refused.
#pragma once

#include "control/EncoderSetup.h"

#include <cstdint>
#include <vector>

namespace stream_geometry {

// The code of a free region: the stream's own offsets and size are used, clamped to
// the output size.
constexpr int32_t kFreeRegion = 0x40000000;

struct Size {
    int32_t width;
    int32_t height;
};

// The picture size a resolution code names; -1 x -1 for a code outside the table.
Size resolutionSize(int32_t code);
// A code of the table or the free region.
bool isKnownResolution(int32_t code);
// The bit a code sets in the stream 3 resolution mask; 0 for a code outside the table.
uint32_t resolutionMaskBit(int32_t code);
// The codes whose size fits inside width x height, largest first.
std::vector<int32_t> _supportedResolutions(int32_t width, int32_t height);

// What stream 1 delivers to the encoder: the source size itself on the models that
// scale in the input ('R', 'U'), otherwise the source divided by the decimation, the
// width a multiple of 32 and the height even. Never negative.
Size outputSize(int modelCode, const StreamConfig& stream1);

// Centres the window of `code` in a source of the given size: sets the stream's
// decimation (the largest that still holds the window), width and height, then its
// offsets. Returns 0; -1 when the window does not fit (the offsets are then kept), and
// -1 without touching the stream for a code outside the table.
int _resolveStreamWindow(int32_t sourceWidth, int32_t sourceHeight, int32_t code,
                        StreamConfig& stream);

// Brings streams 1 and 3 in line with stream 1's source, decimation and code: stream 1's
// window, stream 3's source (stream 1's output) and stream 3's window inside it.
// Returns the stream 3 resolution mask: the codes that fit in stream 1's output.
uint32_t updateStreamGeometry(int modelCode, StreamConfig& stream1, StreamConfig& stream3);

} // namespace stream_geometry
