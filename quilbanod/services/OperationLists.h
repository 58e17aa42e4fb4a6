// The operations of the four services that have no body of their own, X(operation,
// request type, response type) in the order of the service's port type:
// - EMPTY: the empty response is the true answer (a list of things the camera has none of);
// - UNSUPPORTED: the camera does not carry the operation out (a change it cannot make over
//   ONVIF, a feature it lacks, data it does not have), so it answers the Receiver fault
//   ter:ActionNotSupported rather than a success that did nothing;
// - UNKNOWN_TOKEN (one more argument, the fault's subcode): reads of one object of a kind
//   the camera has none of, so every token names nothing (ter:InvalidArgVal);
// - EMPTY_FOR_PROFILE: lists of things the camera has none of, for a profile that must exist.
#pragma once

// Device service: each writes its trace line.
#define DEVICE_EMPTY_OPERATIONS(X) \
    X(GetDPAddresses, _tds__GetDPAddresses, _tds__GetDPAddressesResponse) \
    X(GetRemoteUser, _tds__GetRemoteUser, _tds__GetRemoteUserResponse) \
    X(GetCertificates, _tds__GetCertificates, _tds__GetCertificatesResponse) \
    X(GetCertificatesStatus, _tds__GetCertificatesStatus, _tds__GetCertificatesStatusResponse) \
    X(GetClientCertificateMode, _tds__GetClientCertificateMode, _tds__GetClientCertificateModeResponse) \
    X(GetRelayOutputs, _tds__GetRelayOutputs, _tds__GetRelayOutputsResponse) \
    X(GetCACertificates, _tds__GetCACertificates, _tds__GetCACertificatesResponse) \
    X(GetDot1XConfigurations, _tds__GetDot1XConfigurations, _tds__GetDot1XConfigurationsResponse) \
    X(GetSystemUris, _tds__GetSystemUris, _tds__GetSystemUrisResponse) \
    X(GetStorageConfigurations, _tds__GetStorageConfigurations, _tds__GetStorageConfigurationsResponse) \
    X(GetGeoLocation, _tds__GetGeoLocation, _tds__GetGeoLocationResponse)
