// Start, stop and destruction of the device service with its threads running, and the
// FPGA sync checker.
#include "aaa/ImageLibGate.h"
#include "accounts/UserManager.h"
#include "net/PrivateNetwork.h"
#include "platform/Clock.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "sim/IavControl.h"
#include "support/AaaTestRoot.h"
#include "support/CapturedStdout.h"
#include "support/CommandRecorder.h"
#include "support/Eventually.h"
#include "support/NetClient.h"
#include "support/TempRoot.h"
#include "support/ThreadState.h"
#include "tuning/TuningServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AmbaServiceLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.write("/dev/iav", "");
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        sim::IavControl::reset();
    }
    void TearDown() override { sim::IavControl::reset(); }

    // A stand-in for the board tool that answers the FPGA's sync words.
    void writeTestVin(const char* word60, const char* word64)
    {
        for (const char* dir : {"/usr", "/usr/local", "/usr/local/bin"})
            ::mkdir(m_root.file(dir).c_str(), 0755);
        m_root.write("/usr/local/bin/test_vin",
                     std::string("#!/bin/sh\ncase \"$2\" in\n0x60) echo \"0x60 ") + word60 +
                         "\";;\n0x64) echo \"0x64 " + word64 + "\";;\n0xff) echo \"0xff 0x7\";;\nesac\n");
        ::chmod(m_root.file("/usr/local/bin/test_vin").c_str(), 0755);
    }

    static size_t count(const std::vector<std::string>& lines, const std::string& line)
    {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    struct ResyncRun {
        bool started = false;
        bool passed = false; // the checker made its passes in time
        std::vector<std::string> commands;
        std::string output;
    };
    // Starts the service, asks it to resync and steps the sync checker's pauses until it
    // has asked for the second sync word `polls` times (once a pass, the one that takes
    // the request included); then stops it.
    static ResyncRun runResync(size_t polls)
    {
        platform::SteppedClock clock;
        platform::ScopedClock useClock(clock);
        CommandRecorder recorder;
        AmbaService service;
        CapturedStdout capture;
        ResyncRun run;
        run.started = service.start('P', 0, 0) == 0;
        if (run.started) {
            service.requestResync();
            run.passed = eventually([&] {
                clock.advanceMs(1000);
                return count(recorder.lines(), "test_vin -r 0x64") >= polls;
            }, std::chrono::seconds(20));
            service.stop();
        }
        run.commands = recorder.lines();
        run.output = capture.take();
        return run;
    }

    TempRoot m_root;
};

TEST_F(AmbaServiceLifecycle, StopAndDestroyWithThreadsRunning)
{
    for (int hdmi : {0, 1}) {
        const auto before = std::chrono::steady_clock::now();
        {
            AmbaService service;
            ASSERT_EQ(service.start('P', 0, hdmi), 0);
            EXPECT_TRUE(service.isReady());
            EXPECT_TRUE(service.captureRunning());
            // Stopped once the sensor runs and the capture threads wait on its frames.
            const uint64_t frames = sim::IavControl::sensorFrames();
            EXPECT_TRUE(eventually([&] { return sim::IavControl::sensorFrames() >= frames + 3; }));
            service.stop();
            EXPECT_FALSE(service.isReady());
            EXPECT_FALSE(service.captureRunning());
            EXPECT_EQ(service.registerMap(), nullptr);
            // A restarted service comes up again on its own driver handle and threads.
            ASSERT_EQ(service.start('R', 0, hdmi), 0);
            EXPECT_FALSE(service.bitstreamQueueEnabled());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        EXPECT_EQ(sim::IavControl::openHandles(), 0) << "the driver handle is closed";
    }
}

// Without the video driver the camera comes up without capture: no capture thread
// exists to retry its queries on a descriptor that was never opened.
TEST_F(AmbaServiceLifecycle, NothingRunsCaptureAfterAFailedDriverOpen)
{
    ::unlink(m_root.file("/dev/iav").c_str());
    const struct {
        int model;
        int hdmi;
    } cases[] = {{'P', 0}, {'P', 1}, {'S', 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.model)) + " hdmi " + std::to_string(c.hdmi));
        AmbaService service;
        ASSERT_EQ(service.start(c.model, 0, c.hdmi), 0);
        EXPECT_TRUE(service.isReady());
        EXPECT_FALSE(service.captureRunning());
        for (const char* thread : {"capture bsb", "capture dsp", "vcap sync"})
            EXPECT_EQ(threadsNamed(thread), 0u) << thread;
    }
}

