// Trigger, exposure and gain registers: how the trigger mode, the exposure times, the
// gains, the multi-exposure shots, the FPGA timers and the IO2/IO3 output sources reach
// the FPGA beside the sensor (SPI chip select 1), the sensor (chip select 0) and the board
// switches of the vendor's video-input tool. The automatic exposure reuses the apply
// operations.
#pragma once

#include "control/EncoderSetup.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"

#include <cstdint>
#include <mutex>

class TriggerArea {
public:
    // The code of a gain outside the table (below 1.00 or from 127.96 on).
    static constexpr uint16_t kNoGainCode = 0x7FFF;
    // The FPGA counts this many ticks per microsecond of its time registers.
    static constexpr uint32_t kFpgaTicksPerUnit = 48;
    // The longest time whose tick count fits the group's ten address bits and the value's
    // sixteen: a longer one would spill into the next group's address.
    static constexpr uint32_t kMaxFpgaTime = ((1u << 26) - 1) / kFpgaTicksPerUnit;

    // FPGA groups of the time and gain registers (shot k adds k x kShotStride).
    static constexpr uint32_t kExposureGroup = 0x1000;
    static constexpr uint32_t kGainGroup = 0x2000;
    static constexpr uint32_t kShotStride = 0x400;
    static constexpr uint32_t kSensorGainRegister = 34;

    TriggerArea(EncoderSetup& encoder, VideoControl& video);

    // The hardware code of a gain in hundredths (100 = unity), by the gain table.
    static uint16_t gainCode(uint32_t gain);

    // A time register of the FPGA: the tick count's high bits ride in the address. A
    // time above kMaxFpgaTime is written as kMaxFpgaTime.
    void writeFpgaTime(uint32_t group, uint32_t value);
    // The gain to the sensor or the FPGA, as the trigger mode in force wants it.
    void _applyGain(uint32_t gain);
    // The exposure to the FPGA's single-exposure group, unless the multi-exposure mode
    // owns the time registers. Neither stores the register. Each looks at the mode and
    // writes in one step with respect to a mode change (the automatic exposure calls
    // them without the device mutex).
    void applyExposure(uint32_t exposure);
    // The IO2 and IO3 output sources from their source and inverter registers.
    void _applyIoOutputs(RegisterMap& map);
    // One trigger: the frame detector's in the modes it serves, else a pulse of the
    // FPGA's trigger line.
    void triggerPulse();
    void _setTriggerMode(RegisterMap& map, uint32_t mode);

    // Write actions.
    int writeExposureTime(RegisterMap& map, uint32_t address, int32_t value);
    int writeTriggerSoftware(RegisterMap& map, uint32_t address, int32_t value);
    int writeTriggerActivation(RegisterMap& map, uint32_t address, int32_t value);
    int writeFpgaTimer(RegisterMap& map, uint32_t address, int32_t value);
    int writePseudoMultishotCount(RegisterMap& map, uint32_t address, int32_t value);
    int writeFrameDetectorDelay(RegisterMap& map, uint32_t address, int32_t value);
    int writeTriggerMode(RegisterMap& map, uint32_t address, int32_t value);
    int writeMultiExposureControl(RegisterMap& map, uint32_t address, int32_t value);
    int writeMultiExposureTime(RegisterMap& map, uint32_t address, int32_t value);
    int writeMultiExposureGain(RegisterMap& map, uint32_t address, int32_t value);
    int writeGain(RegisterMap& map, uint32_t address, int32_t value);

    // Read hook of REG_FRAME_DETECTOR_DELAY: the detector's delay in frame periods.
    void hookFrameDetectorDelay(RegisterMap& map);

    // A dummy exposure of the FPGA (0x7000 when `second`, else 0x3000) on the boards with
    // the trigger switch, when more than 34 ms have passed since the last one.
    void requestDummyCapture(bool second);

private:
    // The boards whose sensor is not behind the FPGA's trigger switch.
    bool _hasTriggerSwitch() const;
    void _runVinTool(const char* command);
    // The FPGA's trigger activation and the trigger input's edge that goes with it.
    void _applyTriggerActivation(uint32_t activation);
    // Loads the multi-exposure control word with the FPGA held, then fires the first
    // exposure.
    void _loadMultiExposureControl(uint32_t control);

    // _applyGain and applyExposure for a caller that already holds m_modeMutex.
    void _applyGainLocked(uint32_t gain);
    void _applyExposureLocked(uint32_t exposure);

    EncoderSetup& m_encoder;
    VideoControl& m_video;
    int64_t m_lastDummyCaptureMs = 0;
    // Held by a trigger-mode change from its switch of the mode to its last FPGA write,
    // and by the gain and exposure applies from their look at the mode to their write:
    // a change to the multi-exposure mode then never finds shot 0's time or gain written
    // over by a decision made for the mode before it.
    std::mutex m_modeMutex;
};
