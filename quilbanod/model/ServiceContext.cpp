// Device model: identity, addresses, live identifiers and the capability sets.
#include "model/ServiceContext.h"

#include "model/SoapValues.h"
#include "pipe/AmbaProxy.h"
#include "soapH.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

ServiceContext::ServiceContext(AmbaProxy* proxy)
    : m_registers(proxy)
{
}

ServiceContext::~ServiceContext()
{
    for (NetInterface& entry : m_interfaces)
        entry.close();
}

bool ServiceContext::addVideoSource(const VideoSource& source)
{
    // emplace leaves an existing entry as it is, so a second source with the same token is refused
    // and the first one stays in force.
    if (!m_videoSources.emplace(source.token, source).second) {
        m_lastError = "profile: " + source.token + " already exist";
        return false;
    }
    return true;
}

bool ServiceContext::addProfile(const StreamProfile& profile)
{
    // Profiles are keyed by their name; a duplicate is refused here, while setProfile() overwrites
    // it.
    if (!m_profiles.emplace(profile.name(), profile).second) {
        m_lastError = "profile: " + profile.name() + " already exist";
        return false;
    }
    return true;
}

int ServiceContext::setProfile(const StreamProfile& profile)
{
    // Adds the profile if its name is new and replaces the stored one otherwise, so there is no
    // failure to report and m_lastError stays as it was.
    m_profiles[profile.name()] = profile;
    return 0;
}

const StreamProfile* ServiceContext::findProfile(const std::string& name) const
{
    const auto found = m_profiles.find(name);
    // The pointer leads into the map's own entry, not to a copy; null means the name is unknown.
    return found != m_profiles.end() ? &found->second : nullptr;
}

const StreamProfile* ServiceContext::findProfileBySourceConfiguration(const std::string& token) const
{
    // The map is keyed by profile name, so a configuration token has to be searched for. If
    // several profiles share a token, the first one in map order is returned.
    for (const auto& entry : m_profiles) {
        if (entry.second.videoSourceConfigurationToken() == token)
            return &entry.second;
    }
    return nullptr;
}

const char* ServiceContext::unknownSourceConfigurationOrProfile(const std::string* configurationToken,
                                                                const std::string* profileToken) const
{
    // A null pointer means that the request did not give that token, and it is not checked. The
    // configuration is tested before the profile, so a request with both tokens wrong is answered
    // with ter:NoConfig.
    if (configurationToken != nullptr && findProfileBySourceConfiguration(*configurationToken) == nullptr)
        return "ter:NoConfig";
    if (profileToken != nullptr && findProfile(*profileToken) == nullptr)
        return "ter:NoProfile";
    return nullptr;
}

void ServiceContext::setUser(const std::string& name, const std::string& password)
{
    m_userName = name;
    m_password = password;
}

std::string ServiceContext::address() const
{
    char text[NetInterface::kAddressTextSize] = {};
    // Only the first interface is asked, whatever others are held. With no interface, or when its
    // lookup fails, the result is an empty string, and the URLs built from it have no host.
    if (m_interfaces.empty() || m_interfaces.front().address(text) != 0)
        return std::string();
    return text;
}

std::string ServiceContext::serviceBaseUrl() const
{
    return "http://" + address() + ":" + std::to_string(m_port) + "/onvif/";
}

std::string ServiceContext::expandStreamUrl(const std::string& urlTemplate) const
{
    std::string url = urlTemplate;
    // A plain text search, not a printf format: only the first "%s" is replaced and other percent
    // signs stay as they are. A template without the marker is returned unchanged and costs no
    // address lookup.
    const size_t marker = url.find("%s");
    if (marker != std::string::npos)
        url.replace(marker, 2, address());
    return url;
}

std::string ServiceContext::readSerialNumber() const
{
    char serial[kSerialNumberSize] = {};
    if (m_registers.read(REG_SERIAL_NUMBER, serial, sizeof(serial)) != 0)
        return std::string();
    // The serial number may fill its register field to the last byte with no terminator, so the
    // length is bounded by the buffer instead of relying on a closing zero.
    return std::string(serial, strnlen(serial, sizeof(serial)));
}

