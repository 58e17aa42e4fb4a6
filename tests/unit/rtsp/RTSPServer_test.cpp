// The RTSP streaming thread against a recording media library: the order of the library's
// and the engine's calls, the log configuration file, the stream limit, every failure's
// report, and start, stop and restart from several threads.
#include "rtsp/MediaReport.h"
#include "registers/Registers.h"
#include "rtsp/RTSPServer.h"
#include "service/areas/StreamingArea.h"
#include "support/CapturedStdout.h"
#include "support/Eventually.h"
#include "support/FakeMediaLibrary.h"
#include "support/TempRoot.h"
#include "support/WithoutThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using Calls = std::vector<std::string>;

// Runs RTSPServer against a fake media library that records the calls made to it as text. A
// typical test installs the fake, starts the server, waits for the call "15", which is the
// engine's Start, stops the server and compares the recorded list with one built by the helpers
// here. The wait matters because the engine is set up on the server's own thread. What the server
// prints is captured as well, and checked for reports and for the start, stop and restart lines.
// The log facility is also tested directly, without a server.
const std::string kStartLine = "RTSP Server start! ---------------------------------------------";
const std::string kStopLine = "RTSP Server stop! ---------------------------------------------";
const std::string kRestartLine = "RTSP Server restart done ---------------------------------------------";

// Counts matches that do not overlap. The part must not be empty, as the search would then find
// the same place forever.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// This is a plain text prefix, so "1" would also match "11", "13" and "15"; callers add a space,
// as in "11 ", to pin down one operation. A call shorter than the prefix does not match.
Calls callsStartingWith(const Calls& calls, const std::string& prefix)
{
    Calls found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const std::string& call) { return call.compare(0, prefix.size(), prefix) == 0; });
    return found;
}

// The engine calls of a run with `streams` streams, from the configuration to Start; the
// fake numbers its identifiers from 101 in the order it hands them out.
Calls engineSetUp(uint32_t streams)
{
    Calls calls = {"gfGetMaxEncodingStreamNumber", "8 17 1", "1 1", "3 3 AMBA", "3 8 AUTO", "3 128 PRRTSP"};
    // The three "3 ..." calls take 101 to 103. The first stream then gets connection 104 and
    // pipeline 105, the second 106 and 107.
    uint32_t id = 103;
    std::vector<uint32_t> pipelines;
    for (uint32_t i = 0; i < streams; ++i) {
        const uint32_t connection = ++id;
        const uint32_t pipeline = ++id;
        calls.push_back("4 101 102 1 -> " + std::to_string(connection));
        calls.push_back("7 102 103 101 0 " + std::to_string(connection) + " 0 -> " + std::to_string(pipeline));
        pipelines.push_back(pipeline);
    }
    // The configuration is closed once, after the last pipeline. The addresses are set only after
    // that, which is why the pipeline identifiers are kept in a list.
    calls.push_back("2");
    for (uint32_t i = 0; i < streams; ++i)
        calls.push_back("11 " + std::to_string(pipelines[i]) + " stream" + std::to_string(i + 1));
    calls.push_back("13");
    calls.push_back("15");
    return calls;
}

