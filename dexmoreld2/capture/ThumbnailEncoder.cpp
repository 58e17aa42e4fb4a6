// Thumbnails through TurboJPEG.
#include "capture/ThumbnailEncoder.h"

#include "log/Log.h"
#include "platform/Clock.h"

#include <cstdio>
#include <cstdlib>

#include <turbojpeg.h>

ThumbnailEncoder::~ThumbnailEncoder()
{
    release();
}

int ThumbnailEncoder::init()
{
    // A repeated init starts from nothing, so the buffers and compressor of an earlier one are not
    // leaked.
    release();
    m_work = static_cast<uint8_t*>(std::malloc(kBufferBytes));
    m_output = tjAlloc(static_cast<int>(kBufferBytes));
    m_compressor = tjInitCompress();
    // All three or none: a partial set is given back, and the null m_compressor then makes
    // makeThumbnail return at once.
    if (m_work == nullptr || m_output == nullptr || m_compressor == nullptr) {
        release();
        return -1;
    }
    return 0;
}

void ThumbnailEncoder::release()
{
    std::free(m_work);
    m_work = nullptr;
    tjFree(m_output);
    m_output = nullptr;
    if (m_compressor != nullptr)
        tjDestroy(m_compressor);
    m_compressor = nullptr;
}

void ThumbnailEncoder::makeThumbnail(const uint8_t* plane, int width, int height)
{
    if (m_compressor == nullptr || plane == nullptr || width <= 0 || height <= 0)
        return;
    const long long t0 = platform::monotonicMs();
    // Whole-number subsampling: an image narrower than kWidth gives step 0 and no thumbnail.
    const int step = width / kWidth;
    if (step == 0)
        return;
    const int rows = height / step;
    const int cols = width / step;
    // Centres the sampled area. With width 1930 and step 4, 482 columns span 1928 pixels, so x0 is
    // 1.
    const int x0 = (width - cols * step) / 2;
    const int y0 = (height - rows * step) / 2;
    // The compressor writes up to tjBufSize bytes into the output buffer unchecked.
    const unsigned long needed = tjBufSize(cols, rows, TJSAMP_444);
    // An image lower than one step has no rows; tjBufSize reports bad dimensions as -1, here the
    // largest unsigned long.
    if (rows == 0 || size_t(rows) * size_t(cols) * 3 > kBufferBytes || needed == static_cast<unsigned long>(-1) ||
        needed > kBufferBytes)
        return;

    for (int r = 0; r < rows; ++r) {
        // Source rows are taken as exactly `width` bytes apart, without padding.
        const uint8_t* source = plane + size_t(y0 + r * step) * size_t(width) + size_t(x0);
        uint8_t* out = m_work + size_t(r) * size_t(cols) * 3;
        for (int j = 0; j < cols; ++j) {
            out[3 * j] = source[size_t(j) * size_t(step)];
            out[3 * j + 1] = 128;
            out[3 * j + 2] = 128;
        }
    }
    const long long t1 = platform::monotonicMs();

    unsigned char* output = m_output;
    unsigned long size = kBufferBytes;
    // Pitch 0 means packed rows of cols * 3 bytes, as filled above. TJFLAG_NOREALLOC keeps the
    // output in m_output, which release() later frees.
    if (tjCompress2(m_compressor, m_work, cols, 0, rows, TJPF_BGR, &output, &size, TJSAMP_444, 75,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) == 0) {
        if (FILE* file = std::fopen("thumbnail.jpg", "wb")) {
            std::fwrite(output, 1, size, file);
            std::fclose(file);
        }
    }
    // Sampling time, then the total including compression and file writing; printed even when
    // either failed.
    dlog::print("thumb gen = %d ms, %d ms\n", static_cast<int>(t1 - t0),
                static_cast<int>(platform::monotonicMs() - t0));
}
