// Window and accessory registers: the two picture-in-picture windows (DPTZ buffers of
// channel 1), the thermal image's colour range, GPIO line 40 and the raw SPI access to
// the image sensor.
#pragma once

#include "control/EncoderSetup.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"

#include <atomic>
#include <cstdint>

class WindowArea {
public:
    // The picture-in-picture windows live on this channel of the video input.
    static constexpr uint32_t kDptzChannel = 1;
    static constexpr uint32_t kGpio40 = 40;

    WindowArea(EncoderSetup& encoder, VideoControl& video);

    // The window registers of buffer 1 or 2 to the driver: the whole thermal image in,
    // the registers' window (aligned as the DSP needs it) out. 0, or the driver's
    // result when it refused the window (nothing is applied then).
    int _applyDptzBuffer1(RegisterMap& map);
    int _applyDptzBuffer2(RegisterMap& map);
    // The five thermal-colouring registers to the thermal feed.
    void _mirrorThermalRange(RegisterMap& map);

    // GPIO line 40 as an output, then driven by REG_GPIO40_OUTPUT.
    void _initGpio40();
    void _driveGpio40(bool high);
    // A one-second high pulse on line 40; clears `pending` when the line is low again.
    void _pulseGpio40(std::atomic<bool>& pending);

    // Write actions (the DPTZ and thermal registers apply through their operations
    // above; a window the driver refuses is still stored).
    int writeGpio40Output(RegisterMap& map, uint32_t address, int32_t value);
    int writeSpiRead(RegisterMap& map, uint32_t address, int32_t value);
    int writeSpiWrite(RegisterMap& map, uint32_t address, int32_t value);

private:
    struct DptzRegisters {
        uint32_t buffer;
        uint32_t x;
        uint32_t y;
        uint32_t width;
        uint32_t height;
    };
    int _applyDptzBuffer(RegisterMap& map, const DptzRegisters& registers);
    // Prints the command line, then runs it.
    void _runCommand(const char* command);

    EncoderSetup& m_encoder;
    VideoControl& m_video;
};
