// Device service: the services and their addresses, identity, clock, scopes, user,
// capabilities and network settings.
#include "soapDeviceBindingService.h"

#include "clock/Clock.h"
#include "model/SoapValues.h"
#include "server/Faults.h"
#include "services/OperationLists.h"
#include "services/ServiceAccess.h"
#include "services/Trace.h"

#include <cstdio>
#include <ctime>

namespace {

// Answers the ONVIF device requests: each handler traces its name, and those with content fill the
// response with objects allocated on the request's soap context. Small builders in the unnamed
// namespace assemble the nested records. GetServices and GetCapabilities both start their
// addresses from serviceBaseUrl, so a client finds the same services through either.
// SetSystemDateAndTime checks the client's fields, converts them to a time_t and sets the Clock
// that GetSystemDateAndTime reads. Operations without logic of their own are generated by macros
// at the end.
constexpr const char* kDeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kMediaNamespace = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kMedia2Namespace = "http://www.onvif.org/ver20/media/wsdl";
constexpr const char* kDeviceIONamespace = "http://www.onvif.org/ver10/deviceIO/wsdl";

// Adds the service name, so that operations which several services share, such as
// GetServiceCapabilities, can be told apart in the trace.
void trace(const char* operation)
{
    traceOperation("Device", operation);
}

// The two parts are separate integers and not a decimal fraction: 2.5 is major 2 and minor 5,
// while 2.61 is major 2 and minor 61. The object is managed by the soap context, as with all
// soap_new functions of gSOAP, so callers must not delete it or keep it after the context is
// cleaned up.
tt__OnvifVersion* version(struct soap* soap, int major, int minor)
{
    tt__OnvifVersion* onvifVersion = soap_new_tt__OnvifVersion(soap);
    onvifVersion->Major = major;
    onvifVersion->Minor = minor;
    return onvifVersion;
}

// Takes the complete address, as nothing is prepended here. Capabilities is left unset;
// attachCapabilities fills it when the client asked for it.
tds__Service* service(struct soap* soap, const char* ns, const std::string& xaddr, int major,
                      int minor)
{
    tds__Service* entry = soap_new_tds__Service(soap);
    entry->Namespace = ns;
    entry->XAddr = xaddr;
    entry->Version = version(soap, major, minor);
    return entry;
}

// The capability record as the single element of a service entry's Capabilities.
void attachCapabilities(struct soap* soap, tds__Service* entry, const char* ns, const char* tag,
                        const void* capabilities, int type)
{
    // The schema leaves this element open, so the record is wrapped in a DOM element with its own
    // namespace and tag. The record arrives as a void pointer, and the type number alone tells
    // gSOAP how to serialize it: it must name the record's real type, or the memory would be read
    // as something else.
    entry->Capabilities = soap_new__tds__Service_Capabilities(soap);
    entry->Capabilities->__any = soap_dom_element(soap, ns, tag, capabilities, type);
}

// Builds the Device part of the GetCapabilities answer. The last path part is appended directly to
// base, so base must already end with its separator.
tt__DeviceCapabilities* deviceCapabilities(struct soap* soap, const std::string& base)
{
    tt__DeviceCapabilities* device = soap_new_tt__DeviceCapabilities(soap);
    device->XAddr = base + "device_service";
    device->Network = soap_new_tt__NetworkCapabilities(soap);
    device->System = soap_new_tt__SystemCapabilities(soap);
    device->System->SupportedVersions.push_back(version(soap, 18, 6));
    device->IO = soap_new_tt__IOCapabilities(soap);
    // Optional numbers are pointers in the generated types, so soapValue places the zero on the
    // soap context. A null pointer would drop the element from the answer instead of saying that
    // there are no connectors.
    device->IO->InputConnectors = soapValue(soap, 0);
    device->IO->RelayOutputs = soapValue(soap, 0);
    device->Security = soap_new_tt__SecurityCapabilities(soap);
    return device;
}

// Builds the Media part of the GetCapabilities answer. Multicast is stated as false rather than
// left out, while RTP over TCP, alone and inside RTSP, is offered.
tt__MediaCapabilities* mediaCapabilities(struct soap* soap, const std::string& base)
{
    tt__MediaCapabilities* media = soap_new_tt__MediaCapabilities(soap);
    media->XAddr = base + "Media";
    media->StreamingCapabilities = soap_new_tt__RealTimeStreamingCapabilities(soap);
    media->StreamingCapabilities->RTPMulticast = soapValue(soap, false);
    media->StreamingCapabilities->RTP_USCORETCP = soapValue(soap, true);
    media->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = soapValue(soap, true);
    media->Extension = soap_new_tt__MediaCapabilitiesExtension(soap);
    media->Extension->ProfileCapabilities = soap_new_tt__ProfileCapabilities(soap);
    // A constant that is not read from the profile map, so it does not follow a change in the
    // number of profiles.
    media->Extension->ProfileCapabilities->MaximumNumberOfProfiles = 2;
    return media;
}

// DeviceIO travels in the extension of the capabilities record, and GetCapabilities adds it only
// for the category All. The counts are constants: one video source and none of the other inputs
// and outputs.
tt__CapabilitiesExtension* deviceIOExtension(struct soap* soap, const std::string& base)
{
    tt__CapabilitiesExtension* extension = soap_new_tt__CapabilitiesExtension(soap);
    extension->DeviceIO = soap_new_tt__DeviceIOCapabilities(soap);
    extension->DeviceIO->XAddr = base + "DeviceIO";
    extension->DeviceIO->VideoSources = 1;
    extension->DeviceIO->VideoOutputs = 0;
    extension->DeviceIO->AudioSources = 0;
    extension->DeviceIO->AudioOutputs = 0;
    extension->DeviceIO->RelayOutputs = 0;
    return extension;
}

// A UTC time as a client gives it, each field as it came.
struct CalendarTime {
    // The full year, with months counted from 1, unlike std::tm, which counts years from 1900 and
    // months from 0. SetSystemDateAndTime converts between the two only after isSettableTime has
    // accepted the values.
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The Gregorian rule: 2024 passes the first test, 1900 fails both as a multiple of 100 but not of
// 400, and 2000 passes through the second.
bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A time that exists in the calendar (a second of 60 is a leap second) and that the clock
// can hold: from the epoch up to the last four-digit year.
bool isSettableTime(const CalendarTime& t)
{
    // February has its common length here; the leap day is added below.
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it serves as an index: month 13 would read past the
    // twelve entries and month 0 before the first.
    if (t.year < 1970 || t.year > 9999 || t.month < 1 || t.month > 12)
        return false;
    // February 2024 gives 28 + 1 = 29 days and February 2023 gives 28, so 29 February 2023 is
    // refused.
    const int days = kMonthDays[t.month - 1] + (t.month == 2 && isLeapYear(t.year) ? 1 : 0);
    // A second of 60 is accepted in any minute, not just the last of a day: 12:30:60 passes and
    // later becomes 12:31:00.
    return t.day >= 1 && t.day <= days && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

// Returns the fault status, so that a caller can set the fault and leave in one statement. The
// codes stay the same for each refusal, and only the reason text tells which check failed.
int invalidDateTime(struct soap* soap, const char* reason)
{
    return onvifFault(soap, FaultSide::Sender, "ter:InvalidArgVal", "ter:InvalidDateTime", reason);
}

// Reverses the offsets of std::tm: a tm_year of 124 and a tm_mon of 0 become the year 2024 and
// month 1.
tt__DateTime* dateTime(struct soap* soap, const std::tm& utc)
{
    tt__DateTime* value = soap_new_tt__DateTime(soap);
    value->Time = soap_new_tt__Time(soap);
    value->Time->Hour = utc.tm_hour;
    value->Time->Minute = utc.tm_min;
    value->Time->Second = utc.tm_sec;
    value->Date = soap_new_tt__Date(soap);
    value->Date->Year = utc.tm_year + 1900;
    value->Date->Month = utc.tm_mon + 1;
    value->Date->Day = utc.tm_mday;
    return value;
}

} // namespace

// Builds the four entries first and adds the capability records only when IncludeCapability is
// set; a null request counts as not asking. The last two arguments of each entry are the major and
// minor version of that service.
int DeviceBindingService::GetServices(_tds__GetServices* request, _tds__GetServicesResponse& response)
{
    trace("GetServices");
    const ServiceContext& context = serviceContext(soap);
    const std::string base = context.serviceBaseUrl();
    // The path parts must match those in the builders behind GetCapabilities, since a client may
    // take the address from either answer.
    tds__Service* device = service(soap, kDeviceNamespace, base + "device_service", 2, 5);
    tds__Service* media = service(soap, kMediaNamespace, base + "Media", 2, 61);
    tds__Service* media2 = service(soap, kMedia2Namespace, base + "Media2", 2, 61);
    tds__Service* deviceIO = service(soap, kDeviceIONamespace, base + "DeviceIO", 2, 6);
    if (request != nullptr && request->IncludeCapability) {
        // Namespace, tag, record and SOAP_TYPE constant describe one record together, so a change
        // of the record type needs its constant changed as well. The compiler cannot notice a
        // mismatch through the void pointer.
        attachCapabilities(soap, device, kDeviceNamespace, "tds:Capabilities",
                           context.deviceCapabilities(soap), SOAP_TYPE_tds__DeviceServiceCapabilities);
        attachCapabilities(soap, media, kMediaNamespace, "trt:Capabilities",
                           context.mediaCapabilities(soap), SOAP_TYPE_trt__Capabilities);
        attachCapabilities(soap, media2, kMedia2Namespace, "tr2:Capabilities",
                           context.media2Capabilities(soap), SOAP_TYPE_tr2__Capabilities2);
        attachCapabilities(soap, deviceIO, kDeviceIONamespace, "tmd:Capabilities",
                           context.deviceIOCapabilities(soap), SOAP_TYPE_tmd__Capabilities);
    }
    response.Service = {device, media, media2, deviceIO};
    return SOAP_OK;
}

// Returns the record that GetServices embeds in the device entry, taken from the same context
// call, so the two answers agree.
int DeviceBindingService::GetServiceCapabilities(_tds__GetServiceCapabilities*,
                                                 _tds__GetServiceCapabilitiesResponse& response)
{
    trace("GetServiceCapabilities");
    response.Capabilities = serviceContext(soap).deviceCapabilities(soap);
    return SOAP_OK;
}

int DeviceBindingService::GetDeviceInformation(_tds__GetDeviceInformation*,
                                               _tds__GetDeviceInformationResponse& response)
{
    trace("GetDeviceInformation");
    const ServiceContext& context = serviceContext(soap);
    response.Manufacturer = context.manufacturer();
    response.Model = context.model();
    response.FirmwareVersion = context.firmwareVersion();
    response.SerialNumber = context.readSerialNumber();
    response.HardwareId = context.makeHardwareId();
    return SOAP_OK;
}

// The checks run from the missing request over the kind of setting and the missing parts to
// impossible values. The clock is touched only after all of them, so a refused request leaves the
// time as it was.
int DeviceBindingService::SetSystemDateAndTime(_tds__SetSystemDateAndTime* request,
                                               _tds__SetSystemDateAndTimeResponse&)
{
    trace("SetSystemDateAndTime");
    if (request == nullptr)
        return invalidDateTime(soap, "The request carries no time setting");
    // The device keeps no NTP client that this setting could start.
    if (request->DateTimeType != tt__SetDateTimeType__Manual)
        return actionNotSupported(soap);
    // The zone is only logged. The time itself comes from UTCDateTime alone, so no offset is
    // applied to it.
    if (request->TimeZone != nullptr)
        std::fprintf(stderr, "time zone = %s\n", request->TimeZone->TZ.c_str());
    // Date and Time are pointers of their own inside UTCDateTime, so all three need a test before
    // any field is read.
    const tt__DateTime* utc = request->UTCDateTime;
    if (utc == nullptr || utc->Date == nullptr || utc->Time == nullptr)
        return invalidDateTime(soap, "A manual time setting needs UTCDateTime with Date and Time");
    // The initializers follow the declaration order of CalendarTime. As all fields are int,
    // swapping two of them in the struct would compile and silently mix up the values.
    const CalendarTime fields{utc->Date->Year, utc->Date->Month, utc->Date->Day,
                              utc->Time->Hour, utc->Time->Minute, utc->Time->Second};
    if (!isSettableTime(fields))
        return invalidDateTime(soap, "The date or time does not exist or lies outside 1970 to 9999");

    // Every field is within its calendar range, so none of this arithmetic can overflow.
    std::tm broken{};
    broken.tm_sec = fields.second;
    broken.tm_min = fields.minute;
    broken.tm_hour = fields.hour;
    broken.tm_mday = fields.day;
    // Moves to the offsets of std::tm: 15 March 2024 gives a tm_mon of 2 and a tm_year of 124.
    broken.tm_mon = fields.month - 1;
    broken.tm_year = fields.year - 1900;
    // UTC has no daylight saving time, so the flag is off.
    broken.tm_isdst = 0;
    // Read as UTC; a leap second carries over (23:59:60 is the next day's 00:00:00).
    const time_t when = timegm(&broken);
    // Without a clock the setting fails as a fault of the receiver, since the request itself was
    // valid by now. GetSystemDateAndTime differs here: it falls back to the system time.
    Clock* clock = serviceContext(soap).clock();
    if (clock == nullptr || clock->set(when) != 0)
        return onvifFault(soap, FaultSide::Receiver, "ter:Action", nullptr,
                          "The device clock could not be set");
    // timegm has normalized the struct by now, so a leap second shows up already carried over.
    // Year and month are printed with the offsets of std::tm, so March 2024 appears as 124 and 2.
    std::fprintf(stderr, "set time => %d %d %d %d %d %d", broken.tm_year, broken.tm_mon,
                 broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
    return SOAP_OK;
}

int DeviceBindingService::GetSystemDateAndTime(_tds__GetSystemDateAndTime*,
                                               _tds__GetSystemDateAndTimeResponse& response)
{
    trace("GetSystemDateAndTime");
    const Clock* clock = serviceContext(soap).clock();
    // The configured clock takes precedence, so that a time set through SetSystemDateAndTime is
    // read back from the same source. The system time serves when there is none.
    const time_t now = clock != nullptr ? clock->now() : std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    tt__SystemDateTime* value = soap_new_tt__SystemDateTime(soap);
    // Agrees with SetSystemDateAndTime, which accepts only the manual type.
    value->DateTimeType = tt__SetDateTimeType__Manual;
    // gmtime_r yields UTC and sets the flag to 0, so the answer is false.
    value->DaylightSavings = utc.tm_isdst > 0;
    value->TimeZone = soap_new_tt__TimeZone(soap);
    // tm_zone is an extension to the standard struct. The fallback keeps a null pointer away from
    // the string assignment, where it would be undefined behaviour.
    value->TimeZone->TZ = utc.tm_zone != nullptr ? utc.tm_zone : "GMT";
    value->UTCDateTime = dateTime(soap, utc);
    response.SystemDateAndTime = value;
    return SOAP_OK;
}

int DeviceBindingService::GetScopes(_tds__GetScopes*, _tds__GetScopesResponse& response)
{
    trace("GetScopes");
    for (const std::string& item : serviceContext(soap).scopes()) {
        tt__Scope* scope = soap_new_tt__Scope(soap);
        // Fixed tells the client that it can neither change nor remove the scope.
        scope->ScopeDef = tt__ScopeDefinition__Fixed;
        scope->ScopeItem = item;
        response.Scopes.push_back(scope);
    }
    return SOAP_OK;
}

int DeviceBindingService::GetUsers(_tds__GetUsers*, _tds__GetUsersResponse& response)
{
    trace("GetUsers");
    const ServiceContext& context = serviceContext(soap);
    // Without a configured user the list stays empty and the request still succeeds.
    if (context.userName().empty())
        return SOAP_OK;
    // The password stays on the device: the answer names the user and its level only.
    tt__User* user = soap_new_tt__User(soap);
    user->Username = context.userName();
    // The one configured user is reported as administrator whatever its name, as no level is
    // stored with it here.
    user->UserLevel = tt__UserLevel__Administrator;
    response.User.push_back(user);
    return SOAP_OK;
}

int DeviceBindingService::GetCapabilities(_tds__GetCapabilities* request,
                                          _tds__GetCapabilitiesResponse& response)
{
    trace("GetCapabilities");
    // A copy, so that the default category can be added below without changing the request.
    std::vector<tt__CapabilityCategory> categories;
    if (request != nullptr)
        categories = request->Category;
    // Naming no category means asking for all, and a null request ends up here too.
    if (categories.empty())
        categories.push_back(tt__CapabilityCategory__All);

    const std::string base = serviceContext(soap).serviceBaseUrl();
    tt__Capabilities* caps = soap_new_tt__Capabilities(soap);
    // Categories may repeat or overlap, and the null tests keep a part from being built twice:
    // Device followed by All builds the Device part once, then adds Media and the extension. A
    // category with no branch here adds nothing.
    for (tt__CapabilityCategory category : categories) {
        const bool all = category == tt__CapabilityCategory__All;
        if ((all || category == tt__CapabilityCategory__Device) && caps->Device == nullptr)
            caps->Device = deviceCapabilities(soap, base);
        if ((all || category == tt__CapabilityCategory__Media) && caps->Media == nullptr)
            caps->Media = mediaCapabilities(soap, base);
        if (all && caps->Extension == nullptr)
            caps->Extension = deviceIOExtension(soap, base);
    }
    response.Capabilities = caps;
    return SOAP_OK;
}

int DeviceBindingService::GetNetworkInterfaces(_tds__GetNetworkInterfaces*,
                                               _tds__GetNetworkInterfacesResponse& response)
{
    trace("GetNetworkInterfaces");
    for (const NetInterface& entry : serviceContext(soap).interfaces()) {
        // The sizes come from NetInterface itself, which writes into these buffers, and the zero
        // fill makes each a valid empty string from the start.
        char address[NetInterface::kAddressTextSize] = {};
        char mac[NetInterface::kMacTextSize] = {};
        entry.address(address);
        entry.macAddress(mac);

        tt__NetworkInterface* item = soap_new_tt__NetworkInterface(soap);
        // Clients name the interface by this token in later requests: its name is unique.
        item->token = entry.name();
        item->Enabled = true;
        item->Info = soap_new_tt__NetworkInterfaceInfo(soap);
        // The token above is a plain string, while the optional Name is a pointer and needs its
        // text placed on the soap context.
        item->Info->Name = soapText(soap, entry.name());
        item->Info->HwAddress = mac;
        item->IPv4 = soap_new_tt__IPv4NetworkInterface(soap);
        item->IPv4->Enabled = false;
        item->IPv4->Config = soap_new_tt__IPv4Configuration(soap);
        item->IPv4->Config->DHCP = false;
        // The current address is reported as a manual entry, in line with DHCP being false. The
        // prefix length counts the network bits, so 24 stands for the mask 255.255.255.0.
        tt__PrefixedIPv4Address* manual = soap_new_tt__PrefixedIPv4Address(soap);
        manual->Address = address;
        manual->PrefixLength = entry.prefixLength();
        item->IPv4->Config->Manual.push_back(manual);
        response.NetworkInterfaces.push_back(item);
    }
    return SOAP_OK;
}

// A constant answer that reads nothing from the context: 80 and 554 are the standard ports of HTTP
// and RTSP, and they do not follow a port configured elsewhere. Port is a list, as a protocol may
// have several.
int DeviceBindingService::GetNetworkProtocols(_tds__GetNetworkProtocols*,
                                              _tds__GetNetworkProtocolsResponse& response)
{
    trace("GetNetworkProtocols");
    tt__NetworkProtocol* http = soap_new_tt__NetworkProtocol(soap);
    http->Name = tt__NetworkProtocolType__HTTP;
    http->Enabled = false;
    http->Port.push_back(80);
    tt__NetworkProtocol* rtsp = soap_new_tt__NetworkProtocol(soap);
    rtsp->Name = tt__NetworkProtocolType__RTSP;
    rtsp->Enabled = true;
    rtsp->Port.push_back(554);
    response.NetworkProtocols = {http, rtsp};
    return SOAP_OK;
}

// The # operator turns the operation's name into the traced text, so the trace cannot drift from
// the method name. Request and Response are the generated message types, and the response keeps
// its defaults.
#define DEVICE_EMPTY_OPERATION(name, Request, Response)                                          \
    int DeviceBindingService::name(Request*, Response&)                                          \
    {                                                                                            \
        trace(#name);                                                                            \
        return SOAP_OK;                                                                          \
    }
// Expands into one handler per list entry. An operation that moves to a written handler must leave
// its list, or the method would be defined twice.
DEVICE_EMPTY_OPERATIONS(DEVICE_EMPTY_OPERATION)
#undef DEVICE_EMPTY_OPERATION

#define DEVICE_UNSUPPORTED_OPERATION(name, Request, Response)                                    \
    int DeviceBindingService::name(Request*, Response&)                                          \
    {                                                                                            \
        trace(#name);                                                                            \
        return actionNotSupported(soap);                                                         \
    }
DEVICE_UNSUPPORTED_OPERATIONS(DEVICE_UNSUPPORTED_OPERATION)
#undef DEVICE_UNSUPPORTED_OPERATION

#define DEVICE_UNKNOWN_TOKEN_OPERATION(name, Request, Response, detailCode)                      \
    int DeviceBindingService::name(Request*, Response&)                                          \
    {                                                                                            \
        trace(#name);                                                                            \
        return unknownToken(soap, detailCode);                                                   \
    }
DEVICE_UNKNOWN_TOKEN_OPERATIONS(DEVICE_UNKNOWN_TOKEN_OPERATION)
#undef DEVICE_UNKNOWN_TOKEN_OPERATION
