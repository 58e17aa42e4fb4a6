// The raw-encode channel: taking images from the user buffer and scaling them for the
// encoder.
#include "IavRawSource.h"

#include <cstring>

namespace sim {

// Size must be a whole number of rows, half luma and half chroma, so the height follows from it:
// pitch 640 and size 614400 give 480 rows.
RawImagePtr takeRawImage(const platform::IavRawEncode& request, const uint8_t* user, size_t length)
{
    const uint32_t pitch = request.pitch;
    // The image's end is summed in 64 bits, so a large offset cannot wrap and pass the length
    // test.
    if (user == nullptr || pitch == 0 || request.size == 0 || request.size % (2 * pitch) != 0 ||
        static_cast<uint64_t>(request.userOffset) + request.size > length)
        return nullptr;
    auto image = std::make_shared<RawImage>();
    image->width = pitch;
    image->height = request.size / (2 * pitch);
    image->bytes.assign(user + request.userOffset, user + request.userOffset + request.size);
    return image;
}

void RawScaler::planes(const RawImage& image, uint32_t width, uint32_t height, const uint8_t* planes[3],
                       int strides[3])
{
    const uint32_t chromaWidth = (width + 1) / 2;
    const uint32_t chromaHeight = (height + 1) / 2;
    m_luma.resize(size_t(width) * height);
    m_cb.resize(size_t(chromaWidth) * chromaHeight);
    m_cr.resize(m_cb.size());
    const uint8_t* luma = image.bytes.data();
    const uint8_t* chroma = luma + size_t(image.width) * image.height;
    for (uint32_t y = 0; y < height; ++y) {
        // Dividing before multiplying by the image width lands on a row start: from 1080 rows to
        // 480, y = 100 reads row 225.
        const uint8_t* row = luma + size_t(y) * image.height / height * image.width;
        uint8_t* out = &m_luma[size_t(y) * width];
        for (uint32_t x = 0; x < width; ++x)
            out[x] = row[size_t(x) * image.width / width];
    }
    for (uint32_t y = 0; y < chromaHeight; ++y) {
        // The source has one chroma row per luma row, so the row is picked by luma position 2 * y.
        const uint8_t* row = chroma + size_t(2 * y) * image.height / height * image.width;
        for (uint32_t x = 0; x < chromaWidth; ++x) {
            // Halving last turns a luma column into a pair index: from 1280 to 640 wide, x = 5
            // gives column 20, pair 10.
            const size_t pair = size_t(2 * x) * image.width / width / 2;
            m_cb[size_t(y) * chromaWidth + x] = row[2 * pair];
            m_cr[size_t(y) * chromaWidth + x] = row[2 * pair + 1];
        }
    }
    planes[0] = m_luma.data();
    planes[1] = m_cb.data();
    planes[2] = m_cr.data();
    strides[0] = static_cast<int>(width);
    strides[1] = static_cast<int>(chromaWidth);
    strides[2] = static_cast<int>(chromaWidth);
}

} // namespace sim