// The list is a macro that takes a macro. With X defined as X(op, req, resp), the SystemReboot
// entry hands over op = SystemReboot, req = _tds__SystemReboot and resp =
// _tds__SystemRebootResponse, and the user decides what text that becomes. Nothing stands between
// entries, so X must supply its own semicolon or braces. Each line but the last needs its
// backslash as the very last character. A // comment inside the list would swallow all entries
// after it, because lines are joined before comments are removed. An operation that gains a real
// body has to leave its list, or the two definitions collide.
#define DEVICE_UNSUPPORTED_OPERATIONS(X) \
    X(SetSystemFactoryDefault, _tds__SetSystemFactoryDefault, _tds__SetSystemFactoryDefaultResponse) \
    X(UpgradeSystemFirmware, _tds__UpgradeSystemFirmware, _tds__UpgradeSystemFirmwareResponse) \
    X(SystemReboot, _tds__SystemReboot, _tds__SystemRebootResponse) \
    X(RestoreSystem, _tds__RestoreSystem, _tds__RestoreSystemResponse) \
    X(GetSystemBackup, _tds__GetSystemBackup, _tds__GetSystemBackupResponse) \
    X(GetSystemLog, _tds__GetSystemLog, _tds__GetSystemLogResponse) \
    X(GetSystemSupportInformation, _tds__GetSystemSupportInformation, _tds__GetSystemSupportInformationResponse) \
    X(SetScopes, _tds__SetScopes, _tds__SetScopesResponse) \
    X(AddScopes, _tds__AddScopes, _tds__AddScopesResponse) \
    X(RemoveScopes, _tds__RemoveScopes, _tds__RemoveScopesResponse) \
    X(GetDiscoveryMode, _tds__GetDiscoveryMode, _tds__GetDiscoveryModeResponse) \
    X(SetDiscoveryMode, _tds__SetDiscoveryMode, _tds__SetDiscoveryModeResponse) \
    X(GetRemoteDiscoveryMode, _tds__GetRemoteDiscoveryMode, _tds__GetRemoteDiscoveryModeResponse) \
    X(SetRemoteDiscoveryMode, _tds__SetRemoteDiscoveryMode, _tds__SetRemoteDiscoveryModeResponse) \
    X(GetEndpointReference, _tds__GetEndpointReference, _tds__GetEndpointReferenceResponse) \
    X(SetRemoteUser, _tds__SetRemoteUser, _tds__SetRemoteUserResponse) \
    X(CreateUsers, _tds__CreateUsers, _tds__CreateUsersResponse) \
    X(DeleteUsers, _tds__DeleteUsers, _tds__DeleteUsersResponse) \
    X(SetUser, _tds__SetUser, _tds__SetUserResponse) \
    X(GetWsdlUrl, _tds__GetWsdlUrl, _tds__GetWsdlUrlResponse) \
    X(SetDPAddresses, _tds__SetDPAddresses, _tds__SetDPAddressesResponse) \
    X(GetHostname, _tds__GetHostname, _tds__GetHostnameResponse) \
    X(SetHostname, _tds__SetHostname, _tds__SetHostnameResponse) \
    X(SetHostnameFromDHCP, _tds__SetHostnameFromDHCP, _tds__SetHostnameFromDHCPResponse) \
    X(GetDNS, _tds__GetDNS, _tds__GetDNSResponse) \
    X(SetDNS, _tds__SetDNS, _tds__SetDNSResponse) \
    X(GetNTP, _tds__GetNTP, _tds__GetNTPResponse) \
    X(SetNTP, _tds__SetNTP, _tds__SetNTPResponse) \
    X(GetDynamicDNS, _tds__GetDynamicDNS, _tds__GetDynamicDNSResponse) \
    X(SetDynamicDNS, _tds__SetDynamicDNS, _tds__SetDynamicDNSResponse) \
    X(SetNetworkInterfaces, _tds__SetNetworkInterfaces, _tds__SetNetworkInterfacesResponse) \
    X(SetNetworkProtocols, _tds__SetNetworkProtocols, _tds__SetNetworkProtocolsResponse) \
    X(GetNetworkDefaultGateway, _tds__GetNetworkDefaultGateway, _tds__GetNetworkDefaultGatewayResponse) \
    X(SetNetworkDefaultGateway, _tds__SetNetworkDefaultGateway, _tds__SetNetworkDefaultGatewayResponse) \
    X(GetZeroConfiguration, _tds__GetZeroConfiguration, _tds__GetZeroConfigurationResponse) \
    X(SetZeroConfiguration, _tds__SetZeroConfiguration, _tds__SetZeroConfigurationResponse) \
    X(GetIPAddressFilter, _tds__GetIPAddressFilter, _tds__GetIPAddressFilterResponse) \
    X(SetIPAddressFilter, _tds__SetIPAddressFilter, _tds__SetIPAddressFilterResponse) \
    X(AddIPAddressFilter, _tds__AddIPAddressFilter, _tds__AddIPAddressFilterResponse) \
    X(RemoveIPAddressFilter, _tds__RemoveIPAddressFilter, _tds__RemoveIPAddressFilterResponse) \
    X(GetAccessPolicy, _tds__GetAccessPolicy, _tds__GetAccessPolicyResponse) \
    X(SetAccessPolicy, _tds__SetAccessPolicy, _tds__SetAccessPolicyResponse) \
    X(CreateCertificate, _tds__CreateCertificate, _tds__CreateCertificateResponse) \
    X(SetCertificatesStatus, _tds__SetCertificatesStatus, _tds__SetCertificatesStatusResponse) \
    X(DeleteCertificates, _tds__DeleteCertificates, _tds__DeleteCertificatesResponse) \
    X(GetPkcs10Request, _tds__GetPkcs10Request, _tds__GetPkcs10RequestResponse) \
    X(LoadCertificates, _tds__LoadCertificates, _tds__LoadCertificatesResponse) \
    X(SetClientCertificateMode, _tds__SetClientCertificateMode, _tds__SetClientCertificateModeResponse) \
    X(SetRelayOutputSettings, _tds__SetRelayOutputSettings, _tds__SetRelayOutputSettingsResponse) \
    X(SetRelayOutputState, _tds__SetRelayOutputState, _tds__SetRelayOutputStateResponse) \
    X(SendAuxiliaryCommand, _tds__SendAuxiliaryCommand, _tds__SendAuxiliaryCommandResponse) \
    X(LoadCertificateWithPrivateKey, _tds__LoadCertificateWithPrivateKey, _tds__LoadCertificateWithPrivateKeyResponse) \
    X(GetCertificateInformation, _tds__GetCertificateInformation, _tds__GetCertificateInformationResponse) \
    X(LoadCACertificates, _tds__LoadCACertificates, _tds__LoadCACertificatesResponse) \
    X(CreateDot1XConfiguration, _tds__CreateDot1XConfiguration, _tds__CreateDot1XConfigurationResponse) \
    X(SetDot1XConfiguration, _tds__SetDot1XConfiguration, _tds__SetDot1XConfigurationResponse) \
    X(GetDot1XConfiguration, _tds__GetDot1XConfiguration, _tds__GetDot1XConfigurationResponse) \
    X(DeleteDot1XConfiguration, _tds__DeleteDot1XConfiguration, _tds__DeleteDot1XConfigurationResponse) \
    X(GetDot11Capabilities, _tds__GetDot11Capabilities, _tds__GetDot11CapabilitiesResponse) \
    X(GetDot11Status, _tds__GetDot11Status, _tds__GetDot11StatusResponse) \
    X(ScanAvailableDot11Networks, _tds__ScanAvailableDot11Networks, _tds__ScanAvailableDot11NetworksResponse) \
    X(StartFirmwareUpgrade, _tds__StartFirmwareUpgrade, _tds__StartFirmwareUpgradeResponse) \
    X(StartSystemRestore, _tds__StartSystemRestore, _tds__StartSystemRestoreResponse) \
    X(CreateStorageConfiguration, _tds__CreateStorageConfiguration, _tds__CreateStorageConfigurationResponse) \
    X(SetStorageConfiguration, _tds__SetStorageConfiguration, _tds__SetStorageConfigurationResponse) \
    X(DeleteStorageConfiguration, _tds__DeleteStorageConfiguration, _tds__DeleteStorageConfigurationResponse) \
    X(SetGeoLocation, _tds__SetGeoLocation, _tds__SetGeoLocationResponse) \
    X(DeleteGeoLocation, _tds__DeleteGeoLocation, _tds__DeleteGeoLocationResponse)
