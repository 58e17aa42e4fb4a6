// The one way the daemons run shell commands.
//
// The command line is logged (at debug level) exactly as the system writes it, then run
// by /bin/sh.
// Inside a sandbox every absolute path of the command line is resolved under the
// camera root and PATH holds only the sandbox's program folders, so a command meant
// for the camera ("/sbin/ifconfig eth0 mtu 1500", "shutdown -r now") can only reach
// the sandbox's stand-ins.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// system() form: runs the command and waits; returns its exit status (128 + n when it was
// ended by signal n, as a shell reports it) or -1. Every status
// of a command that is waited for is reported by a shell around it, so it is there also
// while SIGCHLD is ignored (the daemons' setting: the kernel then reaps their children and
// waitpid() has nothing to give); the command gets the signals the daemon ignores back at
// their defaults.
int runCommand(const std::string& commandLine);

// Runs without logging; for commands whose caller already printed them.
int runCommandQuiet(const std::string& commandLine);

// Runs argv[0] with exactly these arguments and no shell in between, for command lines
// that carry client-written text: nothing in an argument can start a second command.
// The program is found as the shell would find it (inside a sandbox: an absolute path
// under the camera root, a bare name only in the sandbox's program folders) and every
// argument is rooted like a word of a shell command line. The line is logged and seen
// by the observer, its words joined by spaces. With `wait` the result is the exit
// status (127 when the program cannot be run) or -1 when a sandbox has no such program;
// without it 0 once the program started (the child is reaped when it ends) or -1.
int runProgram(const std::vector<std::string>& argv, bool wait);

// runProgram(argv, true) with a time limit: the program runs in a process group of its
// own, and when it has not ended after `timeoutMs` the whole group is killed. The exit
// status, or -1 when it could not start or ran out of time.
int runProgramFor(const std::vector<std::string>& argv, int timeoutMs);

// What runCommandFor() gives for a command line it could not start at all (no shell, no
// pipe for the status): apart from -1, which says the command ran out of time and was ended.
constexpr int kCommandNotStarted = -2;

// runCommand() with the same time limit: the exit status, -1 when it ran out of time (or
// its shell ended without reporting one), kCommandNotStarted when it could not start.
int runCommandFor(const std::string& commandLine, int timeoutMs);

// Starts "/bin/bash -c commandLine" on a new pseudo-terminal, as the leader of a session
// of its own (kill(-pid, ...) reaches everything it started); the line is rooted like a
// shell command line. Returns the child's pid, with `terminal` the master side and
// `status` a descriptor on which the command's exit status arrives
// (readReportedStatus()); the caller closes both. -1 when it cannot start.
pid_t startOnTerminal(const std::string& commandLine, int& terminal, int& status);

// The exit status that arrives on a startOnTerminal() status descriptor within
// `timeoutMs`; -1 when none came.
int readReportedStatus(int status, int timeoutMs);

// popen(..., "r") form: the command's standard output is read line by line.
class CommandPipe {
public:
    CommandPipe() = default;
    ~CommandPipe();
    CommandPipe(const CommandPipe&) = delete;
    CommandPipe& operator=(const CommandPipe&) = delete;

    // Logs and starts the command; false when it cannot be started.
    bool open(const std::string& commandLine);
    // Reads one line (with its newline, like fgets) into `buffer`; false at the end.
    bool readLine(char* buffer, size_t capacity);
    // Waits for the command; returns its exit status or -1.
    int close();
    bool isOpen() const { return m_stream != nullptr; }

private:
    FILE* m_stream = nullptr;
    int m_pid = -1;
    int m_status = -1;
};

// Sees every command line (as the system wrote it) just before it runs; for tests that
// check what the daemon would do to the camera. nullptr removes it.
class CommandObserver {
public:
    virtual ~CommandObserver() = default;
    virtual void onCommand(const std::string& commandLine) = 0;
};
void setCommandObserver(CommandObserver* observer);

// Where the runner's own lines go: each command line it runs (kRun, a debug line, since a
// checker that polls a tool every second must not fill the log) and why a command could
// not run or was ended (kFailure, a warning). The daemons' log installs itself here when
// it is linked in; without one the lines are dropped.
// A command line run while the running thread holds an AnnouncedCommands is kAnnounced
// instead of kRun: an information line.
enum class CommandLine { kRun, kFailure, kAnnounced };
using CommandLogger = void (*)(CommandLine kind, const char* text);
void setCommandLogger(CommandLogger logger);

// For the life of one, the command lines its thread runs are logged as information
// lines: one-time set-ups (the interface's address, route and MTU) whose commands an
// operator reads the log for. Other threads' lines (a checker that polls a tool every
// second) stay debug lines.
class AnnouncedCommands {
public:
    AnnouncedCommands();
    ~AnnouncedCommands();
    AnnouncedCommands(const AnnouncedCommands&) = delete;
    AnnouncedCommands& operator=(const AnnouncedCommands&) = delete;
};

// Reads the first output line of a command (newline removed); empty when none.
std::string firstOutputLine(const std::string& commandLine);

// The command line as it is run inside the sandbox rooted at `root`: every absolute
// path at the start of a word, outside quotes, gets `root` in front of it.
std::string sandboxCommandLine(const std::string& root, const std::string& commandLine);

} // namespace platform
