// Commands in a sandbox reach only the sandbox.
#include "platform/Command.h"
#include "platform/Root.h"
#include "support/RootSetting.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A slash starts a path at the beginning of the line or after a blank, a redirection, a semicolon,
// an equals sign or an opening double quote. One inside a word, as in a/b, stays as it is.
TEST(SandboxCommandLine, RootsEveryAbsolutePathAtAWordStart)
{
    struct Case {
        const char* line;
        const char* sandboxed;
    };
    // Text in single quotes is left alone, while a path in double quotes is rooted. /dev/null is
    // the exception among the absolute paths: it stays the machine's, so output can still be
    // thrown away.
    const Case cases[] = {
        {"/sbin/ifconfig eth0 mtu 1500", "/R/sbin/ifconfig eth0 mtu 1500"},
        {"/bin/dmesg > /tmp/kernel_log", "/R/bin/dmesg > /R/tmp/kernel_log"},
        {"/bin/dmesg >/tmp/kernel_log", "/R/bin/dmesg >/R/tmp/kernel_log"},
        {"/bin/echo 40 > /sys/class/gpio/export", "/R/bin/echo 40 > /R/sys/class/gpio/export"},
        {"/sbin/ifconfig eth0 | /bin/grep 'inet addr:'", "/R/sbin/ifconfig eth0 | /R/bin/grep 'inet addr:'"},
        {"/sbin/route -n | /bin/grep eth0 | /bin/grep 'UG[ \t]' | awk '{print $2}'",
         "/R/sbin/route -n | /R/bin/grep eth0 | /R/bin/grep 'UG[ \t]' | awk '{print $2}'"},
        {"echo '/not/a/path' a/b", "echo '/not/a/path' a/b"},
        {"cp \"/root/a b\" /tmp/x", "cp \"/R/root/a b\" /R/tmp/x"},
        {"test_vin -r 0xff 2>/dev/null", "test_vin -r 0xff 2>/dev/null"},
        {"a;/sbin/shutdown -r now", "a;/R/sbin/shutdown -r now"},
        {"x=/etc/y", "x=/R/etc/y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::sandboxCommandLine("/R", c.line), c.sandboxed) << c.line;
}

TEST(CommandRunner, SandboxedCommandsCannotReachTheMachinesTools)
{
    TempRoot root;
    // No stand-in for "shutdown" in this sandbox: the machine's own must not be found.
    EXPECT_NE(platform::runCommand("shutdown --help > /tmp/out 2>&1"), 0);
    // Given by its full path the tool is looked for under the sandbox's /sbin, so naming the path
    // does not get around the sandbox either.
    EXPECT_NE(platform::runCommand("/sbin/shutdown --help"), 0);

    ::mkdir(root.file("/usr").c_str(), 0755);
    ::mkdir(root.file("/usr/local").c_str(), 0755);
    ::mkdir(root.file("/usr/local/bin").c_str(), 0755);
    root.write("/usr/local/bin/test_vin", "#!/bin/sh\necho \"0x$2 0x5\"\n");
    ::chmod(root.file("/usr/local/bin/test_vin").c_str(), 0755);
    // The bare name is found in the sandbox's /usr/local/bin, and the line comes back without its
    // newline.
    EXPECT_EQ(platform::firstOutputLine("test_vin -r ff"), "0xff 0x5");

    // Files named in the command line and its redirections are the sandbox's.
    root.write("/sys/class/net/eth0/address", "00:52:00:10:00:01\n");
    // Both the file read and the redirection's target are rooted: the copy is then found through
    // the sandbox's own /tmp.
    EXPECT_EQ(platform::runCommand("/bin/cat /sys/class/net/eth0/address > /tmp/copy"), 0);
    EXPECT_EQ(root.read("/tmp/copy"), "00:52:00:10:00:01\n");
}

TEST(CommandRunner, PipeReadsLinesAndReportsStatus)
{
    platform::CommandPipe pipe;
    // The command prints two lines and then fails, so the test can tell the end of the output from
    // the exit status.
    ASSERT_TRUE(pipe.open("printf 'one\\ntwo\\n'; exit 3"));
    char line[16];
    ASSERT_TRUE(pipe.readLine(line, sizeof(line)));
    EXPECT_STREQ(line, "one\n");
    ASSERT_TRUE(pipe.readLine(line, sizeof(line)));
    EXPECT_STREQ(line, "two\n");
    // The end of the output gives false. Unlike firstOutputLine, readLine leaves the newline on
    // the lines before it.
    EXPECT_FALSE(pipe.readLine(line, sizeof(line)));
    // The status comes from close(), after the output has been read to its end.
    EXPECT_EQ(pipe.close(), 3);
    // A command that prints nothing gives an empty string.
    EXPECT_EQ(platform::firstOutputLine("true"), "");
}

// Sets SIGCHLD's disposition for the scope and puts the one before back.
class ChildSignal {
public:
    explicit ChildSignal(bool ignored)
    {
        // Zeroed first, so the action carries no flags and an empty signal mask, whichever handler
        // is chosen.
        struct sigaction action {};
        action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGCHLD, &action, &m_before);
    }
    ~ChildSignal() { ::sigaction(SIGCHLD, &m_before, nullptr); }
    // A copy would put the old disposition back a second time, possibly in the middle of another
    // scope.
    ChildSignal(const ChildSignal&) = delete;
    ChildSignal& operator=(const ChildSignal&) = delete;

private:
    struct sigaction m_before {};
};

// The daemon ignores SIGCHLD, so the kernel reaps its children without a status: every
// runner that waits must still give the stand-in's own exit status.
TEST(CommandRunner, WaitingRunsReportTheStatusAlsoWhileSIGCHLDIsIgnored)
{
    TempRoot root;
    // Called with status, path and pause. It exits with 9 unless the path arrived rooted, so a
    // runner that passes "/tmp/x" on unchanged fails the checks for 0 and 3.
    root.write("/bin/status.sh", "#!/bin/sh\n[ \"$2\" = \"$CAMERA_ROOT/tmp/x\" ] || exit 9\nsleep \"$3\"\nexit \"$1\"\n");
    ::chmod(root.file("/bin/status.sh").c_str(), 0755);
    ::symlink("/bin/sleep", root.file("/bin/sleep").c_str());
    // Gives runners with different signatures one shape. The lambdas capture nothing, which is
    // what lets them convert to a plain function pointer.
    struct Runner {
        const char* name;
        int (*run)(const std::string& status, const std::string& pause);
    };
    const Runner runners[] = {
        {"runCommand",
         [](const std::string& status, const std::string& pause) {
             return platform::runCommand("/bin/status.sh " + status + " /tmp/x " + pause);
         }},
        {"runCommandQuiet",
         [](const std::string& status, const std::string& pause) {
             return platform::runCommandQuiet("/bin/status.sh " + status + " /tmp/x " + pause);
         }},
        {"runProgram",
         [](const std::string& status, const std::string& pause) {
             // The arguments go in as a list and not as a shell line, and still the path among
             // them has to arrive rooted.
             return platform::runProgram({"/bin/status.sh", status, "/tmp/x", pause}, true);
         }},
        {"CommandPipe",
         [](const std::string& status, const std::string& pause) {
             platform::CommandPipe pipe;
             // -2 marks a pipe that did not open, so that it is not mistaken for one of the
             // statuses expected below.
             return pipe.open("/bin/status.sh " + status + " /tmp/x " + pause) ? pipe.close() : -2;
         }},
        {"runProgramFor",
         [](const std::string& status, const std::string& pause) {
             return platform::runProgramFor({"/bin/status.sh", status, "/tmp/x", pause}, 300);
         }},
        {"runCommandFor",
         [](const std::string& status, const std::string& pause) {
             return platform::runCommandFor("/bin/status.sh " + status + " /tmp/x " + pause, 300);
         }},
    };
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGCHLD ignored" : "SIGCHLD default");
        // Set before the first runner and held for the whole round, so each child starts and ends
        // under the same disposition.
        ChildSignal disposition(ignored);
        for (const Runner& runner : runners) {
            SCOPED_TRACE(runner.name);
            EXPECT_EQ(runner.run("0", "0"), 0);
            EXPECT_EQ(runner.run("3", "0"), 3);
            // The child is still running when the runner begins to wait. The timed runners' limit
            // of 300 leaves room for this pause of 0.1 s.
            EXPECT_EQ(runner.run("0", "0.1"), 0);
        }
        // Only the timed runs end a program that outlives its limit.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::runProgramFor({"/bin/status.sh", "0", "/tmp/x", "5"}, 300), -1);
        EXPECT_EQ(platform::runCommandFor("/bin/status.sh 0 /tmp/x 5", 300), -1);
        // Each program would sleep for 5 s, so less than 4 s for both shows that neither was
        // waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

        // 127 is the shell's status for a command not found; here a program missing from the
        // sandbox gives it too, which keeps it apart from the -1 of a run out of time.
        EXPECT_EQ(platform::runProgramFor({"/bin/none.sh"}, 300), 127);
        EXPECT_EQ(platform::runCommandFor("exit 4", 300), 4);
        EXPECT_EQ(platform::runCommand("exit 4"), 4);
    }
}

