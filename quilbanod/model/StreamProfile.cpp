// Media profile conversions; each one reads the stream's registers anew.
#include "model/StreamProfile.h"

#include "model/LiveRegisters.h"
#include "model/SoapValues.h"
#include "pipe/AmbaProxy.h"
#include "soapH.h"

namespace {

// Builds the ONVIF records of one media profile from its name, its video source token and live
// register reads. A value is looked up by its stream-1 address: streamRegister() moves that
// address to the stream the profile's name selects, and readRegister() fetches it from the shared
// register copies or else the proxy, giving 0 on failure. The larger records nest the smaller
// ones, down to the source and encoder configurations. The name has to be set before a conversion
// runs, since it both selects the registers and forms the tokens. Records are allocated on the
// soap context passed in and go with its clean-up.
struct Resolution {
    int width;
    int height;
};
// Offered by both media services for the version 2.0 option sets.
constexpr Resolution kMedia2Resolutions[] = {{720, 480}, {3840, 2160}, {4096, 2160}};

} // namespace

// m_registers stays null, so each value costs its own proxy read and readGovLength() has nothing
// to mark.
StreamProfile::StreamProfile(AmbaProxy* proxy)
    : m_proxy(proxy)
{
}

StreamProfile::StreamProfile(LiveRegisters* registers)
    : m_registers(registers)
{
}

bool StreamProfile::setName(const char* name)
{
    // Assigning a null pointer to a std::string is undefined, so null has to be caught before the
    // assignment.
    if (name == nullptr) {
        m_lastError = "Name is empty";
        return false;
    }
    m_name = name;
    return true;
}

bool StreamProfile::setVideoSourceToken(const char* token)
{
    // A null token is refused by the return value alone; lastError() keeps its earlier text.
    if (token == nullptr)
        return false;
    m_videoSourceToken = token;
    return true;
}

bool StreamProfile::setUrl(const char* url)
{
    if (url == nullptr) {
        m_lastError = "URL is empty";
        return false;
    }
    m_url = url;
    return true;
}

// Keeps the video source token, the last error and the register source. With the name empty, reads
// follow the path of an unknown name until setName() is called again.
void StreamProfile::reset()
{
    m_name.clear();
    m_url.clear();
}

// For "Stream3" and REG_STREAM_WIDTH the index is 2, so the result is 0x11014 + 2 * 0x100 =
// 0x11214.
uint32_t StreamProfile::streamRegister(uint32_t stream1Address) const
{
    static const char* const kStreams[] = {"Stream1", "Stream2", "Stream3"};
    for (uint32_t index = 0; index < 3; ++index) {
        if (m_name == kStreams[index])
            return stream1Address + index * kStreamRegisterStride;
    }
    // A profile of another name has no codec register of its own.
    return stream1Address == REG_STREAM_ENCODE_TYPE ? 0 : stream1Address;
}

uint32_t StreamProfile::readRegister(uint32_t address) const
{
    uint32_t value = 0;
    int result = -1;
    if (m_registers != nullptr)
        result = m_registers->read(address, &value, sizeof(value));
    else if (m_proxy != nullptr)
        result = m_proxy->Read(address, &value, sizeof(value));
    // A failed read discards whatever the buffer holds. Callers cannot tell the resulting 0 from a
    // register that really contains 0.
    return result == 0 ? value : 0;
}

uint32_t StreamProfile::readWidth() const
{
    return readRegister(streamRegister(REG_STREAM_WIDTH));
}

uint32_t StreamProfile::readHeight() const
{
    return readRegister(streamRegister(REG_STREAM_HEIGHT));
}

uint32_t StreamProfile::readEncodeType() const
{
    return readRegister(streamRegister(REG_STREAM_ENCODE_TYPE));
}

uint32_t StreamProfile::readGovLength() const
{
    // A failed read also arrives here as 0 and is marked in the same way.
    const uint32_t frames = readRegister(streamRegister(REG_STREAM_GOV_LENGTH));
    // The device-control daemon shows 0 when the video driver could not tell it the
    // stream's GOP: no length the encoder codes.
    if (frames == 0 && m_registers != nullptr)
        m_registers->markValueUnknown();
    return frames;
}

