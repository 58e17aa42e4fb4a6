// Media service (version 1.0): profiles, video sources, encoder configurations and the
// RTSP addresses, converted from the device model with live stream values.
#include "soapMediaBindingService.h"

#include "model/SoapValues.h"
#include "server/Faults.h"
#include "services/OperationLists.h"
#include "services/ServiceAccess.h"
#include "services/Trace.h"

#include <cstdio>

namespace {

// Answers the version 1.0 media requests by looking up stream profiles in the ServiceContext and
// converting them into the older message types. Lists walk the whole profile map, and single
// answers find one profile by its own token or by that of a configuration. Encoder options and
// instance counts are constants. Operations without logic of their own are generated by macros at
// the end, one kind of which still checks the profile token before it answers empty.
void trace(const char* operation)
{
    traceOperation("Media", operation);
}

// Blames the sender, as the token came from the request. It returns the fault status, so handlers
// can return the call directly.
int noSuchProfile(struct soap* soap)
{
    return onvifFault(soap, FaultSide::Sender, "ter:InvalidArgVal", "ter:NoProfile",
                      "The requested profile token does not exist");
}

// Serves source and encoder configurations alike; the client knows from its own request which kind
// was missing.
int noSuchConfiguration(struct soap* soap)
{
    return onvifFault(soap, FaultSide::Sender, "ter:InvalidArgVal", "ter:NoConfig",
                      "The requested configuration token does not exist");
}

// Returns a reference to the context's own map, so nothing is copied and the result must not be
// kept beyond the context. The keys are profile tokens, which makes the lists below come out
// sorted by token.
const std::map<std::string, StreamProfile>& profilesOf(struct soap* soap)
{
    return serviceContext(soap).profileMap();
}

// Both ends belong to the range. Nothing checks their order, so callers must pass the smaller
// value first.
tt__IntRange* range(struct soap* soap, int min, int max)
{
    tt__IntRange* value = soap_new_tt__IntRange(soap);
    value->Min = min;
    value->Max = max;
    return value;
}

// Largest first, as the version 1.0 options list them.
std::vector<tt__VideoResolution*> resolutions(struct soap* soap)
{
    // Width and height. The Media2 service has its own table of the same sizes, so the two need
    // changing together.
    static const int kSizes[][2] = {{4096, 2160}, {3840, 2160}, {720, 480}};
    std::vector<tt__VideoResolution*> list;
    for (const auto& size : kSizes) {
        tt__VideoResolution* resolution = soap_new_tt__VideoResolution(soap);
        resolution->Width = size[0];
        resolution->Height = size[1];
        list.push_back(resolution);
    }
    return list;
}

// Only what the answer holds is converted: a value the camera does not know fails the
// request, so a configuration that is not answered must not read it.
template <class Response>
void listVideoSourceConfigurations(struct soap* soap, Response& response)
{
    // A template, because the plain and the compatible listing have different response types that
    // share only the Configurations member.
    for (const auto& entry : profilesOf(soap))
        response.Configurations.push_back(entry.second.toVideoSourceConfiguration(soap));
}

// The counterpart for encoder configurations. It is kept apart from the source listing, so that a
// request for one kind does not run the conversion of the other.
template <class Response>
void listVideoEncoderConfigurations(struct soap* soap, Response& response)
{
    for (const auto& entry : profilesOf(soap))
        response.Configurations.push_back(entry.second.toVideoEncoderConfiguration(soap));
}

} // namespace

int MediaBindingService::GetServiceCapabilities(_trt__GetServiceCapabilities*,
                                                _trt__GetServiceCapabilitiesResponse& response)
{
    trace("GetServiceCapabilities");
    response.Capabilities = serviceContext(soap).mediaCapabilities(soap);
    return SOAP_OK;
}

