// What tests and the sandbox need to know of the simulated media library
// (platform/Media.h, notes in platform/sim/media/README.md).
#pragma once

#include <cstdint>

namespace sim {

// The encoder streams the library serves (the video driver's streams A to D).
constexpr uint32_t kSimEncoderStreams = 4;
// The RTSP port, unless DEXMOREL_RTSP_PORT names another.
constexpr int kDefaultRtspPort = 554;
int rtspPort();

} // namespace sim
