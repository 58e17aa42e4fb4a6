// Device registers: identity and versions, uptime, the user account, time
// synchronisation, the FPGA resync request and the device reset.
#pragma once

#include "registers/RegisterMap.h"

#include <atomic>
#include <cstdint>

// The service's own state that the device registers read and change.
struct DeviceState {
    // The FPGA version as decimal text, 32 bytes, read at start.
    const char* fpgaVersion;
    // Taken by the FPGA sync checker on its next pass.
    std::atomic<bool>& resyncRequested;
};

class DeviceArea {
public:
    explicit DeviceArea(const DeviceState& state);

    // Write actions.
    int writeNtpSync(RegisterMap& map, uint32_t address, int32_t value);
    int writeUserAccount(RegisterMap& map, uint32_t address, int32_t value);
    int writeDeviceReset(RegisterMap& map, uint32_t address, int32_t value);
    int writeResyncRequest(RegisterMap& map, uint32_t address, int32_t value);

    // Read hooks.
    void hookFirmwareVersion(RegisterMap& map);
    void hookUptime(RegisterMap& map);
    void hookFpgaVersion(RegisterMap& map);
    void hookDeviceId(RegisterMap& map);

private:
    DeviceState m_state;
};