// Answers at most one source, the first by token. With an empty map the list stays empty and the
// request still succeeds.
int MediaBindingService::GetVideoSources(_trt__GetVideoSources*, _trt__GetVideoSourcesResponse& response)
{
    trace("GetVideoSources");
    const auto& sources = serviceContext(soap).videoSourceMap();
    // The test is needed because begin() of an empty map must not be dereferenced.
    if (!sources.empty())
        response.VideoSources.push_back(sources.begin()->second.toVideoSource(soap));
    return SOAP_OK;
}

int MediaBindingService::CreateProfile(_trt__CreateProfile*, _trt__CreateProfileResponse&)
{
    trace("CreateProfile");
    // Profiles are fixed: a profile that would not exist afterwards is not reported as made.
    return actionNotSupported(soap);
}

// Prints its own line in place of trace, so that the requested token is logged even when the
// lookup then fails. A null request is handled as an empty token.
int MediaBindingService::GetProfile(_trt__GetProfile* request, _trt__GetProfileResponse& response)
{
    const std::string token = request != nullptr ? request->ProfileToken : std::string();
    std::fprintf(stderr, "Media: %s   get profile:%s\n", "GetProfile", token.c_str());
    const StreamProfile* profile = serviceContext(soap).findProfile(token);
    if (profile == nullptr)
        return noSuchProfile(soap);
    response.Profile = profile->toProfile(soap);
    return SOAP_OK;
}

// Converts each profile in full, in the order of the tokens.
int MediaBindingService::GetProfiles(_trt__GetProfiles*, _trt__GetProfilesResponse& response)
{
    for (const auto& entry : profilesOf(soap))
        response.Profiles.push_back(entry.second.toProfile(soap));
    return SOAP_OK;
}

int MediaBindingService::GetVideoSourceConfigurations(_trt__GetVideoSourceConfigurations*,
                                                      _trt__GetVideoSourceConfigurationsResponse& response)
{
    trace("GetVideoSourceConfigurations");
    listVideoSourceConfigurations(soap, response);
    return SOAP_OK;
}

int MediaBindingService::GetVideoSourceConfiguration(_trt__GetVideoSourceConfiguration* request,
                                                     _trt__GetVideoSourceConfigurationResponse& response)
{
    trace("GetVideoSourceConfiguration");
    // A null request joins the unknown token here, so one test below covers both.
    const StreamProfile* profile =
        request != nullptr ? serviceContext(soap).findProfileBySourceConfiguration(request->ConfigurationToken) : nullptr;
    if (profile == nullptr)
        return noSuchConfiguration(soap);
    response.Configuration = profile->toVideoSourceConfiguration(soap);
    return SOAP_OK;
}

int MediaBindingService::GetVideoSourceConfigurationOptions(
    _trt__GetVideoSourceConfigurationOptions* request, _trt__GetVideoSourceConfigurationOptionsResponse& response)
{
    trace("GetVideoSourceConfigurationOptions");
    return answerVideoSourceConfigurationOptions(soap, request, response);
}

// The profile token decides only between fault and answer: once the profile exists, the
// configurations of all profiles are listed, the same as without a token.
int MediaBindingService::GetCompatibleVideoSourceConfigurations(
    _trt__GetCompatibleVideoSourceConfigurations* request, _trt__GetCompatibleVideoSourceConfigurationsResponse& response)
{
    trace("GetCompatibleVideoSourceConfigurations");
    // The null test comes first because the lookup reads the request.
    if (request == nullptr || serviceContext(soap).findProfile(request->ProfileToken) == nullptr)
        return noSuchProfile(soap);
    listVideoSourceConfigurations(soap, response);
    return SOAP_OK;
}

int MediaBindingService::GetVideoEncoderConfigurations(_trt__GetVideoEncoderConfigurations*,
                                                       _trt__GetVideoEncoderConfigurationsResponse& response)
{
    trace("GetVideoEncoderConfigurations");
    listVideoEncoderConfigurations(soap, response);
    return SOAP_OK;
}

