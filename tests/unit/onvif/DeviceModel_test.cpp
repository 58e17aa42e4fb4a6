// The device model's ONVIF records, built from live register values that a fake
// device-control daemon serves.
#include "common/FakePipeServer.h"
#include "model/LiveRegisters.h"
#include "model/ServiceContext.h"
#include "pipe/AmbaProxy.h"
#include "platform/Iav.h"
#include "soapH.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

// Gives each test a fake daemon whose registers describe stream 1 as 1920x1080, codec 1 (H.264),
// GOV length 30, and a profile named Stream1 that reads them through the proxy. Tests change
// registers on m_server, convert a profile and compare the gSOAP record.
class DeviceModelTest : public ::testing::Test {
protected:
    DeviceModelTest()
        : m_soap(soap_new())
    {
        m_proxy.setReplyTimeout(100);
        m_profile.setName("Stream1");
        m_profile.setVideoSourceToken("VideoSource1");
        m_profile.setUrl("rtsp://%s/stream1");
        setStream(0, 1920, 1080, 1);
        m_server.setU32(REG_STREAM_GOV_LENGTH, 30);
        m_server.becomeReady();
    }
    ~DeviceModelTest() override
    {
        // The order matters: first the C++ objects the context manages, then its temporary data,
        // and last the context itself, which both earlier calls need. Tests therefore use the
        // returned records without deleting them.
        soap_destroy(m_soap);
        soap_end(m_soap);
        soap_free(m_soap);
    }

    // The index counts from 0, so index 1 is Stream2. Each stream's registers repeat at a fixed
    // stride: the width is at 0x11014 for Stream1 and 0x11114 for Stream2. In type, 1 is H.264, 2
    // is H.265 and 4 is JPEG.
    void setStream(uint32_t index, uint32_t width, uint32_t height, uint32_t type)
    {
        m_server.setU32(REG_STREAM_WIDTH + index * kStreamRegisterStride, width);
        m_server.setU32(REG_STREAM_HEIGHT + index * kStreamRegisterStride, height);
        m_server.setU32(REG_STREAM_ENCODE_TYPE + index * kStreamRegisterStride, type);
    }

    NetInterface loopback()
    {
        NetInterface entry;
        entry.open("lo");
        return entry;
    }

    TempRoot m_root;
    FakePipeServer m_server;
    AmbaProxy m_proxy{"/tmp/proxy_onvif", &platform::videoDriver()};
    // Keeps a pointer to m_proxy, so it must stay declared after it, to be built later and
    // destroyed earlier.
    StreamProfile m_profile{&m_proxy};
    struct soap* m_soap;
};

// The address list at the end is exact and ordered, and covers all reads since the fixture was
// built. A register read that is added, dropped or moved inside toProfile() fails here, and so
// would one made before the call.
TEST_F(DeviceModelTest, MediaProfileOfStreamOne)
{
    const tt__Profile* profile = m_profile.toProfile(m_soap);
    EXPECT_EQ(profile->Name, "Stream1");
    EXPECT_EQ(profile->token, "Stream1");
    ASSERT_NE(profile->fixed, nullptr);
    EXPECT_TRUE(*profile->fixed);

    const tt__VideoSourceConfiguration* source = profile->VideoSourceConfiguration;
    ASSERT_NE(source, nullptr);
    // The source configuration's name joins the video source token and the profile name, while the
    // encoder's token below is built from the profile name alone.
    EXPECT_EQ(source->Name, "VideoSource1_Stream1_VideoSourceConfig");
    EXPECT_EQ(source->token, source->Name);
    EXPECT_EQ(source->SourceToken, "VideoSource1");
    ASSERT_NE(source->Bounds, nullptr);
    EXPECT_EQ(source->Bounds->x, 0);
    EXPECT_EQ(source->Bounds->width, 1920);
    EXPECT_EQ(source->Bounds->height, 1080);
    EXPECT_EQ(source->UseCount, 2);

    const tt__VideoEncoderConfiguration* encoder = profile->VideoEncoderConfiguration;
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->token, "Stream1_VideoEncoderConfig");
    EXPECT_EQ(encoder->Encoding, tt__VideoEncoding__H264);
    ASSERT_NE(encoder->H264, nullptr);
    EXPECT_EQ(encoder->H264->GovLength, 30);
    EXPECT_EQ(encoder->H264->H264Profile, tt__H264Profile__Baseline);
    EXPECT_EQ(encoder->Resolution->Width, 1920);
    EXPECT_EQ(encoder->Resolution->Height, 1080);
    EXPECT_EQ(encoder->UseCount, 1);
    ASSERT_NE(encoder->Multicast, nullptr);
    EXPECT_NE(encoder->Multicast->Address, nullptr);
    // Separate exchanges: width and height twice, the rate control, the codec, then the
    // codec's IDR interval.
    EXPECT_EQ(m_server.readAddresses(), (std::vector<uint32_t>{0x11014, 0x11018, 0x11014, 0x11018, 0x1101C,
                                                               0x11020, 0x11088, 0x11080, 0x11004, 0x11060}));
}

