// The simulated driver learns the encoder set-up from the vendor tool's command lines.
#include "sim/IavControl.h"
#include "platform/sim/iav/StandIns.h"
#include "support/RootSetting.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds encoder command lines to the simulated driver and checks the state it derives from them:
// buffer sizes, stream settings, which streams encode and under which session. Lines are either
// handed straight to runEncoderCommand or, with a temporary root in place, read from a log file.
// State builds up from line to line in a driver that outlives a single test, so the order of lines
// matters and the fixture resets before and after each test. Tests that make a root reset once
// more afterwards, because the driver starts differently there: nothing set up, instead of one
// running MJPEG stream.
class IavEncoderCommands : public ::testing::Test {
protected:
    void SetUp() override { sim::IavControl::reset(); }
    void TearDown() override { sim::IavControl::reset(); }

    // The driver alone, outside a sandbox, whatever root the run has (see IavFixture).
    RootSetting m_alone{nullptr};
};

// The command lines the daemon runs, in the order a stream set-up runs them.
const char* const kStreamSetup =
    "/usr/local/bin/test_encode -X --bmaxsize 4096x2160 --bsize 4096x2160 -A --smaxsize 3840x2160 "
    "--frame-factor 30/30 --offset 128x0 -m 3840x2160 -b 0  --long-start-code 1 --bc cbr --bitrate 2500000  "
    "-Y --bmaxsize 720x480 --bsize 720x480 -B --smaxsize 720x480 --frame-factor 1/2 -h 720x480 -b 1 "
    "--long-start-code 1 --bc vbr --vbr-bitrate 1000000~3000000  -J --bmaxsize 1920x1080 --bsize 1920x1080 "
    "--btype enc -C --smaxsize 1920x1080 --frame-factor 1/1 --offset 0x0 -H 1920x1080 --long-start-code 1 -b 2 ";

TEST_F(IavEncoderCommands, StreamSetUpConfiguresBuffersAndStreamsWithoutStartingThem)
{
    // Alone, the driver begins with stream 0 encoding. It is stopped first, so that the checks for
    // streams that do not encode see the effect of the set-up line only.
    sim::IavControl::runEncoderCommand("/usr/local/bin/test_encode --stop-multi 0~3");
    sim::IavControl::runEncoderCommand(kStreamSetup);
    const sim::IavEncoderState state = sim::IavControl::encoderState();

    struct Buffer {
        bool enabled;
        uint32_t width;
        uint32_t height;
    };
    // -X, -Y and -J pick buffers 0, 1 and 2. The line does not name the fourth buffer, which must
    // therefore stay off with no size.
    const Buffer buffers[] = {{true, 4096, 2160}, {true, 720, 480}, {true, 1920, 1080}, {false, 0, 0}};
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(state.buffer[b].enabled, buffers[b].enabled) << b;
        EXPECT_EQ(state.buffer[b].width, buffers[b].width) << b;
        EXPECT_EQ(state.buffer[b].height, buffers[b].height) << b;
    }

    struct Stream {
        char codec;
        uint32_t width;
        uint32_t height;
        uint32_t num;
        uint32_t den;
        uint32_t bitrate;
        uint32_t source;
    };
    // -A, -B and -C pick streams 0, 1 and 2, and the codec is the option letter that carried the
    // size. Stream 1 reports the upper end of its range 1000000~3000000. Stream 2 is given no
    // bitrate, so 4000000 is the driver's own value.
    const Stream streams[] = {{'m', 3840, 2160, 30, 30, 2500000, 0},
                              {'h', 720, 480, 1, 2, 3000000, 1},
                              {'H', 1920, 1080, 1, 1, 4000000, 2}};
    for (int s = 0; s < 3; ++s) {
        const sim::IavStreamState& got = state.stream[s];
        EXPECT_EQ(got.codec, streams[s].codec) << s;
        EXPECT_FALSE(got.encoding) << s;
        EXPECT_EQ(got.width, streams[s].width) << s;
        EXPECT_EQ(got.height, streams[s].height) << s;
        EXPECT_EQ(got.factorNum, streams[s].num) << s;
        EXPECT_EQ(got.factorDen, streams[s].den) << s;
        EXPECT_EQ(got.bitrate, streams[s].bitrate) << s;
        EXPECT_EQ(got.sourceBuffer, streams[s].source) << s;
    }
}