// Works like the listing for sources: an existing profile gets the encoder configurations of all
// profiles, an unknown one the ter:NoProfile fault.
int MediaBindingService::GetCompatibleVideoEncoderConfigurations(
    _trt__GetCompatibleVideoEncoderConfigurations* request, _trt__GetCompatibleVideoEncoderConfigurationsResponse& response)
{
    trace("GetCompatibleVideoEncoderConfigurations");
    if (request == nullptr || serviceContext(soap).findProfile(request->ProfileToken) == nullptr)
        return noSuchProfile(soap);
    listVideoEncoderConfigurations(soap, response);
    return SOAP_OK;
}

// Searches the map directly, since the lookup used for source configurations matches a different
// token. Only the matching profile is converted, so a value missing for another one cannot fail
// this request.
int MediaBindingService::GetVideoEncoderConfiguration(_trt__GetVideoEncoderConfiguration* request,
                                                      _trt__GetVideoEncoderConfigurationResponse& response)
{
    trace("GetVideoEncoderConfiguration");
    const std::string token = request != nullptr ? request->ConfigurationToken : std::string();
    for (const auto& entry : profilesOf(soap)) {
        if (entry.second.videoEncoderConfigurationToken() == token) {
            response.Configuration = entry.second.toVideoEncoderConfiguration(soap);
            return SOAP_OK;
        }
    }
    return noSuchConfiguration(soap);
}

// The request is ignored, so the answer is the same for each profile and configuration, and no
// token can cause a fault.
int MediaBindingService::GetVideoEncoderConfigurationOptions(
    _trt__GetVideoEncoderConfigurationOptions*, _trt__GetVideoEncoderConfigurationOptionsResponse& response)
{
    trace("GetVideoEncoderConfigurationOptions");
    tt__VideoEncoderConfigurationOptions* options = soap_new_tt__VideoEncoderConfigurationOptions(soap);
    // An optional flag, so it needs a pointer; with null the client would not learn that the frame
    // rate is not guaranteed.
    options->GuaranteedFrameRateSupported = soapValue(soap, false);
    // The same limits as in the Media2 service, which states them as floating-point numbers from
    // 1.0 to 10.0.
    options->QualityRange = range(soap, 1, 10);
    options->JPEG = soap_new_tt__JpegOptions(soap);
    // Each call allocates new objects, so the JPEG and H264 lists share no elements although their
    // sizes are equal.
    options->JPEG->ResolutionsAvailable = resolutions(soap);
    options->JPEG->FrameRateRange = range(soap, 1, 30);
    // An interval of 1 encodes every frame and 2 every second one, so 30 frames per second at an
    // interval of 2 leaves 15.
    options->JPEG->EncodingIntervalRange = range(soap, 1, 30);
    options->H264 = soap_new_tt__H264Options(soap);
    options->H264->ResolutionsAvailable = resolutions(soap);
    options->H264->GovLengthRange = range(soap, 1, 400);
    options->H264->FrameRateRange = range(soap, 1, 30);
    options->H264->EncodingIntervalRange = range(soap, 1, 30);
    // The same three profiles that the Media2 service names in one text, given here as enumeration
    // values.
    options->H264->H264ProfilesSupported = {tt__H264Profile__Baseline, tt__H264Profile__Main,
                                             tt__H264Profile__High};
    // Present but without content of its own.
    options->Extension = soap_new_tt__VideoEncoderOptionsExtension(soap);
    response.Options = options;
    return SOAP_OK;
}

int MediaBindingService::GetGuaranteedNumberOfVideoEncoderInstances(
    _trt__GetGuaranteedNumberOfVideoEncoderInstances* request,
    _trt__GetGuaranteedNumberOfVideoEncoderInstancesResponse& response)
{
    trace("GetGuaranteedNumberOfVideoEncoderInstances");
    if (request == nullptr || serviceContext(soap).findProfileBySourceConfiguration(request->ConfigurationToken) == nullptr)
        return noSuchConfiguration(soap);
    // The total is for all encodings together: two JPEG streams use it up, so the figures do not
    // promise two of each at once. They are constants, whereas the Media2 service counts the
    // profile map.
    response.TotalNumber = 2;
    response.JPEG = soapValue(soap, 2);
    response.H264 = soapValue(soap, 2);
    return SOAP_OK;
}