// A model code that names no model fails the start after the driver was opened; the
// threads that began with it end with the service, and the driver is closed.
TEST_F(AmbaServiceLifecycle, UnknownModelFailsTheStartAndLeavesNoThread)
{
    {
        AmbaService service;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(service.start('T', 0, 0), -1);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("unknown model"), std::string::npos);
        EXPECT_FALSE(service.isReady());
        EXPECT_EQ(service.registerMap(), nullptr);
    }
    EXPECT_EQ(sim::IavControl::openHandles(), 0);
    for (const char* thread : {"aaa", "capture bsb", "capture dsp", "sync check", "pipe", "frame detector"})
        EXPECT_EQ(threadsNamed(thread), 0u) << thread;
}

// The stop of the zoom model ends the delayed iris the start's user set began, at once,
// and a user-set load after it starts nothing.
TEST_F(AmbaServiceLifecycle, StopOfTheZoomModelEndsTheDelayedIris)
{
    AmbaService service;
    ASSERT_EQ(service.start('Q', 0, 0), 0);
    EXPECT_TRUE(eventually([] { return threadsNamed("iris") == 1; })) << "the start's set began the delayed iris";
    const auto before = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(threadsNamed("iris"), 0u);
    const uint32_t load = 1;
    EXPECT_EQ(service.writeRegister(REG_USER_SET_LOAD, &load, sizeof(load)), -1);
    EXPECT_EQ(threadsNamed("iris"), 0u);
}

TEST_F(AmbaServiceLifecycle, StartReadsFpgaVersionAndUserAccount)
{
    writeTestVin("0x0", "0x0");
    ASSERT_EQ(UserManager::addUser("admin", "", 0), 0);
    AmbaService service;
    ASSERT_EQ(service.start('P', 0, 0), 0);
    EXPECT_STREQ(service.fpgaVersion(), "7");
    EXPECT_EQ(service.registerMap()->getValue(REG_USER_ACCOUNT), 1u);
    // Streams B and C take their source size from stream A's sensor size and decimation.
    EXPECT_EQ(service.stream(0).sourceWidth, 4096);
    EXPECT_EQ(service.stream(1).sourceWidth, 4096);
    EXPECT_EQ(service.stream(2).sourceHeight, 2160);
}

TEST_F(AmbaServiceLifecycle, SyncCheckerReportsMismatchAndResyncsOnce)
{
    writeTestVin("0x3", "0x4");
    // Two passes after the one that took the request.
    const ResyncRun run = runResync(3);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.passed);
    EXPECT_NE(run.output.find("sync error detected! [3 4]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("test_vin -r 0x60"), std::string::npos) << "a poll is no information line";
    EXPECT_EQ(count(run.commands, "/root/resync.sh"), 1u);
}

// A resync script the shell cannot run is reported as such, not as one that was ended.
TEST_F(AmbaServiceLifecycle, AResyncScriptThatCannotRunIsReportedAsSuch)
{
    struct Case {
        const char* what;
        const char* script; // nullptr: none
        const char* line;
    };
    const Case cases[] = {
        {"no script", nullptr, "/root/resync.sh could not be started (status 127)"},
        {"a script that may not be run", "#!/bin/sh\nexit 0\n", "/root/resync.sh could not be started (status 126)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(m_root.file("/root/resync.sh").c_str());
        if (c.script != nullptr) {
            m_root.write("/root/resync.sh", c.script);
            ::chmod(m_root.file("/root/resync.sh").c_str(), 0644);
        }
        // The pass that took the request is over once the next one asks for a sync word.
        const ResyncRun run = runResync(2);
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.passed);
        EXPECT_EQ(count(run.commands, "/root/resync.sh"), 1u);
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("did not end within"), std::string::npos) << run.output;
    }
}