TEST_F(IavEncoderCommands, StartsStopsAndLiveChanges)
{
    sim::IavControl::runEncoderCommand("test_encode --stop-multi 0~3");
    sim::IavControl::runEncoderCommand(kStreamSetup);

    struct Step {
        const char* line;
        bool encoding[4];
    };
    // The steps build on each other, and each row gives all four streams after its line. Stops
    // take a single stream, a list such as 0,2 or a range such as 0~3. --idle stops encoding but
    // keeps the set-up, so the -A -e after it works without naming a codec again. The last line
    // sets a new input mode, which stops stream 0 as well.
    const Step steps[] = {
        {"test_encode -A -e", {true, false, false, false}},
        {"test_encode -B -e", {true, true, false, false}},
        {"test_encode -D -e", {true, true, false, false}}, // D has no codec: nothing to start
        {"test_encode --stop-multi 1", {true, false, false, false}},
        {"test_encode -B -C -e", {true, true, true, false}},
        {"test_encode --stop-multi 0,2", {false, true, false, false}},
        {"test_encode --idle", {false, false, false, false}},
        {"test_encode -A -e", {true, false, false, false}},
        {"test_encode -i 4096x2160 -f 30 --hdmi 1080p --enc-mode 4", {false, false, false, false}},
    };
    // Starting from 0 also requires the first session id to be above 0. The start after --idle
    // must then exceed the id of the first start.
    uint32_t lastSession = 0;
    for (const Step& step : steps) {
        sim::IavControl::runEncoderCommand(step.line);
        const sim::IavEncoderState state = sim::IavControl::encoderState();
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(state.stream[s].encoding, step.encoding[s]) << step.line << " stream " << s;
        // Every start is a new session.
        if (std::string(step.line) == "test_encode -A -e") {
            EXPECT_GT(state.stream[0].sessionId, lastSession);
            lastSession = state.stream[0].sessionId;
        }
    }
    const sim::IavEncoderState state = sim::IavControl::encoderState();
    EXPECT_EQ(state.encodeMode, 4u);
    EXPECT_EQ(state.buffer[0].width, 4096u) << "a new input mode resizes the main buffer";

    sim::IavControl::runEncoderCommand("/usr/local/bin/test_encode -B --quality 55");
    sim::IavControl::runEncoderCommand("/usr/local/bin/test_encode -C --frame-factor 15/30");
    sim::IavControl::runEncoderCommand("/usr/local/bin/test_encode -A --frame-factor 60/30");
    const sim::IavEncoderState changed = sim::IavControl::encoderState();
    EXPECT_EQ(changed.stream[1].quality, 55u);
    EXPECT_EQ(changed.stream[2].factorNum, 15u);
    EXPECT_EQ(changed.stream[2].factorDen, 30u);
    // 60/30 asks for twice the sensor's rate and is cut back to a factor of one. Only the ratio is
    // checked, so the driver may store that as any equal pair.
    EXPECT_EQ(changed.stream[0].factorNum, changed.stream[0].factorDen) << "no faster than the sensor";
}

TEST_F(IavEncoderCommands, PreviewSetUpTurnsBuffersOff)
{
    sim::IavControl::runEncoderCommand(
        "/usr/local/bin/test_encode -i 3840x2160 -f 30 -K --btype prev -Y --btype off -X --bsize 3840x2160 "
        "--bmaxsize 3840x2160 --osd-mixer off --hdmi 2160p30 -J --btype prev");
    const sim::IavEncoderState state = sim::IavControl::encoderState();
    EXPECT_EQ(state.vinWidth, 3840u);
    EXPECT_TRUE(state.buffer[0].enabled);
    EXPECT_EQ(state.buffer[0].width, 3840u);
    // An option applies to the buffer letter named last before it: --btype off follows -Y and
    // turns off buffer 1, while the --bsize after -X goes to buffer 0.
    EXPECT_FALSE(state.buffer[1].enabled);
}