// A timed run that never started is not reported as one that ran out of time.
TEST(CommandRunner, ATimedCommandThatCannotStartSaysSo)
{
    TempRoot root;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Not one descriptor more to be had, so not even the pipe its status would come on.
    rlimit none = before;
    // Only the soft limit drops. The hard one stays, so the process may raise the limit again
    // without privileges, and descriptors already open keep working.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Kept in a variable so that the limit is back before the result is checked. The long time
    // limit makes running out of time an unlikely outcome.
    const int status = platform::runCommandFor("exit 0", 10000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(status, platform::kCommandNotStarted);
}

TEST(CameraRoot, SocketPathsMustFitTheirAddress)
{
    // With no root set the path comes out as it went in.
    const RootSetting onTheCamera(nullptr);  // paths only: nothing is run
    // 108 bytes is the size of sun_path in a Linux sockaddr_un, and the terminating zero has to
    // fit as well.
    char path[108];
    EXPECT_EQ(platform::rootSocketPath("/tmp/dexmorel_pipe_listener", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/tmp/dexmorel_pipe_listener");
    // 5 + 110 characters and the terminator need 116 bytes: the path is refused, not cut short to
    // a different name.
    const std::string longName = "/tmp/" + std::string(110, 'x');
    EXPECT_EQ(platform::rootSocketPath(longName, path, sizeof(path)), -1);
}

} // namespace
