// The capture loops' per-frame decisions: which frames reach the sink in each trigger
// mode, the dummy-frame window, pseudo multi-shot bursts, the frame-rate pattern and the
// bitstream queue. The loops' work is driven one descriptor at a time on a stepped clock.
#include "control/AmbaControl.h"
#include "platform/Clock.h"
#include "platform/Iav.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

using platform::IavDescQuery;
namespace frame_desc = platform::frame_desc;
namespace canvas_desc = platform::canvas_desc;

using Bytes = std::vector<uint8_t>;

// Drives the per-frame handlers of the bitstream and DSP loops directly, without a driver or loop
// threads, and checks which frames reach the sink or the queue. A subclass of the control supplies
// plain memory as frame store, builds descriptors that point into it and copies what arrives in
// onFrame to a list. Most tests compare the length of that list before and after a frame. Time
// comes from an installed clock that stands still, so the age of a mark or trigger is exact. The
// last two tests cover pausing, one of them with real threads.
constexpr int64_t kMs = 1000000;

// A JPEG of a grey level (flat: a dummy frame at unity gains when the level is 50), or of
// a ramp (a real frame).
Bytes makeJpeg(bool flat, uint8_t level)
{
    const int width = 160;
    const int height = 16;
    Bytes rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * width + x) * 3 + c] = flat ? level : static_cast<uint8_t>(x * 3 + c * 40);
    // The ramp wraps at 256: in the first channel x = 85 gives 255 and x = 86 gives 2. The
    // resulting edges and the channel offsets of 40 keep it far from a flat grey. The level is
    // ignored for a ramp.
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A null output pointer lets the library allocate the buffer, and a pitch of 0 stands for
    // tightly packed rows. The result is copied before tjFree releases it.
    tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
    Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// The using declarations make the handlers and state of the base class public, so that tests can
// set a mode and hand in one descriptor at a time. The memory vectors belong to this class and the
// base merely points into them, which is why the destructor has work to do.
class TestControl : public AmbaControl {
public:
    using AmbaControl::_onBitstreamFrame;
    using AmbaControl::_onCanvas;
    using AmbaControl::m_curPseudoMultishotFrameCount;
    using AmbaControl::m_dummyCheckMarkMs;
    using AmbaControl::m_frameDetector;
    using AmbaControl::m_jpegToSink;
    using AmbaControl::m_pseudoMultishotFrames;
    using AmbaControl::m_triggerMode;

    TestControl()
    {
        // A frame store without a driver: the loops only read the buffers.
        m_bitstream.assign(1 << 20, 0);
        m_bsb.map = m_bitstream.data();
        // Half of the allocation is announced, 524288 of 1048576 bytes, so a read that runs
        // somewhat past the stated size still lands in memory owned here.
        m_bsb.size = static_cast<uint32_t>(m_bitstream.size() / 2);
        m_canvasMemory.assign(1 << 16, 0);
        m_dsp.map = m_canvasMemory.data();
        m_dsp.size = static_cast<uint32_t>(m_canvasMemory.size());
    }
    ~TestControl() override
    {
        // The vectors are destroyed before the base class destructor runs. Without this reset the
        // base would find mappings that point to freed memory it never mapped.
        m_bsb = MappedBuffer{};
        m_dsp = MappedBuffer{};
    }

    void onFrame(const uint8_t* record) override
    {
        // The hook runs before the frame is recorded, so a hook that blocks holds the delivery
        // open. The descriptor is then copied, because the pointer need not stay valid after the
        // call.
        if (m_onFrame)
            m_onFrame();
        IavDescQuery copy;
        std::memcpy(copy.bytes, record, sizeof(copy.bytes));
        m_delivered.push_back(copy);
    }
    void onStatistics(const int32_t*, int32_t, int32_t, int32_t, double) override {}
    void setFrameHoldOffMark(int64_t) override {}