// These entries have four arguments, so an X written for the three-argument lists does not compile
// here, and the other way round. The fourth is a string literal with its quotes and its ter:
// prefix already in place, so X can pass it on as it is, without the # operator. The storage
// operations show how the kinds divide: GetStorageConfigurations answers an empty list, this
// single read faults because no token can match that list, and create, set and delete are refused
// as unsupported. If the empty list ever gets entries, this read needs a real lookup at the same
// time.
#define DEVICE_UNKNOWN_TOKEN_OPERATIONS(X) \
    X(GetStorageConfiguration, _tds__GetStorageConfiguration, _tds__GetStorageConfigurationResponse, "ter:NoConfig")

// Media service: each writes its trace line.
#define MEDIA_EMPTY_OPERATIONS(X) \
    X(GetAudioSources, _trt__GetAudioSources, _trt__GetAudioSourcesResponse) \
    X(GetAudioOutputs, _trt__GetAudioOutputs, _trt__GetAudioOutputsResponse) \
    X(GetAudioSourceConfigurations, _trt__GetAudioSourceConfigurations, _trt__GetAudioSourceConfigurationsResponse) \
    X(GetAudioEncoderConfigurations, _trt__GetAudioEncoderConfigurations, _trt__GetAudioEncoderConfigurationsResponse) \
    X(GetVideoAnalyticsConfigurations, _trt__GetVideoAnalyticsConfigurations, _trt__GetVideoAnalyticsConfigurationsResponse) \
    X(GetMetadataConfigurations, _trt__GetMetadataConfigurations, _trt__GetMetadataConfigurationsResponse) \
    X(GetAudioOutputConfigurations, _trt__GetAudioOutputConfigurations, _trt__GetAudioOutputConfigurationsResponse) \
    X(GetAudioDecoderConfigurations, _trt__GetAudioDecoderConfigurations, _trt__GetAudioDecoderConfigurationsResponse) \
    X(GetOSDs, _trt__GetOSDs, _trt__GetOSDsResponse)
