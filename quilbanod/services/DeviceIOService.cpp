// DeviceIO service: the video source tokens; the camera has no other inputs or outputs
// to offer, and these operations write no trace.
#include "soapDeviceIOBindingService.h"

#include "services/OperationLists.h"
#include "services/ServiceAccess.h"

int DeviceIOBindingService::GetVideoSources(tmd__Get*, tmd__GetResponse& response)
{
    for (const auto& entry : serviceContext(soap).videoSourceMap())
        response.Token.push_back(entry.first);
    return SOAP_OK;
}

#define DEVICEIO_EMPTY_OPERATION(name, Request, Response)                                        \
    int DeviceIOBindingService::name(Request*, Response&) { return SOAP_OK; }
DEVICEIO_EMPTY_OPERATIONS(DEVICEIO_EMPTY_OPERATION)
#undef DEVICEIO_EMPTY_OPERATION
