// A small JPEG of a luma plane, about 320 pixels wide, written to "thumbnail.jpg" in the
// current directory.
#pragma once

#include <cstddef>
#include <cstdint>

class ThumbnailEncoder {
public:
    static constexpr size_t kBufferBytes = 3145728;
    static constexpr int kWidth = 320;

    ThumbnailEncoder() = default;
    ~ThumbnailEncoder();
    ThumbnailEncoder(const ThumbnailEncoder&) = delete;
    ThumbnailEncoder& operator=(const ThumbnailEncoder&) = delete;

    // The working and output buffers and the compressor: 0, or -1 (nothing held).
    int init();
    void release();

    // Samples every c-th byte of every c-th row (c = width / 320) around the plane's
    // centre. Nothing is written before init, for a plane narrower than 320 pixels, or
    // when the sampled image would not fit the buffers.
    void makeThumbnail(const uint8_t* plane, int width, int height);

private:
    uint8_t* m_work = nullptr;
    unsigned char* m_output = nullptr;
    void* m_compressor = nullptr; // tjhandle
};