    // One encoded frame of `stream`, its bytes at `offset` in the bitstream buffer.
    IavDescQuery frame(uint32_t stream, uint32_t type, const Bytes& bytes, uint32_t offset = 0)
    {
        std::memcpy(m_bitstream.data() + offset, bytes.data(), bytes.size());
        IavDescQuery record{};
        // Frame fields count from the descriptor inside the query record, hence the added offset.
        // The canvas fields further down are set without it.
        constexpr size_t at = platform::kIavDescOffset;
        record.setU32(at + frame_desc::kStreamId, stream);
        record.setU32(at + frame_desc::kDataOffset, offset);
        record.setU32(at + frame_desc::kStreamType, type);
        // Numbers start at 1 and rise with each frame of this control, so no two frames look alike
        // by number.
        record.setU32(at + frame_desc::kFrameNumber, ++m_frameNumber);
        record.setU32(at + frame_desc::kSize, static_cast<uint32_t>(bytes.size()));
        return record;
    }
    // Canvas 0 with a flat picture (a dummy frame at unity gains) or a ramp.
    IavDescQuery canvas(bool flat)
    {
        const uint32_t luma = 0x1000;
        const uint32_t chroma = 0x8000;
        // 512 bytes are 8 rows of 64, with the pitch equal to the width. The ramp climbs from 0 to
        // 255 over four rows and starts again for the other four.
        for (int i = 0; i < 512; ++i)
            m_canvasMemory[luma + i] = flat ? 50 : static_cast<uint8_t>(i);
        // 128 is neutral chroma, so both pictures are pure grey and differ in luma alone. The 256
        // bytes are half the luma size, as in 4:2:0.
        std::memset(m_canvasMemory.data() + chroma, 128, 256);
        IavDescQuery record{};
        record.setKind(platform::kIavDescCanvas);
        record.setU32(canvas_desc::kLumaOffset, luma);
        record.setU32(canvas_desc::kChromaOffset, chroma);
        record.setU16(canvas_desc::kWidth, 64);
        record.setU16(canvas_desc::kHeight, 8);
        record.setU16(canvas_desc::kPitch, 64);
        return record;
    }

    uint32_t m_frameNumber = 0;
    std::vector<IavDescQuery> m_delivered;
    std::function<void()> m_onFrame;

private:
    Bytes m_bitstream;
    Bytes m_canvasMemory;
};

// One event of a scenario. For a trigger the delivered flag is not looked at, since the runner
// moves on before the check.
struct Step {
    char what;         // 'r' real frame, 'd' dummy frame, 't' software trigger
    bool delivered;    // for frames
};

// One scenario, played from a fresh control: the state before the first step, the steps with their
// expected deliveries, and what must have become of the dummy-check mark at the end.
struct ModeCase {
    const char* name;
    uint32_t mode;
    int64_t sinceMarkMs;  // how long before the first frame the dummy-check mark was set
    uint32_t burst;       // pseudo multi-shot frames per trigger
    std::vector<Step> steps;
    bool markMoved;       // the mark ends at the last dummy frame's time
};

class CaptureLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_real = makeJpeg(false, 0);
        m_dummy = makeJpeg(true, 50);
    }
    // Runs the steps on the bitstream loop (JPEG frames to the sink) or the DSP loop.
    void runSteps(TestControl& control, const ModeCase& c, bool canvas)
    {
        control.m_triggerMode = c.mode;
        // Just one of the two loops feeds the sink in a run: the bitstream loop when JPEGs go
        // there, the DSP loop otherwise.
        control.m_jpegToSink = canvas ? 0 : 1;
        control.m_pseudoMultishotFrames = c.burst;
        control.m_frameDetector = std::make_unique<FrameDetector>(-1);
        // With no delay, a trigger and a frame stamped at the same instant belong together, which
        // is what the standing clock produces.
        control.m_frameDetector->SetDelay(0);
        // As the clock does not move, the mark keeps this age for all steps until a dummy frame
        // moves it to the present; from then on its age is 0.
        control.m_dummyCheckMarkMs = platform::monotonicMs() - c.sinceMarkMs;
        int frame = 0;
        for (const Step& step : c.steps) {
            if (step.what == 't') {
                control.m_frameDetector->trigger();
                continue;
            }
            const size_t before = control.m_delivered.size();
            if (canvas)
                control._onCanvas(control.canvas(step.what == 'd'), control.captureEpoch());
            else
                control._onBitstreamFrame(
                    control.frame(0, platform::kIavStreamMjpeg, step.what == 'd' ? m_dummy : m_real));
            // The difference in list length also catches a frame delivered twice, and a trigger
            // step does not count as a frame in the message.
            EXPECT_EQ(control.m_delivered.size() - before, step.delivered ? 1u : 0u)
                << c.name << (canvas ? " (canvas)" : " (bitstream)") << ", frame " << frame;
            ++frame;
        }
    }

    TempRoot m_root;
    // Frames and triggers are stamped at the same instant; nothing steps it.
    platform::SteppedClock m_clock{1000 * 1000 * kMs};
    // Must be declared after the clock: members are built in this order and destroyed in reverse,
    // so the clock outlives its installation.
    platform::ScopedClock m_installed{m_clock};
    Bytes m_real;
    Bytes m_dummy;
};

const std::vector<ModeCase>& modeCases()
{
    // The window is open below 200 ms: at 199 a dummy is dropped and moves the mark, at 200 it
    // passes unchecked. In the 150 ms case the first dummy sets the age to 0, so the second is
    // still caught. Modes 1 and 2 drop dummies even at 1000 ms and leave the mark alone. In mode 4
    // one trigger yields three frames, and a second trigger after the first frame still leaves the
    // total at three.
    static const std::vector<ModeCase> cases = {
        {"free run, outside the window: unchecked", 0, 200, 0, {{'d', true}, {'r', true}}, false},
        {"free run, 199 ms after the mark: checked", 0, 199, 0, {{'d', false}}, true},
        {"free run, a real frame in the window", 0, 199, 0, {{'r', true}}, false},
        {"free run, dummies keep the window open", 0, 150, 0, {{'d', false}, {'d', false}, {'r', true}}, true},
        {"hardware trigger: only matched frames", 3, 1000, 0,
         {{'r', false}, {'t', false}, {'r', true}, {'r', false}}, false},
        {"hardware trigger: several triggers, one frame", 3, 1000, 0,
         {{'t', false}, {'t', false}, {'t', false}, {'r', true}, {'r', false}}, false},
        {"hardware trigger: a dummy in the window keeps its trigger", 3, 0, 0,
         {{'t', false}, {'d', false}, {'r', true}}, true},
        {"pseudo multi-shot: a burst of three", 4, 1000, 3,
         {{'t', false}, {'r', true}, {'r', true}, {'r', true}, {'r', false}}, false},
        {"pseudo multi-shot: a trigger during a burst does not extend it", 4, 1000, 3,
         {{'t', false}, {'r', true}, {'t', false}, {'r', true}, {'r', true}, {'r', false}}, false},
        {"FPGA trigger modes: every real frame", 1, 1000, 0, {{'r', true}, {'d', false}, {'r', true}}, false},
        {"FPGA trigger mode 2", 2, 1000, 0, {{'d', false}, {'r', true}}, false},
    };
    return cases;
}

TEST_F(CaptureLoopTest, TriggerModesDecideWhichFramesReachTheSink)
{
    // Both loops have to reach the same decisions, so every scenario is played once with JPEG
    // frames and once with canvases.
    for (bool canvas : {false, true}) {
        for (const ModeCase& c : modeCases()) {
            TestControl control;
            runSteps(control, c, canvas);
            // The clock has not moved, so this equals the time of the last frame and also the time
            // the mark was computed from.
            const int64_t lastFrameMs = platform::monotonicMs();
            if (c.markMoved)
                EXPECT_EQ(control.m_dummyCheckMarkMs, lastFrameMs) << c.name;
            else
                EXPECT_EQ(control.m_dummyCheckMarkMs, lastFrameMs - c.sinceMarkMs) << c.name;
        }
    }
}

