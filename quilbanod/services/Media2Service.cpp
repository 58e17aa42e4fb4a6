// Media2 service: profiles with their configuration sets, encoder configurations and
// options, and the RTSP addresses. The device has no audio.
#include "soapMedia2BindingService.h"

#include "model/SoapValues.h"
#include "server/Faults.h"
#include "services/OperationLists.h"
#include "services/ServiceAccess.h"
#include "services/Trace.h"

#include <string>
#include <vector>

namespace {

// Answers the Media2 requests by converting the fixed stream profiles of the ServiceContext. The
// two configuration listings pass through selectProfiles, which turns the optional tokens of a
// request into a list of profiles or a fault, and then convert what was selected. Encoder options
// are constants and equal for both encodings, and the audio encoder requests end in one shared
// fault. Operations without logic of their own are generated by macros at the end.
void trace(const char* operation)
{
    traceOperation("Media2", operation);
}

// The fault is put on the receiver's side, in contrast to the unknown tokens: the request may be
// well formed, but the device lacks the feature.
int noAudio(struct soap* soap)
{
    return onvifFault(soap, FaultSide::Receiver, "ter:ActionNotSupported", "ter:AudioNotSupported",
                      "The device does not support audio.");
}

// Both encodings get the same ranges and sizes, and only the name in Encoding differs. A limit
// that holds for one encoding alone would need a parameter of its own.
tt__VideoEncoder2ConfigurationOptions* encoderOptions(struct soap* soap, const char* encoding)
{
    // Width and height, smallest first. The version 1.0 service keeps the same three sizes in a
    // table of its own, largest first, so a new size has to be added in both places.
    static const int kSizes[][2] = {{720, 480}, {3840, 2160}, {4096, 2160}};
    tt__VideoEncoder2ConfigurationOptions* options = soap_new_tt__VideoEncoder2ConfigurationOptions(soap);
    options->Encoding = encoding;
    options->QualityRange = soap_new_tt__FloatRange(soap);
    options->QualityRange->Min = 1.0f;
    options->QualityRange->Max = 10.0f;
    for (const auto& size : kSizes) {
        tt__VideoResolution2* resolution = soap_new_tt__VideoResolution2(soap);
        resolution->Width = size[0];
        resolution->Height = size[1];
        options->ResolutionsAvailable.push_back(resolution);
    }
    options->BitrateRange = soap_new_tt__IntRange(soap);
    options->BitrateRange->Min = 512;
    options->BitrateRange->Max = 10240;
    // Media2 packs lists into one text with spaces between the values. Here these are three single
    // frame rates, whereas the two numbers of GovLengthRange below are the ends of a range from 1
    // to 400.
    options->FrameRatesSupported = soapText(soap, "1 15 30");
    options->GovLengthRange = soapText(soap, "1 400");
    options->ProfilesSupported = soapText(soap, "Baseline Main High");
    options->ConstantBitRateSupported = soapValue(soap, true);
    return options;
}

// The profiles whose configurations a configuration request asks for. Every profile is
// fixed, so each configuration belongs to one profile and is compatible with no other: a
// configuration token (`tokenOf` gives each profile's) selects its profile, a profile
// token that profile, no token all of them. With both, the configuration comes back only
// when it is the named profile's own; another profile's selects nothing, which is an
// empty answer rather than a fault, as both tokens name something. A token that names
// nothing answers the client's fault (and selects nothing); SOAP_OK otherwise.
int selectProfiles(struct soap* soap, const tr2__GetConfiguration* request,
                   std::string (StreamProfile::*tokenOf)() const, std::vector<const StreamProfile*>* selected)
{
    const ServiceContext& context = serviceContext(soap);
    // Null means that the client left the token out, which widens the selection. A token that is
    // present is looked up as it stands, even if it is empty.
    const std::string* configurationToken = request != nullptr ? request->ConfigurationToken : nullptr;
    const std::string* profileToken = request != nullptr ? request->ProfileToken : nullptr;
    // Comes before the loop, so nothing has been selected when it fails. If both tokens are
    // unknown, the client hears about the profile.
    if (profileToken != nullptr && context.findProfile(*profileToken) == nullptr)
        return unknownToken(soap, "ter:NoProfile");
    bool configurationFound = false;
    for (const auto& entry : context.profileMap()) {
        const StreamProfile& profile = entry.second;
        if (configurationToken != nullptr) {
            // tokenOf points to a member function, so the caller decides whether the source or the
            // encoder configuration token is compared.
            if ((profile.*tokenOf)() != *configurationToken)
                continue;
            // Noted before the profile test below, because a configuration of another profile
            // still exists. With the first profile named together with the second's configuration,
            // the list stays empty and the status is SOAP_OK.
            configurationFound = true;
        }
        // Stores the address of the map's own element and not a copy, so the list must not outlive
        // the profile map or a change to it.
        if (profileToken == nullptr || entry.first == *profileToken)
            selected->push_back(&profile);
    }
    if (configurationToken != nullptr && !configurationFound)
        return unknownToken(soap, "ter:NoConfig");
    return SOAP_OK;
}

} // namespace

