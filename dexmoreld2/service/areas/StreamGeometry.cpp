// Resolution table and stream window arithmetic.
#include "service/areas/StreamGeometry.h"

#include "log/Log.h"
#include "util/SafeMath.h"

#include <algorithm>

namespace stream_geometry {

namespace {

// Works out the windows of streams 1 and 3 from stream 1's source size, decimation and resolution
// code. updateStreamGeometry drives the rest: stream 1's window is settled first, its output then
// becomes stream 3's source, and the codes that fit in that output form the returned mask. Sizes
// and mask bits both come from one constant table, searched by code. No state is kept between
// calls; results go into the StreamConfig objects passed in.
struct Resolution {
    int32_t code;
    Size size;
    uint32_t maskBit;
};

// Largest first, the order in which the supported list is given. Codes 1 and 2 set
// bits 1 and 2 of the mask, not their own values: the host's GenICam enumeration
// expects them there.
constexpr Resolution kResolutions[] = {
    {8192, {4096, 2160}, 0x2000}, {4096, {3840, 2160}, 0x1000}, {2048, {2592, 1944}, 0x800},
    {1024, {2560, 1440}, 0x400},  {512, {1920, 1080}, 0x200},   {256, {1600, 1200}, 0x100},
    {128, {1440, 1080}, 0x80},    {64, {1280, 1024}, 0x40},     {32, {1280, 960}, 0x20},
    {16, {1280, 720}, 0x10},      {8, {1024, 768}, 0x8},        {2, {800, 600}, 0x4},
    {1, {720, 480}, 0x2},
};

const Resolution* findResolution(int32_t code)
{
    for (const Resolution& resolution : kResolutions) {
        if (resolution.code == code)
            return &resolution;
    }
    return nullptr;
}

// The sum is taken in 64 bits, so an offset near the int32_t maximum cannot wrap round and pass. A
// window that ends exactly at the limit does not exceed it.
bool exceeds(int32_t offset, int32_t size, int32_t limit)
{
    return int64_t(offset) + size > limit;
}

} // namespace

Size resolutionSize(int32_t code)
{
    const Resolution* resolution = findResolution(code);
    return resolution != nullptr ? resolution->size : Size{-1, -1};
}

bool isKnownResolution(int32_t code)
{
    return code == kFreeRegion || findResolution(code) != nullptr;
}

uint32_t resolutionMaskBit(int32_t code)
{
    const Resolution* resolution = findResolution(code);
    return resolution != nullptr ? resolution->maskBit : 0;
}

// Both dimensions must fit, so the result can skip entries: 1920x1080 yields 512, then 128 and the
// rest, but not 256, whose height is 1200.
std::vector<int32_t> _supportedResolutions(int32_t width, int32_t height)
{
    std::vector<int32_t> codes;
    for (const Resolution& resolution : kResolutions) {
        if (resolution.size.width <= width && resolution.size.height <= height)
            codes.push_back(resolution.code);
    }
    return codes;
}

Size outputSize(int modelCode, const StreamConfig& stream1)
{
    Size size{stream1.sourceWidth, stream1.sourceHeight};
    if (modelCode != 'R' && modelCode != 'U') {
        // Rounds down after the division: 2592x1944 at decimation 2 gives 1296x972, which becomes
        // 1280x972.
        size.width = divideOrZero(stream1.sourceWidth, stream1.decimation) / 32 * 32;
        size.height = divideOrZero(stream1.sourceHeight, stream1.decimation) / 2 * 2;
    }
    // On 'R' and 'U' the source size arrives here unchanged, so a negative one is caught only by
    // this clamp.
    return {std::max(size.width, 0), std::max(size.height, 0)};
}

int _resolveStreamWindow(int32_t sourceWidth, int32_t sourceHeight, int32_t code,
                        StreamConfig& stream)
{
    const Resolution* resolution = findResolution(code);
    if (resolution == nullptr) {
        dlog::print("stream window: resolution code %x is not supported, window kept", code);
        return -1;
    }
    const Size size = resolution->size;
    sourceWidth = std::max(sourceWidth, 0);
    sourceHeight = std::max(sourceHeight, 0);
    // The smaller ratio wins so that both dimensions still hold the window. For code 16 (1280x720)
    // in 4096x2160 both ratios are 3.
    stream.decimation = std::min(sourceHeight / size.height, sourceWidth / size.width);
    stream.width = size.width;
    stream.height = size.height;
    // Zero when the source is smaller than the window: the offsets below then come out
    // negative and the window is reported as not fitting.
    const int32_t offsetX = (divideOrZero(sourceWidth, stream.decimation) - size.width) / 8;
    // Dividing by 8 here and multiplying by 4 below gives half the margin, rounded down to a
    // multiple of 4. In the 4096 wide example, 1365 - 1280 = 85 gives 10, so an offset of 40.
    const int32_t offsetY = (divideOrZero(sourceHeight, stream.decimation) - size.height) / 8;
    // Decimation, width and height are already overwritten at this point; only the offsets keep
    // their old values.
    if (offsetX < 0 || offsetY < 0)
        return -1;
    stream.offsetX = offsetX * 4;
    stream.offsetY = offsetY * 4;
    return 0;
}

uint32_t updateStreamGeometry(int modelCode, StreamConfig& stream1, StreamConfig& stream3)
{
    dlog::print("-------------- %d %d %d\n", stream1.sourceWidth, stream1.sourceHeight,
                stream1.decimation);
    Size out = outputSize(modelCode, stream1);
    if (stream1.resolution == kFreeRegion) {
        // A negative size or offset can only come from a corrupt image: treat it as 0.
        stream1.width = std::clamp(stream1.width, 0, out.width);
        stream1.height = std::clamp(stream1.height, 0, out.height);
        stream1.offsetX = std::max(stream1.offsetX, 0);
        stream1.offsetY = std::max(stream1.offsetY, 0);
        // The size was clamped first, so moving the window back cannot make the offset negative:
        // width 1280 at offset 800 in a 1920 output moves to 640.
        if (exceeds(stream1.offsetX, stream1.width, out.width))
            stream1.offsetX = out.width - stream1.width;
        if (exceeds(stream1.offsetY, stream1.height, out.height))
            stream1.offsetY = out.height - stream1.height;
    } else {
        _resolveStreamWindow(stream1.sourceWidth, stream1.sourceHeight, stream1.resolution,
                            stream1);
    }
    // Computed again because resolving a code may have changed the decimation that the first
    // output size was based on.
    out = outputSize(modelCode, stream1);
    dlog::print("STREAM_A | %x %d %d %d %d %d\n", stream1.resolution, stream1.decimation,
                stream1.offsetX, stream1.offsetY, stream1.width, stream1.height);

    stream3.sourceWidth = out.width;
    stream3.sourceHeight = out.height;
    uint32_t mask = 0;
    const std::vector<int32_t> supported = _supportedResolutions(out.width, out.height);
    for (size_t i = 0; i < supported.size(); ++i) {
        dlog::print("%d\t| %dx%d %d %08x\n", static_cast<int>(i), out.width, out.height,
                    supported[i], mask);
        // An output of 1280x720 fits codes 16, 8, 2 and 1, which gives a mask of 0x1e.
        mask |= resolutionMaskBit(supported[i]);
    }

    // Tested against the new output, since a stream 3 window that fitted before may not fit after
    // stream 1 changed.
    if (exceeds(stream3.offsetX, stream3.width, out.width) ||
        exceeds(stream3.offsetY, stream3.height, out.height))
        stream3.resolution = stream1.resolution;
    if (stream3.resolution != kFreeRegion)
        _resolveStreamWindow(out.width, out.height, stream3.resolution, stream3);
    dlog::print("STREAM_C | %x %d %d %d %d %d\n", stream3.resolution, stream3.decimation,
                stream3.offsetX, stream3.offsetY, stream3.width, stream3.height);
    return mask;
}

} // namespace stream_geometry
