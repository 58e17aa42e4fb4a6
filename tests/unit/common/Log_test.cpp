// The log's line forms, thresholds per category and the rate limit per call site.
#include "log/Log.h"

#include "platform/Clock.h"
#include "platform/Command.h"
#include "support/CapturedOutput.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using dlog::Category;
using dlog::Level;

// Each of these is one call site however often it runs: the rate limit knows a site by
// its format and the call's return address, and none of them is inlined, cloned or
// ends in a tail call into the log.
__attribute__((noipa)) void repeat(const char* text, int count)
{
    // The text goes in as an argument of a constant format, so calls with different texts still
    // share this one site. The tests use that to change the text without changing the site.
    for (int i = 0; i < count; ++i)
        dlog::print("%s", text);
}

__attribute__((noipa)) void tableRows(int count)
{
    // The row number makes each line's text differ from the one before, so the limit finds no
    // repetition to cut.
    for (int i = 0; i < count; ++i)
        dlog::print("\t%d | row", i);
}

__attribute__((noipa)) void bufferFull(int count)
{
    // The number changes on each turn, so print() would see a new text every time;
    // printRepeating() counts these lines as one text all the same.
    for (int i = 0; i < count; ++i)
        dlog::printRepeating("---- buffer full [%d]", 1000 + i);
}

__attribute__((noipa)) void warnAgain(unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        dlog::level('W', "EAGAIN");
}

__attribute__((noipa)) void captureFrame(Level level, int count)
{
    // The level comes from the caller, so a single site can log below the threshold first and
    // above it later.
    for (int i = 0; i < count; ++i)
        dlog::log(Category::Capture, level, "frame");
}

__attribute__((noipa)) void frameDropped(int count)
{
    for (int i = 0; i < count; ++i)
        dlog::print("frame dropped");
}

