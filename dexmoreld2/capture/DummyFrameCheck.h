// Dummy-frame detection: after a trigger-mode change the sensor path can deliver uniform
// filler frames. A frame is a dummy when its start is one flat colour and that colour
// matches, in at least two of the three channels, the level a flat frame takes under the
// current white-balance gains (1024 = gain 1).
#pragma once

#include <cstdint>
#include <memory>

// A YUV 4:2:0 canvas: the first 256 luma bytes and the first 128 bytes of the
// interleaved chroma plane (never more than `pixelCount` luma and pixelCount / 2 chroma
// bytes). True: a real frame (deliver); false: a dummy frame.
bool checkDummyFrameYUV(const uint8_t* luma, const uint8_t* chroma, uint32_t pixelCount,
                        uint32_t gainR, uint32_t gainG, uint32_t gainB);

// The encoded-frame form of the check: decodes the first line of a JPEG with libjpeg.
// One object per thread; it keeps the decoder and its line buffer between calls.
class DummyFrameCheck {
public:
    DummyFrameCheck();
    ~DummyFrameCheck();
    DummyFrameCheck(const DummyFrameCheck&) = delete;
    DummyFrameCheck& operator=(const DummyFrameCheck&) = delete;

    // True for a real frame; false for a dummy frame or one that does not decode (the
    // library's message is printed).
    bool checkDummyFrameJPEG(const uint8_t* data, int size, uint32_t gainR, uint32_t gainG,
                             uint32_t gainB);

private:
    // The libjpeg decompressor, its error manager and the line buffer.
    struct Decoder;
    std::unique_ptr<Decoder> m_decoder;
};
