// Device registers: identity, versions, uptime, user account, NTP, resync and reset.
#include "service/areas/DeviceArea.h"

#include "log/Log.h"
#include "platform/Command.h"
#include "registers/Registers.h"
#include "util/StartThread.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/sysinfo.h>

namespace {

constexpr const char* kFirmwareVersion = "1.5.11";
constexpr uint32_t kVersionSize = 32;
constexpr uint32_t kNtpServerSize = 256;
constexpr uint32_t kDeviceIdSize = 64;
constexpr uint32_t kSerialFieldSize = 32;

// A host name or a numeric address for ntpd: letters, digits, '.', ':' and '-', ending in
// a NUL inside the register. The register is client text that ends up on ntpd's command
// line, so anything else is refused; a leading '-' would be taken for an option.
bool readHostName(const uint8_t* field, size_t size, std::string& name)
{
    const void* end = std::memchr(field, '\0', size);
    if (end == nullptr)
        return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - field);
    if (length == 0 || field[0] == '-')
        return false;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = field[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
        if (!allowed)
            return false;
    }
    name.assign(reinterpret_cast<const char*>(field), length);
    return true;
}

} // namespace

DeviceArea::DeviceArea(const DeviceState& state)
    : m_state(state)
{
}

int DeviceArea::writeNtpSync(RegisterMap& map, uint32_t, int32_t)
{
    uint8_t field[kNtpServerSize] = {};
    std::string server;
    if (map.readBytes(REG_NTP_SERVER, field, sizeof(field)) != 0 ||
        !readHostName(field, sizeof(field), server)) {
        dlog::print("ntp: REG_NTP_SERVER holds no host name or address, nothing run");
        return -1;
    }
    // In the background: ntpd may take seconds, and the GVCP control thread must not wait.
    return m_ntp.request(server);
}

NtpRunner::~NtpRunner()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_pending.clear();
    }
    if (m_thread.joinable())
        m_thread.join();
}

int NtpRunner::request(const std::string& server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending = server;
    if (m_running)
        return 0;
    // The thread of the last run has ended, or is about to: it takes the lock no more.
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    std::string why;
    if (!startThread(m_thread, why, &NtpRunner::_runRequests, this)) {
        m_running = false;
        m_pending.clear();
        dlog::print("NTP sync | no worker thread (%s), refused", why.c_str());
        return -1;
    }
    return 0;
}

void NtpRunner::_runRequests()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_pending.empty() && !m_closing) {
        const std::string server = std::move(m_pending);
        m_pending.clear();
        lock.unlock();
        platform::runProgramFor({"/usr/sbin/ntpd", "-dq", "-p", server}, kTimeLimitMs);
        lock.lock();
    }
    m_running = false;
}

int DeviceArea::writeUserAccount(RegisterMap& map, uint32_t, int32_t value)
{
    // Only the removal acts: an account is created through the user file itself.
    if (value == 0) {
        platform::runCommand("/bin/rm /root/user");
        map.setValue(REG_USER_ACCOUNT, 0);
    }
    return 0;
}

int DeviceArea::writeDeviceReset(RegisterMap&, uint32_t, int32_t)
{
    dlog::print("\t\t\t-- device reset");
    dlog::print("%s", std::string(58, '-').c_str());
    platform::runCommand("/bin/sync");
    platform::runCommand("/sbin/shutdown -r now");
    return 0;
}

int DeviceArea::writeResyncRequest(RegisterMap&, uint32_t, int32_t)
{
    m_state.resyncRequested = true;
    return 0;
}

void DeviceArea::hookFirmwareVersion(RegisterMap& map)
{
    char text[kVersionSize] = {};
    std::memcpy(text, kFirmwareVersion, std::strlen(kFirmwareVersion));
    map.writeBytes(REG_FIRMWARE_VERSION, text, sizeof(text));
}

void DeviceArea::hookUptime(RegisterMap& map)
{
    struct sysinfo info {};
    const int result = ::sysinfo(&info);
    if (result != 0) {
        dlog::print("code error = %d\n", result);
        map.setValue(REG_DEVICE_UPTIME, 0xFFFFFFFF);
        return;
    }
    map.setValue(REG_DEVICE_UPTIME, static_cast<uint32_t>(info.uptime));
}

void DeviceArea::hookFpgaVersion(RegisterMap& map)
{
    map.writeBytes(REG_FPGA_VERSION, m_state.fpgaVersion, kVersionSize);
}

void DeviceArea::hookDeviceId(RegisterMap& map)
{
    // The serial field need not hold a NUL: the extra byte bounds the text.
    char serial[kSerialFieldSize + 1] = {};
    map.readBytes(REG_SERIAL_NUMBER, serial, kSerialFieldSize);
    char id[kDeviceIdSize] = {};
    std::snprintf(id, sizeof(id), "MARQUEL_%s", serial);
    map.writeBytes(REG_DEVICE_ID, id, sizeof(id));
}
