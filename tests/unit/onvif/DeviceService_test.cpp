// Device service answers through the request loop.
#include "support/OnvifHarness.h"

#include "soapDeviceBindingService.h"

#include <fstream>

using namespace onvif_test;

namespace {

// IncludeCapability is sent in both cases, so false reaches the service as an explicit value and
// not as a missing element. The leading std::string makes the first plus a string concatenation; a
// literal and a char pointer cannot be added.
std::string getServices(bool withCapabilities)
{
    return std::string("<tds:GetServices><tds:IncludeCapability>") + (withCapabilities ? "true" : "false") +
           "</tds:IncludeCapability></tds:GetServices>";
}

// Sends the request once without and once with capabilities and holds both replies against one
// table. Asking for capabilities may therefore add to an entry but must not change its place,
// address or version. Neither call carries credentials, so the list has to be open to a client
// that has not logged in.
TEST(DeviceServices, FourServicesInOrderWithTheirAddressesAndVersions)
{
    OnvifHarness harness;
    // Row order is part of the expectation, because row i is compared with Service[i]. The
    // namespace serves twice: for the entry itself and for the capability element inside it.
    const struct {
        const char* ns;
        const char* xaddr;
        int major;
        int minor;
        const char* capabilityTag;
    } expected[] = {
        {"http://www.onvif.org/ver10/device/wsdl", "http://127.0.0.1:80/onvif/device_service", 2, 5, "tds:Capabilities"},
        {"http://www.onvif.org/ver10/media/wsdl", "http://127.0.0.1:80/onvif/Media", 2, 61, "trt:Capabilities"},
        {"http://www.onvif.org/ver20/media/wsdl", "http://127.0.0.1:80/onvif/Media2", 2, 61, "tr2:Capabilities"},
        {"http://www.onvif.org/ver10/deviceIO/wsdl", "http://127.0.0.1:80/onvif/DeviceIO", 2, 6, "tmd:Capabilities"},
    };
    for (bool withCapabilities : {false, true}) {
        SCOPED_TRACE(withCapabilities);
        auto reply = harness.call(getServices(withCapabilities), Auth::None);
        // The result is null when the reply holds something other than this element, such as a
        // fault. ASSERT ends the test there because the lines below follow the pointer, and the
        // XML is printed to show what came instead.
        auto* services = reply->get<_tds__GetServicesResponse>("tds:GetServicesResponse");
        ASSERT_NE(services, nullptr) << reply->xml();
        ASSERT_EQ(services->Service.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            const tds__Service* service = services->Service[i];
            EXPECT_EQ(service->Namespace, expected[i].ns);
            EXPECT_EQ(service->XAddr, expected[i].xaddr);
            EXPECT_EQ(service->Version->Major, expected[i].major);
            EXPECT_EQ(service->Version->Minor, expected[i].minor);
            // When capabilities were not asked for, the pointer has to be null and not an empty
            // element. The continue keeps the string checks below from following it.
            if (!withCapabilities) {
                EXPECT_EQ(service->Capabilities, nullptr);
                continue;
            }
            ASSERT_NE(service->Capabilities, nullptr);
            // The capabilities come as a generic XML element, so its name and namespace are plain
            // C strings. EXPECT_STREQ compares their characters, where EXPECT_EQ would compare two
            // addresses.
            EXPECT_STREQ(service->Capabilities->__any.name, expected[i].capabilityTag);
            EXPECT_STREQ(service->Capabilities->__any.nstr, expected[i].ns);
        }
    }
}

// Searches the serialised text, since the records sit inside generic elements with no typed
// members to follow. Where a fragment spans several attributes, their order is pinned along with
// their values.
TEST(DeviceServices, CapabilityElementsCarryTheirRecords)
{
    OnvifHarness harness;
    auto reply = harness.call(getServices(true), Auth::None);
    const std::string& xml = reply->xml();
    for (const char* fragment : {"<tds:Network IPFilter=\"false\"",
                                 "<tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"false\" RemoteDiscovery=\"false\"",
                                 "<trt:ProfileCapabilities MaximumNumberOfProfiles=\"2\"",
                                 "RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"",
                                 "ConfigurationsSupported=\"VideoEncoder\"",
                                 "VideoSources=\"1\""})
        EXPECT_NE(xml.find(fragment), std::string::npos) << fragment << "\n" << xml;
    // Each capability element stands as its own: no type a client would have to look up in
    // another service's description.
    EXPECT_EQ(xml.find("xsi:type"), std::string::npos) << xml;
}

// Each case sends a set of categories and states which of three parts must be there. A part that
// was not selected must be a null pointer, and the detailed checks run under the same flags so
// that they do not follow a part that is meant to be absent.
TEST(DeviceCapabilities, CategoriesSelectTheParts)
{
    OnvifHarness harness;
    // No category at all means the same as All. Naming Device twice gives what naming it once
    // gives. PTZ alone is still answered, with none of the checked parts present, and Events is
    // passed over so that the Media beside it counts.
    const struct {
        const char* categories;
        bool device;
        bool media;
        bool deviceIO;
    } cases[] = {
        {"", true, true, true},
        {"<tds:Category>All</tds:Category>", true, true, true},
        {"<tds:Category>Media</tds:Category>", false, true, false},
        {"<tds:Category>Device</tds:Category><tds:Category>Device</tds:Category>", true, false, false},
        {"<tds:Category>PTZ</tds:Category>", false, false, false},
        {"<tds:Category>Events</tds:Category><tds:Category>Media</tds:Category>", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.categories);
        auto reply = harness.call(std::string("<tds:GetCapabilities>") + c.categories + "</tds:GetCapabilities>",
                                  Auth::None);
        auto* response = reply->get<_tds__GetCapabilitiesResponse>("tds:GetCapabilitiesResponse");
        ASSERT_NE(response, nullptr) << reply->xml();
        const tt__Capabilities* caps = response->Capabilities;
        ASSERT_NE(caps, nullptr);
        EXPECT_EQ(caps->Device != nullptr, c.device);
        EXPECT_EQ(caps->Media != nullptr, c.media);
        // DeviceIO sits one level deeper than the other parts. The && stops before a null
        // extension is followed, and a missing extension counts as DeviceIO not given.
        EXPECT_EQ(caps->Extension != nullptr && caps->Extension->DeviceIO != nullptr, c.deviceIO);
        EXPECT_EQ(caps->PTZ, nullptr);
        if (c.device) {
            EXPECT_EQ(caps->Device->XAddr, "http://127.0.0.1:80/onvif/device_service");
            ASSERT_EQ(caps->Device->System->SupportedVersions.size(), 1u);
            // The pair 18 and 6 is a different number from the 2 and 5 that GetServices gives for
            // the device service, so the two answers cannot share one version value.
            EXPECT_EQ(caps->Device->System->SupportedVersions[0]->Major, 18);
            EXPECT_EQ(caps->Device->System->SupportedVersions[0]->Minor, 6);
            EXPECT_EQ(*caps->Device->IO->InputConnectors, 0);
            // gSOAP writes characters that a C++ name cannot hold as codes: _x002e is a dot, so
            // the member stands for the attribute TLS1.2.
            EXPECT_FALSE(caps->Device->Security->TLS1_x002e2);
        }
        if (c.media) {
            EXPECT_EQ(caps->Media->XAddr, "http://127.0.0.1:80/onvif/Media");
            // In gSOAP names _USCORE is a literal underscore, so the member is the attribute
            // RTP_RTSP_TCP. It is optional and therefore a pointer, which is why it is
            // dereferenced before the check.
            EXPECT_TRUE(*caps->Media->StreamingCapabilities->RTP_USCORERTSP_USCORETCP);
            EXPECT_EQ(caps->Media->Extension->ProfileCapabilities->MaximumNumberOfProfiles, 2);
        }
        if (c.deviceIO) {
            EXPECT_EQ(caps->Extension->DeviceIO->XAddr, "http://127.0.0.1:80/onvif/DeviceIO");
            EXPECT_EQ(caps->Extension->DeviceIO->VideoSources, 1);
            EXPECT_EQ(caps->Extension->DeviceIO->VideoOutputs, 0);
        }
    }
}

// Writes an identity into the fake camera's registers, asks, then stops the camera and asks again.
// The answered half comes first so that the later fault can be put down to the camera being gone
// and not to the request.
TEST(DeviceInformation, IdentityAndLiveIdentifiers)
{
    OnvifHarness harness;
    const std::string serial = "Q5SE2410A0000042";
    // One byte more than the text is written, 17 for these 16 characters, so the terminating zero
    // goes along and marks the end whatever the registers held before.
    harness.server().setBytes(0x21010, serial.c_str(), serial.size() + 1);
    const uint8_t mac[6] = {0x00, 0x50, 0x00, 0x10, 0xAB, 0x0C};
    harness.server().setBytes(0x21000, mac, sizeof(mac));
    auto reply = harness.call("<tds:GetDeviceInformation/>");
    auto* info = reply->get<_tds__GetDeviceInformationResponse>("tds:GetDeviceInformationResponse");
    ASSERT_NE(info, nullptr) << reply->xml();
    EXPECT_EQ(info->Manufacturer, "MARQUEL");
    EXPECT_EQ(info->Model, "Vorkan7-42QX");
    EXPECT_EQ(info->FirmwareVersion, "1.5.11");
    EXPECT_EQ(info->SerialNumber, serial);
    // The last group is the six MAC bytes in order as upper-case hex with leading zeros kept: 00
    // 50 00 10 AB 0C becomes 00500010AB0C.
    EXPECT_EQ(info->HardwareId, "{C22B3928-B884-47E5-9A15-00500010AB0C}");

    // Without the camera's identity there is no answer to give: an empty serial number
    // and a zero hardware id would pass for the camera's own.
    harness.server().stop();
    auto offline = harness.call("<tds:GetDeviceInformation/>");
    EXPECT_EQ(offline->get<_tds__GetDeviceInformationResponse>("tds:GetDeviceInformationResponse"), nullptr);
    EXPECT_EQ(offline->fault().code, "SOAP-ENV:Receiver") << offline->xml();
}

// The zone and the daylight flag are the same for every caller; only the type and the date vary.
// The utc text goes in verbatim, so an empty string leaves the whole UTCDateTime element out,
// which one of the refused cases relies on.
std::string setTime(const char* type, const char* utc)
{
    return std::string("<tds:SetSystemDateAndTime><tds:DateTimeType>") + type +
           "</tds:DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings>"
           "<tds:TimeZone><tt:TZ>CET-1</tt:TZ></tds:TimeZone>" + utc + "</tds:SetSystemDateAndTime>";
}

// A setting that went through shows up here as the word set and the seconds since the epoch. The
// tests take an empty result as proof that the clock was left alone.
std::string clockLog(OnvifHarness& harness)
{
    return harness.root().read("/clock.log");
}

// Second 60 is let through as a leap second and carried over: 31 January 23:59:60 becomes 1
// February 00:00:00. The carry passes through minute, hour, day and month, so a setter that kept
// the fields as sent would fail here.
TEST(DeviceClock, ManualTimeIsNormalisedAndReportedBack)
{
    OnvifHarness harness;
    auto reply = harness.call(setTime("Manual",
        "<tds:UTCDateTime><tt:Time><tt:Hour>23</tt:Hour><tt:Minute>59</tt:Minute><tt:Second>60</tt:Second></tt:Time>"
        "<tt:Date><tt:Year>2024</tt:Year><tt:Month>1</tt:Month><tt:Day>31</tt:Day></tt:Date></tds:UTCDateTime>"));
    EXPECT_EQ(reply->status(), "200 OK") << reply->xml();
    EXPECT_NE(reply->diagnostics().find("time zone = CET-1\n"), std::string::npos);
    // The trace counts as struct tm does, years from 1900 and months from 0, so 124 1 1 is 1
    // February 2024.
    EXPECT_NE(reply->diagnostics().find("set time => 124 1 1 0 0 0"), std::string::npos) << reply->diagnostics();
    EXPECT_EQ(clockLog(harness), "set 1706745600\n");  // 2024-02-01T00:00:00Z

    auto now = harness.call("<tds:GetSystemDateAndTime/>", Auth::None);
    auto* answer = now->get<_tds__GetSystemDateAndTimeResponse>("tds:GetSystemDateAndTimeResponse");
    ASSERT_NE(answer, nullptr);
    const tt__SystemDateTime* value = answer->SystemDateAndTime;
    EXPECT_EQ(value->DateTimeType, tt__SetDateTimeType__Manual);
    EXPECT_FALSE(value->DaylightSavings);
    // CET-1 was sent, yet the answer has to name GMT, in line with the UTC time it carries. The
    // zone from the request shows only in the trace checked above.
    EXPECT_EQ(value->TimeZone->TZ, "GMT");
    EXPECT_EQ(value->UTCDateTime->Date->Year, 2024);
    EXPECT_EQ(value->UTCDateTime->Date->Month, 2);
    EXPECT_EQ(value->UTCDateTime->Date->Day, 1);
    EXPECT_EQ(value->UTCDateTime->Time->Hour, 0);
    // The clock may run on between setting and asking, so a minute of 0 or 1 is accepted. An exact
    // comparison would fail on a slow machine.
    EXPECT_LE(value->UTCDateTime->Time->Minute, 1);
    EXPECT_EQ(value->LocalDateTime, nullptr);
}

// The parts are strings and not numbers so that a case can send any text, including the ends of
// the 32-bit range. The arguments run from year to second, while the XML puts Time before Date.
std::string utcDateTime(const std::string& year, const std::string& month, const std::string& day,
                        const std::string& hour, const std::string& minute, const std::string& second)
{
    return "<tds:UTCDateTime><tt:Time><tt:Hour>" + hour + "</tt:Hour><tt:Minute>" + minute +
           "</tt:Minute><tt:Second>" + second + "</tt:Second></tt:Time><tt:Date><tt:Year>" + year +
           "</tt:Year><tt:Month>" + month + "</tt:Month><tt:Day>" + day + "</tt:Day></tt:Date></tds:UTCDateTime>";
}

// The date sent with NTP is a valid one, so the refusal has to come from the type alone. An empty
// clock log shows that the date was not used as a manual time instead.
TEST(DeviceClock, NtpIsNotCarriedOutAndTheClockStays)
{
    OnvifHarness harness;
    auto reply = harness.call(setTime("NTP", utcDateTime("2024", "1", "1", "0", "0", "0").c_str()));
    expectAnswer(*reply, "ter:ActionNotSupported", "");
    EXPECT_EQ(clockLog(harness), "");
}

// Runs every bad date against one harness and looks at the clock log once at the end, where a
// single accepted case would leave a line. The second half then sets the nearest dates that do
// exist, so that a check that refuses too much fails as well.
TEST(DeviceClock, TimesThatDoNotExistAreRefusedAndTheClockStays)
{
    OnvifHarness harness;
    // The extreme values matter because taking 1 from the lowest month, or 1900 from the lowest
    // year, overflows an int; the range has to be checked before such arithmetic. One second
    // before the epoch is -1, the value C time functions also return on failure. 2100 divides by
    // 100 but not by 400, so it has no 29 February.
    const struct {
        const char* what;
        std::string utc;
    } refused[] = {
        {"no UTCDateTime", ""},
        {"no Date", "<tds:UTCDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>2</tt:Minute><tt:Second>3</tt:Second></tt:Time></tds:UTCDateTime>"},
        {"no Time", "<tds:UTCDateTime><tt:Date><tt:Year>2024</tt:Year><tt:Month>1</tt:Month><tt:Day>1</tt:Day></tt:Date></tds:UTCDateTime>"},
        {"month 0", utcDateTime("2024", "0", "1", "0", "0", "0")},
        {"month 13", utcDateTime("2024", "13", "1", "0", "0", "0")},
        {"lowest month", utcDateTime("2024", "-2147483648", "1", "0", "0", "0")},
        {"highest month", utcDateTime("2024", "2147483647", "1", "0", "0", "0")},
        {"lowest year", utcDateTime("-2147483648", "1", "1", "0", "0", "0")},
        {"highest year", utcDateTime("2147483647", "12", "31", "23", "59", "59")},
        {"before the epoch", utcDateTime("1969", "12", "31", "23", "59", "59")},
        {"five-digit year", utcDateTime("10000", "1", "1", "0", "0", "0")},
        {"day 0", utcDateTime("2024", "1", "0", "0", "0", "0")},
        {"31 April", utcDateTime("2024", "4", "31", "0", "0", "0")},
        {"29 February of a common year", utcDateTime("2023", "2", "29", "0", "0", "0")},
        {"29 February 2100", utcDateTime("2100", "2", "29", "0", "0", "0")},
        {"lowest day", utcDateTime("2024", "1", "-2147483648", "0", "0", "0")},
        {"hour 24", utcDateTime("2024", "1", "1", "24", "0", "0")},
        {"negative hour", utcDateTime("2024", "1", "1", "-1", "0", "0")},
        {"minute 60", utcDateTime("2024", "1", "1", "0", "60", "0")},
        {"second 61", utcDateTime("2024", "1", "1", "0", "0", "61")},
        {"highest second", utcDateTime("2024", "1", "1", "0", "0", "2147483647")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto reply = harness.call(setTime("Manual", c.utc.c_str()));
        expectAnswer(*reply, "ter:InvalidArgVal", "ter:InvalidDateTime");
    }
    EXPECT_EQ(clockLog(harness), "");

    // The edges that exist are set.
    const struct {
        const char* what;
        std::string utc;
        const char* recorded;
    } accepted[] = {
        {"the epoch", utcDateTime("1970", "1", "1", "0", "0", "0"), "set 0\n"},
        {"29 February of a leap year", utcDateTime("2000", "2", "29", "12", "0", "0"), "set 951825600\n"},
        {"the last second of 9999", utcDateTime("9999", "12", "31", "23", "59", "59"), "set 253402300799\n"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.what);
        // Emptied before each case so that the exact comparison below sees this setting alone and
        // not the lines of earlier ones.
        harness.root().write("/clock.log", "");
        expectAnswer(*harness.call(setTime("Manual", c.utc.c_str())), "", "");
        EXPECT_EQ(clockLog(harness), c.recorded);
    }
}

// The date is valid in both calls, so only the clock's refusal can make the first one fail, and
// the fault must blame the receiving side and not the client. The second call shows that the
// refusal leaves nothing behind that blocks a later setting.
TEST(DeviceClock, AClockThatCannotBeSetIsTheDevicesFault)
{
    OnvifHarness harness;
    harness.clock().refuseSettings(true);
    auto reply = harness.call(setTime("Manual", utcDateTime("2024", "6", "1", "12", "0", "0").c_str()));
    const Fault fault = reply->fault();
    EXPECT_EQ(fault.code, "SOAP-ENV:Receiver") << reply->xml();
    EXPECT_EQ(fault.subcode, "ter:Action");
    EXPECT_EQ(reply->diagnostics().find("set time =>"), std::string::npos) << "nothing was set";

    harness.clock().refuseSettings(false);
    expectAnswer(*harness.call(setTime("Manual", utcDateTime("2024", "6", "1", "12", "0", "0").c_str())), "", "");
    EXPECT_EQ(clockLog(harness), "set 1717243200\n");
}

TEST(DeviceLists, ScopesUsersAndProtocols)
{
    OnvifHarness harness;
    auto scopes = harness.call("<tds:GetScopes/>");
    auto* scopeList = scopes->get<_tds__GetScopesResponse>("tds:GetScopesResponse");
    ASSERT_NE(scopeList, nullptr);
    ASSERT_EQ(scopeList->Scopes.size(), 3u);
    EXPECT_EQ(scopeList->Scopes[0]->ScopeItem, "onvif://www.onvif.org/name/Vorkan7-42QX");
    EXPECT_EQ(scopeList->Scopes[1]->ScopeItem, "onvif://www.onvif.org/location/country/korea");
    EXPECT_EQ(scopeList->Scopes[2]->ScopeItem, "onvif://www.onvif.org/Profile/S");
    EXPECT_EQ(scopeList->Scopes[0]->ScopeDef, tt__ScopeDefinition__Fixed);

    auto users = harness.call("<tds:GetUsers/>");
    auto* userList = users->get<_tds__GetUsersResponse>("tds:GetUsersResponse");
    ASSERT_NE(userList, nullptr);
    ASSERT_EQ(userList->User.size(), 1u);
    EXPECT_EQ(userList->User[0]->Username, kUser);
    // The password pointer has to be null, so the answer leaves the element out altogether and
    // does not send an empty one.
    EXPECT_EQ(userList->User[0]->Password, nullptr);
    EXPECT_EQ(userList->User[0]->UserLevel, tt__UserLevel__Administrator);

    auto protocols = harness.call("<tds:GetNetworkProtocols/>");
    auto* protocolList = protocols->get<_tds__GetNetworkProtocolsResponse>("tds:GetNetworkProtocolsResponse");
    ASSERT_NE(protocolList, nullptr);
    ASSERT_EQ(protocolList->NetworkProtocols.size(), 2u);
    EXPECT_EQ(protocolList->NetworkProtocols[0]->Name, tt__NetworkProtocolType__HTTP);
    // HTTP is reported as disabled although its port is given; the flag and the port are checked
    // separately, so neither may be derived from the other.
    EXPECT_FALSE(protocolList->NetworkProtocols[0]->Enabled);
    EXPECT_EQ(protocolList->NetworkProtocols[0]->Port, std::vector<int>{80});
    EXPECT_EQ(protocolList->NetworkProtocols[1]->Name, tt__NetworkProtocolType__RTSP);
    EXPECT_TRUE(protocolList->NetworkProtocols[1]->Enabled);
    EXPECT_EQ(protocolList->NetworkProtocols[1]->Port, std::vector<int>{554});
}

// The user is cleared after the harness has started, unlike in the next test, and the request
// still has to be answered. An empty name then means an empty list and not one entry with a blank
// name.
TEST(DeviceLists, AnEmptyUserNameListsNoUser)
{
    OnvifHarness harness;
    harness.daemon().context().setUser("", "");
    auto users = harness.call("<tds:GetUsers/>");
    auto* userList = users->get<_tds__GetUsersResponse>("tds:GetUsersResponse");
    ASSERT_NE(userList, nullptr) << users->xml();
    EXPECT_TRUE(userList->User.empty());
}

TEST(DeviceLists, NoAccountMeansNoLogin)
{
    DaemonSettings settings = testSettings();
    // Both have to be cleared before the harness is built from these settings. The request then
    // sends the same empty name and password, so a plain comparison would match; the call must be
    // refused all the same.
    settings.userName = "";
    settings.password = "";
    OnvifHarness harness(settings);
    Request request;
    request.body = "<tds:GetUsers/>";
    request.auth = Auth::Text;
    request.user = "";
    request.password = "";
    EXPECT_EQ(harness.call(request)->status(), "400 Bad Request");
}

TEST(DeviceNetwork, InterfacesFromTheKernel)
{
    OnvifHarness harness;
    auto reply = harness.call("<tds:GetNetworkInterfaces/>");
    auto* response = reply->get<_tds__GetNetworkInterfacesResponse>("tds:GetNetworkInterfacesResponse");
    ASSERT_NE(response, nullptr) << reply->xml();
    ASSERT_EQ(response->NetworkInterfaces.size(), 1u);
    const tt__NetworkInterface* entry = response->NetworkInterfaces[0];
    EXPECT_TRUE(entry->Enabled);
    EXPECT_EQ(entry->token, "lo") << "the token later requests name it by";
    EXPECT_EQ(*entry->Info->Name, "lo");
    EXPECT_EQ(entry->Info->HwAddress, "") << "loopback has no Ethernet address";
    EXPECT_EQ(entry->Info->MTU, nullptr);
    EXPECT_FALSE(entry->IPv4->Config->DHCP);
    ASSERT_EQ(entry->IPv4->Config->Manual.size(), 1u);
    EXPECT_EQ(entry->IPv4->Config->Manual[0]->Address, "127.0.0.1");
    EXPECT_EQ(entry->IPv4->Config->Manual[0]->PrefixLength, 8);
}

TEST(DeviceNetwork, AMissingInterfaceStillServes)
{
    DaemonSettings settings = testSettings();
    settings.interfaceName = "nosuchif0";
    OnvifHarness harness(settings);
    auto reply = harness.call(getServices(false), Auth::None);
    auto* services = reply->get<_tds__GetServicesResponse>("tds:GetServicesResponse");
    ASSERT_NE(services, nullptr);
    // With no such interface there is no address to report, so the host part stays empty between
    // the slashes and the port. The list itself must still be given.
    EXPECT_EQ(services->Service[0]->XAddr, "http://:80/onvif/device_service");
}

// Sends operations of three kinds and expects a different answer for each: a fault for what is not
// supported, a more exact fault for an unknown token, and a plain success where an empty list is
// true.
TEST(DeviceOperations, WhatTheDeviceDoesNotCarryOutIsNeverASuccess)
{
    OnvifHarness harness;
    const struct {
        const char* body;
        const char* subcode;  // empty for a success
        const char* detailCode;
    } cases[] = {
        {"<tds:SystemReboot/>", "ter:ActionNotSupported", ""},
        {"<tds:SetHostname><tds:Name>cam</tds:Name></tds:SetHostname>", "ter:ActionNotSupported", ""},
        {"<tds:SetSystemFactoryDefault><tds:FactoryDefault>Hard</tds:FactoryDefault></tds:SetSystemFactoryDefault>",
         "ter:ActionNotSupported", ""},
        {"<tds:CreateUsers><tds:User><tt:Username>u2</tt:Username><tt:Password>p</tt:Password>"
         "<tt:UserLevel>User</tt:UserLevel></tds:User></tds:CreateUsers>",
         "ter:ActionNotSupported", ""},
        {"<tds:AddScopes><tds:ScopeItem>onvif://www.onvif.org/x</tds:ScopeItem></tds:AddScopes>",
         "ter:ActionNotSupported", ""},
        {"<tds:StartFirmwareUpgrade/>", "ter:ActionNotSupported", ""},
        // Data the device does not have.
        {"<tds:GetDNS/>", "ter:ActionNotSupported", ""},
        {"<tds:GetIPAddressFilter/>", "ter:ActionNotSupported", ""},
        {"<tds:GetStorageConfiguration><tds:Token>x</tds:Token></tds:GetStorageConfiguration>", "ter:InvalidArgVal",
         "ter:NoConfig"},
        // It has none of these: the empty list is the answer.
        {"<tds:GetCertificates/>", "", ""},
        {"<tds:GetRelayOutputs/>", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        expectAnswer(*harness.call(c.body), c.subcode, c.detailCode);
    }
    // Nothing was made: the one user is still the only one.
    auto users = harness.call("<tds:GetUsers/>");
    auto* list = users->get<_tds__GetUsersResponse>("tds:GetUsersResponse");
    ASSERT_NE(list, nullptr);
    // Guards against CreateUsers answering with a fault after it has already added the account.
    EXPECT_EQ(list->User.size(), 1u);
    EXPECT_EQ(harness.server().requests().size(), 0u) << "nothing reaches the camera";
}

} // namespace