// The Add and Remove operations and DeleteProfile are refused together, the video ones included,
// so a client cannot change through them what a profile is made of. CreateProfile is in none of
// the Media lists, although Media2 lists it as unsupported, so its Media answer does not come from
// here. The option reads for audio and metadata are here and not among the empty answers, since an
// empty options reply would look like a real description of permitted settings. The OSD operations
// are split over three lists: GetOSDs is empty, GetOSD is an unknown token, and the options, set,
// create and delete calls are refused.
#define MEDIA_UNSUPPORTED_OPERATIONS(X) \
    X(AddVideoEncoderConfiguration, _trt__AddVideoEncoderConfiguration, _trt__AddVideoEncoderConfigurationResponse) \
    X(AddVideoSourceConfiguration, _trt__AddVideoSourceConfiguration, _trt__AddVideoSourceConfigurationResponse) \
    X(AddAudioEncoderConfiguration, _trt__AddAudioEncoderConfiguration, _trt__AddAudioEncoderConfigurationResponse) \
    X(AddAudioSourceConfiguration, _trt__AddAudioSourceConfiguration, _trt__AddAudioSourceConfigurationResponse) \
    X(AddPTZConfiguration, _trt__AddPTZConfiguration, _trt__AddPTZConfigurationResponse) \
    X(AddVideoAnalyticsConfiguration, _trt__AddVideoAnalyticsConfiguration, _trt__AddVideoAnalyticsConfigurationResponse) \
    X(AddMetadataConfiguration, _trt__AddMetadataConfiguration, _trt__AddMetadataConfigurationResponse) \
    X(AddAudioOutputConfiguration, _trt__AddAudioOutputConfiguration, _trt__AddAudioOutputConfigurationResponse) \
    X(AddAudioDecoderConfiguration, _trt__AddAudioDecoderConfiguration, _trt__AddAudioDecoderConfigurationResponse) \
    X(RemoveVideoEncoderConfiguration, _trt__RemoveVideoEncoderConfiguration, _trt__RemoveVideoEncoderConfigurationResponse) \
    X(RemoveVideoSourceConfiguration, _trt__RemoveVideoSourceConfiguration, _trt__RemoveVideoSourceConfigurationResponse) \
    X(RemoveAudioEncoderConfiguration, _trt__RemoveAudioEncoderConfiguration, _trt__RemoveAudioEncoderConfigurationResponse) \
    X(RemoveAudioSourceConfiguration, _trt__RemoveAudioSourceConfiguration, _trt__RemoveAudioSourceConfigurationResponse) \
    X(RemovePTZConfiguration, _trt__RemovePTZConfiguration, _trt__RemovePTZConfigurationResponse) \
    X(RemoveVideoAnalyticsConfiguration, _trt__RemoveVideoAnalyticsConfiguration, _trt__RemoveVideoAnalyticsConfigurationResponse) \
    X(RemoveMetadataConfiguration, _trt__RemoveMetadataConfiguration, _trt__RemoveMetadataConfigurationResponse) \
    X(RemoveAudioOutputConfiguration, _trt__RemoveAudioOutputConfiguration, _trt__RemoveAudioOutputConfigurationResponse) \
    X(RemoveAudioDecoderConfiguration, _trt__RemoveAudioDecoderConfiguration, _trt__RemoveAudioDecoderConfigurationResponse) \
    X(DeleteProfile, _trt__DeleteProfile, _trt__DeleteProfileResponse) \
    X(SetVideoSourceConfiguration, _trt__SetVideoSourceConfiguration, _trt__SetVideoSourceConfigurationResponse) \
    X(SetVideoEncoderConfiguration, _trt__SetVideoEncoderConfiguration, _trt__SetVideoEncoderConfigurationResponse) \
    X(SetAudioSourceConfiguration, _trt__SetAudioSourceConfiguration, _trt__SetAudioSourceConfigurationResponse) \
    X(SetAudioEncoderConfiguration, _trt__SetAudioEncoderConfiguration, _trt__SetAudioEncoderConfigurationResponse) \
    X(SetVideoAnalyticsConfiguration, _trt__SetVideoAnalyticsConfiguration, _trt__SetVideoAnalyticsConfigurationResponse) \
    X(SetMetadataConfiguration, _trt__SetMetadataConfiguration, _trt__SetMetadataConfigurationResponse) \
    X(SetAudioOutputConfiguration, _trt__SetAudioOutputConfiguration, _trt__SetAudioOutputConfigurationResponse) \
    X(SetAudioDecoderConfiguration, _trt__SetAudioDecoderConfiguration, _trt__SetAudioDecoderConfigurationResponse) \
    X(GetAudioSourceConfigurationOptions, _trt__GetAudioSourceConfigurationOptions, _trt__GetAudioSourceConfigurationOptionsResponse) \
    X(GetAudioEncoderConfigurationOptions, _trt__GetAudioEncoderConfigurationOptions, _trt__GetAudioEncoderConfigurationOptionsResponse) \
    X(GetMetadataConfigurationOptions, _trt__GetMetadataConfigurationOptions, _trt__GetMetadataConfigurationOptionsResponse) \
    X(GetAudioOutputConfigurationOptions, _trt__GetAudioOutputConfigurationOptions, _trt__GetAudioOutputConfigurationOptionsResponse) \
    X(GetAudioDecoderConfigurationOptions, _trt__GetAudioDecoderConfigurationOptions, _trt__GetAudioDecoderConfigurationOptionsResponse) \
    X(StartMulticastStreaming, _trt__StartMulticastStreaming, _trt__StartMulticastStreamingResponse) \
    X(StopMulticastStreaming, _trt__StopMulticastStreaming, _trt__StopMulticastStreamingResponse) \
    X(SetSynchronizationPoint, _trt__SetSynchronizationPoint, _trt__SetSynchronizationPointResponse) \
    X(GetSnapshotUri, _trt__GetSnapshotUri, _trt__GetSnapshotUriResponse) \
    X(SetVideoSourceMode, _trt__SetVideoSourceMode, _trt__SetVideoSourceModeResponse) \
    X(GetOSDOptions, _trt__GetOSDOptions, _trt__GetOSDOptionsResponse) \
    X(SetOSD, _trt__SetOSD, _trt__SetOSDResponse) \
    X(CreateOSD, _trt__CreateOSD, _trt__CreateOSDResponse) \
    X(DeleteOSD, _trt__DeleteOSD, _trt__DeleteOSDResponse)
