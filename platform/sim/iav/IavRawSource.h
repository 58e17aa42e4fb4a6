// The raw-encode channel of the simulated driver: IAV_IOC_SET_RAW_ENCODE hands it an
// image from the user buffer, and every stream whose source is that channel's buffer
// (-b 4) encodes the newest such image instead of the painted scene.
#pragma once

#include "platform/Iav.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// The buffer a stream names with -b to encode the raw images.
constexpr uint32_t kRawImageBuffer = 4;

// One image as the request gives it: a luma plane of width x height, then as many rows
// of width bytes holding one Cb, Cr pair per two luma pixels.
struct RawImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes;
};
using RawImagePtr = std::shared_ptr<const RawImage>;

// The request's image copied out of the user buffer (`length` bytes at `user`); null when
// the record describes none inside it (then the request is EINVAL).
RawImagePtr takeRawImage(const platform::IavRawEncode& request, const uint8_t* user, size_t length);

// Scales raw images to a stream's size (nearest pixel) as the encoder's 4:2:0 planes.
class RawScaler {
public:
    // The planes and their row strides stay valid until the next call.
    void planes(const RawImage& image, uint32_t width, uint32_t height, const uint8_t* planes[3],
                int strides[3]);

private:
    std::vector<uint8_t> m_luma;
    std::vector<uint8_t> m_cb;
    std::vector<uint8_t> m_cr;
};

} // namespace sim
