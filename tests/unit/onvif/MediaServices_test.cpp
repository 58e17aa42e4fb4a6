// Media, Media2 and DeviceIO answers through the request loop, with live stream values
// from the fake device-control daemon (stream 1: 1920x1080 H.264, stream 2: 640x480 H.265,
// both with an IDR every 32 frames).
#include "support/OnvifHarness.h"

#include "soapDeviceIOBindingService.h"
#include "soapMedia2BindingService.h"
#include "soapMediaBindingService.h"

using namespace onvif_test;

namespace {

// Calls are nested to build a request from the inside out. The name is used for both tags, so it
// cannot carry attributes, and the content goes in unescaped. Empty content still gives an opening
// and a closing tag, which is how the tests send an empty token.
std::string element(const char* name, const std::string& content = "")
{
    return "<" + std::string(name) + ">" + content + "</" + std::string(name) + ">";
}

// Asks twice and changes two registers in between. The first reply pins the starting values, the
// second shows that size and codec are read anew for each request and not remembered.
TEST(MediaProfiles, EveryProfileWithLiveSizeAndCodec)
{
    OnvifHarness harness;
    auto reply = harness.call("<trt:GetProfiles/>");
    auto* response = reply->get<_trt__GetProfilesResponse>("trt:GetProfilesResponse");
    ASSERT_NE(response, nullptr) << reply->xml();
    ASSERT_EQ(response->Profiles.size(), 2u);
    const tt__Profile* first = response->Profiles[0];
    const tt__Profile* second = response->Profiles[1];
    EXPECT_EQ(first->token, "Stream1");
    EXPECT_EQ(first->VideoSourceConfiguration->SourceToken, "VideoSource1");
    EXPECT_EQ(first->VideoEncoderConfiguration->Resolution->Width, 1920);
    EXPECT_EQ(first->VideoEncoderConfiguration->Encoding, tt__VideoEncoding__H264);
    EXPECT_NE(first->VideoEncoderConfiguration->H264, nullptr);
    EXPECT_EQ(second->token, "Stream2");
    EXPECT_EQ(second->VideoSourceConfiguration->Bounds->height, 480);
    EXPECT_EQ(second->VideoEncoderConfiguration->H264, nullptr) << "H.265 has no version 1.0 form";
    // Both profiles' registers lie in one block: one exchange per request, none kept for
    // the next.
    EXPECT_EQ(harness.server().readAddresses(), std::vector<uint32_t>{0x11004});

    // The register at 0x11014 is the width of stream 1. The one at 0x11104 is the codec of stream
    // 2, 0x100 above that of stream 1 at 0x11004, and the value 4 there has to come out as JPEG.
    harness.server().setU32(0x11014, 3840);
    harness.server().setU32(0x11104, 4);
    auto again = harness.call("<trt:GetProfiles/>");
    response = again->get<_trt__GetProfilesResponse>("trt:GetProfilesResponse");
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Profiles[0]->VideoEncoderConfiguration->Resolution->Width, 3840);
    EXPECT_EQ(response->Profiles[1]->VideoEncoderConfiguration->Encoding, tt__VideoEncoding__JPEG);
    // The list of reads has grown from one to two, so the second request made one exchange of its
    // own and no more.
    EXPECT_EQ(harness.server().readAddresses().size(), 2u);
}