// Each entry is the single-object partner of a list read in MEDIA_EMPTY_OPERATIONS, for example
// GetOSD of GetOSDs and GetMetadataConfiguration of GetMetadataConfigurations. The two must change
// together: if the list read began to return an object while its partner stayed here, a client
// would be told that the token it had just been given does not exist. GetAudioSources and
// GetAudioOutputs are empty too but have no partner here. The subcode is the same on all seven
// lines, yet it stays an argument of each entry, which gives this list the same four-argument
// shape as the DeviceIO one, where it varies.
#define MEDIA_UNKNOWN_TOKEN_OPERATIONS(X) \
    X(GetAudioSourceConfiguration, _trt__GetAudioSourceConfiguration, _trt__GetAudioSourceConfigurationResponse, "ter:NoConfig") \
    X(GetAudioEncoderConfiguration, _trt__GetAudioEncoderConfiguration, _trt__GetAudioEncoderConfigurationResponse, "ter:NoConfig") \
    X(GetVideoAnalyticsConfiguration, _trt__GetVideoAnalyticsConfiguration, _trt__GetVideoAnalyticsConfigurationResponse, "ter:NoConfig") \
    X(GetMetadataConfiguration, _trt__GetMetadataConfiguration, _trt__GetMetadataConfigurationResponse, "ter:NoConfig") \
    X(GetAudioOutputConfiguration, _trt__GetAudioOutputConfiguration, _trt__GetAudioOutputConfigurationResponse, "ter:NoConfig") \
    X(GetAudioDecoderConfiguration, _trt__GetAudioDecoderConfiguration, _trt__GetAudioDecoderConfigurationResponse, "ter:NoConfig") \
    X(GetOSD, _trt__GetOSD, _trt__GetOSDResponse, "ter:NoConfig")