// A codec value outside 1, 2 and 4 is still reported: version 1.0 falls back to H264 and version
// 2.0 gives an empty text.
TEST_F(DeviceModelTest, CodecInBothMediaVersions)
{
    const struct {
        uint32_t type;
        tt__VideoEncoding version1;
        // In version 1.0 this is what tells real H.264 from the fallback: Encoding says H264 for
        // types 0, 2 and 3 as well, but the H264 parameters are then null.
        bool h264Parameters;
        const char* version2;
    } cases[] = {
        {1, tt__VideoEncoding__H264, true, "H264"},
        {2, tt__VideoEncoding__H264, false, "H265"},  // version 1.0 has no H.265
        {4, tt__VideoEncoding__JPEG, false, "JPEG"},
        {0, tt__VideoEncoding__H264, false, ""},
        {3, tt__VideoEncoding__H264, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        setStream(0, 1280, 720, c.type);
        const tt__VideoEncoderConfiguration* v1 = m_profile.toVideoEncoderConfiguration(m_soap);
        EXPECT_EQ(v1->Encoding, c.version1);
        EXPECT_EQ(v1->H264 != nullptr, c.h264Parameters);
        const tt__VideoEncoder2Configuration* v2 = m_profile.toVideoEncoder2Configuration(m_soap);
        EXPECT_EQ(v2->Encoding, c.version2);
        // The options must name the same codec as the configuration.
        EXPECT_EQ(m_profile.toVideoEncoder2ConfigurationOptions(m_soap)->Encoding, c.version2);
    }
}

// The frame rate is the source's 30 times the factor, so 2/3 gives 20. The bitrate register is in
// bits per second and reported in thousands, 2500000 becoming 2500. Quality goes from a scale of
// 100 to one of 10, 70 becoming 7.0. The factor 0/0 must not be divided, and 3/2 would give 45,
// more than the source delivers, so both leave 30.
TEST_F(DeviceModelTest, RateControlFromTheStreamRegistersInBothMediaVersions)
{
    const struct {
        uint32_t numerator, denominator, bitrate, quality;
        float frameRate;
        int frameRateV1;
        int kbits;
        float onvifQuality;
    } cases[] = {
        {1, 1, 2500000, 70, 30.0f, 30, 2500, 7.0f},
        {1, 2, 1000000, 50, 15.0f, 15, 1000, 5.0f},
        {2, 3, 512000, 100, 20.0f, 20, 512, 10.0f},
        // A factor that is no fraction of at most 1 leaves the source's rate.
        {0, 0, 0, 0, 30.0f, 30, 0, 0.0f},
        {3, 2, 0, 0, 30.0f, 30, 0, 0.0f},
    };
    StreamProfile second(&m_proxy);
    second.setName("Stream2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numerator * 100 + c.denominator);
        // The added stride puts the value in Stream2's block, so the test also shows that the
        // profile reads its own registers and not stream 1's.
        m_server.setU32(REG_STREAM_FRAME_FACTOR_NUM + kStreamRegisterStride, c.numerator);
        m_server.setU32(REG_STREAM_FRAME_FACTOR_DEN + kStreamRegisterStride, c.denominator);
        m_server.setU32(REG_STREAM_BITRATE + kStreamRegisterStride, c.bitrate);
        m_server.setU32(REG_STREAM_QUALITY + kStreamRegisterStride, c.quality);
        const tt__VideoEncoder2Configuration* v2 = second.toVideoEncoder2Configuration(m_soap);
        EXPECT_FLOAT_EQ(v2->RateControl->FrameRateLimit, c.frameRate);
        EXPECT_EQ(v2->RateControl->BitrateLimit, c.kbits);
        EXPECT_FLOAT_EQ(v2->Quality, c.onvifQuality);
        const tt__VideoEncoderConfiguration* v1 = second.toVideoEncoderConfiguration(m_soap);
        EXPECT_EQ(v1->RateControl->FrameRateLimit, c.frameRateV1);
        // The interval is 1 for every factor, because the reduced rate is already in
        // FrameRateLimit: 1/2 gives a limit of 15, not 30 with an interval of 2.
        EXPECT_EQ(v1->RateControl->EncodingInterval, 1);
        EXPECT_EQ(v1->RateControl->BitrateLimit, c.kbits);
        EXPECT_FLOAT_EQ(v1->Quality, c.onvifQuality);
    }
}

TEST_F(DeviceModelTest, GovLengthIsTheStreamsOwnInBothMediaVersions)
{
    StreamProfile second(&m_proxy);
    second.setName("Stream2");
    const struct {
        uint32_t type;
        uint32_t govLength;
        bool inMedia;   // version 1.0 has it for H.264 only
        bool inMedia2;  // version 2.0 for every video codec
    } cases[] = {
        {1, 60, true, true},
        {2, 15, false, true},
        {4, 30, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        setStream(1, 1280, 720, c.type);
        m_server.setU32(REG_STREAM_GOV_LENGTH + kStreamRegisterStride, c.govLength);
        // A decoy: a conversion that ignored the profile's name would report 999 in place of 60 or
        // 15.
        m_server.setU32(REG_STREAM_GOV_LENGTH, 999);  // stream 1's, not this profile's
        const tt__VideoEncoderConfiguration* v1 = second.toVideoEncoderConfiguration(m_soap);
        // The pointer itself is the answer for JPEG: the register holds 30, yet the field must be
        // absent in both versions. An ASSERT, since the next check dereferences it.
        ASSERT_EQ(v1->H264 != nullptr, c.inMedia);
        if (c.inMedia) {
            EXPECT_EQ(v1->H264->GovLength, static_cast<int>(c.govLength));
        }
        const tt__VideoEncoder2Configuration* v2 = second.toVideoEncoder2Configuration(m_soap);
        ASSERT_EQ(v2->GovLength != nullptr, c.inMedia2);
        if (c.inMedia2) {
            EXPECT_EQ(*v2->GovLength, static_cast<int>(c.govLength));
        }
    }
}

TEST_F(DeviceModelTest, Media2EncoderConfiguration)
{
    setStream(1, 3840, 2160, 2);
    m_server.setU32(REG_STREAM_GOV_LENGTH + kStreamRegisterStride, 30);
    StreamProfile second(&m_proxy);
    second.setName("Stream2");
    const tt__VideoEncoder2Configuration* config = second.toVideoEncoder2Configuration(m_soap);
    // The suffix differs from version 1.0, where the same stream's token would end in
    // VideoEncoderConfig.
    EXPECT_EQ(config->token, "Stream2_VideoEncoder2Config");
    EXPECT_EQ(config->Resolution->Width, 3840);
    EXPECT_EQ(config->Resolution->Height, 2160);
    EXPECT_EQ(config->RateControl->ConstantBitRate, nullptr);
    ASSERT_NE(config->GovLength, nullptr);
    EXPECT_EQ(*config->GovLength, 30);
    EXPECT_EQ(*config->Profile, "Main");
    EXPECT_TRUE(*config->GuaranteedFrameRate);

    const tr2__MediaProfile* profile = second.toMediaProfile(m_soap);
    ASSERT_NE(profile->Configurations, nullptr);
    // The bounds follow the stream's own width, as read from its registers.
    EXPECT_EQ(profile->Configurations->VideoSource->Bounds->width, 3840);
    EXPECT_EQ(profile->Configurations->VideoEncoder->Encoding, "H265");
    EXPECT_EQ(profile->Configurations->AudioSource, nullptr);
}

// The profile's name alone selects the registers. An unknown name is not refused: its size comes
// from stream 1, while its codec is read at address 0.
TEST_F(DeviceModelTest, StreamRegistersByProfileName)
{
    const struct {
        const char* name;
        std::vector<uint32_t> addresses;  // width, height, codec
    } cases[] = {
        {"Stream1", {0x11014, 0x11018, 0x11004}},
        {"Stream2", {0x11114, 0x11118, 0x11104}},
        {"Stream3", {0x11214, 0x11218, 0x11204}},
        {"Stream9", {0x11014, 0x11018, 0x0}},   // stream 1's size, no codec register
        {"stream2", {0x11014, 0x11018, 0x0}},   // names match exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamProfile profile(&m_proxy);
        profile.setName(c.name);
        // Forgets the reads of the case before, so that the list holds this profile's three alone.
        m_server.clearRequests();
        profile.readWidth();
        profile.readHeight();
        profile.readEncodeType();
        EXPECT_EQ(m_server.readAddresses(), c.addresses);
    }
}

// Between startRequest() and endRequest(), the first read fetches a whole block and the later ones
// are answered from it. Streams 1 and 2 share a block: 0x11004 + 0x188 ends at 0x1118C, just past
// Stream2's last register, 0x11188. Stream3 has its own, from 0x11204 to 0x1128C.
TEST_F(DeviceModelTest, InARequestEachStreamsRegistersComeFromItsBlockInOneRead)
{
    setStream(1, 640, 480, 2);
    setStream(2, 1280, 720, 4);
    LiveRegisters registers(&m_proxy);
    const struct {
        const char* name;
        uint32_t width;
        uint32_t blockAddress;
        uint32_t blockSize;
    } cases[] = {
        {"Stream1", 1920, 0x11004, 0x188},
        {"Stream2", 640, 0x11004, 0x188},
        {"Stream3", 1280, 0x11204, 0x88},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamProfile profile(&registers);
        profile.setName(c.name);
        m_server.clearRequests();
        // Each case opens a new request, and the fetched block does not outlive the one before:
        // Stream2 needs the same block as Stream1 and still causes one read.
        registers.startRequest();
        EXPECT_EQ(profile.readWidth(), c.width);
        profile.readHeight();
        profile.readEncodeType();
        registers.endRequest();
        const std::vector<FakePipeServer::Request> reads = m_server.requests();
        // Checked with ASSERT because reads[0] is used next. Three values for one exchange is the
        // point; without LiveRegisters they take three.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].header.param1, c.blockAddress);
        EXPECT_EQ(reads[0].header.param2, c.blockSize);
    }
}

// The profile keeps no register values, so a change on the device shows in the next conversion
// without any call to refresh it.
TEST_F(DeviceModelTest, LiveValuesAreReadAtEveryConversion)
{
    EXPECT_EQ(m_profile.toProfile(m_soap)->VideoEncoderConfiguration->Resolution->Width, 1920);
    setStream(0, 2560, 1440, 4);
    const tt__VideoEncoderConfiguration* encoder = m_profile.toProfile(m_soap)->VideoEncoderConfiguration;
    EXPECT_EQ(encoder->Resolution->Width, 2560);
    EXPECT_EQ(encoder->Encoding, tt__VideoEncoding__JPEG);
}

// A failed read is not reported to the caller as an error: numbers come back as 0 and texts as
// empty, and the conversions still return a complete record.
TEST_F(DeviceModelTest, StoppedDaemonGivesZerosAndEmptyTexts)
{
    m_server.stop();
    ServiceContext context(&m_proxy);
    // Holds back anything the failing reads print. The matching GetCapturedStdout() at the end has
    // to stay, as it gives stdout back; its text is dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_profile.readWidth(), 0u);
    EXPECT_EQ(m_profile.readHeight(), 0u);
    EXPECT_EQ(m_profile.readEncodeType(), 0u);
    EXPECT_EQ(m_profile.toVideoSourceConfiguration(m_soap)->Bounds->width, 0);
    EXPECT_EQ(context.readSerialNumber(), "");
    EXPECT_EQ(context.makeHardwareId(), "{C22B3928-B884-47E5-9A15-000000000000}");
    testing::internal::GetCapturedStdout();
}

// The last twelve digits are the six address bytes in upper-case hex, two digits each with leading
// zeros kept: 0x02, 0x1A, 0x3F become 021A3F. The part before them is the same with no address, as
// the stopped-daemon test shows.
TEST_F(DeviceModelTest, HardwareIdFromTheMacAddress)
{
    const uint8_t mac[6] = {0x02, 0x1A, 0x3F, 0x00, 0x00, 0x05};
    m_server.setBytes(REG_MAC_ADDRESS, mac, sizeof(mac));
    ServiceContext context(&m_proxy);
    EXPECT_EQ(context.makeHardwareId(), "{C22B3928-B884-47E5-9A15-021A3F000005}");
}

TEST_F(DeviceModelTest, SerialNumberEndsAtItsNulOrAfterThirtyTwoBytes)
{
    ServiceContext context(&m_proxy);
    const std::string sixteen = "Q5SE2410A0000042";
    // One byte more than the text, so that the terminating NUL is stored too.
    m_server.setBytes(REG_SERIAL_NUMBER, sixteen.c_str(), sixteen.size() + 1);
    EXPECT_EQ(context.readSerialNumber(), sixteen);

    const std::string full(32, 'S');
    m_server.setBytes(REG_SERIAL_NUMBER, full.data(), full.size());
    // Placed directly behind the 32 bytes, which have no NUL: a read that ran on would return 36
    // characters ending in TAIL.
    m_server.setBytes(REG_SERIAL_NUMBER + 32, "TAIL", 4);
    EXPECT_EQ(context.readSerialNumber(), full);
}

TEST_F(DeviceModelTest, MapsKeepCopiesAndRefuseTakenKeys)
{
    ServiceContext context(&m_proxy);
    EXPECT_TRUE(context.addVideoSource(VideoSource("VideoSource1", 4096, 2160, 30.0f)));
    // A refused add must leave the first entry as it was, so the width stays 4096 and does not
    // become 640.
    EXPECT_FALSE(context.addVideoSource(VideoSource("VideoSource1", 640, 480, 15.0f)));
    EXPECT_EQ(context.lastError(), "profile: VideoSource1 already exist");
    EXPECT_EQ(context.videoSourceMap().at("VideoSource1").width, 4096);

    EXPECT_TRUE(context.addProfile(m_profile));
    // Changes the fixture's profile after it was added. The map's copy must not follow until
    // setProfile() replaces it.
    m_profile.setUrl("rtsp://%s/other");
    EXPECT_FALSE(context.addProfile(m_profile));
    EXPECT_EQ(context.lastError(), "profile: Stream1 already exist");
    EXPECT_EQ(context.profileMap().at("Stream1").url(), "rtsp://%s/stream1") << "the map holds a copy";
    EXPECT_EQ(context.setProfile(m_profile), 0);
    EXPECT_EQ(context.profileMap().at("Stream1").url(), "rtsp://%s/other");

    StreamProfile second(&m_proxy);
    second.setName("Stream2");
    context.addProfile(second);
    ASSERT_EQ(context.profileMap().size(), 2u);
    EXPECT_EQ(context.profileMap().begin()->first, "Stream1");
}

// Null and empty are told apart: a null text is refused and sets the error, while an empty name is
// accepted.
TEST_F(DeviceModelTest, NullTextsAreRefused)
{
    StreamProfile profile;
    EXPECT_FALSE(profile.setName(nullptr));
    EXPECT_EQ(profile.lastError(), "Name is empty");
    EXPECT_FALSE(profile.setUrl(nullptr));
    EXPECT_EQ(profile.lastError(), "URL is empty");
    EXPECT_FALSE(profile.setVideoSourceToken(nullptr));
    EXPECT_TRUE(profile.setName(""));
    EXPECT_EQ(profile.readWidth(), 0u) << "a profile without a proxy reads nothing";
}

TEST_F(DeviceModelTest, AddressesFromTheFirstInterface)
{
    ServiceContext context(&m_proxy);
    context.addInterface(loopback());
    context.setPort(80);
    EXPECT_EQ(context.address(), "127.0.0.1");
    EXPECT_EQ(context.serviceBaseUrl(), "http://127.0.0.1:80/onvif/");
    // The address takes the place of %s; the port set above goes into the service URL only. A URL
    // without %s, as in the next check, is returned unchanged.
    EXPECT_EQ(context.expandStreamUrl("rtsp://%s/stream2"), "rtsp://127.0.0.1/stream2");
    EXPECT_EQ(context.expandStreamUrl("rtsp://camera/stream2"), "rtsp://camera/stream2");

    ServiceContext unreadable(&m_proxy);
    // An interface that was never opened has no address. The URLs are still built, with nothing
    // where the host would be, so callers get no error from them.
    unreadable.addInterface(NetInterface());
    unreadable.setPort(80);
    EXPECT_EQ(unreadable.serviceBaseUrl(), "http://:80/onvif/");
    EXPECT_EQ(unreadable.expandStreamUrl("rtsp://%s/stream1"), "rtsp:///stream1");
}

TEST_F(DeviceModelTest, VideoSourceRecord)
{
    // The VideoSource is a temporary that is gone after this statement, so the record has to hold
    // its own values and must not point into it.
    const tt__VideoSource* source = VideoSource("VideoSource1", 4096, 2160, 30.0f).toVideoSource(m_soap);
    EXPECT_EQ(source->token, "VideoSource1");
    EXPECT_FLOAT_EQ(source->Framerate, 30.0f);
    EXPECT_EQ(source->Resolution->Width, 4096);
    EXPECT_EQ(source->Resolution->Height, 2160);
    EXPECT_NE(source->Imaging, nullptr);
    EXPECT_TRUE(m_server.requests().empty()) << "fixed values, no pipe read";
}

} // namespace
