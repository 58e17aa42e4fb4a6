// Device registers: identity and versions, uptime, the user account, time
// synchronisation, the FPGA resync request and the device reset.
#pragma once

#include "registers/RegisterMap.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// The service's own state that the device registers read and change.
struct DeviceState {
    // The FPGA version as decimal text, 32 bytes, read at start.
    const char* fpgaVersion;
    // Taken by the FPGA sync checker on its next pass.
    std::atomic<bool>& resyncRequested;
};

// Runs ntpd in the background, one at a time: a request made while one runs is run
// after it, with the server last asked for (several such requests make one run). A run
// that has not ended within kTimeLimitMs is killed.
class NtpRunner {
public:
    static constexpr int kTimeLimitMs = 30 * 1000;

    NtpRunner() = default;
    // Drops a request not yet started and waits for the running one.
    ~NtpRunner();
    NtpRunner(const NtpRunner&) = delete;
    NtpRunner& operator=(const NtpRunner&) = delete;

    // 0 once the run is started or queued; -1 when no thread can be had for it.
    int request(const std::string& server);

private:
    void _runRequests();

    std::mutex m_mutex;
    std::string m_pending; // empty: nothing waits
    bool m_running = false;
    bool m_closing = false;
    std::thread m_thread;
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
    NtpRunner m_ntp;
};