// The "Post CFG" step of the tuning service, which ends with a driver request on the
// descriptor of the AAA thread.
void postConfig()
{
    const int client = netclient::connectTo(tuning::kTuningPort);
    ASSERT_GE(client, 0);
    tuning::TuningRequest request{};
    request.requestId = tuning::kRequestApply;
    request.itemId = tuning::kItemPostConfig;
    ASSERT_EQ(::send(client, &request, sizeof(request), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(request)));
    // The server closes the connection once it has made its calls.
    EXPECT_EQ(netclient::receiveFor(client, std::chrono::milliseconds(3000)), "");
    ::close(client);
}

TEST_F(AmbaServiceLifecycle, ASessionRemoveEndsTheAaaThreadAndTuningFollowsTheNextOne)
{
    REQUIRE_PRIVATE_NETWORK();
    writeColorCorrectionFiles(m_root);
    resetAaaSimulation();
    aaa::setTuningThreadStarter(&tuning::startTuningThread);
    // Running as the tuning server sees it too: the library runs a moment before the AAA
    // thread opens the gate, and a request in between is dropped.
    const auto threeARuns = [] { return sim::ImageLibControl::liveState().running && aaa::ImageLibUse().running(); };
    {
        AmbaService service;
        ASSERT_EQ(service.start('P', 0, 0), 0);
        ASSERT_TRUE(eventually(threeARuns));
        ASSERT_TRUE(g_tuningParams.ready.wait(std::chrono::seconds(3)));
        postConfig();
        EXPECT_EQ(sim::IavControl::multiChanCfgApplies(), std::vector<uint32_t>{1});

        // The driver removes the session: the AAA thread takes the library down, closes its
        // descriptor and ends; the rest of the daemon runs on.
        ASSERT_EQ(sim::NetlinkDriver::instance().removeSession(), 0);
        EXPECT_TRUE(eventually([] { return g_aaaFd.load() < 0; }));
        EXPECT_FALSE(sim::ImageLibControl::liveState().initialised);
        EXPECT_TRUE(service.isReady());
        const uint64_t frames = sim::IavControl::sensorFrames();
        EXPECT_TRUE(eventually([&] { return sim::IavControl::sensorFrames() >= frames + 3; }));
        // Tuning requests are dropped rather than sent on the closed descriptor, whose
        // number now names another file.
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        postConfig();
        EXPECT_EQ(sim::IavControl::multiChanCfgApplies().size(), 1u);

        // A restart brings a new AAA thread with a descriptor of its own; the tuning
        // server, which lives on, reaches the driver through that one.
        service.stop();
        ASSERT_EQ(service.start('P', 0, 0), 0);
        ASSERT_TRUE(eventually(threeARuns));
        postConfig();
        EXPECT_EQ(sim::IavControl::multiChanCfgApplies(), (std::vector<uint32_t>{1, 1}));
        ::close(other);
    }
    tuning::stopTuningThread();
    resetAaaSimulation();
}

// The AE target of the set the start applied reaches the library also when 3A starts
// only after the start's own calls were skipped (so always in the HDMI mode).
TEST_F(AmbaServiceLifecycle, TheAppliedSetsAeTargetFollowsThreeAsStart)
{
    for (int hdmi : {0, 1}) {
        SCOPED_TRACE("hdmi " + std::to_string(hdmi));
        writeColorCorrectionFiles(m_root);
        resetAaaSimulation();
        {
            AmbaService service;
            ASSERT_EQ(service.start('P', 0, hdmi), 0);
            const uint16_t target = static_cast<uint16_t>(service.registerMap()->getValue(REG_AE_TARGET));
            ASSERT_TRUE(eventually([] { return sim::ImageLibControl::liveState().running; }));
            EXPECT_TRUE(eventually([&] {
                const auto state = sim::ImageLibControl::liveState();
                return std::all_of(std::begin(state.aeTargetRatio), std::end(state.aeTargetRatio),
                                   [&](uint16_t r) { return r == target; });
            }));
        }
        resetAaaSimulation();
    }
}

TEST_F(AmbaServiceLifecycle, HdmiStartLeavesThePipeClosed)
{
    AmbaService service;
    ASSERT_EQ(service.start('P', 0, 1), 0);
    struct stat info;
    EXPECT_NE(::stat(m_root.file("/tmp/dexmorel_pipe_listener").c_str(), &info), 0);
}

} // namespace