StreamProfile::RateControl StreamProfile::readRateControl() const
{
    const uint32_t numerator = readRegister(streamRegister(REG_STREAM_FRAME_FACTOR_NUM));
    const uint32_t denominator = readRegister(streamRegister(REG_STREAM_FRAME_FACTOR_DEN));
    RateControl rate{};
    rate.frameRateLimit = kSourceFrameRate;
    // Requiring 0 < numerator <= denominator also rules out a division by zero. A factor of 1/2
    // gives 15 frames per second; 0/0, as after two failed reads, keeps the full 30.
    if (numerator > 0 && numerator <= denominator)
        rate.frameRateLimit = kSourceFrameRate * static_cast<float>(numerator) / static_cast<float>(denominator);
    // Integer division drops the remainder: 4000000 bit/s becomes 4000, and 1999 bit/s becomes 1.
    rate.bitrateLimit = static_cast<int>(readRegister(streamRegister(REG_STREAM_BITRATE)) / 1000);
    // A register value of 85 is reported as 8.5.
    rate.quality = static_cast<float>(readRegister(streamRegister(REG_STREAM_QUALITY))) / 10.0f;
    return rate;
}

// The 0 that a failed codec read yields is an unknown value too, and ends up as the empty name.
const char* StreamProfile::media2Encoding(uint32_t encodeType)
{
    switch (encodeType) {
    case kEncodeH264:
        return "H264";
    case kEncodeH265:
        return "H265";
    case kEncodeJpeg:
        return "JPEG";
    default:
        return "";
    }
}

tt__VideoSourceConfiguration* StreamProfile::toVideoSourceConfiguration(struct soap* soap) const
{
    tt__VideoSourceConfiguration* config = soap_new_tt__VideoSourceConfiguration(soap);
    // Source token "VS" and profile "Stream1" give "VS_Stream1_VideoSourceConfig". Clients send
    // this token back to name the configuration, so its form has to stay the same in every record.
    config->Name = videoSourceConfigurationToken();
    config->token = config->Name;
    config->SourceToken = m_videoSourceToken;
    const uint32_t width = readWidth();
    const uint32_t height = readHeight();
    // The rectangle starts at the origin and spans the stream's encoded size, not the size of the
    // video source.
    config->Bounds = soap_new_tt__IntRectangle(soap);
    config->Bounds->x = 0;
    config->Bounds->y = 0;
    config->Bounds->width = static_cast<int>(width);
    config->Bounds->height = static_cast<int>(height);
    config->UseCount = 2;
    return config;
}

tt__VideoEncoderConfiguration* StreamProfile::toVideoEncoderConfiguration(struct soap* soap) const
{
    tt__VideoEncoderConfiguration* config = soap_new_tt__VideoEncoderConfiguration(soap);
    config->Name = videoEncoderConfigurationToken();
    config->token = config->Name;
    const uint32_t width = readWidth();
    const uint32_t height = readHeight();
    config->Resolution = soap_new_tt__VideoResolution(soap);
    config->Resolution->Width = static_cast<int>(width);
    config->Resolution->Height = static_cast<int>(height);
    const RateControl rate = readRateControl();
    config->RateControl = soap_new_tt__VideoRateControl(soap);
    // This record holds whole frames, so the rate is rounded to the nearest: a factor of 1/4 gives
    // 7.5, reported as 8.
    config->RateControl->FrameRateLimit = static_cast<int>(rate.frameRateLimit + 0.5f);
    config->RateControl->EncodingInterval = 1;
    config->RateControl->BitrateLimit = rate.bitrateLimit;
    config->Quality = rate.quality;
    config->Multicast = soap_new_tt__MulticastConfiguration(soap);
    config->Multicast->Address = soap_new_tt__IPAddress(soap);
    config->UseCount = 1;
    // The version 1.0 schema has no H.265: such a stream is announced as H.264 without
    // H.264 parameters.
    switch (readEncodeType()) {
    case kEncodeH264:
        config->Encoding = tt__VideoEncoding__H264;
        config->H264 = soap_new_tt__H264Configuration(soap);
        // Read only for H.264, because reading a GOP length of 0 marks the request's values as
        // unknown, which would fail the request over a value the other branches do not report.
        config->H264->GovLength = static_cast<int>(readGovLength());
        config->H264->H264Profile = tt__H264Profile__Baseline;
        break;
    case kEncodeJpeg:
        config->Encoding = tt__VideoEncoding__JPEG;
        break;
    // A codec register that could not be read (0) lands here as well.
    default:
        config->Encoding = tt__VideoEncoding__H264;
        break;
    }
    return config;
}