std::string ServiceContext::makeHardwareId() const
{
    uint8_t mac[6] = {};
    // A failed read gives an identifier ending in twelve zeros instead of an empty one. If the
    // pipe read failed within a request, LiveRegisters has also marked that request, so the caller
    // can tell this from a real address.
    if (m_registers.read(REG_MAC_ADDRESS, mac, sizeof(mac)) != 0)
        std::memset(mac, 0, sizeof(mac));
    // The text takes 38 characters and a terminator, so it fits. The MAC bytes 00 11 22 AA BB CC
    // give a last group of 001122AABBCC.
    char text[40];
    std::snprintf(text, sizeof(text), "{C22B3928-B884-47E5-9A15-%02X%02X%02X%02X%02X%02X}", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

tds__DeviceServiceCapabilities* ServiceContext::deviceCapabilities(struct soap* soap) const
{
    // Objects made by the soap_new functions belong to the soap context and are freed with it;
    // callers must not delete them or keep them past the context's clean-up.
    tds__DeviceServiceCapabilities* caps = soap_new_tds__DeviceServiceCapabilities(soap);

    tds__NetworkCapabilities* network = soap_new_tds__NetworkCapabilities(soap);
    // These members are pointers because the attributes are optional: a null one is left out of
    // the answer, so each is set to state an explicit false or 0.
    network->IPFilter = soapValue(soap, false);
    network->ZeroConfiguration = soapValue(soap, false);
    network->IPVersion6 = soapValue(soap, false);
    network->DynDNS = soapValue(soap, false);
    network->Dot11Configuration = soapValue(soap, false);
    network->Dot1XConfigurations = soapValue(soap, 0);
    network->HostnameFromDHCP = soapValue(soap, false);
    network->NTP = soapValue(soap, 0);
    network->DHCPv6 = soapValue(soap, false);
    caps->Network = network;

    tds__SecurityCapabilities* security = soap_new_tds__SecurityCapabilities(soap);
    // The list holds the addresses of the pointer members, so the loop can give each its own
    // value. In the generated names _x002e stands for a dot: TLS1_x002e0 goes out as TLS1.0.
    for (bool** flag : {&security->TLS1_x002e0, &security->TLS1_x002e1, &security->TLS1_x002e2,
                        &security->OnboardKeyGeneration, &security->AccessPolicyConfig,
                        &security->DefaultAccessPolicy, &security->Dot1X,
                        &security->RemoteUserHandling, &security->X_x002e509Token,
                        &security->SAMLToken, &security->KerberosToken, &security->HttpDigest,
                        &security->RELToken})
        *flag = soapValue(soap, false);
    // Every protected operation requires a WS-Security UsernameToken.
    security->UsernameToken = soapValue(soap, true);
    security->MaxUsers = soapValue(soap, 0);
    security->MaxUserNameLength = soapValue(soap, 0);
    security->MaxPasswordLength = soapValue(soap, 0);
    caps->Security = security;

    tds__SystemCapabilities* system = soap_new_tds__SystemCapabilities(soap);
    // Nothing answers WS-Discovery probes or sends its messages, as GetCapabilities says.
    for (bool** flag : {&system->DiscoveryResolve, &system->DiscoveryBye, &system->RemoteDiscovery,
                        &system->SystemBackup, &system->SystemLogging, &system->FirmwareUpgrade,
                        &system->HttpFirmwareUpgrade, &system->HttpSystemBackup,
                        &system->HttpSystemLogging, &system->HttpSupportInformation,
                        &system->StorageConfiguration})
        *flag = soapValue(soap, false);
    caps->System = system;
    return caps;
}

trt__Capabilities* ServiceContext::mediaCapabilities(struct soap* soap) const
{
    trt__Capabilities* caps = soap_new_trt__Capabilities(soap);
    caps->ProfileCapabilities = soap_new_trt__ProfileCapabilities(soap);
    // A fixed number, repeated in media2Capabilities(); both must change together if the daemon is
    // to serve more profiles.
    caps->ProfileCapabilities->MaximumNumberOfProfiles = soapValue(soap, 2);
    caps->StreamingCapabilities = soap_new_trt__StreamingCapabilities(soap);
    caps->StreamingCapabilities->RTPMulticast = soapValue(soap, false);
    // _USCORE in a generated name stands for an underscore that belongs to the XML name, so this
    // one is RTP_TCP.
    caps->StreamingCapabilities->RTP_USCORETCP = soapValue(soap, true);
    caps->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = soapValue(soap, true);
    return caps;
}

tr2__Capabilities2* ServiceContext::media2Capabilities(struct soap* soap) const
{
    tr2__Capabilities2* caps = soap_new_tr2__Capabilities2(soap);
    caps->SnapshotUri = soapValue(soap, false);
    caps->Rotation = soapValue(soap, false);
    // GetVideoSourceModes lists no mode to switch to.
    caps->VideoSourceMode = soapValue(soap, false);
    caps->OSD = soapValue(soap, false);
    caps->TemporaryOSDText = soapValue(soap, false);
    caps->SourceMask = soapValue(soap, false);
    caps->ProfileCapabilities = soap_new_tr2__ProfileCapabilities(soap);
    caps->ProfileCapabilities->MaximumNumberOfProfiles = soapValue(soap, 2);
    caps->ProfileCapabilities->ConfigurationsSupported = soapText(soap, "VideoEncoder");
    caps->StreamingCapabilities = soap_new_tr2__StreamingCapabilities(soap);
    caps->StreamingCapabilities->RTSPStreaming = soapValue(soap, true);
    caps->StreamingCapabilities->RTPMulticast = soapValue(soap, false);
    caps->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = soapValue(soap, true);
    return caps;
}

tmd__Capabilities* ServiceContext::deviceIOCapabilities(struct soap* soap) const
{
    tmd__Capabilities* caps = soap_new_tmd__Capabilities(soap);
    // The counts here are plain members, not pointers, and are assigned directly. The 1 is fixed
    // and does not follow the number of sources added with addVideoSource().
    caps->VideoSources = 1;
    caps->VideoOutputs = 0;
    caps->AudioSources = 0;
    caps->AudioOutputs = 0;
    caps->RelayOutputs = 0;
    caps->SerialPorts = 0;
    caps->DigitalInputs = 0;
    caps->DigitalInputOptions = false;
    return caps;
}

tt__VideoSourceConfigurationOptions* ServiceContext::videoSourceConfigurationOptions(struct soap* soap) const
{
    const auto range = [soap](int min, int max) {
        tt__IntRange* value = soap_new_tt__IntRange(soap);
        value->Min = min;
        value->Max = max;
        return value;
    };
    int width = 0;
    int height = 0;
    tt__VideoSourceConfigurationOptions* options = soap_new_tt__VideoSourceConfigurationOptions(soap);
    for (const auto& entry : m_videoSources) {
        options->VideoSourceTokensAvailable.push_back(entry.first);
        // Width and height are maximised separately, so the result need not be the size of a real
        // source: 1920x1080 and 1280x1440 together give 1920x1440. Without sources both stay 0.
        width = std::max(width, entry.second.width);
        height = std::max(height, entry.second.height);
    }
    options->BoundsRange = soap_new_tt__IntRectangleRange(soap);
    // Both origin ranges hold only 0, so the bounds can differ in size but not in position.
    options->BoundsRange->XRange = range(0, 0);
    options->BoundsRange->YRange = range(0, 0);
    options->BoundsRange->WidthRange = range(0, width);
    options->BoundsRange->HeightRange = range(0, height);
    // Unlike the fixed 2 in the capability sets, this is the number of profiles held at the time
    // of the call.
    options->MaximumNumberOfProfiles = soap_new_int(soap);
    *options->MaximumNumberOfProfiles = static_cast<int>(m_profiles.size());
    return options;
}