int Media2BindingService::GetServiceCapabilities(_tr2__GetServiceCapabilities*,
                                                 _tr2__GetServiceCapabilitiesResponse& response)
{
    trace("GetServiceCapabilities");
    response.Capabilities = serviceContext(soap).media2Capabilities(soap);
    return SOAP_OK;
}

int Media2BindingService::GetProfiles(_tr2__GetProfiles* request, _tr2__GetProfilesResponse& response)
{
    // A named profile is answered alone: a client takes the first profile of the answer.
    const std::string* token = request != nullptr ? request->Token : nullptr;
    for (const auto& entry : serviceContext(soap).profileMap()) {
        if (token == nullptr || entry.first == *token)
            response.Profiles.push_back(entry.second.toMediaProfile(soap));
    }
    // An empty list is a fault only when a profile was named; without a token it just means that
    // there are no profiles.
    if (token != nullptr && response.Profiles.empty())
        return unknownToken(soap, "ter:NoProfile");
    return SOAP_OK;
}

int Media2BindingService::GetVideoSourceConfigurations(
    tr2__GetConfiguration* request, _tr2__GetVideoSourceConfigurationsResponse& response)
{
    trace("GetVideoSourceConfigurations");
    std::vector<const StreamProfile*> profiles;
    // A fault leaves the list empty, so the loop below adds nothing and the status can be returned
    // after it without a branch.
    const int status = selectProfiles(soap, request, &StreamProfile::videoSourceConfigurationToken, &profiles);
    for (const StreamProfile* profile : profiles)
        response.Configurations.push_back(profile->toVideoSourceConfiguration(soap));
    return status;
}

int Media2BindingService::GetVideoSourceConfigurationOptions(
    tr2__GetConfiguration* request, _tr2__GetVideoSourceConfigurationOptionsResponse& response)
{
    trace("GetVideoSourceConfigurationOptions");
    // The version 1.0 handler delegates under the same name, each with its own request and
    // response types.
    return answerVideoSourceConfigurationOptions(soap, request, response);
}

int Media2BindingService::GetVideoEncoderConfigurations(
    tr2__GetConfiguration* request, _tr2__GetVideoEncoderConfigurationsResponse& response)
{
    trace("GetVideoEncoderConfigurations");
    std::vector<const StreamProfile*> profiles;
    // Compares the Media2 form of the encoder token, while the version 1.0 service matches on
    // videoEncoderConfigurationToken.
    const int status = selectProfiles(soap, request, &StreamProfile::videoEncoder2ConfigurationToken, &profiles);
    for (const StreamProfile* profile : profiles)
        response.Configurations.push_back(profile->toVideoEncoder2Configuration(soap));
    return status;
}