// Pins the exact address and length of every register read a request causes. Comparing the whole
// list catches a read that is split, repeated or added as well as one that moved.
TEST(MediaProfiles, EachRequestReadsItsBlocksOnce)
{
    OnvifHarness harness;
    // {address, count} of each read. The device-control daemon logs every read of more than
    // 511 bytes, which at an NVR's polling rate would fill its log: the profiles' block
    // (codec to bitrate of streams 1 and 2) stays below that.
    using Reads = std::vector<std::pair<uint32_t, uint32_t>>;
    // The block of 0x188 bytes from 0x11004 ends before 0x1118C and so takes in the registers of
    // both streams; 0x188 is 392, under the limit of 511. The identity block is 48 bytes from
    // 0x21000. The clock request has an empty list because it needs nothing from the camera.
    const struct {
        const char* body;
        Reads reads;
    } cases[] = {
        {"<trt:GetProfiles/>", {{0x11004, 0x188}}},
        {"<tr2:GetProfiles/>", {{0x11004, 0x188}}},
        {"<trt:GetVideoEncoderConfigurations/>", {{0x11004, 0x188}}},
        {"<tds:GetDeviceInformation/>", {{0x21000, 0x30}}},
        {"<tds:GetSystemDateAndTime/>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The harness is shared by all cases, so the record is cleared to keep one case's reads
        // out of the next.
        harness.server().clearRequests();
        EXPECT_EQ(harness.call(c.body)->status(), "200 OK");
        Reads reads;
        // Only register reads are collected, with param1 as the address and param2 as the byte
        // count. Other commands would pass unnoticed here.
        for (const FakePipeServer::Request& request : harness.server().requests()) {
            if (request.header.command == pipe_protocol::PIPE_CMD_READ_REGISTER)
                reads.emplace_back(request.header.param1, request.header.param2);
        }
        EXPECT_EQ(reads, c.reads);
    }
}

// The camera is stopped before the first request, so there are no earlier values to fall back on.
// The counter takes in exchanges that fail, which lets it tell one attempt from a retry for each
// setting.
TEST(MediaProfiles, AFailedBlockReadGivesAReceiverFaultWithoutRetrying)
{
    OnvifHarness harness;
    harness.server().stop();
    auto reply = harness.call("<trt:GetProfiles/>");
    EXPECT_EQ(reply->get<_trt__GetProfilesResponse>("trt:GetProfilesResponse"), nullptr) << "no zeros as settings";
    EXPECT_EQ(reply->fault().code, "SOAP-ENV:Receiver") << reply->xml();
    EXPECT_EQ(harness.daemon().pipeReads(), 1u) << "one failed exchange, not ten";
}

// Zeroes the GovLength of one stream at a time and tries requests that do and do not report it.
// The failing rows show that the 0 is noticed in both media services, the others that it does not
// spoil answers in which it plays no part.
TEST(MediaProfiles, AGovLengthTheCameraDoesNotKnowGivesAReceiverFault)
{
    OnvifHarness harness;
    // The device-control daemon shows a GovLength of 0 when the video driver could not
    // tell it the stream's GOP. Only an answer that carries that stream's GovLength fails.
    const auto media1Encoder = [](const char* token) {
        return element("trt:GetVideoEncoderConfiguration", element("trt:ConfigurationToken", token));
    };
    // With stream 2 at 0, the version 1.0 profile list succeeds while the Media2 list fails,
    // because only Media2 reports a GovLength for H.265. Filtering Media2 down to Stream1 makes it
    // succeed again. The last row has both streams at 32 and shows that the Media2 list is not
    // failing for some other reason.
    const struct {
        uint32_t stream1;  // GovLength registers
        uint32_t stream2;
        std::string body;
        bool fails;
    } cases[] = {
        {0, 32, "<trt:GetProfiles/>", true},
        {0, 32, "<trt:GetVideoEncoderConfigurations/>", true},
        {0, 32, media1Encoder("Stream1_VideoEncoderConfig"), true},
        {0, 32, "<tr2:GetProfiles/>", true},
        {0, 32, "<tr2:GetVideoEncoderConfigurations/>", true},
        // Stream 2 codes H.265, which has no GovLength in the version 1.0 answers.
        {32, 0, "<trt:GetProfiles/>", false},
        {32, 0, "<tr2:GetProfiles/>", true},
        {32, 0, element("tr2:GetVideoEncoderConfigurations", element("tr2:ProfileToken", "Stream2")), true},
        {32, 0, element("tr2:GetVideoEncoderConfigurations", element("tr2:ProfileToken", "Stream1")), false},
        {32, 0, element("tr2:GetProfiles", element("tr2:Token", "Stream1")), false},
        // Another profile's, or no encoder configuration in the answer.
        {0, 32, media1Encoder("Stream2_VideoEncoderConfig"), false},
        {0, 0, "<trt:GetVideoSourceConfigurations/>", false},
        {0, 0, "<tr2:GetVideoSourceConfigurations/>", false},
        {32, 32, "<tr2:GetProfiles/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream1) + " " + std::to_string(c.stream2) + " " + c.body);
        // Both registers are written in every round, since the server keeps its values from one
        // case to the next.
        harness.server().setU32(0x11060, c.stream1);
        harness.server().setU32(0x11160, c.stream2);
        auto reply = harness.call(c.body);
        if (c.fails) {
            EXPECT_EQ(reply->fault().code, "SOAP-ENV:Receiver") << reply->xml();
            // A fault code alone would not show that the encoder's part was held back, so the text
            // is searched for the element name too.
            EXPECT_EQ(reply->xml().find("GovLength"), std::string::npos) << "no 0 as the encoder's";
        } else {
            EXPECT_EQ(reply->status(), "200 OK") << reply->xml();
            EXPECT_EQ(reply->fault().code, "");
        }
    }
}

// Looks up one profile, then three tokens that must not match: one differing only in case, one
// past the last profile, and an empty one. Matching has to be exact, with no falling back to the
// first profile.
TEST(MediaProfiles, OneProfileByExactToken)
{
    OnvifHarness harness;
    auto found = harness.call(element("trt:GetProfile", element("trt:ProfileToken", "Stream2")));
    auto* profile = found->get<_trt__GetProfileResponse>("trt:GetProfileResponse");
    ASSERT_NE(profile, nullptr) << found->xml();
    EXPECT_EQ(profile->Profile->token, "Stream2");
    EXPECT_NE(found->diagnostics().find("Media: GetProfile   get profile:Stream2\n"), std::string::npos);

    for (const char* token : {"stream1", "Stream3", ""}) {
        SCOPED_TRACE(token);
        auto missing = harness.call(element("trt:GetProfile", element("trt:ProfileToken", token)));
        const Fault fault = missing->fault();
        EXPECT_EQ(fault.code, "SOAP-ENV:Sender");
        EXPECT_EQ(fault.subcode, "ter:InvalidArgVal");
        // The detail code tells a client which kind of token was wrong. An unknown profile gives
        // NoProfile, where an unknown configuration gives NoConfig.
        EXPECT_EQ(fault.detailCode, "ter:NoProfile");
        EXPECT_NE(missing->diagnostics().find("SOAP 1.2 fault"), std::string::npos) << "also printed";
    }
}

// Asks for the same profile with no stream setup and with one that wants multicast over HTTP. Both
// must give the same RTSP address, so the setup is accepted but has no say in the result.
TEST(MediaStreamUri, TheProfilesRtspAddressWhateverTheSetup)
{
    OnvifHarness harness;
    const std::string multicastSetup =
        element("trt:StreamSetup", element("tt:Stream", "RTP-Multicast") +
                                       element("tt:Transport", element("tt:Protocol", "HTTP")));
    // Both entries have to be std::string, because the braces form a list of one type; a bare
    // empty literal beside the string would not compile.
    for (const std::string& setup : {std::string(), multicastSetup}) {
        auto reply = harness.call(element("trt:GetStreamUri", setup + element("trt:ProfileToken", "Stream2")));
        auto* response = reply->get<_trt__GetStreamUriResponse>("trt:GetStreamUriResponse");
        ASSERT_NE(response, nullptr) << reply->xml();
        // The path is the profile token in lower case, Stream2 becoming stream2, although tokens
        // in requests are matched with their case.
        EXPECT_EQ(response->MediaUri->Uri, "rtsp://127.0.0.1/stream2");
        EXPECT_FALSE(response->MediaUri->InvalidAfterConnect);
        EXPECT_NE(reply->diagnostics().find("Media: GetStreamUri   for profile:Stream2\n"), std::string::npos);
    }
    auto missing = harness.call(element("trt:GetStreamUri", element("trt:ProfileToken", "Stream9")));
    EXPECT_EQ(missing->fault().detailCode, "ter:NoProfile");
}

// The compatible lists take a profile token but are not narrowed by it: asking for Stream2 still
// returns the configurations of both profiles, in the same order as the plain list.
TEST(MediaConfigurations, ListsOfAllProfilesForAnyProfile)
{
    OnvifHarness harness;
    const struct {
        std::string body;
        const char* tag;
    } encoderLists[] = {
        {"<trt:GetVideoEncoderConfigurations/>", "trt:GetVideoEncoderConfigurationsResponse"},
        {element("trt:GetCompatibleVideoEncoderConfigurations", element("trt:ProfileToken", "Stream2")),
         "trt:GetCompatibleVideoEncoderConfigurationsResponse"},
    };
    for (const auto& c : encoderLists) {
        SCOPED_TRACE(c.body);
        auto reply = harness.call(c.body);
        // Both operations answer with the same C++ type under different element names, so the tag
        // has to come from the table along with the body.
        auto* response = reply->get<_trt__GetVideoEncoderConfigurationsResponse>(c.tag);
        ASSERT_NE(response, nullptr) << reply->xml();
        ASSERT_EQ(response->Configurations.size(), 2u);
        EXPECT_EQ(response->Configurations[0]->token, "Stream1_VideoEncoderConfig");
        EXPECT_EQ(response->Configurations[1]->token, "Stream2_VideoEncoderConfig");
    }
    auto sources = harness.call(element("trt:GetCompatibleVideoSourceConfigurations", element("trt:ProfileToken", "Stream1")));
    auto* sourceList = sources->get<_trt__GetVideoSourceConfigurationsResponse>(
        "trt:GetCompatibleVideoSourceConfigurationsResponse");
    ASSERT_NE(sourceList, nullptr) << sources->xml();
    ASSERT_EQ(sourceList->Configurations.size(), 2u);
    // There is one source configuration for each profile, and both belong to the same camera
    // source. Their tokens must still differ, or a client could not ask for one of them.
    EXPECT_NE(sourceList->Configurations[0]->token, sourceList->Configurations[1]->token);
}

TEST(MediaConfigurations, OneEncoderConfigurationByToken)
{
    OnvifHarness harness;
    auto found = harness.call(element("trt:GetVideoEncoderConfiguration",
                                      element("trt:ConfigurationToken", "Stream2_VideoEncoderConfig")));
    auto* response = found->get<_trt__GetVideoEncoderConfigurationResponse>("trt:GetVideoEncoderConfigurationResponse");
    ASSERT_NE(response, nullptr) << found->xml();
    ASSERT_NE(response->Configuration, nullptr);
    EXPECT_EQ(response->Configuration->Resolution->Width, 640);

    // A token no configuration has is a fault, not an answer with an empty required element.
    for (const char* token : {"Stream2", "stream2_VideoEncoderConfig", ""}) {
        SCOPED_TRACE(token);
        auto missing = harness.call(element("trt:GetVideoEncoderConfiguration",
                                            element("trt:ConfigurationToken", token)));
        EXPECT_EQ(missing->status(), "400 Bad Request");
        const Fault fault = missing->fault();
        EXPECT_EQ(fault.subcode, "ter:InvalidArgVal");
        EXPECT_EQ(fault.detailCode, "ter:NoConfig");
        // The search text stops before the closing bracket, so it finds the element with or
        // without attributes. Finding it would mean that part of a success answer had been sent
        // along with the fault.
        EXPECT_EQ(missing->xml().find("<trt:Configuration"), std::string::npos) << missing->xml();
    }
}

// The options are the same whatever token is given, which is why a made-up one is sent, and they
// are built without asking the camera. The second half asks for the instance counts with the token
// of a real source configuration.
TEST(MediaConfigurations, FixedOptionsAndInstanceCounts)
{
    OnvifHarness harness;
    auto reply = harness.call(element("trt:GetVideoEncoderConfigurationOptions",
                                      element("trt:ConfigurationToken", "anything")));
    auto* response = reply->get<_trt__GetVideoEncoderConfigurationOptionsResponse>(
        "trt:GetVideoEncoderConfigurationOptionsResponse");
    ASSERT_NE(response, nullptr) << reply->xml();
    const tt__VideoEncoderConfigurationOptions* options = response->Options;
    EXPECT_FALSE(*options->GuaranteedFrameRateSupported);
    EXPECT_EQ(options->QualityRange->Min, 1);
    EXPECT_EQ(options->QualityRange->Max, 10);
    ASSERT_EQ(options->H264->ResolutionsAvailable.size(), 3u);
    // The list runs from the largest size down to the smallest. Media2 gives its three sizes the
    // other way round, so the two services cannot share one ordered list as it stands.
    EXPECT_EQ(options->H264->ResolutionsAvailable[0]->Width, 4096);
    EXPECT_EQ(options->H264->ResolutionsAvailable[2]->Width, 720);
    // Required elements with what the encoder takes (the Media2 options' range and profiles).
    ASSERT_NE(options->H264->GovLengthRange, nullptr);
    EXPECT_EQ(options->H264->GovLengthRange->Min, 1);
    EXPECT_EQ(options->H264->GovLengthRange->Max, 400);
    EXPECT_EQ(options->H264->H264ProfilesSupported,
              (std::vector<tt__H264Profile>{tt__H264Profile__Baseline, tt__H264Profile__Main, tt__H264Profile__High}));
    EXPECT_EQ(options->JPEG->FrameRateRange->Max, 30);
    EXPECT_EQ(options->MPEG4, nullptr);
    EXPECT_NE(options->Extension, nullptr);
    EXPECT_TRUE(harness.server().requests().empty());

    auto counts = harness.call("<trt:GetGuaranteedNumberOfVideoEncoderInstances><trt:ConfigurationToken>"
                               "VideoSource1_Stream2_VideoSourceConfig"
                               "</trt:ConfigurationToken></trt:GetGuaranteedNumberOfVideoEncoderInstances>");
    auto* numbers = counts->get<_trt__GetGuaranteedNumberOfVideoEncoderInstancesResponse>(
        "trt:GetGuaranteedNumberOfVideoEncoderInstancesResponse");
    ASSERT_NE(numbers, nullptr) << counts->xml();
    // The total counts the encoders that the source feeds, one for each of the two profiles. The
    // same number stands for JPEG and for H.264, since either encoder may use either codec; the
    // counts are not to be added up.
    EXPECT_EQ(numbers->TotalNumber, 2);
    EXPECT_EQ(*numbers->JPEG, 2);
    EXPECT_EQ(*numbers->H264, 2);
    // A null pointer leaves the element out, so MPEG-4 is not offered at all, which is a different
    // answer from a count of 0.
    EXPECT_EQ(numbers->MPEG4, nullptr);
}

TEST(MediaSources, MediaListsTheFirstSourceDeviceIOListsAll)
{
    OnvifHarness harness;
    // The new source is added last, but its name sorts before VideoSource1 and both services have
    // to put it first. With a single source the two answers below could not be told apart.
    harness.daemon().context().addVideoSource(VideoSource("VideoSource0", 320, 240, 9.0f));

    auto media = harness.call("<trt:GetVideoSources/>");
    auto* sources = media->get<_trt__GetVideoSourcesResponse>("trt:GetVideoSourcesResponse");
    ASSERT_NE(sources, nullptr) << media->xml();
    ASSERT_EQ(sources->VideoSources.size(), 1u);
    EXPECT_EQ(sources->VideoSources[0]->token, "VideoSource0");

    auto deviceIO = harness.call("<tmd:GetVideoSources/>");
    // DeviceIO answers with bare tokens in a response type that is not named after the operation,
    // so the tag is what ties it to this request. The Media answer above carries whole source
    // records instead.
    auto* tokens = deviceIO->get<tmd__GetResponse>("tmd:GetVideoSourcesResponse");
    ASSERT_NE(tokens, nullptr) << deviceIO->xml();
    EXPECT_EQ(tokens->Token, (std::vector<std::string>{"VideoSource0", "VideoSource1"}));
    EXPECT_EQ(deviceIO->diagnostics(), "") << "DeviceIO writes no trace";
}

// Sorts operations from the three services into those with an honest empty answer, those that are
// not carried out and those given a token that does not exist. Each group has its own result, and
// neither of the last two may pass for a success.
TEST(MediaOperations, NoFailureAndNoUnknownTokenReadsAsSuccess)
{
    OnvifHarness harness;
    // GetCompatibleAudioSourceConfigurations appears twice: Stream1 exists, so an empty list is
    // right, while Nope has to fail although the list would be empty for it as well. The token is
    // therefore checked before the list is given. The detail codes differ by what the token was
    // meant to name: profile, configuration, source or serial port.
    const struct {
        std::string body;
        const char* subcode;  // empty for a success
        const char* detailCode;
    } cases[] = {
        // The camera has none of these: the empty list is the answer.
        {"<trt:GetAudioSources/>", "", ""},
        {"<trt:GetOSDs/>", "", ""},
        {"<tr2:GetAudioSourceConfigurations/>", "", ""},
        {"<tmd:GetSerialPorts/>", "", ""},
        {element("trt:GetCompatibleAudioSourceConfigurations", element("trt:ProfileToken", "Stream1")), "", ""},
        // What it does not carry out.
        {element("trt:CreateProfile", element("trt:Name", "x")), "ter:ActionNotSupported", ""},
        {element("tr2:CreateProfile", element("tr2:Name", "x")), "ter:ActionNotSupported", ""},
        {element("trt:GetSnapshotUri", element("trt:ProfileToken", "Stream1")), "ter:ActionNotSupported", ""},
        {element("tr2:CreateMask", element("tr2:Mask", element("tt:ConfigurationToken", "x") +
                                                        element("tt:Polygon", "") + element("tt:Type", "Color") +
                                                        element("tt:Enabled", "true"))),
         "ter:ActionNotSupported", ""},
        {element("tmd:SetSerialPortConfiguration", ""), "ter:ActionNotSupported", ""},
        // Tokens of nothing the camera has.
        {element("trt:GetCompatibleAudioSourceConfigurations", element("trt:ProfileToken", "Nope")),
         "ter:InvalidArgVal", "ter:NoProfile"},
        {element("trt:GetCompatibleVideoEncoderConfigurations", element("trt:ProfileToken", "Nope")),
         "ter:InvalidArgVal", "ter:NoProfile"},
        {element("trt:GetAudioSourceConfiguration", element("trt:ConfigurationToken", "a")), "ter:InvalidArgVal",
         "ter:NoConfig"},
        {element("trt:GetOSD", element("trt:OSDToken", "o")), "ter:InvalidArgVal", "ter:NoConfig"},
        {element("trt:GetVideoSourceConfiguration", element("trt:ConfigurationToken", "Nope")), "ter:InvalidArgVal",
         "ter:NoConfig"},
        {element("tr2:GetStreamUri", element("tr2:Protocol", "RTSP") + element("tr2:ProfileToken", "stream1")),
         "ter:InvalidArgVal", "ter:NoProfile"},
        {element("tr2:GetVideoEncoderInstances", element("tr2:ConfigurationToken", "Nope")), "ter:InvalidArgVal",
         "ter:NoConfig"},
        {element("tmd:GetVideoSourceConfiguration", element("tmd:VideoSourceToken", "Nope")), "ter:InvalidArgVal",
         "ter:NoSource"},
        {element("tmd:GetSerialPortConfiguration", element("tmd:SerialPortToken", "s") +
                                                        element("tmd:SerialPortType", "RS232")),
         "ter:InvalidArgVal", "ter:InvalidSerialPort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        expectAnswer(*harness.call(c.body), c.subcode, c.detailCode);
    }
    // A profile the camera refused to make does not appear.
    auto profiles = harness.call("<trt:GetProfiles/>");
    auto* list = profiles->get<_trt__GetProfilesResponse>("trt:GetProfilesResponse");
    ASSERT_NE(list, nullptr);
    // Two CreateProfile requests were refused above, one through each media service. A count of 3
    // or 4 would mean that a profile was stored before the fault was sent.
    EXPECT_EQ(list->Profiles.size(), 2u);
}

// Takes the Media list as the reference and checks the other ways to reach the same configurations
// against it: the Media2 list, the single lookup by token and the DeviceIO lookup by source. A
// change to one service alone breaks the agreement.
TEST(MediaSources, TheSourceConfigurationsReadTheSameThroughEveryService)
{
    OnvifHarness harness;
    auto listed = harness.call("<trt:GetVideoSourceConfigurations/>");
    auto* media = listed->get<_trt__GetVideoSourceConfigurationsResponse>("trt:GetVideoSourceConfigurationsResponse");
    ASSERT_NE(media, nullptr) << listed->xml();
    ASSERT_EQ(media->Configurations.size(), 2u);

    auto listed2 = harness.call("<tr2:GetVideoSourceConfigurations/>");
    auto* media2 = listed2->get<_tr2__GetVideoSourceConfigurationsResponse>("tr2:GetVideoSourceConfigurationsResponse");
    ASSERT_NE(media2, nullptr) << listed2->xml();
    ASSERT_EQ(media2->Configurations.size(), media->Configurations.size());
    // Compares by position, so both services must list in the same order. The size check before it
    // is an ASSERT because a shorter Media2 list would be read past its end here.
    for (size_t i = 0; i < media->Configurations.size(); ++i) {
        const tt__VideoSourceConfiguration* config = media->Configurations[i];
        SCOPED_TRACE(config->token);
        EXPECT_EQ(media2->Configurations[i]->token, config->token);
        auto one = harness.call(element("trt:GetVideoSourceConfiguration", element("trt:ConfigurationToken", config->token)));
        auto* single = one->get<_trt__GetVideoSourceConfigurationResponse>("trt:GetVideoSourceConfigurationResponse");
        ASSERT_NE(single, nullptr) << one->xml();
        ASSERT_NE(single->Configuration, nullptr);
        EXPECT_EQ(single->Configuration->token, config->token);
        EXPECT_EQ(single->Configuration->SourceToken, config->SourceToken);
        EXPECT_EQ(single->Configuration->Bounds->width, config->Bounds->width);
    }

    // The options every service gives for it.
    for (const std::string& body :
         {element("trt:GetVideoSourceConfigurationOptions", element("trt:ConfigurationToken", media->Configurations[0]->token)),
          std::string("<tr2:GetVideoSourceConfigurationOptions/>"),
          element("tmd:GetVideoSourceConfigurationOptions", element("tmd:VideoSourceToken", "VideoSource1"))}) {
        SCOPED_TRACE(body);
        auto reply = harness.call(body);
        EXPECT_EQ(reply->status(), "200 OK") << reply->xml();
        // The three replies have different types, so the common content is looked for in the text,
        // where it reads the same whichever service wrapped it.
        for (const char* fragment : {"<tt:VideoSourceTokensAvailable>VideoSource1</tt:VideoSourceTokensAvailable>",
                                     "<tt:WidthRange><tt:Min>0</tt:Min><tt:Max>4096</tt:Max></tt:WidthRange>",
                                     "MaximumNumberOfProfiles=\"2\""})
            EXPECT_NE(reply->xml().find(fragment), std::string::npos) << fragment << "\n" << reply->xml();
    }
    // And the one mode the source runs in.
    for (const char* prefix : {"trt", "tr2"}) {
        SCOPED_TRACE(prefix);
        const std::string request = std::string(prefix) + ":GetVideoSourceModes";
        const std::string token = std::string(prefix) + ":VideoSourceToken";
        auto reply = harness.call(element(request.c_str(), element(token.c_str(), "VideoSource1")));
        EXPECT_EQ(reply->status(), "200 OK") << reply->xml();
        // The frame rate fragment leaves out the tag's prefix, which changes with the service, and
        // includes the bracket after the number so that 300 would not match.
        for (const char* fragment : {"<tt:Width>4096</tt:Width><tt:Height>2160</tt:Height>", "MaxFramerate>30<"})
            EXPECT_NE(reply->xml().find(fragment), std::string::npos) << fragment << "\n" << reply->xml();
        auto missing = harness.call(element(request.c_str(), element(token.c_str(), "Nope")));
        EXPECT_EQ(missing->fault().detailCode, "ter:NoSource");
    }
    auto unknown = harness.call(element("tmd:GetVideoSourceConfigurationOptions", element("tmd:VideoSourceToken", "Nope")));
    EXPECT_EQ(unknown->fault().detailCode, "ter:NoSource");

    // DeviceIO names the configuration by its source: the first profile's.
    auto io = harness.call(element("tmd:GetVideoSourceConfiguration", element("tmd:VideoSourceToken", "VideoSource1")));
    auto* byIO = io->get<_tmd__GetVideoSourceConfigurationResponse>("tmd:GetVideoSourceConfigurationResponse");
    ASSERT_NE(byIO, nullptr) << io->xml();
    ASSERT_NE(byIO->VideoSourceConfiguration, nullptr);
    EXPECT_EQ(byIO->VideoSourceConfiguration->token, media->Configurations[0]->token);
    EXPECT_EQ(byIO->VideoSourceConfiguration->SourceToken, "VideoSource1");
}

// Runs the list with and without a token and with several types. The types asked for do not narrow
// the content: the profile has its source and encoder parts even when the request names only some
// types.
TEST(Media2Profiles, ATokenAnswersOnlyTheProfileItNames)
{
    OnvifHarness harness;
    const struct {
        std::string filter;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {"Stream1", "Stream2"}},
        {element("tr2:Type", "VideoEncoder") + element("tr2:Type", "Audio"), {"Stream1", "Stream2"}},
        {element("tr2:Token", "Stream1"), {"Stream1"}},
        {element("tr2:Token", "Stream2") + element("tr2:Type", "All"), {"Stream2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto reply = harness.call(element("tr2:GetProfiles", c.filter));
        auto* response = reply->get<_tr2__GetProfilesResponse>("tr2:GetProfilesResponse");
        ASSERT_NE(response, nullptr) << reply->xml();
        std::vector<std::string> tokens;
        for (const tr2__MediaProfile* profile : response->Profiles)
            tokens.push_back(profile->token);
        EXPECT_EQ(tokens, c.tokens);
        // The profile's own stream, with its whole configuration set.
        const tr2__MediaProfile* last = response->Profiles.back();
        const bool second = last->token == "Stream2";
        EXPECT_EQ(last->Configurations->VideoSource->SourceToken, "VideoSource1");
        EXPECT_EQ(last->Configurations->VideoEncoder->Encoding, second ? "H265" : "H264");
        EXPECT_EQ(last->Configurations->VideoEncoder->Resolution->Width, second ? 640 : 1920);
    }
    // An unknown token must be a fault and not an empty list. The empty token counts as unknown
    // too: sending the element with nothing in it is not the same as leaving it out, which lists
    // every profile.
    for (const char* madeUp : {"Stream3", "stream1", ""}) {
        SCOPED_TRACE(madeUp);
        expectAnswer(*harness.call(element("tr2:GetProfiles", element("tr2:Token", madeUp))), "ter:InvalidArgVal",
                     "ter:NoProfile");
    }
}

// Runs one set of filters against source and encoder configurations, whose tokens are built
// differently from the same profile name. Three outcomes are kept apart: a match, an empty list
// when both tokens exist but do not belong together, and a fault when either does not exist.
TEST(Media2Configurations, ATokenAnswersOnlyTheConfigurationItNames)
{
    OnvifHarness harness;
    const struct {
        const char* operation;
        const char* suffix;  // of the configuration token after the profile name
        const char* prefix;  // before it
    } kinds[] = {
        {"tr2:GetVideoSourceConfigurations", "_VideoSourceConfig", "VideoSource1_"},
        {"tr2:GetVideoEncoderConfigurations", "_VideoEncoder2Config", ""},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.operation);
        // For Stream2 it gives VideoSource1_Stream2_VideoSourceConfig for the source kind and
        // Stream2_VideoEncoder2Config for the encoder kind. The latter is not the Media token,
        // which ends in _VideoEncoderConfig. It refers to kind, so it is valid only within this
        // round of the loop.
        const auto tokenOf = [&](const std::string& profile) { return kind.prefix + profile + kind.suffix; };
        const struct {
            std::string filter;
            std::vector<std::string> tokens;
        } cases[] = {
            {"", {tokenOf("Stream1"), tokenOf("Stream2")}},
            {element("tr2:ProfileToken", "Stream1"), {tokenOf("Stream1")}},
            {element("tr2:ProfileToken", "Stream2"), {tokenOf("Stream2")}},
            {element("tr2:ConfigurationToken", tokenOf("Stream2")), {tokenOf("Stream2")}},
            {element("tr2:ConfigurationToken", tokenOf("Stream1")) + element("tr2:ProfileToken", "Stream1"),
             {tokenOf("Stream1")}},
            {element("tr2:ConfigurationToken", tokenOf("Stream2")) + element("tr2:ProfileToken", "Stream2"),
             {tokenOf("Stream2")}},
            // Another profile's configuration is not compatible with the named profile.
            {element("tr2:ConfigurationToken", tokenOf("Stream1")) + element("tr2:ProfileToken", "Stream2"), {}},
            {element("tr2:ConfigurationToken", tokenOf("Stream2")) + element("tr2:ProfileToken", "Stream1"), {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.filter);
            auto reply = harness.call(element(kind.operation, c.filter));
            EXPECT_EQ(reply->status(), "200 OK") << reply->xml();
            std::vector<std::string> tokens;
            // Gathers the token attributes from the text, so one loop serves both response types.
            // The leading space keeps the search from matching an attribute whose name merely ends
            // in token.
            for (size_t at = reply->xml().find(" token=\""); at != std::string::npos;
                 at = reply->xml().find(" token=\"", at + 1)) {
                // The search text is 8 characters long, counting the space, the equals sign and
                // the quote, so the value starts 8 past the match and runs up to the next quote.
                const size_t begin = at + 8;
                tokens.push_back(reply->xml().substr(begin, reply->xml().find('"', begin) - begin));
            }
            EXPECT_EQ(tokens, c.tokens);
        }
        // With two tokens in the request, one good token does not excuse the other, and the detail
        // code names the kind that was wrong. Stream1 alone is refused as a configuration token
        // because it names a profile.
        const struct {
            std::string filter;
            const char* detailCode;
        } madeUp[] = {
            {element("tr2:ConfigurationToken", tokenOf("Stream3")), "ter:NoConfig"},
            {element("tr2:ConfigurationToken", "Stream1"), "ter:NoConfig"},
            {element("tr2:ProfileToken", "Stream3"), "ter:NoProfile"},
            {element("tr2:ConfigurationToken", tokenOf("Stream1")) + element("tr2:ProfileToken", "Nope"),
             "ter:NoProfile"},
            {element("tr2:ConfigurationToken", tokenOf("Stream3")) + element("tr2:ProfileToken", "Stream1"),
             "ter:NoConfig"},
        };
        for (const auto& c : madeUp) {
            SCOPED_TRACE(c.filter);
            expectAnswer(*harness.call(element(kind.operation, c.filter)), "ter:InvalidArgVal", c.detailCode);
        }
    }
}

// RTSP over HTTP is asked for, yet the address stays a plain rtsp one: the protocol is accepted
// but does not alter the result. Both profiles are tried so that an answer fixed to one stream
// would fail.
TEST(Media2StreamUri, KnownProfileGivesItsAddress)
{
    OnvifHarness harness;
    const struct {
        const char* token;
        const char* uri;
    } cases[] = {{"Stream1", "rtsp://127.0.0.1/stream1"}, {"Stream2", "rtsp://127.0.0.1/stream2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto reply = harness.call(element("tr2:GetStreamUri", element("tr2:Protocol", "RtspOverHttp") +
                                                                   element("tr2:ProfileToken", c.token)));
        EXPECT_EQ(reply->status(), "200 OK");
        auto* response = reply->get<_tr2__GetStreamUriResponse>("tr2:GetStreamUriResponse");
        ASSERT_NE(response, nullptr) << reply->xml();
        EXPECT_EQ(response->Uri, c.uri);
    }
}

// Covers three answers that count different things: configurations are listed per profile, options
// per codec, and instances per source. Each comes to 2 here, so the codec and token checks are
// what tell them apart.
TEST(Media2Configurations, EncoderConfigurationsOptionsAndInstances)
{
    OnvifHarness harness;
    auto configs = harness.call("<tr2:GetVideoEncoderConfigurations/>");
    auto* list = configs->get<_tr2__GetVideoEncoderConfigurationsResponse>("tr2:GetVideoEncoderConfigurationsResponse");
    ASSERT_NE(list, nullptr) << configs->xml();
    ASSERT_EQ(list->Configurations.size(), 2u);
    EXPECT_EQ(list->Configurations[0]->token, "Stream1_VideoEncoder2Config");
    EXPECT_EQ(list->Configurations[0]->Encoding, "H264");
    EXPECT_EQ(harness.server().readAddresses().size(), 1u) << "both profiles from one block";

    auto options = harness.call("<tr2:GetVideoEncoderConfigurationOptions/>");
    auto* optionList = options->get<_tr2__GetVideoEncoderConfigurationOptionsResponse>(
        "tr2:GetVideoEncoderConfigurationOptionsResponse");
    ASSERT_NE(optionList, nullptr) << options->xml();
    // No token is given, so the options cover both codecs, one set for H.264 and one for H.265.
    // They follow the codecs and not the streams' current settings.
    ASSERT_EQ(optionList->Options.size(), 2u);
    EXPECT_EQ(optionList->Options[0]->Encoding, "H264");
    EXPECT_EQ(optionList->Options[1]->Encoding, "H265");
    for (const tt__VideoEncoder2ConfigurationOptions* set : optionList->Options) {
        ASSERT_EQ(set->ResolutionsAvailable.size(), 3u);
        EXPECT_EQ(set->ResolutionsAvailable[0]->Width, 720);
        EXPECT_EQ(set->ResolutionsAvailable[2]->Width, 4096);
        // Media2 carries such lists as one string with spaces between the values, so the text is
        // compared as a whole, order included. The limits agree with the Media options: a
        // GovLength from 1 to 400 and at most 30 frames.
        EXPECT_EQ(*set->FrameRatesSupported, "1 15 30");
        EXPECT_EQ(*set->GovLengthRange, "1 400");
        EXPECT_EQ(*set->ProfilesSupported, "Baseline Main High");
        EXPECT_TRUE(*set->ConstantBitRateSupported);
        EXPECT_EQ(set->GuaranteedFrameRateSupported, nullptr);
        EXPECT_EQ(set->BitrateRange->Max, 10240);
    }

    // The token is that of a source configuration and not of an encoder, since the question is how
    // many encoders the source can feed.
    auto instances = harness.call(element("tr2:GetVideoEncoderInstances",
                                          element("tr2:ConfigurationToken", "VideoSource1_Stream1_VideoSourceConfig")));
    auto* info = instances->get<_tr2__GetVideoEncoderInstancesResponse>("tr2:GetVideoEncoderInstancesResponse");
    ASSERT_NE(info, nullptr) << instances->xml();
    ASSERT_NE(info->Info, nullptr);
    EXPECT_EQ(info->Info->Total, 2) << "one encoder per profile on the source";
    // Only the total is given. An empty codec list leaves open how the encoders are shared between
    // codecs, where the Media answer gives a number for each.
    EXPECT_TRUE(info->Info->Codec.empty());
}

// Each operation is sent in both SOAP versions, because the fault is laid out differently in each.
// The reason text has to be the same in all four cases.
TEST(Media2Audio, EncoderOperationsAnswerThatThereIsNoAudio)
{
    OnvifHarness harness;
    for (const char* operation : {"GetAudioEncoderConfigurations", "GetAudioEncoderConfigurationOptions"}) {
        for (bool soap12 : {true, false}) {
            SCOPED_TRACE(std::string(operation) + (soap12 ? " 1.2" : " 1.1"));
            Request request;
            request.body = std::string("<tr2:") + operation + "/>";
            request.soap12 = soap12;
            auto reply = harness.call(request);
            const Fault fault = reply->fault();
            EXPECT_EQ(fault.reason, "The device does not support audio.");
            if (soap12) {
                EXPECT_EQ(fault.code, "SOAP-ENV:Receiver");
                EXPECT_EQ(fault.subcode, "ter:ActionNotSupported");
                EXPECT_EQ(fault.detailCode, "ter:AudioNotSupported");
            } else {
                // SOAP 1.1 faults have no subcode, so the specific code moves up into the main
                // one. Code that reads only the subcode would find nothing here.
                EXPECT_EQ(fault.code, "ter:ActionNotSupported");
            }
        }
    }
}

// Asks the device, Media and Media2 services for their own capabilities. Only the device request
// goes without credentials, since a client has to learn from it how to log in.
TEST(ServiceCapabilities, EachServiceItsOwnSet)
{
    OnvifHarness harness;
    auto device = harness.call("<tds:GetServiceCapabilities/>", Auth::None);
    auto* deviceCaps = device->get<_tds__GetServiceCapabilitiesResponse>("tds:GetServiceCapabilitiesResponse");
    ASSERT_NE(deviceCaps, nullptr) << device->xml();
    EXPECT_TRUE(*deviceCaps->Capabilities->Security->UsernameToken) << "protected operations require one";
    // Together with the check above it tells a client which login to use: a user name token in the
    // SOAP header, and not HTTP digest.
    EXPECT_FALSE(*deviceCaps->Capabilities->Security->HttpDigest);
    EXPECT_EQ(deviceCaps->Capabilities->Misc, nullptr);

    auto media = harness.call("<trt:GetServiceCapabilities/>");
    auto* mediaCaps = media->get<_trt__GetServiceCapabilitiesResponse>("trt:GetServiceCapabilitiesResponse");
    ASSERT_NE(mediaCaps, nullptr) << media->xml();
    EXPECT_EQ(*mediaCaps->Capabilities->ProfileCapabilities->MaximumNumberOfProfiles, 2);
    // The null pointer means that the attribute is left out and not sent as false. It fits with
    // GetSnapshotUri, which is refused as not supported.
    EXPECT_EQ(mediaCaps->Capabilities->SnapshotUri, nullptr);

    auto media2 = harness.call("<tr2:GetServiceCapabilities/>");
    auto* media2Caps = media2->get<_tr2__GetServiceCapabilitiesResponse>("tr2:GetServiceCapabilitiesResponse");
    ASSERT_NE(media2Caps, nullptr) << media2->xml();
    EXPECT_FALSE(*media2Caps->Capabilities->VideoSourceMode) << "GetVideoSourceModes lists none";
    EXPECT_EQ(media2Caps->Capabilities->Mask, nullptr);
    EXPECT_TRUE(*media2Caps->Capabilities->StreamingCapabilities->RTSPStreaming);
}

} // namespace
