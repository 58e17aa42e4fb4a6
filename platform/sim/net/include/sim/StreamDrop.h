// Steering of the simulated stream channel's datagram loss (platform/Datagrams.h).
#pragma once

#include <cstdint>

namespace sim {

struct StreamDropRule {
    double ratio = 0.0;  // share of datagrams lost, 0 to 1
    uint64_t seed = 1;   // the same seed loses the same datagrams of a run
};

// Reads "RATIO" or "RATIO:SEED" (RATIO 0 to 1, SEED a decimal number); -1 when the
// text is neither, leaving `rule` as it was.
int parseStreamDrop(const char* text, StreamDropRule* rule);

// Replaces the rule in force (the environment's DEXMOREL_SIM_GVSP_DROP until then) and
// restarts the datagram count, so a test sees the same losses every time.
void setStreamDrop(const StreamDropRule& rule);

// Datagrams lost and datagrams seen since the rule was set.
uint64_t streamDatagramsDropped();
uint64_t streamDatagramsSeen();

} // namespace sim