TEST_F(CaptureLoopTest, BurstsArePrintedFrameByFrameOnTheDspLoop)
{
    TestControl control;
    testing::internal::CaptureStdout();
    runSteps(control, {"burst", 4, 1000, 2, {{'t', false}, {'r', true}, {'r', true}}, false}, true);
    const std::string out = testing::internal::GetCapturedStdout();
    // The printed value counts down the frames still due, the current one included: 2, then 1 for
    // a burst of two.
    EXPECT_NE(out.find("--- m_curPseudoMultishotFrameCount = 2"), std::string::npos);
    EXPECT_NE(out.find("--- m_curPseudoMultishotFrameCount = 1"), std::string::npos);
}

TEST_F(CaptureLoopTest, SecondStreamJpegsGoToTheSinkWhenReal)
{
    // No trigger is raised here, yet mode 3 must deliver as well: the second stream does not wait
    // for one. Of the three frames, the real one of stream 1 is expected; its dummy and the frame
    // of stream 2 are not.
    for (uint32_t mode : {0u, 1u, 3u}) {
        TestControl control;
        control.m_triggerMode = mode;
        control.m_jpegToSink = 1;
        control._onBitstreamFrame(control.frame(1, platform::kIavStreamMjpeg, m_real));
        control._onBitstreamFrame(control.frame(1, platform::kIavStreamMjpeg, m_dummy));
        control._onBitstreamFrame(control.frame(2, platform::kIavStreamMjpeg, m_real));
        EXPECT_EQ(control.m_delivered.size(), 1u) << "mode " << mode;
    }
}

TEST_F(CaptureLoopTest, JpegsGoToTheSinkOnlyWhenTheStreamChannelCarriesThem)
{
    TestControl control;
    control.m_jpegToSink = 0;
    control._onBitstreamFrame(control.frame(0, platform::kIavStreamMjpeg, m_real));
    EXPECT_TRUE(control.m_delivered.empty());
    EXPECT_EQ(control.bitstreamQueueSize(), 1u) << "still queued for pipe clients";

    // A frame of an unknown stream type after an MJPEG one counts as JPEG.
    control.m_jpegToSink = 1;
    // Type 7 is none of the known types, so the handler goes by the last known one. That was
    // MJPEG, and the frame is delivered. The H.264 frame below changes this memory, after which
    // the same type 7 frame is held back.
    control._onBitstreamFrame(control.frame(0, 7, m_real));
    EXPECT_EQ(control.m_delivered.size(), 1u);
    control._onBitstreamFrame(control.frame(0, platform::kIavStreamH264, m_real));
    control._onBitstreamFrame(control.frame(0, 7, m_real));
    EXPECT_EQ(control.m_delivered.size(), 1u) << "after H.264 it does not";
}

TEST_F(CaptureLoopTest, JpegWithoutEndMarkerIsReportedAndStillDelivered)
{
    TestControl control;
    control.m_jpegToSink = 1;
    Bytes cut = m_real;
    // A JPEG ends with the bytes FF D9; overwriting the last one destroys the end marker and
    // leaves the size unchanged.
    cut.back() = 0x00;
    testing::internal::CaptureStdout();
    control._onBitstreamFrame(control.frame(0, platform::kIavStreamMjpeg, cut));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("doCaptureLoopBSB() jpeg image eoi error"),
              std::string::npos);
    EXPECT_EQ(control.m_delivered.size(), 1u);
}

