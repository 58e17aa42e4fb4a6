// What the register actions change on the capture side of the video driver: sensor
// registers over SPI, which canvases the DSP loop passes on, the pause around an encoder
// set-up, the thermal feed and which frames go to the sink. AmbaControl is the one on
// the camera; an action can be tested against a recording one.
#pragma once

#include <cstdint>

class VideoControl {
public:
    virtual ~VideoControl() = default;

    virtual int SPIWrite(int chipSelect, uint32_t address, uint32_t value) = 0;
    // Which of 255 consecutive canvases are delivered, for the stream-1 frame factor.
    virtual void setFrameRatePattern(int numerator, int denominator) = 0;
    virtual void setCapturePaused(bool paused) = 0;
    // -1 when the feed already runs.
    virtual int startFeed() = 0;
    // The GVSP payload mode: 0 hands canvases to the sink, 1 JPEG frames.
    virtual void setJpegToSink(uint32_t mode) = 0;
};