tt__VideoEncoder2Configuration* StreamProfile::toVideoEncoder2Configuration(struct soap* soap) const
{
    tt__VideoEncoder2Configuration* config = soap_new_tt__VideoEncoder2Configuration(soap);
    config->Name = videoEncoder2ConfigurationToken();
    config->token = config->Name;
    const uint32_t width = readWidth();
    const uint32_t height = readHeight();
    config->Resolution = soap_new_tt__VideoResolution2(soap);
    config->Resolution->Width = static_cast<int>(width);
    config->Resolution->Height = static_cast<int>(height);
    const RateControl rate = readRateControl();
    config->RateControl = soap_new_tt__VideoRateControl2(soap);
    // Unlike the version 1.0 record, this one keeps the fraction, so 7.5 stays 7.5.
    config->RateControl->FrameRateLimit = rate.frameRateLimit;
    config->RateControl->BitrateLimit = rate.bitrateLimit;
    config->Multicast = soap_new_tt__MulticastConfiguration(soap);
    config->Multicast->Address = soap_new_tt__IPAddress(soap);
    config->Profile = soapText(soap, "Main");
    config->UseCount = 1;
    config->Quality = rate.quality;
    config->GuaranteedFrameRate = soapValue(soap, true);
    // Read once into a local, so that the encoding name and the decision to report a GOP length
    // rest on the same value.
    const uint32_t encodeType = readEncodeType();
    config->Encoding = media2Encoding(encodeType);
    // Only a video codec has groups of pictures.
    if (encodeType == kEncodeH264 || encodeType == kEncodeH265)
        config->GovLength = soapValue(soap, static_cast<int>(readGovLength()));
    return config;
}

tt__Profile* StreamProfile::toProfile(struct soap* soap) const
{
    tt__Profile* profile = soap_new_tt__Profile(soap);
    profile->Name = m_name;
    profile->token = m_name;
    // The member is an optional pointer, so the value needs storage that lasts until the response
    // is written; a local would be gone by then.
    profile->fixed = soapValue(soap, true);
    profile->VideoSourceConfiguration = toVideoSourceConfiguration(soap);
    profile->VideoEncoderConfiguration = toVideoEncoderConfiguration(soap);
    return profile;
}

// The source configuration is built by the same method as for toProfile(), so both services report
// the same source token. Only the encoder record differs in type and token.
tr2__ConfigurationSet* StreamProfile::toConfigurationSet(struct soap* soap) const
{
    tr2__ConfigurationSet* set = soap_new_tr2__ConfigurationSet(soap);
    set->VideoSource = toVideoSourceConfiguration(soap);
    set->VideoEncoder = toVideoEncoder2Configuration(soap);
    return set;
}

tr2__MediaProfile* StreamProfile::toMediaProfile(struct soap* soap) const
{
    tr2__MediaProfile* profile = soap_new_tr2__MediaProfile(soap);
    profile->Name = m_name;
    profile->token = m_name;
    profile->fixed = soapValue(soap, true);
    profile->Configurations = toConfigurationSet(soap);
    return profile;
}

// Only the codec is read live. The ranges and lists are constants, the same for each stream, and
// are not checked against the current register values.
tt__VideoEncoder2ConfigurationOptions*
StreamProfile::toVideoEncoder2ConfigurationOptions(struct soap* soap) const
{
    tt__VideoEncoder2ConfigurationOptions* options = soap_new_tt__VideoEncoder2ConfigurationOptions(soap);
    options->Encoding = media2Encoding(readEncodeType());
    options->QualityRange = soap_new_tt__FloatRange(soap);
    options->QualityRange->Min = 1.0f;
    options->QualityRange->Max = 10.0f;
    // The list holds pointers, so each size needs a record of its own.
    for (const Resolution& size : kMedia2Resolutions) {
        tt__VideoResolution2* resolution = soap_new_tt__VideoResolution2(soap);
        resolution->Width = size.width;
        resolution->Height = size.height;
        options->ResolutionsAvailable.push_back(resolution);
    }
    options->BitrateRange = soap_new_tt__IntRange(soap);
    options->BitrateRange->Min = 512;
    options->BitrateRange->Max = 10240;
    // The same number as kSourceFrameRate but written out separately, so a change to one needs a
    // change to the other.
    options->FrameRatesSupported = soapText(soap, "30");
    options->ProfilesSupported = soapText(soap, "Baseline Main High");
    return options;
}
