// What the register actions change on the capture side of the video driver: sensor and
// FPGA registers over SPI, which canvases the DSP loop passes on, the pause around an
// encoder set-up, the thermal feed, which frames go to the sink, and the trigger state the
// capture loops and the frame detector act on. AmbaControl (with AmbaService for the
// sink's hold-off) is the one on the camera; an action can be tested against a recording
// one.
#pragma once

#include "platform/Iav.h"

#include <cstdint>

// The thermal feed's colour range, as the thermal-colouring registers set it.
struct ThermalRange {
    uint32_t manualRange = 0;
    uint32_t spanMode = 0;
    uint32_t rangeMin = 0;
    uint32_t rangeMax = 0;
    uint32_t rangeSpan = 0;
};

class VideoControl {
public:
    virtual ~VideoControl() = default;

    // Chip select 0 is the image sensor, 1 the FPGA.
    virtual int SPIWrite(int chipSelect, uint32_t address, uint32_t value) = 0;
    // The register's value through `value`; the driver's result (0 when it answered).
    virtual int SPIRead(int chipSelect, uint32_t address, uint32_t* value) = 0;
    // Which of 255 consecutive canvases are delivered, for the stream-1 frame factor.
    virtual void setFrameRatePattern(int numerator, int denominator) = 0;
    virtual void setCapturePaused(bool paused) = 0;
    // -1 when the feed already runs.
    virtual int startFeed() = 0;
    // The GVSP payload mode: 0 hands canvases to the sink, 1 JPEG frames.
    virtual void setJpegToSink(uint32_t mode) = 0;

    // The trigger mode the capture loops follow; a change also restarts the window in
    // which frames are checked for dummies.
    virtual void setTriggerMode(uint32_t mode) = 0;
    virtual uint32_t triggerMode() const = 0;
    // Frames of a pseudo multi-shot burst; `restartBurst` drops what is left of one.
    virtual void setPseudoMultishotFrames(uint32_t frames, bool restartBurst) = 0;
    // The frame detector: a software trigger, the edge of the trigger input (0 rising,
    // 1 falling) and the delay from a trigger to its frame.
    virtual void softwareTrigger() = 0;
    virtual void setTriggerEdge(int edge) = 0;
    virtual void setFrameDetectorDelay(int delayNs) = 0;
    virtual int frameDetectorDelay() = 0;
    // Frames reach the sink only from 200 ms after this monotonic mark (milliseconds).
    virtual void setFrameHoldOffMark(int64_t markMs) = 0;

    // What the thermal feed colours its images with from its next image on.
    virtual void setThermalRange(const ThermalRange& range) = 0;
    // The driver's video-processing requests (the DPTZ windows of a channel's buffers):
    // the record in force, a new one to take at the next apply, and the apply. Each
    // returns the driver's result, negative on failure.
    virtual int getVideoProc(platform::IavVideoProc& record) = 0;
    virtual int configureVideoProc(const platform::IavVideoProc& record) = 0;
    virtual int applyVideoProc(const platform::IavVideoProcApply& apply) = 0;
    // The group of pictures of an encoder stream (the record names it); the driver's
    // result, negative on failure.
    virtual int queryStreamGop(platform::IavStreamGop& record) = 0;
};