TEST_F(CaptureLoopTest, NullFramesAreReportedAndNeitherDeliveredNorQueued)
{
    TestControl control;
    control.m_jpegToSink = 1;
    IavDescQuery empty = control.frame(0, platform::kIavStreamMjpeg, m_real);
    // There are two ways to be a null frame: a size of 0, as here, or the reserved frame number,
    // as in the next record, whose size is valid. The second uses stream 2 to show that the check
    // covers streams that do not feed the sink.
    empty.setU32(platform::kIavDescOffset + frame_desc::kSize, 0);
    IavDescQuery ended = control.frame(2, platform::kIavStreamMjpeg, m_real);
    ended.setU32(platform::kIavDescOffset + frame_desc::kFrameNumber, platform::kIavNullFrameNumber);
    testing::internal::CaptureStdout();
    control._onBitstreamFrame(empty);
    control._onBitstreamFrame(ended);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[stream 0] null frame detected"), std::string::npos);
    EXPECT_NE(out.find("[stream 2] null frame detected"), std::string::npos);
    EXPECT_TRUE(control.m_delivered.empty());
    EXPECT_EQ(control.bitstreamQueueSize(), 0u);
}

TEST_F(CaptureLoopTest, DescriptorsAreQueuedOnlyInTheFreeRunAndTriggerModes)
{
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u}) {
        TestControl control;
        control.m_triggerMode = mode;
        // An H.264 frame is not meant for the sink, so the queue alone decides the outcome.
        control._onBitstreamFrame(control.frame(0, platform::kIavStreamH264, m_real));
        const bool queued = mode == 0 || mode == 3 || mode == 4;
        EXPECT_EQ(control.bitstreamQueueSize(), queued ? 1u : 0u) << "mode " << mode;
    }
}

TEST_F(CaptureLoopTest, QueueKeepsAtMostSixMebibytesOfFrames)
{
    TestControl control;
    FrameDescriptor descriptor{};
    // The queue does its accounting from the size field, so descriptors without any frame data
    // behind them are enough. Each call returns a copy, so the shared descriptor can be reused.
    auto sized = [&](uint32_t size) {
        std::memset(descriptor.bytes, 0, sizeof(descriptor.bytes));
        std::memcpy(descriptor.bytes + frame_desc::kSize, &size, 4);
        return descriptor;
    };
    constexpr uint32_t MiB = 1 << 20;
    for (int i = 0; i < 5; ++i)
        control.queueBitstream(sized(MiB));
    testing::internal::CaptureStdout();
    control.queueBitstream(sized(2 * MiB));
    // The message shows the fill level before anything is dropped, 5 MiB. Adding 2 would make 7,
    // so the oldest frame goes and 4 + 2 = 6 remains, which is exactly the limit and allowed. That
    // leaves four old frames and the new one, five in all.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("---- buffer full [5242880]"), std::string::npos);
    EXPECT_EQ(control.bitstreamQueueBytes(), 6 * MiB) << "4 MiB of old frames and the new one";
    EXPECT_EQ(control.bitstreamQueueSize(), 5u);

    // A frame larger than the whole limit empties the queue and is kept alone.
    control.queueBitstream(sized(7 * MiB));
    EXPECT_EQ(control.bitstreamQueueSize(), 1u);
    // 7 + 1 is over the limit again, so the oversized frame is dropped in turn and the queue is
    // back to normal.
    control.queueBitstream(sized(MiB));
    EXPECT_EQ(control.bitstreamQueueBytes(), MiB);
}

