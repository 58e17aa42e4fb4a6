// The encoder tool's command lines, read into the encoder state the simulated driver
// encodes by. Only the options the daemon uses are understood; the others are skipped
// with their values, as the tool would not change the picture for them.
#pragma once

#include "sim/IavControl.h"

#include <string>

namespace sim {

// Power-on state of the encoder: nothing configured (in a sandbox, where the command
// lines tell what was set up) or the stand-alone default (stream A MJPEG 1920x1080 from a
// 1920x1080 main buffer, started).
IavEncoderState emptyEncoderState();
IavEncoderState standaloneEncoderState();

// Applies one command line; `nextSession` numbers the streams it starts.
void applyEncoderCommand(IavEncoderState& state, const std::string& line, uint32_t& nextSession);

} // namespace sim
