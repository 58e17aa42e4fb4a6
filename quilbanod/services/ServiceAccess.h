// How an operation reaches the device model: the engine context's user pointer.
#pragma once

#include "model/ServiceContext.h"
#include "server/Faults.h"
#include "soapH.h"

#include <string>

inline ServiceContext& serviceContext(struct soap* soap)
{
    return *static_cast<ServiceContext*>(soap->user);
}

// The one mode a video source runs in (Media and Media2 have a record type each): its size
// and rate, fixed, with the codecs its streams offer. nullptr when the token names no source.
template <class Mode>
Mode* fixedVideoSourceMode(struct soap* soap, const std::string& sourceToken, Mode* mode)
{
    const auto& sources = serviceContext(soap).videoSourceMap();
    const auto found = sources.find(sourceToken);
    if (found == sources.end())
        return nullptr;
    mode->token = found->second.token + "_Mode";
    mode->MaxFramerate = found->second.frameRate;
    mode->MaxResolution = soap_new_tt__VideoResolution(soap);
    mode->MaxResolution->Width = found->second.width;
    mode->MaxResolution->Height = found->second.height;
    mode->Encodings = "H264 H265 JPEG";
    mode->Reboot = false;
    return mode;
}

// Media and Media2 GetVideoSourceConfigurationOptions: the request may name a source
// configuration and a profile (each must exist), the answer is the same.
template <class Request, class Response>
int answerVideoSourceConfigurationOptions(struct soap* soap, const Request* request, Response& response)
{
    const ServiceContext& context = serviceContext(soap);
    const char* unknown = request != nullptr ? context.unknownSourceConfigurationOrProfile(
                                                   request->ConfigurationToken, request->ProfileToken)
                                             : nullptr;
    if (unknown != nullptr)
        return unknownToken(soap, unknown);
    response.Options = context.videoSourceConfigurationOptions(soap);
    return SOAP_OK;
}
