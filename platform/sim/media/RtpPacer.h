// Spreads a picture's RTP packets over most of the frame time.
//
// A payloader hands a picture's packets on as one list, which the network sink sends at
// once: a 4K JPEG is about 550 packets in a millisecond, more than a receiver's socket
// buffer holds, and the client loses most pictures. The pacer sends a list of more than
// kPacerBurstBytes in pieces of that size, the pieces evenly over three quarters of the
// frame time, so that a picture still leaves before the next one comes.
#pragma once

#include <gst/gst.h>

#include <cstdint>

namespace sim {

constexpr uint32_t kPacerBurstBytes = 64 * 1024;

// A new pacer element for a stream whose pictures come `frameNs` apart.
GstElement* newRtpPacer(uint64_t frameNs);

} // namespace sim