// The entries have the plain three-argument shape, so an X meant for the empty or unsupported
// lists would also compile here, but it would skip the profile check. The X used here has to look
// up the profile named in the request before it answers. Without that step, a mistyped profile
// token would get the same empty success as a real profile that has no matching configurations,
// and the client could not tell the two apart. The six kinds are the same six configuration kinds
// that MEDIA_EMPTY_OPERATIONS lists without a profile, so a kind that becomes available has to
// leave both lists.
#define MEDIA_EMPTY_FOR_PROFILE_OPERATIONS(X) \
    X(GetCompatibleAudioEncoderConfigurations, _trt__GetCompatibleAudioEncoderConfigurations, _trt__GetCompatibleAudioEncoderConfigurationsResponse) \
    X(GetCompatibleAudioSourceConfigurations, _trt__GetCompatibleAudioSourceConfigurations, _trt__GetCompatibleAudioSourceConfigurationsResponse) \
    X(GetCompatibleVideoAnalyticsConfigurations, _trt__GetCompatibleVideoAnalyticsConfigurations, _trt__GetCompatibleVideoAnalyticsConfigurationsResponse) \
    X(GetCompatibleMetadataConfigurations, _trt__GetCompatibleMetadataConfigurations, _trt__GetCompatibleMetadataConfigurationsResponse) \
    X(GetCompatibleAudioOutputConfigurations, _trt__GetCompatibleAudioOutputConfigurations, _trt__GetCompatibleAudioOutputConfigurationsResponse) \
    X(GetCompatibleAudioDecoderConfigurations, _trt__GetCompatibleAudioDecoderConfigurations, _trt__GetCompatibleAudioDecoderConfigurationsResponse)

// Media2 service: each writes its trace line.
#define MEDIA2_EMPTY_OPERATIONS(X) \
    X(GetAudioSourceConfigurations, tr2__GetConfiguration, _tr2__GetAudioSourceConfigurationsResponse) \
    X(GetAnalyticsConfigurations, tr2__GetConfiguration, _tr2__GetAnalyticsConfigurationsResponse) \
    X(GetMetadataConfigurations, tr2__GetConfiguration, _tr2__GetMetadataConfigurationsResponse) \
    X(GetAudioOutputConfigurations, tr2__GetConfiguration, _tr2__GetAudioOutputConfigurationsResponse) \
    X(GetAudioDecoderConfigurations, tr2__GetConfiguration, _tr2__GetAudioDecoderConfigurationsResponse) \
    X(GetOSDs, _tr2__GetOSDs, _tr2__GetOSDsResponse) \
    X(GetMasks, _tr2__GetMasks, _tr2__GetMasksResponse)
