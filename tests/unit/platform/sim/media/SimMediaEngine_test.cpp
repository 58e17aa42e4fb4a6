// The simulated media library without a server running: its DSP mode follows the
// simulated driver, and its engine refuses calls out of order or with identifiers it did
// not hand out, as the camera's library does.
#include "platform/Media.h"
#include "sim/IavControl.h"
#include "sim/MediaControl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using platform::EECode;
using platform::EECode_BadParam;
using platform::EECode_BadState;
using platform::EECode_NotSupported;
using platform::EECode_OK;

// Checks the simulated media library through its public interface, comparing the code each call
// returns with the one expected. Each test begins with an empty /dev/iav under a temporary root
// and a reset simulated driver. engine() builds an engine with three components and leaves their
// identifiers in the fixture, where addPipeline() takes them to connect source to transmitter and
// set up a pipeline, so engine() has to run first.
class SimMediaEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The DSP mode can be read only while this file exists; the first test removes it at its
        // end and expects the same query to fail.
        m_root.write("/dev/iav", "");
        sim::IavControl::reset();
    }
    void TearDown() override
    {
        // Null in a test that never called engine(). The library made the engine, so it is
        // released through Destroy() and not with delete.
        if (m_engine != nullptr)
            m_engine->Destroy();
        sim::IavControl::reset();
    }

    platform::MediaLibrary& library() { return platform::linkedMediaLibrary(); }

    // A fresh engine set up with its three components.
    platform::MediaEngine& engine()
    {
        // TearDown destroys just the engine held here, so a test calls this once.
        m_engine = library().CreateLWMDEngine();
        // ASSERT_* works only in functions returning void; here a failed step is recorded and the
        // test goes on.
        EXPECT_EQ(m_engine->Initialize(1), EECode_OK);
        EXPECT_EQ(m_engine->CreateComponent(platform::kMediaComponentVideoSource, &m_source, "AMBA"), EECode_OK);
        EXPECT_EQ(m_engine->CreateComponent(platform::kMediaComponentRtspTransmitter, &m_transmitter, "AUTO"),
                  EECode_OK);
        EXPECT_EQ(m_engine->CreateComponent(platform::kMediaComponentStreamingServer, &m_server, "PRRTSP"),
                  EECode_OK);
        return *m_engine;
    }
    EECode addPipeline(uint32_t* pipeline)
    {
        uint32_t connection = 0;
        // A refused connection is returned as it is, so the caller sees the code of whichever of
        // the two calls failed first.
        const EECode connected = m_engine->ConnectComponent(&connection, m_source, m_transmitter, 1);
        if (connected != EECode_OK)
            return connected;
        return m_engine->SetupStreamingPipeline(pipeline, m_transmitter, m_server, m_source, 0, connection, 0);
    }

    TempRoot m_root;
    platform::MediaEngine* m_engine = nullptr;
    uint32_t m_source = 0;
    uint32_t m_transmitter = 0;
    uint32_t m_server = 0;
};

TEST_F(SimMediaEngine, DspModeFollowsTheDriver)
{
    // The rows run in order on one driver with no reset between them: the first sees the state
    // just after SetUp, and the last brings the driver from encoding back to preview.
    const struct {
        const char* setUp;  // encoder tool lines, nullptr for none
        uint32_t mode;
    } cases[] = {
        {nullptr, 1},
        {"test_encode -i 1920x1080 -f 30", platform::kDspModePreview},
        {"test_encode -A -m 1280x720 -e", platform::kDspModeEncoding},
        {"test_encode --idle", platform::kDspModePreview},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setUp != nullptr ? c.setUp : "nothing set up");
        if (c.setUp != nullptr)
            sim::IavControl::runEncoderCommand(c.setUp);
        uint32_t mode = 0;
        EXPECT_EQ(library().gfAmbaDSPGetMode(&mode), EECode_OK);
        EXPECT_EQ(mode, c.mode);
    }
    std::remove(m_root.file("/dev/iav").c_str());
    uint32_t mode = 0;
    EXPECT_NE(library().gfAmbaDSPGetMode(&mode), EECode_OK) << "no driver, no DSP";
    // The stream count is still answered after the device file has gone.
    EXPECT_EQ(library().gfGetMaxEncodingStreamNumber(), sim::kSimEncoderStreams);
}

TEST_F(SimMediaEngine, RefusesCallsOutOfOrderOrWithUnknownIdentifiers)
{
    {
        // A second engine, left without Initialize; TearDown does not know it, so it is destroyed
        // in this block.
        platform::MediaEngine* fresh = library().CreateLWMDEngine();
        uint32_t id = 0;
        EXPECT_EQ(fresh->CreateComponent(platform::kMediaComponentVideoSource, &id, "AMBA"), EECode_BadState)
            << "before Initialize";
        EXPECT_EQ(fresh->RunProcessing(), EECode_BadState);
        fresh->Destroy();
    }
    platform::MediaEngine& e = engine();
    uint32_t id = 0;
    // Kind and name must both fit: here the kind is right and the name wrong, in the next call the
    // other way round.
    EXPECT_EQ(e.CreateComponent(platform::kMediaComponentVideoSource, &id, "USB"), EECode_NotSupported);
    EXPECT_EQ(e.CreateComponent(42, &id, "AMBA"), EECode_NotSupported);
    uint32_t value = 0;
    EXPECT_EQ(e.GenericControl(platform::kMediaConfigArrivalTimestamps, &value), EECode_NotSupported);
    value = 1;
    EXPECT_EQ(e.GenericControl(platform::kMediaConfigArrivalTimestamps, &value), EECode_OK);

    uint32_t connection = 0;
    EXPECT_EQ(e.ConnectComponent(&connection, m_transmitter, m_source, 1), EECode_BadParam) << "backwards";
    uint32_t pipeline = 0;
    EXPECT_EQ(e.SetupStreamingPipeline(&pipeline, m_transmitter, m_server, m_source, 0, 999, 0), EECode_BadParam)
        << "a connection it never made";
    uint32_t pipelines[sim::kSimEncoderStreams] = {};
    // Uses up every encoder stream, so that the next pipeline is one too many.
    for (uint32_t& each : pipelines)
        ASSERT_EQ(addPipeline(&each), EECode_OK);
    EXPECT_EQ(addPipeline(&pipeline), EECode_NotSupported) << "one pipeline per encoder stream";

    EXPECT_EQ(e.SetStreamingUrl(pipelines[0], "stream1"), EECode_BadState) << "before the pipelines are final";
    ASSERT_EQ(e.FinalizeConfigProcessPipeline(), EECode_OK);
    // All streams are still taken, yet the answer is now BadState and not NotSupported: being
    // final counts before the limit does.
    EXPECT_EQ(addPipeline(&pipeline), EECode_BadState) << "after";
    EXPECT_EQ(e.SetStreamingUrl(pipelines[0], "stream1"), EECode_OK);
    EXPECT_EQ(e.SetStreamingUrl(pipelines[1], "stream1"), EECode_BadParam) << "a name serves one stream";
    EXPECT_EQ(e.SetStreamingUrl(12345, "stream9"), EECode_BadParam);
    // RunProcessing is never called on this engine, so these three calls are all refused, even
    // with the pipelines final.
    EXPECT_EQ(e.Start(), EECode_BadState) << "before RunProcessing";
    EXPECT_EQ(e.Stop(), EECode_BadState);
    EXPECT_EQ(e.ExitProcessing(), EECode_BadState);
}

} // namespace
