// The camera as the ONVIF services describe it: identity, the one user, the HTTP port,
// scopes, network interfaces, media profiles and video sources, and the capability sets
// of the four services.
//
// Filled once at start-up and only read afterwards. Live values (serial number, MAC
// address, stream settings) are read over the pipe whenever they are asked for.
#pragma once

#include "model/LiveRegisters.h"
#include "model/StreamProfile.h"
#include "model/VideoSource.h"
#include "net/NetInterface.h"

#include <map>
#include <string>
#include <vector>

class AmbaProxy;
class Clock;
struct soap;
class tds__DeviceServiceCapabilities;
class trt__Capabilities;
class tr2__Capabilities2;
class tmd__Capabilities;
class tt__VideoSourceConfigurationOptions;

constexpr uint32_t REG_MAC_ADDRESS = 0x21000;
constexpr uint32_t REG_SERIAL_NUMBER = 0x21010;
constexpr uint32_t kSerialNumberSize = 32;

// The built-in account, used unless the settings name another.
constexpr const char* kDefaultUserName = "vidov";
constexpr const char* kDefaultPassword = "vidov";

class ServiceContext {
public:
    explicit ServiceContext(AmbaProxy* proxy);
    virtual ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    // Insert a copy; false (and lastError) when the key is taken.
    bool addVideoSource(const VideoSource& source);
    bool addProfile(const StreamProfile& profile);
    // Insert or replace.
    int setProfile(const StreamProfile& profile);

    const std::map<std::string, StreamProfile>& profileMap() const { return m_profiles; }
    const std::map<std::string, VideoSource>& videoSourceMap() const { return m_videoSources; }
    const StreamProfile* findProfile(const std::string& name) const;
    // The profile whose video source configuration has this token; nullptr when none has.
    const StreamProfile* findProfileBySourceConfiguration(const std::string& token) const;
    // For a request that may name a video source configuration and a profile: the fault
    // detail for the first of them that does not exist ("ter:NoConfig", "ter:NoProfile"),
    // nullptr when each one named exists.
    const char* unknownSourceConfigurationOrProfile(const std::string* configurationToken,
                                                    const std::string* profileToken) const;

    void addScope(const std::string& scope) { m_scopes.push_back(scope); }
    const std::vector<std::string>& scopes() const { return m_scopes; }
    void addInterface(NetInterface&& entry) { m_interfaces.push_back(std::move(entry)); }
    const std::vector<NetInterface>& interfaces() const { return m_interfaces; }

    void setPort(int port) { m_port = port; }
    int port() const { return m_port; }
    void setUser(const std::string& name, const std::string& password);
    const std::string& userName() const { return m_userName; }
    const std::string& password() const { return m_password; }
    const std::string& manufacturer() const { return m_manufacturer; }
    const std::string& model() const { return m_model; }
    const std::string& firmwareVersion() const { return m_firmwareVersion; }
    const std::string& lastError() const { return m_lastError; }

    // The wall clock the Device service reports and sets; not owned.
    void setClock(Clock* clock) { m_clock = clock; }
    Clock* clock() const { return m_clock; }

    // Dotted IPv4 address of the first interface; empty when it cannot be read.
    std::string address() const;
    // "http://<address>:<port>/onvif/".
    std::string serviceBaseUrl() const;
    // The template with its first "%s" replaced by the address.
    std::string expandStreamUrl(const std::string& urlTemplate) const;

    std::string readSerialNumber() const;
    std::string makeHardwareId() const;

    // The live registers of the current request; profiles built on them share its reads.
    LiveRegisters& registers() const { return m_registers; }
    // A request's live values are read once per register block (LiveRegisters); the next
    // request reads the camera again.
    void startRequest() { m_registers.startRequest(); }
    void endRequest() { m_registers.endRequest(); }

    tds__DeviceServiceCapabilities* deviceCapabilities(struct soap* soap) const;
    trt__Capabilities* mediaCapabilities(struct soap* soap) const;
    tr2__Capabilities2* media2Capabilities(struct soap* soap) const;
    tmd__Capabilities* deviceIOCapabilities(struct soap* soap) const;
    // What a video source configuration may be set to: bounds within the sources' largest
    // size, on any of the sources, for as many profiles as there are.
    tt__VideoSourceConfigurationOptions* videoSourceConfigurationOptions(struct soap* soap) const;

private:
    int m_port = 1000;
    std::string m_userName = kDefaultUserName;
    std::string m_password = kDefaultPassword;
    std::string m_manufacturer = "MARQUEL";
    std::string m_model = "Vorkan7-42QX";
    std::string m_firmwareVersion = "1.5.11";
    std::vector<std::string> m_scopes;
    std::vector<NetInterface> m_interfaces;
    std::map<std::string, StreamProfile> m_profiles;
    std::map<std::string, VideoSource> m_videoSources;
    std::string m_lastError;
    // Read caches only; the model itself stays as start-up made it.
    mutable LiveRegisters m_registers;
    Clock* m_clock = nullptr;
};
