// The dummy-frame checks on a YUV canvas and on an encoded JPEG frame.
//
// libjpeg reports errors by calling the error manager's error_exit, which must not
// return: it jumps back to the setjmp in Decoder::decodeFirstLine. Nothing between that
// setjmp and the library's calls owns a C++ object, and every path out of it destroys
// the decompressor.
#include "capture/DummyFrameCheck.h"

#include "log/Log.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr uint32_t kLumaBytes = 256;
constexpr uint32_t kChromaBytes = 128;
constexpr int kJpegPixels = 128;

// The level a flat frame takes under `gain` (1024 = 1), with 60 either side; the lower
// bound never below 4.
bool matchesFlatLevel(int value, uint32_t gain)
{
    const double x = gain / 1024.0;
    const double level = -0.7803 * x * x + 20.62 * x + 8.4333;
    // Compared as doubles: a gain far out of range must not become an out-of-range cast.
    const double low = std::max(std::trunc(level - 60), 4.0);
    const double high = std::trunc(level + 60);
    return low < value && value < high;
}

// A flat colour is a dummy's when at least two of its channels sit at the flat level.
bool isDummyColour(int red, int green, int blue, uint32_t gainR, uint32_t gainG, uint32_t gainB)
{
    const int matches = int(matchesFlatLevel(red, gainR)) + int(matchesFlatLevel(green, gainG)) +
                        int(matchesFlatLevel(blue, gainB));
    return matches >= 2;
}

} // namespace

bool checkDummyFrameYUV(const uint8_t* luma, const uint8_t* chroma, uint32_t pixelCount,
                        uint32_t gainR, uint32_t gainG, uint32_t gainB)
{
    // Without a byte of each chroma component there is no colour to judge: deliver.
    const uint32_t lumaBytes = std::min(kLumaBytes, pixelCount);
    const uint32_t chromaBytes = std::min(kChromaBytes, pixelCount / 2);
    if (luma == nullptr || chroma == nullptr || lumaBytes == 0 || chromaBytes < 2)
        return true;
    for (uint32_t i = 1; i < lumaBytes; ++i) {
        if (luma[i] != luma[0])
            return true;
    }
    // Interleaved chroma: even bytes one component, odd bytes the other.
    for (uint32_t i = 2; i < chromaBytes; ++i) {
        if (chroma[i] != chroma[i & 1])
            return true;
    }
    const double y = luma[0];
    const double u = int(chroma[0]) - 128;
    const double v = int(chroma[1]) - 128;
    const int red = static_cast<int>(y + 1.402 * v);
    const int green = static_cast<int>(y - 0.34414 * u - 0.71414 * v);
    const int blue = static_cast<int>(y + 1.772 * u);
    return !isDummyColour(red, green, blue, gainR, gainG, gainB);
}

// ---------------------------------------------------------------------------------------

struct DummyFrameCheck::Decoder {
    // `pub` first: the library hands the error manager back as a jpeg_error_mgr*.
    struct ErrorManager {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    };

    jpeg_decompress_struct cinfo{};
    ErrorManager error{};
    std::vector<uint8_t> line; // the first line, RGB

    static void onError(j_common_ptr common)
    {
        ErrorManager* manager = reinterpret_cast<ErrorManager*>(common->err);
        (*common->err->format_message)(common, manager->message);
        std::longjmp(manager->jump, 1);
    }

    // Warnings go unprinted, but a frame that ends early is one that did not decode: the
    // library would fill the missing data in and hand out an invented line.
    static void onMessage(j_common_ptr common, int level)
    {
        if (level >= 0)
            return;
        if (common->err->msg_code == JWRN_JPEG_EOF)
            onError(common);
        common->err->num_warnings++;
    }

    // Decodes the first line into `line`: its width in pixels, or -1.
    int decodeFirstLine(const uint8_t* data, unsigned long size)
    {
        cinfo.err = jpeg_std_error(&error.pub);
        error.pub.error_exit = onError;
        error.pub.emit_message = onMessage;
        error.message[0] = '\0';
        if (setjmp(error.jump) != 0) {
            dlog::print("================ %s\n", error.message);
            jpeg_destroy_decompress(&cinfo);
            return -1;
        }
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, data, size);
        if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
            dlog::print("File does not seem to be a normal JPEG");
            jpeg_destroy_decompress(&cinfo);
            return -1;
        }
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        const size_t stride = size_t(cinfo.output_width) * 3;
        if (cinfo.output_components != 3 || cinfo.output_height == 0) {
            jpeg_destroy_decompress(&cinfo);
            return -1;
        }
        if (line.size() < stride)
            line.resize(stride);
        JSAMPROW row = line.data();
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            jpeg_destroy_decompress(&cinfo);
            return -1;
        }
        jpeg_skip_scanlines(&cinfo, cinfo.output_height - 1);
        jpeg_finish_decompress(&cinfo);
        const int width = static_cast<int>(cinfo.output_width);
        jpeg_destroy_decompress(&cinfo);
        return width;
    }
};

DummyFrameCheck::DummyFrameCheck() : m_decoder(std::make_unique<Decoder>())
{
    // A line of the widest frame the camera encodes, so that its frames never allocate.
    m_decoder->line.resize(4096 * 3);
}

DummyFrameCheck::~DummyFrameCheck() = default;

bool DummyFrameCheck::checkDummyFrameJPEG(const uint8_t* data, int size, uint32_t gainR,
                                          uint32_t gainG, uint32_t gainB)
{
    if (data == nullptr || size <= 0)
        return false;
    const int width = m_decoder->decodeFirstLine(data, static_cast<unsigned long>(size));
    if (width <= 0)
        return false;
    // A frame narrower than the span looked at is judged by the pixels it has.
    const int pixels = std::min(width, kJpegPixels);
    const uint8_t* line = m_decoder->line.data();
    for (int i = 1; i < pixels; ++i) {
        if (line[3 * i] != line[0] || line[3 * i + 1] != line[1] || line[3 * i + 2] != line[2])
            return true;
    }
    return !isDummyColour(line[0], line[1], line[2], gainR, gainG, gainB);
}