// The types cannot be built from the operation name here, which is why every entry spells out all
// three arguments. SetMask takes _tr2__SetMask but answers with the shared
// tr2__SetConfigurationResponse, while CreateMask has a response of its own.
// StartMulticastStreaming and StopMulticastStreaming share both request and response, so only the
// operation name separates them, and overloads chosen by type alone would clash. The option reads
// reuse tr2__GetConfiguration, the request type that the list reads in MEDIA2_EMPTY_OPERATIONS
// also take. Shared types have no leading underscore: in gSOAP naming the underscore marks a type
// made for one element, and its absence a named schema type.
#define MEDIA2_UNSUPPORTED_OPERATIONS(X) \
    X(CreateProfile, _tr2__CreateProfile, _tr2__CreateProfileResponse) \
    X(AddConfiguration, _tr2__AddConfiguration, _tr2__AddConfigurationResponse) \
    X(RemoveConfiguration, _tr2__RemoveConfiguration, _tr2__RemoveConfigurationResponse) \
    X(DeleteProfile, _tr2__DeleteProfile, _tr2__DeleteProfileResponse) \
    X(SetVideoSourceConfiguration, _tr2__SetVideoSourceConfiguration, tr2__SetConfigurationResponse) \
    X(SetVideoEncoderConfiguration, _tr2__SetVideoEncoderConfiguration, tr2__SetConfigurationResponse) \
    X(SetAudioSourceConfiguration, _tr2__SetAudioSourceConfiguration, tr2__SetConfigurationResponse) \
    X(SetAudioEncoderConfiguration, _tr2__SetAudioEncoderConfiguration, tr2__SetConfigurationResponse) \
    X(SetMetadataConfiguration, _tr2__SetMetadataConfiguration, tr2__SetConfigurationResponse) \
    X(SetAudioOutputConfiguration, _tr2__SetAudioOutputConfiguration, tr2__SetConfigurationResponse) \
    X(SetAudioDecoderConfiguration, _tr2__SetAudioDecoderConfiguration, tr2__SetConfigurationResponse) \
    X(GetAudioSourceConfigurationOptions, tr2__GetConfiguration, _tr2__GetAudioSourceConfigurationOptionsResponse) \
    X(GetMetadataConfigurationOptions, tr2__GetConfiguration, _tr2__GetMetadataConfigurationOptionsResponse) \
    X(GetAudioOutputConfigurationOptions, tr2__GetConfiguration, _tr2__GetAudioOutputConfigurationOptionsResponse) \
    X(GetAudioDecoderConfigurationOptions, tr2__GetConfiguration, _tr2__GetAudioDecoderConfigurationOptionsResponse) \
    X(StartMulticastStreaming, tr2__StartStopMulticastStreaming, tr2__SetConfigurationResponse) \
    X(StopMulticastStreaming, tr2__StartStopMulticastStreaming, tr2__SetConfigurationResponse) \
    X(SetSynchronizationPoint, _tr2__SetSynchronizationPoint, _tr2__SetSynchronizationPointResponse) \
    X(GetSnapshotUri, _tr2__GetSnapshotUri, _tr2__GetSnapshotUriResponse) \
    X(SetVideoSourceMode, _tr2__SetVideoSourceMode, _tr2__SetVideoSourceModeResponse) \
    X(GetOSDOptions, _tr2__GetOSDOptions, _tr2__GetOSDOptionsResponse) \
    X(SetOSD, _tr2__SetOSD, tr2__SetConfigurationResponse) \
    X(CreateOSD, _tr2__CreateOSD, _tr2__CreateOSDResponse) \
    X(DeleteOSD, _tr2__DeleteOSD, tr2__SetConfigurationResponse) \
    X(GetMaskOptions, _tr2__GetMaskOptions, _tr2__GetMaskOptionsResponse) \
    X(SetMask, _tr2__SetMask, tr2__SetConfigurationResponse) \
    X(CreateMask, _tr2__CreateMask, _tr2__CreateMaskResponse) \
    X(DeleteMask, _tr2__DeleteMask, tr2__SetConfigurationResponse)

// DeviceIO service: silent.
#define DEVICEIO_EMPTY_OPERATIONS(X) \
    X(GetRelayOutputOptions, _tmd__GetRelayOutputOptions, _tmd__GetRelayOutputOptionsResponse) \
    X(GetAudioSources, tmd__Get, tmd__GetResponse) \
    X(GetAudioOutputs, tmd__Get, tmd__GetResponse) \
    X(GetVideoOutputs, _tmd__GetVideoOutputs, _tmd__GetVideoOutputsResponse) \
    X(GetRelayOutputs, _tds__GetRelayOutputs, _tds__GetRelayOutputsResponse) \
    X(GetDigitalInputs, _tmd__GetDigitalInputs, _tmd__GetDigitalInputsResponse) \
    X(GetSerialPorts, _tmd__GetSerialPorts, _tmd__GetSerialPortsResponse)