TEST_F(IavEncoderCommands, AloneTheDriverStartsWithOneMjpegStream)
{
    const sim::IavEncoderState state = sim::IavControl::encoderState();
    EXPECT_EQ(state.stream[0].codec, 'm');
    EXPECT_TRUE(state.stream[0].encoding);
    EXPECT_EQ(state.stream[0].width, 1920u);
    EXPECT_EQ(state.buffer[0].width, 1920u);
    // A codec of 0 marks a stream that has not been set up.
    EXPECT_EQ(state.stream[1].codec, 0);
}

TEST_F(IavEncoderCommands, InASandboxTheStandInsLogTellsTheSetUp)
{
    TempRoot root;
    ::mkdir(root.file("/var").c_str(), 0755);
    ::mkdir(root.file("/var/lib").c_str(), 0755);
    ::mkdir(root.file("/var/lib/sim").c_str(), 0755);
    sim::IavControl::reset();

    sim::IavEncoderState state = sim::IavControl::encoderState();
    EXPECT_EQ(state.stream[0].codec, 0) << "nothing is set up before the tool ran";
    EXPECT_FALSE(state.buffer[0].enabled);

    // A line still being written is not taken until it ends.
    const std::string log = "/var/lib/sim/encoder.calls";
    // The second line has no newline at its end, so only the first may take effect: the main
    // buffer gets its 4096 while stream 0 still has no codec.
    root.write(log, "test_encode -i 4096x2160 -f 30 --hdmi 1080p --enc-mode 4\ntest_encode -A -m 1280x720");
    state = sim::IavControl::encoderState();
    EXPECT_EQ(state.buffer[0].width, 4096u);
    EXPECT_EQ(state.stream[0].codec, 0);
    {
        FILE* out = std::fopen(root.file(log).c_str(), "a");
        ASSERT_NE(out, nullptr);
        // The leading newline completes the pending line. The start that follows depends on it,
        // since a stream without a codec cannot be started.
        std::fputs("\ntest_encode -A -e\n", out);
        std::fclose(out);
    }
    state = sim::IavControl::encoderState();
    EXPECT_EQ(state.stream[0].codec, 'm');
    EXPECT_EQ(state.stream[0].width, 1280u);
    EXPECT_TRUE(state.stream[0].encoding);

    // A log that starts over (a new sandbox) is read from its start.
    ASSERT_EQ(::unlink(root.file(log).c_str()), 0);
    root.write(log, "test_encode -B -h 720x480\n");
    state = sim::IavControl::encoderState();
    // The state is rebuilt from the new log, not added to: stream 0 was set up only by the old one
    // and must be gone.
    EXPECT_EQ(state.stream[0].codec, 0);
    EXPECT_EQ(state.stream[1].codec, 'h');
}

TEST_F(IavEncoderCommands, SandboxStandInWritesTheLogTheDriverReads)
{
    TempRoot root;
    ASSERT_TRUE(installStandIns(root, {"test_encode"}));
    sim::IavControl::reset();

    ASSERT_EQ(std::system((root.file("/test_encode") + " -A -m 640x480 --quality 70").c_str()), 0);
    // Each call is a process of its own, and this one names no codec. It can start the stream only
    // because the driver combines it with the call before.
    ASSERT_EQ(std::system((root.file("/test_encode") + " -A -e").c_str()), 0);
    const sim::IavEncoderState state = sim::IavControl::encoderState();
    EXPECT_EQ(state.stream[0].codec, 'm');
    EXPECT_EQ(state.stream[0].quality, 70u);
    EXPECT_TRUE(state.stream[0].encoding);
    EXPECT_EQ(root.read("/var/log/commands.log"), "test_encode -A -m 640x480 --quality 70\ntest_encode -A -e\n");
}

} // namespace