// The clock stands at 2026-01-01 00:00:01.234567890 UTC.
class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The zone is copied into a string before setenv() runs, because the pointer from getenv()
        // may not survive a change of the environment.
        const char* zone = std::getenv("TZ");
        m_hadZone = zone != nullptr;
        if (m_hadZone)
            m_zone = zone;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        // The step is in nanoseconds: 1234567890 is 1.234567890 s, which gives the seconds and the
        // fraction seen in kStamp.
        m_clock.advance(1234567890);
        // A null setting puts every category back to information, so a test starts from the
        // default whatever ran before it.
        dlog::configure(nullptr);
    }
    void TearDown() override
    {
        dlog::configure(nullptr);
        // A zone that was unset is removed again rather than set to an empty text, which the C
        // library treats differently. tzset() then makes the restored value take effect.
        if (m_hadZone)
            ::setenv("TZ", m_zone.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    static constexpr const char* kStamp = "20260101-000001.234567890 | ";

    // The clock must be declared before m_installed: members are built in this order and destroyed
    // in reverse, so the installed reference never outlives the clock.
    platform::SteppedClock m_clock;
    platform::ScopedClock m_installed{m_clock};
    bool m_hadZone = false;
    std::string m_zone;
};

TEST_F(LogTest, LinesHaveTheirFormExactly)
{
    const std::string stamp = kStamp;
    // Longer than a line may be. The stamp takes 28 characters, so the last case below keeps 2046
    // - 28 = 2018 of these and then the newline, 2047 bytes in all.
    const std::string longText(3000, 'x');
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string expected;
    };
    // print() writes the bare text, stamped() puts the time before it, and level() and log() add
    // the level's letter as well. Each form ends in exactly one newline, whether or not the text
    // brought its own.
    const Case cases[] = {
        {"plain", [] { dlog::print("plain %d", 7); }, "plain 7\n"},
        {"a text's own newline is kept, not doubled", [] { dlog::print("ends\n"); }, "ends\n"},
        {"an empty text is an empty line", [] { dlog::print("%s", ""); }, "\n"},
        {"stamped", [] { dlog::stamped("up %s", "now"); }, stamp + "up now\n"},
        {"information", [] { dlog::level('I', "i %u", 1u); }, stamp + "I | i 1\n"},
        {"warning", [] { dlog::level('W', "w"); }, stamp + "W | w\n"},
        {"error", [] { dlog::level('C', "c\n"); }, stamp + "C | c\n"},
        {"another category's line", [] { dlog::log(Category::Gvsp, Level::Warning, "late"); },
         stamp + "W | late\n"},
        {"error report", [] { dlog::errorReport(ENOENT, 12, "run", "x.cpp"); },
         "[ERROR] : No such file or directory (code 2) Line=12, Function=run, File=x.cpp \n"},
        {"no error, no report", [] { dlog::errorReport(0, 12, "run", "x.cpp"); }, ""},
        {"a line too long is cut and still ends", [&] { dlog::stamped("%s", longText.c_str()); },
         stamp + std::string(2046 - stamp.size(), 'x') + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(captured(c.call), c.expected) << c.what;
}

TEST_F(LogTest, DebugLinesAreWrittenOnlyWhenTheirCategoryAsks)
{
    EXPECT_EQ(captured([] { dlog::debug("hidden"); }), "") << "the default is information";
    // enabledHere() asks for the category of this file, which is app: naming app alone in the next
    // setting is enough to make the debug line appear.
    EXPECT_FALSE(dlog::enabledHere(Level::Debug));
    EXPECT_TRUE(dlog::enabledHere(Level::Info));

    ASSERT_EQ(dlog::configure("app:debug"), 0);
    EXPECT_EQ(captured([] { dlog::debug("shown %d", 1); }), std::string(kStamp) + "D | shown 1\n");
    EXPECT_EQ(captured([] { dlog::log(Category::Capture, Level::Debug, "other"); }), "")
        << "another category keeps the default";
}

TEST_F(LogTest, SettingSetsEveryCategorysThreshold)
{
    struct Case {
        const char* setting;
        std::vector<std::pair<Category, Level>> levels;  // every other category: `others`
        Level others;
        // -EINVAL reports that some entry was skipped; the other entries of the same setting still
        // apply, as the levels beside it show.
        int result;
        // Null means that configure() must write nothing at all.
        const char* message;  // in the warning about a skipped entry
    };
    // A named category wins over "*" whichever comes first, and of two entries for one category
    // the later wins. A name without a level means debug, while a colon with nothing after it is
    // an error. Blanks, letter case and empty entries do not matter.
    const Case cases[] = {
        {nullptr, {}, Level::Info, 0, nullptr},
        {"", {}, Level::Info, 0, nullptr},
        {"gvsp:debug,capture:warning", {{Category::Gvsp, Level::Debug}, {Category::Capture, Level::Warning}},
         Level::Info, 0, nullptr},
        {"*:error,gvsp:debug", {{Category::Gvsp, Level::Debug}}, Level::Error, 0, nullptr},
        {"gvsp:debug,*:error", {{Category::Gvsp, Level::Debug}}, Level::Error, 0, nullptr},
        {" gvsp : debug , ,Capture:ERROR ", {{Category::Gvsp, Level::Debug}, {Category::Capture, Level::Error}},
         Level::Info, 0, nullptr},
        {"onvif", {{Category::Onvif, Level::Debug}}, Level::Info, 0, nullptr},
        {"*", {}, Level::Debug, 0, nullptr},
        {"rtsp:info,rtsp:error", {{Category::Rtsp, Level::Error}}, Level::Info, 0, nullptr},
        {"gvsp:loud,capture:warning", {{Category::Capture, Level::Warning}}, Level::Info, -EINVAL,
         "log setting: unknown level (debug, info, warning, error) in \"gvsp:loud\", entry skipped"},
        {"camera:debug,rtsp:error", {{Category::Rtsp, Level::Error}}, Level::Info, -EINVAL,
         "log setting: unknown category in \"camera:debug\", entry skipped"},
        {":debug,*:warning", {}, Level::Warning, -EINVAL, "log setting: unknown category in \":debug\""},
        {"gvcp:", {}, Level::Info, -EINVAL, "log setting: unknown level (debug, info, warning, error) in \"gvcp:\""},
    };
    for (const Case& c : cases) {
        const char* shown = c.setting != nullptr ? c.setting : "(null)";
        dlog::configure("*:debug");  // every threshold changes, so none is left over
        // No case expects 1, so a result that was never assigned cannot pass.
        int result = 1;
        const std::string output = captured([&] { result = dlog::configure(c.setting); });
        EXPECT_EQ(result, c.result) << shown;
        // The warning is searched for rather than compared whole, because a stamp comes before it
        // and some cases give only the beginning of the message.
        if (c.message == nullptr)
            EXPECT_EQ(output, "") << shown;
        else
            EXPECT_NE(output.find(std::string(" | W | ") + c.message), std::string::npos) << shown << "\n" << output;
        // Every category is checked, not just the named ones, so an entry that spills over into
        // another category is noticed.
        for (unsigned i = 0; i < dlog::kCategoryCount; ++i) {
            const Category category = static_cast<Category>(i);
            Level expected = c.others;
            for (const auto& named : c.levels) {
                if (named.first == category)
                    expected = named.second;
            }
            EXPECT_EQ(dlog::threshold(category), expected) << shown << ": " << dlog::categoryName(category);
        }
    }
}

TEST_F(LogTest, SettingDecidesWhichLinesAreWritten)
{
    ASSERT_EQ(dlog::configure("gvsp:debug,capture:error"), 0);
    struct Case {
        Category category;
        Level level;
        bool written;
    };
    // Gvcp is not named in the setting and so stays at information: its debug line is dropped and
    // its information line is written.
    const Case cases[] = {
        {Category::Gvsp, Level::Debug, true},      {Category::Capture, Level::Warning, false},
        {Category::Capture, Level::Error, true},   {Category::Gvcp, Level::Debug, false},
        {Category::Gvcp, Level::Info, true},
    };
    for (const Case& c : cases) {
        const std::string output = captured([&] { dlog::log(c.category, c.level, "probe"); });
        EXPECT_EQ(!output.empty(), c.written) << dlog::categoryName(c.category) << " " << int(c.level);
    }
    // A daemon switches while it runs: the next line follows the new setting.
    ASSERT_EQ(dlog::configure("capture:debug"), 0);
    // A new setting replaces the old one whole. Gvsp is no longer named, so it falls back to
    // information and its debug line disappears.
    EXPECT_FALSE(captured([] { dlog::log(Category::Capture, Level::Debug, "probe"); }).empty());
    EXPECT_TRUE(captured([] { dlog::log(Category::Gvsp, Level::Debug, "probe"); }).empty());
}

TEST_F(LogTest, RepeatedTextFromOneCallSiteIsCutAndCounted)
{
    // The clock stands still during the 100 calls, so just the burst gets through and 100 -
    // kBurstLines lines are held back.
    std::vector<std::string> written = lines(captured([] { repeat("buffer full", 100); }));
    EXPECT_EQ(written, std::vector<std::string>(dlog::kBurstLines, "buffer full"));

    // The same text, but from another format and return address, so it has an allowance of its
    // own.
    EXPECT_EQ(captured([] { dlog::print("buffer full"); }), "buffer full\n") << "the limit is per call site";

    // At 999 ms the call is still held back and adds one to the count. At 1000 ms one line is due:
    // the first of three calls writes the summary and its text, and the other two are held back
    // for the next summary.
    m_clock.advanceMs(999);
    EXPECT_EQ(captured([] { repeat("buffer full", 1); }), "") << "less than a second after the burst";
    m_clock.advanceMs(1);
    EXPECT_EQ(captured([] { repeat("buffer full", 3); }),
              "... (" + std::to_string(100 - dlog::kBurstLines + 1) + " similar lines suppressed)\nbuffer full\n")
        << "one line a second, the first telling what was left out";

    // At one line a second, this many seconds earn back a full burst. The cast keeps the product
    // in 64 bits, as three seconds in nanoseconds already exceed a 32-bit int.
    m_clock.advance(int64_t(dlog::kBurstLines) * 1000000000);
    written = lines(captured([] { repeat("buffer full", dlog::kBurstLines + 5); }));
    // The summary of the two lines held back earlier comes on top of the burst; the last five
    // calls are cut again. The size is asserted so that front() is not called on an empty list.
    ASSERT_EQ(written.size(), dlog::kBurstLines + 1) << "a full burst again once the site was quiet";
    EXPECT_EQ(written.front(), "... (2 similar lines suppressed)");
}

TEST_F(LogTest, AnotherTextFromTheCallSiteStartsAfresh)
{
    // Ten lines more than the burst, which leaves ten for the next summary to report.
    captured([] { repeat("buffer full", dlog::kBurstLines + 10); });
    EXPECT_EQ(captured([] { repeat("EAGAIN", 2); }), "... (10 similar lines suppressed)\nEAGAIN\nEAGAIN\n")
        << "without waiting";
    EXPECT_EQ(lines(captured([] { tableRows(100); })).size(), 100u) << "rows of a table are never cut";
}

TEST_F(LogTest, ChangingNumbersCountAsOneTextWhenTheSiteSaysSo)
{
    // The numbers run from 1000 to 1099, and the last one written is 1000 + kBurstLines - 1.
    std::vector<std::string> written = lines(captured([] { bufferFull(100); }));
    ASSERT_EQ(written.size(), dlog::kBurstLines);
    EXPECT_EQ(written.back(), "---- buffer full [" + std::to_string(1000 + dlog::kBurstLines - 1) + "]");
    m_clock.advanceMs(1000);
    const std::string summary =
        "... (" + std::to_string(100 - dlog::kBurstLines) + " similar lines suppressed)";
    // The number has gone back to 1000 and still counts as the same text: the first call brings
    // the summary and its line, and the second is held back.
    EXPECT_EQ(lines(captured([] { bufferFull(2); })),
              (std::vector<std::string>{summary, "---- buffer full [1000]"}));
}

TEST_F(LogTest, CommandRunnerLinesAreThePlatformsDebugInformationAndWarningLines)
{
    TempRoot root;
    const std::string stamp = kStamp;
    struct Case {
        const char* what;
        const char* setting;
        std::function<void()> run;
        std::string expected;
    };
    // The redirection belongs to the logged command line, and it keeps echo's own output out of
    // the comparison.
    const Case cases[] = {
        {"a command line below the threshold", nullptr,
         [] { platform::runCommand("/bin/echo quiet > /dev/null"); }, ""},
        {"a command line at debug", "platform:debug",
         [] { platform::runCommand("/bin/echo seen > /dev/null"); }, stamp + "D | /bin/echo seen > /dev/null\n"},
        {"a read pipe's line at debug", "platform:debug",
         [] {
             // The line comes from open() alone; nothing is read from the pipe.
             platform::CommandPipe pipe;
             pipe.open("/bin/echo 0x60 0x1");
         },
         stamp + "D | /bin/echo 0x60 0x1\n"},
        {"an announced command line at the default level", nullptr,
         [] {
             // Command lines rise from debug to information while this object lives. It needs a
             // name, since an unnamed temporary would be gone before the command runs.
             const platform::AnnouncedCommands announced;
             platform::runCommand("/bin/echo set up > /dev/null");
         },
         stamp + "I | /bin/echo set up > /dev/null\n"},
        {"another thread's line meanwhile", nullptr,
         [] {
             // Announcing holds for the thread that asked for it: the other thread's command stays
             // at debug and is not shown. The join keeps that command within both the announcing
             // and the capture.
             const platform::AnnouncedCommands announced;
             std::thread([] { platform::runCommand("/bin/echo poll > /dev/null"); }).join();
         },
         ""},
        {"a line after the announcing ended", nullptr,
         [] {
             { const platform::AnnouncedCommands announced; }
             // The inner braces have already ended the announcing, so this command is back at
             // debug.
             platform::runCommand("/bin/echo poll > /dev/null");
         },
         ""},
        {"a program that is not there", nullptr, [] { platform::runProgram({"no_such_tool"}, true); },
         stamp + "W | no_such_tool: not found in the camera root\n"},
        {"warnings off", "platform:error", [] { platform::runProgram({"no_such_tool"}, true); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each case, since null must undo the debug level that an earlier case left
        // behind.
        dlog::configure(c.setting);
        EXPECT_EQ(captured(c.run), c.expected);
    }
}

TEST_F(LogTest, SummaryHasTheFormOfItsLine)
{
    // One line more than the burst, so exactly one is held back. Its summary must carry the stamp
    // and the W of the line it precedes, where print() gives a bare one.
    captured([] { warnAgain(dlog::kBurstLines + 1); });
    m_clock.advanceMs(1000);
    // The clock moved: the stamp reads 00:00:02.234567890.
    EXPECT_EQ(captured([] { warnAgain(1); }), "20260101-000002.234567890 | W | ... (1 similar lines suppressed)\n"
                              "20260101-000002.234567890 | W | EAGAIN\n");
}

TEST_F(LogTest, LinesBelowTheThresholdDoNotSpendTheLimit)
{
    // All 100 are below the default threshold. Had they been counted, the information line from
    // the same site would be cut or come with a summary.
    captured([] { captureFrame(Level::Debug, 100); });
    EXPECT_EQ(captured([] { captureFrame(Level::Info, 1); }), std::string(kStamp) + "I | frame\n");
}

TEST_F(LogTest, ThreadsOnOneCallSiteShareItsLimit)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // Each thread goes through frameDropped(), so all of them log from the same return address.
    const auto hammer = [] { frameDropped(kEach); };
    const std::vector<std::string> written = lines(captured([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(hammer);
        // The threads are joined inside the captured function, so the last of their lines is
        // written before the capture ends.
        for (std::thread& thread : threads)
            thread.join();
    }));
    // No time passes, so the total does not depend on how the threads interleave: of 4 * 200 = 800
    // calls, kBurstLines are written and the rest held back.
    EXPECT_EQ(written, std::vector<std::string>(dlog::kBurstLines, "frame dropped"));
    m_clock.advanceMs(1000);
    const std::string suppressed = std::to_string(kThreads * kEach - dlog::kBurstLines);
    EXPECT_EQ(lines(captured([] { frameDropped(1); })),
              (std::vector<std::string>{"... (" + suppressed + " similar lines suppressed)", "frame dropped"}))
        << "every line left out is counted once";
}

TEST(LogStartDeathTest, SettingIsReadFromTheEnvironment)
{
    // A process of its own, started afresh, so that the start's reading is what is seen.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("DEXMOREL_LOG", "gvsp:debug,nothing:debug,rtsp:error", 1);
    // The unknown entry in the middle must not stop the rtsp entry after it, and app, which is not
    // named, keeps information. The child reports on stderr, which is unbuffered, so the text gets
    // out although _Exit() flushes nothing.
    EXPECT_EXIT(
        {
            const bool read = dlog::threshold(Category::Gvsp) == Level::Debug &&
                              dlog::threshold(Category::Rtsp) == Level::Error &&
                              dlog::threshold(Category::App) == Level::Info;
            std::fputs(read ? "read\n" : "not read\n", stderr);
            std::_Exit(read ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^read\n$");
    ::unsetenv("DEXMOREL_LOG");
}

TEST(LogCategory, ComesFromTheNearestAreaFolder)
{
    struct Case {
        const char* path;
        Category expected;
    };
    // The innermost area counts, so gev/gvsp is Gvsp and not Gev. Some folders map to a category
    // of another name, as frame does to Capture, and quilbanod gives Onvif even with a net folder
    // below it. Only whole folder names match, never the file's own name.
    const Case cases[] = {
        {"/src/dexmoreld2/capture/FrameStore.cpp", Category::Capture},
        {"/src/dexmoreld2/gev/gvsp/StreamChannel.cpp", Category::Gvsp},
        {"/src/dexmoreld2/gev/GevChannels.cpp", Category::Gev},
        {"/src/dexmoreld2/frame/FrameInfo.cpp", Category::Capture},
        {"dexmoreld2/rtsp/RTSPServer.cpp", Category::Rtsp},
        {"/src/common/pipe/AmbaProxy.cpp", Category::Pipe},
        {"/src/tests/unit/net/TCPServer_test.cpp", Category::Net},
        {"/src/quilbanod/net/Http.cpp", Category::Onvif},
        {"/src/platform/sim/iav/Iav.cpp", Category::Platform},
        // Folders above the tree and folders that only look like an area do not count.
        {"/work/wt/capture/dexmoreld2/main.cpp", Category::App},
        {"/work/wt/capture/dexmoreld2/util/SafeMath.cpp", Category::App},
        {"/src/dexmoreld2/capturex/Thing.cpp", Category::App},
        {"/src/dexmoreld2/capture.cpp", Category::App},
        {"Log.cpp", Category::App},
        {"", Category::App},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dlog::categoryOfPath(c.path), c.expected) << c.path;
    // This fails the build rather than the test if the function can no longer be evaluated as a
    // constant.
    static_assert(dlog::categoryOfPath("/a/dexmoreld2/gev/gvcp/X.cpp") == Category::Gvcp,
                  "the category is known while compiling");
}

} // namespace