// SetRelayOutputState uses the device service's _tds__ types, as GetRelayOutputs does in the empty
// list above, while SetRelayOutputSettings beside it uses _tmd__ types. A search and replace of
// the prefix would therefore pick the wrong type. Several names also occur in other services: both
// relay setters are in DEVICE_UNSUPPORTED_OPERATIONS, and SetVideoSourceConfiguration is in the
// Media and Media2 lists. The lists are independent, so support added in one service leaves the
// others refusing the same change until they are edited too. This service writes no trace line, so
// an X that traces, as for the other three services, does not fit here.
#define DEVICEIO_UNSUPPORTED_OPERATIONS(X) \
    X(SetVideoSourceConfiguration, _tmd__SetVideoSourceConfiguration, _tmd__SetVideoSourceConfigurationResponse) \
    X(SetVideoOutputConfiguration, _tmd__SetVideoOutputConfiguration, _tmd__SetVideoOutputConfigurationResponse) \
    X(SetAudioSourceConfiguration, _tmd__SetAudioSourceConfiguration, _tmd__SetAudioSourceConfigurationResponse) \
    X(SetAudioOutputConfiguration, _tmd__SetAudioOutputConfiguration, _tmd__SetAudioOutputConfigurationResponse) \
    X(SetRelayOutputSettings, _tmd__SetRelayOutputSettings, _tmd__SetRelayOutputSettingsResponse) \
    X(SetRelayOutputState, _tds__SetRelayOutputState, _tds__SetRelayOutputStateResponse) \
    X(GetDigitalInputConfigurationOptions, _tmd__GetDigitalInputConfigurationOptions, _tmd__GetDigitalInputConfigurationOptionsResponse) \
    X(SetDigitalInputConfigurations, _tmd__SetDigitalInputConfigurations, _tmd__SetDigitalInputConfigurationsResponse) \
    X(SetSerialPortConfiguration, _tmd__SetSerialPortConfiguration, _tmd__SetSerialPortConfigurationResponse) \
    X(SendReceiveSerialCommand, _tmd__SendReceiveSerialCommand, _tmd__SendReceiveSerialCommandResponse)
// The subcode follows the kind of object that the token names, two entries to each kind: the
// configuration read and its options read. The matching list reads GetVideoOutputs,
// GetAudioSources, GetAudioOutputs and GetSerialPorts are in DEVICEIO_EMPTY_OPERATIONS, so no
// token can be valid. The same operation name can have another answer elsewhere.
// GetAudioSourceConfiguration faults with ter:NoAudioSource here but with ter:NoConfig in Media,
// and GetAudioSourceConfigurationOptions is an unknown token here but an unsupported action in
// Media and Media2. Entries therefore cannot be copied between services by name; the list, the
// types and the subcode each have to be chosen again.
#define DEVICEIO_UNKNOWN_TOKEN_OPERATIONS(X) \
    X(GetVideoOutputConfiguration, _tmd__GetVideoOutputConfiguration, _tmd__GetVideoOutputConfigurationResponse, "ter:NoVideoOutput") \
    X(GetAudioSourceConfiguration, _tmd__GetAudioSourceConfiguration, _tmd__GetAudioSourceConfigurationResponse, "ter:NoAudioSource") \
    X(GetAudioOutputConfiguration, _tmd__GetAudioOutputConfiguration, _tmd__GetAudioOutputConfigurationResponse, "ter:NoAudioOutput") \
    X(GetVideoOutputConfigurationOptions, _tmd__GetVideoOutputConfigurationOptions, _tmd__GetVideoOutputConfigurationOptionsResponse, "ter:NoVideoOutput") \
    X(GetAudioSourceConfigurationOptions, _tmd__GetAudioSourceConfigurationOptions, _tmd__GetAudioSourceConfigurationOptionsResponse, "ter:NoAudioSource") \
    X(GetAudioOutputConfigurationOptions, _tmd__GetAudioOutputConfigurationOptions, _tmd__GetAudioOutputConfigurationOptionsResponse, "ter:NoAudioOutput") \
    X(GetSerialPortConfiguration, _tmd__GetSerialPortConfiguration, _tmd__GetSerialPortConfigurationResponse, "ter:InvalidSerialPort") \
    X(GetSerialPortConfigurationOptions, _tmd__GetSerialPortConfigurationOptions, _tmd__GetSerialPortConfigurationOptionsResponse, "ter:InvalidSerialPort")
