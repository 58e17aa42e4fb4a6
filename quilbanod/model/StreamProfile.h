// One media profile: an encoder stream of the camera bound to a video source, with the
// RTSP address it is served at.
//
// The stream's codec and size are not stored: every conversion reads them from the
// device-control daemon at the moment it runs, so each answer shows the camera's current
// registers. A read that fails gives 0.
#pragma once

#include <cstdint>
#include <string>

class AmbaProxy;
class LiveRegisters;
struct soap;
class tt__Profile;
class tt__VideoEncoder2Configuration;
class tt__VideoEncoder2ConfigurationOptions;
class tt__VideoEncoderConfiguration;
class tt__VideoSourceConfiguration;
class tr2__ConfigurationSet;
class tr2__MediaProfile;

// Stream registers (camera block, 0x100 apart per stream).
constexpr uint32_t REG_STREAM_ENCODE_TYPE = 0x11004;
constexpr uint32_t REG_STREAM_WIDTH = 0x11014;
constexpr uint32_t REG_STREAM_HEIGHT = 0x11018;
constexpr uint32_t REG_STREAM_FRAME_FACTOR_NUM = 0x1101C;
constexpr uint32_t REG_STREAM_FRAME_FACTOR_DEN = 0x11020;
constexpr uint32_t REG_STREAM_GOV_LENGTH = 0x11060;
constexpr uint32_t REG_STREAM_QUALITY = 0x11080;
constexpr uint32_t REG_STREAM_BITRATE = 0x11088;
constexpr uint32_t kStreamRegisterStride = 0x100;

// REG_STREAM_ENCODE_TYPE values.
constexpr uint32_t kEncodeH264 = 1;
constexpr uint32_t kEncodeH265 = 2;
constexpr uint32_t kEncodeJpeg = 4;

class StreamProfile {
public:
    StreamProfile() = default;
    explicit StreamProfile(AmbaProxy* proxy);
    // Reads through the request's shared register copies instead of one exchange each.
    explicit StreamProfile(LiveRegisters* registers);
    virtual ~StreamProfile() = default;

    // Null texts are refused (false); an empty text is accepted.
    bool setName(const char* name);
    bool setVideoSourceToken(const char* token);
    bool setUrl(const char* url);
    void reset();

    const std::string& name() const { return m_name; }
    const std::string& videoSourceToken() const { return m_videoSourceToken; }
    const std::string& url() const { return m_url; }
    const std::string& lastError() const { return m_lastError; }
    // The token of the profile's video source configuration (each profile has its own).
    std::string videoSourceConfigurationToken() const { return m_videoSourceToken + "_" + m_name + "_VideoSourceConfig"; }
    // The token of its Media video encoder configuration.
    std::string videoEncoderConfigurationToken() const { return m_name + "_VideoEncoderConfig"; }
    // The token of its Media2 video encoder configuration.
    std::string videoEncoder2ConfigurationToken() const { return m_name + "_VideoEncoder2Config"; }

    // Live values of the profile's stream: "Stream1" to "Stream3" by exact name; any other
    // name reads stream 1's size and register 0 as its codec.
    uint32_t readWidth() const;
    uint32_t readHeight() const;
    uint32_t readEncodeType() const;
    // Frames from one IDR to the next, as the encoder codes the stream; 0 when the
    // device-control daemon does not know it, which fails the request that reads it
    // through the request's register copies.
    uint32_t readGovLength() const;

    // What both media services report of the stream's rate control, from its registers.
    struct RateControl {
        // The source's rate times the frame factor (the source's rate when the factor is no
        // fraction of at most 1).
        float frameRateLimit;
        // kbit/s (the register counts bit/s).
        int bitrateLimit;
        // On the services' 1 to 10 scale (the register's is 0 to 100).
        float quality;
    };
    RateControl readRateControl() const;
    // The frame rate of the video source the streams are cut from.
    static constexpr float kSourceFrameRate = 30.0f;

    // ONVIF records in the request's engine memory.
    tt__VideoSourceConfiguration* toVideoSourceConfiguration(struct soap* soap) const;
    tt__VideoEncoderConfiguration* toVideoEncoderConfiguration(struct soap* soap) const;
    tt__VideoEncoder2Configuration* toVideoEncoder2Configuration(struct soap* soap) const;
    tt__Profile* toProfile(struct soap* soap) const;
    tr2__MediaProfile* toMediaProfile(struct soap* soap) const;
    tr2__ConfigurationSet* toConfigurationSet(struct soap* soap) const;
    tt__VideoEncoder2ConfigurationOptions* toVideoEncoder2ConfigurationOptions(struct soap* soap) const;

    // The Media2 name of a codec register value; empty for an unknown value.
    static const char* media2Encoding(uint32_t encodeType);

private:
    // The register of this profile's stream that corresponds to a stream-1 register. An
    // unknown profile name reads stream 1, except its codec, which it reads at register 0.
    uint32_t streamRegister(uint32_t stream1Address) const;
    uint32_t readRegister(uint32_t address) const;

    std::string m_name;
    std::string m_videoSourceToken;
    std::string m_url;
    std::string m_lastError;
    AmbaProxy* m_proxy = nullptr;
    LiveRegisters* m_registers = nullptr;
};