TEST_F(CaptureLoopTest, FrameRatePatternSelectsCanvasesOnlyInPatternModes)
{
    struct Case {
        uint32_t mode;
        int numerator;
        int denominator;
        std::vector<bool> delivered;
    };
    // A pattern of 1/2 lets one canvas in two through and 1/1 lets all through. The last case
    // repeats 1/2 in mode 1, where it must have no effect.
    const Case cases[] = {
        {0, 1, 1, {true, true, true, true}},
        {0, 1, 2, {false, true, false, true}},
        // Modes 1 and 2 neither use the pattern nor advance its counter.
        {1, 1, 2, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        TestControl control;
        control.m_triggerMode = c.mode;
        control.setFrameRatePattern(c.numerator, c.denominator);
        std::vector<bool> delivered;
        for (size_t i = 0; i < c.delivered.size(); ++i) {
            const size_t before = control.m_delivered.size();
            control._onCanvas(control.canvas(false), control.captureEpoch());
            delivered.push_back(control.m_delivered.size() > before);
        }
        std::vector<bool> expected = c.delivered;
        // Either phase is accepted, but the alternation is still checked for all four canvases:
        // the first result picks the expected row and the other three must follow it.
        if (c.numerator == 1 && c.denominator == 2 && c.mode == 0) {
            // Which half comes first depends on where the pattern starts.
            if (delivered[0])
                expected = {true, false, true, false};
        }
        EXPECT_EQ(delivered, expected) << "mode " << c.mode << ", " << c.numerator << "/" << c.denominator;
    }
}

// A stream set-up pauses the capture and may lay the canvases out anew: a canvas queried
// before the pause describes slots the new layout paints over, and a late copy of it would
// be half one picture and half another.
TEST_F(CaptureLoopTest, ACanvasQueriedBeforeAPauseNeverReachesTheSink)
{
    TestControl control;
    // The epoch is read when a canvas is queried and handed in with it later. Keeping this value
    // imitates a canvas that was queried before the pause but arrives after it.
    const uint64_t beforePause = control.captureEpoch();
    control.setCapturePaused(true);
    // This one carries the current epoch, so it is the pause itself that must hold it back.
    control._onCanvas(control.canvas(false), control.captureEpoch());
    EXPECT_TRUE(control.m_delivered.empty()) << "delivered while paused";
    control.setCapturePaused(false);
    // Capture runs again here, so the outdated epoch is the one reason left to drop the canvas.
    control._onCanvas(control.canvas(false), beforePause);
    EXPECT_TRUE(control.m_delivered.empty()) << "queried before the pause, delivered after it";
    control._onCanvas(control.canvas(false), control.captureEpoch());
    EXPECT_EQ(control.m_delivered.size(), 1u) << "queried after the pause";
}

TEST_F(CaptureLoopTest, APauseWaitsForTheCanvasOnItsWayToTheSink)
{
    TestControl control;
    std::atomic<bool> inSink{false};
    std::atomic<bool> release{false};
    std::atomic<bool> leftSink{false};
    // Holds the capture thread inside the sink until the test lets it go, and notes when it
    // leaves.
    control.m_onFrame = [&] {
        inSink = true;
        while (!release)
            std::this_thread::yield();
        leftSink = true;
    };
    std::thread capture([&] { control._onCanvas(control.canvas(false), control.captureEpoch()); });
    // The pause must not start before the canvas is in the sink, or there would be nothing for it
    // to wait for.
    while (!inSink)
        std::this_thread::yield();
    std::atomic<bool> paused{false};
    bool doneWhenPaused = false;
    std::thread pauser([&] {
        control.setCapturePaused(true);
        // Records, at the moment the pause returns, whether the canvas had already left the sink.
        // A plain bool is enough, because it is read after the join.
        doneWhenPaused = leftSink;
        paused = true;
    });
    // This is real time, unaffected by the installed clock. It gives a pause that does not wait
    // the chance to return early and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(paused) << "the pause returned while a canvas was being delivered";
    // Has to come before the joins: the capture thread spins on this flag and the pause waits for
    // that thread, so neither would end otherwise.
    release = true;
    capture.join();
    pauser.join();
    // Unlike the check after the sleep, this one does not depend on timing: it holds if the pause
    // returned after the sink was left, however late the thread started.
    EXPECT_TRUE(doneWhenPaused);
    EXPECT_EQ(control.m_delivered.size(), 1u);
}

} // namespace
