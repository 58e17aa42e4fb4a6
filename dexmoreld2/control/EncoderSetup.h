// The encoder set-up as the register actions see it: the configuration of the streams
// and the vendor-tool commands that apply it. AmbaConfig is the one that drives the
// camera's encoder; an action can be tested against a recording one.
#pragma once

#include <cstdint>
#include <string>

struct StreamConfig {
    bool enable = false;
    int32_t resolution = 0;
    int32_t encodeType = 0;  // 1 H.264, 2 H.265, 4 MJPEG, 0x80000000 preview
    int32_t sourceWidth = 0;
    int32_t sourceHeight = 0;
    int32_t decimation = 0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameFactorNum = 0;
    int32_t frameFactorDen = 0;
    int32_t rateControl = 0; // 1 CBR, 2 VBR
    int32_t bitrate = 0;
    int32_t vbrMinimum = 0;
    int32_t vbrMaximum = 0;
};

class EncoderSetup {
public:
    static constexpr int kStreamCount = 4;

    virtual ~EncoderSetup() = default;

    // Streams A to D (index 0 to 3).
    virtual StreamConfig& stream(int index) = 0;
    virtual int modelCode() const = 0;

    // Rebuilds and runs the stream command from streams A to C.
    virtual void setupStreams() = 0;
    virtual void startStreams() = 0;
    virtual void setQuality(int stream, int quality) = 0;
    virtual void setFrameFactor(int stream, int numerator, int denominator) = 0;
    virtual void setPipEnabled(bool enabled) = 0;
    // Runs one vendor-tool command line, logged first when `log` is set.
    virtual void execute(const std::string& command, bool log) = 0;
};
