// Acquisition registers: start and stop, the pixel format and payload size, the GVSP
// payload mode and the sensor flips.
#pragma once

#include "control/EncoderSetup.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"
#include "service/areas/StreamFormatArea.h"

#include <cstdint>

class AcquisitionArea {
public:
    AcquisitionArea(EncoderSetup& encoder, VideoControl& video, StreamFormatArea& streamFormat);

    // Write actions.
    int writeStart(RegisterMap& map, uint32_t address, int32_t value);
    int writeStop(RegisterMap& map, uint32_t address, int32_t value);
    int writePixelFormat(RegisterMap& map, uint32_t address, int32_t value);
    int writeFlip(RegisterMap& map, uint32_t address, int32_t value);
    int writeGvspPayload(RegisterMap& map, uint32_t address, int32_t value);

    // Read hook of the pixel format: the payload size that goes with it.
    void hookPayloadSize(RegisterMap& map);

private:
    EncoderSetup& m_encoder;
    VideoControl& m_video;
    StreamFormatArea& m_streamFormat;
};
