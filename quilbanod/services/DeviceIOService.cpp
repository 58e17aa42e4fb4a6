// DeviceIO service: the video source tokens; the camera has no other inputs or outputs
// to offer, and these operations write no trace.
#include "soapDeviceIOBindingService.h"

#include "server/Faults.h"
#include "services/OperationLists.h"
#include "services/ServiceAccess.h"

// Answers the DeviceIO requests from the ServiceContext, which each handler written out here
// fetches through serviceContext(soap). Source tokens are the keys of the video source map, while
// the configuration lookup walks the profile map, because a configuration is converted from a
// profile. A token that matches nothing ends in the ter:NoSource fault. The remaining operations
// come from macros applied to operation lists, as an empty success, an unsupported action or an
// unknown token.
int DeviceIOBindingService::GetVideoSources(tmd__Get*, tmd__GetResponse& response)
{
    for (const auto& entry : serviceContext(soap).videoSourceMap())
        response.Token.push_back(entry.first);
    return SOAP_OK;
}

int DeviceIOBindingService::GetServiceCapabilities(_tmd__GetServiceCapabilities*,
                                                   _tmd__GetServiceCapabilitiesResponse& response)
{
    response.Capabilities = serviceContext(soap).deviceIOCapabilities(soap);
    return SOAP_OK;
}

int DeviceIOBindingService::GetVideoSourceConfiguration(_tmd__GetVideoSourceConfiguration* request,
                                                        _tmd__GetVideoSourceConfigurationResponse& response)
{
    // The configuration of the first profile on the source, as the media services list it.
    const std::string token = request != nullptr ? request->VideoSourceToken : std::string();
    // The map is sorted by profile token, so if two profiles share the source, the one with the
    // smaller token is answered.
    for (const auto& entry : serviceContext(soap).profileMap()) {
        if (entry.second.videoSourceToken() == token) {
            response.VideoSourceConfiguration = entry.second.toVideoSourceConfiguration(soap);
            return SOAP_OK;
        }
    }
    return unknownToken(soap, "ter:NoSource");
}

int DeviceIOBindingService::GetVideoSourceConfigurationOptions(
    _tmd__GetVideoSourceConfigurationOptions* request, _tmd__GetVideoSourceConfigurationOptionsResponse& response)
{
    const ServiceContext& context = serviceContext(soap);
    // The null test must stay first, since the lookup after it reads the request.
    if (request == nullptr || context.videoSourceMap().count(request->VideoSourceToken) == 0)
        return unknownToken(soap, "ter:NoSource");
    response.VideoSourceConfigurationOptions = context.videoSourceConfigurationOptions(soap);
    return SOAP_OK;
}

#define DEVICEIO_EMPTY_OPERATION(name, Request, Response)                                        \
    int DeviceIOBindingService::name(Request*, Response&) { return SOAP_OK; }
// Each list entry expands into one method definition, so an operation stands in one list only and
// is not also written out above; otherwise it would be defined twice.
DEVICEIO_EMPTY_OPERATIONS(DEVICEIO_EMPTY_OPERATION)
#undef DEVICEIO_EMPTY_OPERATION

#define DEVICEIO_UNSUPPORTED_OPERATION(name, Request, Response)                                  \
    int DeviceIOBindingService::name(Request*, Response&) { return actionNotSupported(soap); }
DEVICEIO_UNSUPPORTED_OPERATIONS(DEVICEIO_UNSUPPORTED_OPERATION)
#undef DEVICEIO_UNSUPPORTED_OPERATION

#define DEVICEIO_UNKNOWN_TOKEN_OPERATION(name, Request, Response, detailCode)                    \
    int DeviceIOBindingService::name(Request*, Response&) { return unknownToken(soap, detailCode); }
DEVICEIO_UNKNOWN_TOKEN_OPERATIONS(DEVICEIO_UNKNOWN_TOKEN_OPERATION)
#undef DEVICEIO_UNKNOWN_TOKEN_OPERATION