Calls concat(Calls a, const Calls& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Stop, exit, destroy, then the log file. The closing call is expected even in runs that never
// opened a log file.
const Calls kTeardown = {"16", "14", "17", "gfCloseLogFile"};

class RTSPServerTest : public ::testing::Test {
protected:
    void SetUp() override { m_capture = std::make_unique<CapturedStdout>(); }
    // Everything printed since the capture began; it ends there.
    std::string output()
    {
        // The text is kept in m_output, so a second call returns the same text instead of an empty
        // one.
        if (m_capture) {
            m_output = m_capture->take();
            m_capture.reset();
        }
        return m_output;
    }
    // What was printed since the capture began, and a fresh capture from here.
    std::string restartCapture()
    {
        // Once output() has ended the capture there is nothing to take; the result is then empty
        // and a new capture still begins.
        const std::string text = m_capture ? m_capture->take() : std::string();
        m_capture = std::make_unique<CapturedStdout>();
        return text;
    }

    TempRoot m_root;
    FakeMediaLibrary m_library;
    // Declared after m_library because it is built from it, and members are constructed in order
    // of declaration.
    ScopedMediaLibrary m_installed{m_library};
    std::unique_ptr<CapturedStdout> m_capture;
    std::string m_output;
};

TEST_F(RTSPServerTest, RunsTheEngineUntilStoppedWithAPipelinePerStream)
{
    // The library's stream number is served as it is up to 16, and zero streams still run an
    // engine. A report of 20 is cut to 16.
    const struct {
        uint32_t reported;
        uint32_t served;
        size_t assertions;
    } cases[] = {{2, 2, 0}, {0, 0, 0}, {16, 16, 0}, {20, 16, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("streams " + std::to_string(c.reported));
        // A library per case, so that its call list starts empty and its identifiers start at 101
        // again.
        FakeMediaLibrary library;
        library.streams = c.reported;
        ScopedMediaLibrary installed(library);
        {
            RTSPServer server;
            server.start();
            ASSERT_TRUE(library.waitForCall("15"));
            EXPECT_EQ(library.calls().back(), "15") << "the engine runs until the server stops";
            server.stop();
            EXPECT_FALSE(server.running());
        }
        const Calls expected = concat(concat({"gfAmbaDSPGetMode", "gfSetLogLevel 4", "gfPreSetAllLogLevel 4",
                                              "CreateLWMDEngine"},
                                             engineSetUp(c.served)),
                                      kTeardown);
        EXPECT_EQ(library.calls(), expected);
        EXPECT_EQ(library.liveEngines(), 0);
        const Calls urls = callsStartingWith(library.calls(), "11 ");
        // With no streams there is no address call, and back() on an empty list would be
        // undefined.
        if (!urls.empty()) {
            EXPECT_EQ(urls.back().substr(urls.back().rfind(' ') + 1), "stream" + std::to_string(c.served));
        }
    }
    const std::string text = output();
    // Of the four cases only the one reporting 20 goes over the limit of 16, so the assertion is
    // printed once.
    EXPECT_EQ(occurrences(text, "assertion failed: max_enc_stream_number <= DMaxStreamNumber\n\tAt file: "), 1u);
    EXPECT_EQ(occurrences(text, "        __test_rtsp_streaming()"), 4u);
}

TEST_F(RTSPServerTest, LogLevelFileSetsTheLibrarysLevelAndLogFile)
{
    // The number in the file holds a level plus 256 for logging to a file: 260 gives level 4 and
    // opens the log, 256 gives level 0 and opens it. At level 0 neither level call is made.
    // Without the file the level is 4, and nothing is printed about it.
    const struct {
        const char* content;  // nullptr: no file
        Calls before;         // the calls between the DSP check and the engine
        const char* printed;
    } cases[] = {
        {nullptr, {"gfSetLogLevel 4", "gfPreSetAllLogLevel 4"}, nullptr},
        {"0\n", {}, "    [!] rtsp_log_level = 0\n"},
        {"260\n", {"gfSetLogLevel 4", "gfPreSetAllLogLevel 4", "gfOpenLogFile test_rtsp.log"},
         "    [!] rtsp_log_level = 4\n"},
        {"6", {"gfSetLogLevel 6", "gfPreSetAllLogLevel 6"}, "    [!] rtsp_log_level = 6\n"},
        {"256", {"gfOpenLogFile test_rtsp.log"}, "    [!] rtsp_log_level = 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
        // The previous case may have left its file behind, and a null content has to mean that
        // there is none.
        std::remove(m_root.file("/root/rtsp_log_level").c_str());
        if (c.content != nullptr)
            m_root.write("/root/rtsp_log_level", c.content);
        FakeMediaLibrary library;
        ScopedMediaLibrary installed(library);
        RTSPServer server;
        server.start();
        ASSERT_TRUE(library.waitForCall("15"));
        server.stop();
        const Calls calls = library.calls();
        const auto engine = std::find(calls.begin(), calls.end(), "CreateLWMDEngine");
        // The iterator bounds the range copied below, so the test cannot go on without the
        // engine's call.
        ASSERT_NE(engine, calls.end());
        // Skips the DSP check, the first call, and stops short of the engine's creation.
        EXPECT_EQ(Calls(calls.begin() + 1, engine), c.before);
    }
    const std::string text = output();
    for (const auto& c : cases) {
        if (c.printed != nullptr) {
            EXPECT_NE(text.find(c.printed), std::string::npos) << c.printed;
        }
    }
    EXPECT_EQ(occurrences(text, "[!] rtsp_log_level"), 4u) << "printed only when the file is there";
}

TEST_F(RTSPServerTest, WaitsForTheDspAndStopsWithinItsPoll)
{
    // In this mode the server keeps looking at the DSP and creates no engine.
    m_library.dspMode = 1;
    RTSPServer server;
    server.start();
    ASSERT_TRUE(m_library.waitForCall("gfAmbaDSPGetMode"));
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    // The DSP never becomes ready in this run, so the stop has to end the waiting thread by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_TRUE(callsStartingWith(m_library.calls(), "CreateLWMDEngine").empty());

    // Once the DSP carries video, the next look starts the engine.
    server.start();
    // The list still holds the first run's look, so a second one is needed before the mode
    // changes.
    ASSERT_TRUE(eventually([&] { return callsStartingWith(m_library.calls(), "gfAmbaDSPGetMode").size() >= 2; }));
    m_library.setDspMode(platform::kDspModePreview);
    // The longer limit leaves time for the thread's next look at the DSP and for the whole set-up
    // after it.
    ASSERT_TRUE(m_library.waitForCall("15", 3000));
    server.stop();
    EXPECT_EQ(m_library.calls().back(), "gfCloseLogFile");
}

TEST_F(RTSPServerTest, StartWhileRunningChangesNothing)
{
    RTSPServer server;
    server.start();
    ASSERT_TRUE(m_library.waitForCall("15"));
    const Calls before = m_library.calls();
    server.start();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(m_library.calls(), before);
    server.stop();
    // The second start prints its line too, though it does nothing else; the single engine below
    // shows that.
    EXPECT_EQ(occurrences(output(), kStartLine), 2u);
    EXPECT_EQ(callsStartingWith(m_library.calls(), "CreateLWMDEngine").size(), 1u);
}

// Every failure ends the run with its message (or, for the initialisation and the
// components, reports the assertion and goes on); the engine is still destroyed. A thread
// that ended by itself keeps the run flag: a start does nothing until a restart.
TEST_F(RTSPServerTest, EachFailureEndsTheRunWithItsReport)
{
    const Calls setUp = engineSetUp(1);
    // Builds the calls of a run up to and including the first set-up call that begins with the
    // given text. "4 " therefore ends at the connection call, "4 101 102 1 -> 104", and "15" takes
    // in the whole set-up.
    auto upTo = [&](const std::string& last) {
        Calls calls = {"gfAmbaDSPGetMode", "gfSetLogLevel 4", "gfPreSetAllLogLevel 4", "CreateLWMDEngine"};
        for (const std::string& call : setUp) {
            calls.push_back(call);
            if (call.compare(0, last.size(), last) == 0)
                break;
        }
        return calls;
    };
    // A run that fails before the engine is running skips stop and exit, and goes straight to
    // destroying it.
    const Calls destroyed = {"17", "gfCloseLogFile"};
    // The calls are those of the first run alone. The components case expects three reports, since
    // operation 3 is called three times and fails each time. A failed stop skips the exit call,
    // while a failed exit still leads to the engine's destruction.
    const struct {
        const char* name;
        int position;             // the failing engine operation, -1 none
        bool dspFails;
        bool engineFails;
        bool endsByItself;        // before the stop
        Calls calls;
        const char* report;
        size_t reports;
        const char* function;
    } cases[] = {
        {"dsp", -1, true, false, true, {"gfAmbaDSPGetMode"}, "IAV driver or ucode not loaded", 1, "threadStreaming"},
        {"engine", -1, false, true, true, {"gfAmbaDSPGetMode", "gfSetLogLevel 4", "gfPreSetAllLogLevel 4", "CreateLWMDEngine"}, "CreateLWMDEngine() fail", 1,
         "threadStreaming"},
        {"initialise", 1, false, false, false, concat(upTo("15"), kTeardown),
         "assertion failed: EECode_OK == err", 1, "__test_rtsp_streaming"},
        {"components", 3, false, false, false, concat(upTo("15"), kTeardown), "assertion failed: EECode_OK == err", 3,
         "__test_rtsp_streaming"},
        {"connect", 4, false, false, true, concat(upTo("4 "), destroyed),
         "connect video source and rtsp transmiter fail", 1, "__test_rtsp_streaming"},
        {"pipeline", 7, false, false, true, concat(upTo("7 "), destroyed), "setup streaming pipeline fail", 1,
         "__test_rtsp_streaming"},
        {"finalize", 2, false, false, true, concat(upTo("2"), destroyed), "FinalizeConfigProcessPipeline fail", 1,
         "__test_rtsp_streaming"},
        {"url", 11, false, false, true, concat(upTo("11 "), destroyed), "SetStreamingUrl fail", 1,
         "__test_rtsp_streaming"},
        {"run", 13, false, false, true, concat(upTo("13"), destroyed), "RunProcessing fail", 1,
         "__test_rtsp_streaming"},
        {"start", 15, false, false, true, concat(upTo("15"), destroyed), "Start fail", 1, "__test_rtsp_streaming"},
        {"stop", 16, false, false, false, concat(upTo("15"), {"16", "17", "gfCloseLogFile"}), "Stop fail", 1,
         "__test_rtsp_streaming"},
        {"exit", 14, false, false, false, concat(upTo("15"), kTeardown), "ExitProcessing fail", 1,
         "__test_rtsp_streaming"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMediaLibrary library;
        // One stream keeps the per-stream operations to a single call each, as in the expected
        // lists.
        library.streams = 1;
        library.failingPosition = c.position;
        library.dspResult = c.dspFails ? platform::EECode_Error : platform::EECode_OK;
        library.engineFails = c.engineFails;
        ScopedMediaLibrary installed(library);
        // The returned text is dropped, so that the reports counted below belong to this case.
        restartCapture();
        RTSPServer server;
        server.start();
        if (c.endsByItself) {
            // The last expected call marks the end of the run; the short sleep lets the thread
            // finish what follows that call.
            ASSERT_TRUE(library.waitForCall(c.calls.back()));
            // Ended, with the flag still set: a start leaves it be, a restart runs again.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            server.start();
            EXPECT_TRUE(server.running());
            EXPECT_EQ(library.calls(), c.calls);
            server.restart();
            // The calls of the restarted run are added after the first run's, so a longer list
            // shows that the thread ran again.
            EXPECT_TRUE(eventually([&] { return library.calls().size() > c.calls.size(); }));
        } else {
            ASSERT_TRUE(library.waitForCall("15"));
        }
        server.stop();
        const Calls calls = library.calls();
        // Only the first run's part is compared, as a restart may have added more. The minimum
        // keeps the range valid if fewer calls than expected were made.
        EXPECT_EQ(Calls(calls.begin(), calls.begin() + std::min(calls.size(), c.calls.size())), c.calls);
        EXPECT_EQ(library.liveEngines(), 0);
        const std::string text = restartCapture();
        // At least, not exactly: the restarted run meets the same failure and may report it again.
        EXPECT_GE(occurrences(text, c.report), c.reports) << text;
        EXPECT_NE(text.find(std::string("function: ") + c.function), std::string::npos) << text;
        EXPECT_NE(text.find(kRtspReportFile), std::string::npos) << "the reports name the server's header";
    }
}

// Reports go where the library's facility says: its level, console switch, file switch
// and open files.
TEST(MediaReport, FollowsTheLibrarysLogFacility)
{
    // An error report needs both a level that admits it and the switch of its destination: the
    // second row shows it in the file alone, the third on the console alone. At level none both
    // switches are on and neither shows it.
    const struct {
        uint32_t level;
        bool console;
        bool toFile;
        bool consoleShows;
        bool logFileShows;
    } cases[] = {
        {platform::kMediaLogInfo, true, true, true, true},
        {platform::kMediaLogError, false, true, false, true},
        {platform::kMediaLogError, true, false, true, false},
        {platform::kMediaLogNone, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " console " << c.console << " file " << c.toFile);
        platform::MediaLogFacility facility;
        facility.level = c.level;
        facility.toConsole = c.console;
        facility.toFile = c.toFile;
        FILE* log = std::tmpfile();
        FILE* snapshot = std::tmpfile();
        facility.logFile = log;
        facility.snapshotFile = snapshot;
        ::testing::internal::CaptureStdout();
        reportMediaError(facility, "Start fail", "RTSPServer.h", "__test_rtsp_streaming", 42);
        reportMediaAssertion(facility, "EECode_OK == err", "RTSPServer.h", "__test_rtsp_streaming", 7);
        const std::string console = ::testing::internal::GetCapturedStdout();
        // Reads a log back and closes it, so it can be used once per file, after the last report.
        auto contents = [](FILE* file) {
            std::string text(4096, '\0');
            // The writes left the position at the end of the file. Going back to the start is also
            // what allows reading after writing on the same stream.
            std::rewind(file);
            text.resize(std::fread(&text[0], 1, text.size(), file));
            std::fclose(file);
            return text;
        };
        const std::string logged = contents(log);
        const std::string snapshotted = contents(snapshot);
        // Console and log file share this text; they differ in the prefix, which has colour codes
        // on the console only.
        const std::string trace = "Start fail\n\t\t\t\t\t[trace] file: RTSPServer.h.\n\t\t\t\t\tfunction: "
                                  "__test_rtsp_streaming, line 42\n";
        EXPECT_EQ(console.find(std::string("\33[40;31m\33[1m[Error]: \33[0m") + trace) != std::string::npos,
                  c.consoleShows)
            << console;
        EXPECT_EQ(logged.find(std::string("[Error]: ") + trace) != std::string::npos, c.logFileShows) << logged;
        // The snapshot file depends on the level alone: in the third row the file switch is off
        // and the trace is still expected here.
        EXPECT_EQ(snapshotted.find(trace) != std::string::npos, c.level != platform::kMediaLogNone);
        // Assertions are always shown, and logged whenever the file is open.
        EXPECT_NE(console.find("\33[40;31m\33[1massertion failed: EECode_OK == err\n\tAt file: RTSPServer.h.\n"
                               "\tfunction: __test_rtsp_streaming: line 7\n\33[0m"),
                  std::string::npos);
        // The file's version has no colour codes and puts a comma before the line number, where
        // the console has a colon.
        EXPECT_NE(logged.find("assertion failed: EECode_OK == err\n\tAt file: RTSPServer.h.\n"
                              "\tfunction: __test_rtsp_streaming, line 7\n"),
                  std::string::npos);
    }
}

// Out of threads, a start or restart fails and says so, the run flag stays clear and the
// process goes on: a later start, with threads to be had again, runs the engine.
TEST_F(RTSPServerTest, AThreadThatCannotBeCreatedFailsTheStartOnly)
{
    // The body reports through its return value: 0 is success, and 12 to 16 each name the step
    // that went wrong, which the check on result() then shows.
    const WithoutThreadsRun run = runWithoutThreads([this](ThreadLimit& threads) {
        RTSPServer server;
        NetworkArea network;
        StreamingArea streaming(server, network);
        RegisterMap map;
        // Both must be false: a failed start that left the run flag set would turn the later start
        // into one that does nothing.
        if (server.start() || server.running())
            return 12;
        // The same failure has to reach whoever writes the start and restart registers, as -1.
        if (streaming.writeStart(map, REG_RTSP_START, 1) != -1 ||
            streaming.writeRestart(map, REG_RTSP_RESTART, 1) != -1 || server.running())
            return 13;
        if (!threads.lift())
            return 14;
        // The same server object is used again, which shows that the failed attempts left nothing
        // behind that blocks a start.
        if (!server.start() || !m_library.waitForCall("15"))
            return 15;
        server.stop();
        return m_library.liveEngines() == 0 ? 0 : 16;
    });
    // Where the run cannot be made here, the test is skipped rather than failed.
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    // The result means something only if the run ended by exiting, so this comes before it is
    // read.
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
}

// Start, stop and restart come from several threads at once: each is one operation, so a
// restart's lines never have another operation's line between them, and the server ends
// in a state one of the operations left.
TEST_F(RTSPServerTest, ControlFromSeveralThreadsRunsOneOperationAtATime)
{
    // Few enough that the log's limit on repeated lines of one place never cuts them.
    constexpr int kRounds = 5;
    {
        // The last operation may have been a start, so the server has to leave this scope before
        // the engines and the output are checked.
        RTSPServer server;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            // The thread number is copied, since the loop goes on changing it while the threads
            // run; the server is shared by reference.
            threads.emplace_back([&server, t] {
                for (int i = 0; i < kRounds; ++i) {
                    if (t == 0)
                        server.restart();
                    else if (t == 1)
                        server.stop();
                    else
                        server.start();
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_EQ(m_library.liveEngines(), 0) << "every run's engine destroyed";
    std::vector<std::string> lines;
    const std::string text = output();
    // Splits the output at its newlines. A last line without one ends at the text's size, and the
    // next position then lies beyond it and ends the loop.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        // Other output is dropped, so the neighbours checked below are control lines and not
        // reports that came between them.
        if (line == kStartLine || line == kStopLine || line == kRestartLine)
            lines.push_back(line);
    }
    size_t restarts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != kRestartLine)
            continue;
        ++restarts;
        // Makes sure that the two lines before this one exist before they are indexed.
        ASSERT_GE(i, 2u);
        EXPECT_EQ(lines[i - 1], kStartLine);
        // A restart prints stop, start and then done, so any other order means that another
        // thread's operation came between.
        EXPECT_EQ(lines[i - 2], kStopLine);
    }
    // One thread alone restarts, once per round, so five rounds give five lines, even where the
    // server was already stopped.
    EXPECT_EQ(restarts, size_t(kRounds));
}

} // namespace