// The request is ignored: its tokens neither narrow the answer nor cause a fault. The client gets
// one entry per encoding.
int Media2BindingService::GetVideoEncoderConfigurationOptions(
    tr2__GetConfiguration*, _tr2__GetVideoEncoderConfigurationOptionsResponse& response)
{
    trace("GetVideoEncoderConfigurationOptions");
    response.Options.push_back(encoderOptions(soap, "H264"));
    response.Options.push_back(encoderOptions(soap, "H265"));
    return SOAP_OK;
}

// The token names a video source configuration and not an encoder configuration, hence the lookup
// by source configuration. A null request gets the same fault as an unknown token.
int Media2BindingService::GetVideoEncoderInstances(_tr2__GetVideoEncoderInstances* request,
                                                   _tr2__GetVideoEncoderInstancesResponse& response)
{
    trace("GetVideoEncoderInstances");
    const ServiceContext& context = serviceContext(soap);
    if (request == nullptr || context.findProfileBySourceConfiguration(request->ConfigurationToken) == nullptr)
        return unknownToken(soap, "ter:NoConfig");
    response.Info = soap_new_tr2__EncoderInstanceInfo(soap);
    // One encoder per profile on the source.
    response.Info->Total = static_cast<int>(context.profileMap().size());
    return SOAP_OK;
}

int Media2BindingService::GetStreamUri(_tr2__GetStreamUri* request, _tr2__GetStreamUriResponse& response)
{
    trace("GetStreamUri");
    const ServiceContext& context = serviceContext(soap);
    const StreamProfile* profile =
        request != nullptr ? context.findProfile(request->ProfileToken) : nullptr;
    if (profile == nullptr)
        return unknownToken(soap, "ter:NoProfile");
    // The profile's address is not sent as stored; the context expands it for each request, as in
    // the version 1.0 service.
    response.Uri = context.expandStreamUrl(profile->url());
    return SOAP_OK;
}

int Media2BindingService::GetAudioEncoderConfigurations(
    tr2__GetConfiguration*, _tr2__GetAudioEncoderConfigurationsResponse&)
{
    trace("GetAudioEncoderConfigurations");
    return noAudio(soap);
}

int Media2BindingService::GetAudioEncoderConfigurationOptions(
    tr2__GetConfiguration*, _tr2__GetAudioEncoderConfigurationOptionsResponse&)
{
    trace("GetAudioEncoderConfigurationOptions");
    return noAudio(soap);
}

int Media2BindingService::GetVideoSourceModes(_tr2__GetVideoSourceModes* request,
                                  _tr2__GetVideoSourceModesResponse& response)
{
    trace("GetVideoSourceModes");
    // The mode is allocated here and handed in, because each media service has its own mode type.
    // A null result, from the helper or for a null request, is answered as an unknown source.
    tr2__VideoSourceMode* mode = request != nullptr ? fixedVideoSourceMode(soap, request->VideoSourceToken,
                                                                        soap_new_tr2__VideoSourceMode(soap))
                                              : nullptr;
    if (mode == nullptr)
        return unknownToken(soap, "ter:NoSource");
    response.VideoSourceModes.push_back(mode);
    return SOAP_OK;
}

// The response is left untouched, so the client sees a success with no entries.
#define MEDIA2_EMPTY_OPERATION(name, Request, Response)                                          \
    int Media2BindingService::name(Request*, Response&)                                          \
    {                                                                                            \
        trace(#name);                                                                            \
        return SOAP_OK;                                                                          \
    }
// The expansion defines methods of Media2BindingService, so the list must hold only operations
// which that class declares, with their exact message types.
MEDIA2_EMPTY_OPERATIONS(MEDIA2_EMPTY_OPERATION)
#undef MEDIA2_EMPTY_OPERATION

#define MEDIA2_UNSUPPORTED_OPERATION(name, Request, Response)                                    \
    int Media2BindingService::name(Request*, Response&)                                          \
    {                                                                                            \
        trace(#name);                                                                            \
        return actionNotSupported(soap);                                                         \
    }
MEDIA2_UNSUPPORTED_OPERATIONS(MEDIA2_UNSUPPORTED_OPERATION)
#undef MEDIA2_UNSUPPORTED_OPERATION