int MediaBindingService::GetStreamUri(_trt__GetStreamUri* request, _trt__GetStreamUriResponse& response)
{
    // The token is copied first so that the log line can be printed for a null request too, which
    // then fails the lookup like an unknown profile.
    const std::string token = request != nullptr ? request->ProfileToken : std::string();
    std::fprintf(stderr, "Media: %s   for profile:%s\n", "GetStreamUri", token.c_str());
    const ServiceContext& context = serviceContext(soap);
    const StreamProfile* profile = context.findProfile(token);
    if (profile == nullptr)
        return noSuchProfile(soap);
    // Only the address is filled in; the other members of the record keep the defaults they were
    // created with.
    response.MediaUri = soap_new_tt__MediaUri(soap);
    response.MediaUri->Uri = context.expandStreamUrl(profile->url());
    return SOAP_OK;
}

int MediaBindingService::GetVideoSourceModes(_trt__GetVideoSourceModes* request,
                                  _trt__GetVideoSourceModesResponse& response)
{
    trace("GetVideoSourceModes");
    // Follows the same path as the Media2 handler, but with the version 1.0 mode type. The
    // conditional keeps a null request from being read and sends it to the fault below.
    trt__VideoSourceMode* mode = request != nullptr ? fixedVideoSourceMode(soap, request->VideoSourceToken,
                                                                        soap_new_trt__VideoSourceMode(soap))
                                              : nullptr;
    if (mode == nullptr)
        return unknownToken(soap, "ter:NoSource");
    response.VideoSourceModes.push_back(mode);
    return SOAP_OK;
}

// Only the name is used in the body, while the two message types must match the declaration in the
// generated class for the definition to compile.
#define MEDIA_EMPTY_OPERATION(name, Request, Response)                                           \
    int MediaBindingService::name(Request*, Response&)                                           \
    {                                                                                            \
        trace(#name);                                                                            \
        return SOAP_OK;                                                                          \
    }
// To give one of these operations real content, take it out of the list and write the method
// above; leaving it in both places would define it twice.
MEDIA_EMPTY_OPERATIONS(MEDIA_EMPTY_OPERATION)
#undef MEDIA_EMPTY_OPERATION

#define MEDIA_UNSUPPORTED_OPERATION(name, Request, Response)                                     \
    int MediaBindingService::name(Request*, Response&)                                           \
    {                                                                                            \
        trace(#name);                                                                            \
        return actionNotSupported(soap);                                                         \
    }
MEDIA_UNSUPPORTED_OPERATIONS(MEDIA_UNSUPPORTED_OPERATION)
#undef MEDIA_UNSUPPORTED_OPERATION

#define MEDIA_UNKNOWN_TOKEN_OPERATION(name, Request, Response, detailCode)                       \
    int MediaBindingService::name(Request*, Response&)                                           \
    {                                                                                            \
        trace(#name);                                                                            \
        return unknownToken(soap, detailCode);                                                   \
    }
MEDIA_UNKNOWN_TOKEN_OPERATIONS(MEDIA_UNKNOWN_TOKEN_OPERATION)
#undef MEDIA_UNKNOWN_TOKEN_OPERATION

#define MEDIA_EMPTY_FOR_PROFILE_OPERATION(name, Request, Response)                               \
    int MediaBindingService::name(Request* request, Response&)                                   \
    {                                                                                            \
        trace(#name);                                                                            \
        if (request == nullptr || serviceContext(soap).findProfile(request->ProfileToken) == nullptr) \
            return noSuchProfile(soap);                                                          \
        return SOAP_OK;                                                                          \
    }
MEDIA_EMPTY_FOR_PROFILE_OPERATIONS(MEDIA_EMPTY_FOR_PROFILE_OPERATION)
#undef MEDIA_EMPTY_FOR_PROFILE_OPERATION
