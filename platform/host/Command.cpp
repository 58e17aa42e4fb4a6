// Shell commands, run for real on the camera and against the stand-ins in a sandbox.
#include "platform/Command.h"

#include "platform/Root.h"
#include "platform/UniqueFd.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pty.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace platform {

namespace {

std::atomic<CommandObserver*> g_observer{nullptr};
std::atomic<CommandLogger> g_logger{nullptr};

// How many AnnouncedCommands this thread holds.
thread_local int t_announced = 0;

__attribute__((format(printf, 2, 3))) void logLine(CommandLine kind, const char* format, ...)
{
    if (kind == CommandLine::kRun && t_announced > 0)
        kind = CommandLine::kAnnounced;
    const CommandLogger logger = g_logger.load();
    if (logger == nullptr)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    logger(kind, text);
}

void notifyObserver(const std::string& commandLine)
{
    if (CommandObserver* observer = g_observer.load())
        observer->onCommand(commandLine);
}

bool startsWord(char previous)
{
    return std::strchr(" \t\n;|&<>()=`", previous) != nullptr;
}

// The program folders of a sandbox, in PATH order.
std::vector<std::string> sandboxProgramFolders(const std::string& root)
{
    return {root + "/usr/local/bin", root + "/usr/sbin", root + "/usr/bin", root + "/sbin",
            root + "/bin"};
}

// The environment of a sandboxed command: PATH holds only the sandbox's folders, so a
// bare program name can never reach the machine's own tools.
class SandboxEnvironment {
public:
    explicit SandboxEnvironment(const std::string& root)
    {
        m_path = "PATH=";
        for (const std::string& folder : sandboxProgramFolders(root)) {
            if (m_path.size() > 5)
                m_path += ':';
            m_path += folder;
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "PATH=", 5) != 0)
                m_entries.push_back(*entry);
        }
        m_entries.push_back(const_cast<char*>(m_path.c_str()));
        m_entries.push_back(nullptr);
    }
    char** get() { return m_entries.data(); }

private:
    std::string m_path;
    std::vector<char*> m_entries;
};

int waitFor(pid_t pid)
{
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // With SIGCHLD ignored the child is reaped by the kernel and no status is left.
    if (done != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reaps the children of runProgram(..., false), so a program left running in the
// background never stays behind as a zombie. Its thread is joined at exit; a child
// still running then is inherited by init.
class ChildReaper {
public:
    ~ChildReaper()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void adopt(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_children.push_back(pid);
        if (!m_thread.joinable())
            m_thread = std::thread(&ChildReaper::_run, this);
        m_wake.notify_all();
    }

private:
    void _run()
    {
        platform::nameThisThread("reaper");
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            for (size_t i = 0; i < m_children.size();) {
                int status = 0;
                const pid_t done = ::waitpid(m_children[i], &status, WNOHANG);
                // Ended, or already reaped by the kernel (SIGCHLD ignored).
                if (done == m_children[i] || (done < 0 && errno != EINTR)) {
                    m_children[i] = m_children.back();
                    m_children.pop_back();
                } else {
                    ++i;
                }
            }
            if (m_children.empty())
                m_wake.wait(lock, [this] { return m_stop || !m_children.empty(); });
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<pid_t> m_children;
    std::thread m_thread;
    bool m_stop = false;
};

ChildReaper& childReaper()
{
    static ChildReaper reaper;
    return reaper;
}

// Where `program` is found: on the camera as given (a bare name goes through PATH);
// inside a sandbox an absolute path under the root and a bare name only in the
// sandbox's folders. Empty when a sandbox has no such program.
std::string resolveProgram(const std::string& root, const std::string& program)
{
    if (root.empty() || program.empty())
        return program;
    if (program.front() == '/')
        return root + program;
    if (program.find('/') != std::string::npos)
        return program;
    for (const std::string& folder : sandboxProgramFolders(root)) {
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

} // namespace

namespace {

// Logs argv as one line and gives the words to start: the program as found (see
// runProgram) and the arguments rooted. False when the program is not there.
bool programWords(const std::vector<std::string>& argv, std::vector<std::string>& words)
{
    if (argv.empty() || argv.front().empty())
        return false;
    std::string commandLine;
    for (const std::string& word : argv) {
        if (!commandLine.empty())
            commandLine += ' ';
        commandLine += word;
    }
    logLine(CommandLine::kRun, "%s", commandLine.c_str());
    notifyObserver(commandLine);

    const std::string& root = cameraRoot();
    const std::string program = resolveProgram(root, argv.front());
    if (program.empty()) {
        logLine(CommandLine::kFailure, "%s: not found in the camera root", argv.front().c_str());
        return false;
    }
    words.clear();
    words.reserve(argv.size());
    words.push_back(program);
    for (size_t i = 1; i < argv.size(); ++i)
        words.push_back(root.empty() ? argv[i] : sandboxCommandLine(root, argv[i]));
    return true;
}

// Starts `path` with the environment of the camera root (the daemon's own outside a
// sandbox, where a bare name is looked up in PATH). A failure is printed under `name`.
// The pid, or -1.
pid_t spawnInRoot(const char* path, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes, char* const argv[], const char* name)
{
    const std::string& root = cameraRoot();
    pid_t pid = -1;
    int rc;
    if (root.empty()) {
        rc = std::strchr(path, '/') == nullptr ? posix_spawnp(&pid, path, actions, attributes, argv, environ)
                                               : posix_spawn(&pid, path, actions, attributes, argv, environ);
    } else {
        SandboxEnvironment env(root);
        rc = posix_spawn(&pid, path, actions, attributes, argv, env.get());
    }
    if (rc != 0) {
        logLine(CommandLine::kFailure, "%s: cannot be started: %s", name, std::strerror(rc));
        return -1;
    }
    return pid;
}

// Logs the line and starts argv (see runProgram).
pid_t spawnProgram(const std::vector<std::string>& argv)
{
    std::vector<std::string> words;
    if (!programWords(argv, words))
        return -1;
    const std::string& program = words.front();
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string& word : words)
        pointers.push_back(&word[0]);
    pointers.push_back(nullptr);

    return spawnInRoot(program.c_str(), nullptr, nullptr, pointers.data(), argv.front().c_str());
}

} // namespace

namespace {

// The signals the daemon ignores: a program it starts gets them back at their defaults,
// so that its own waits and pipes work.
void restoreDefaultSignals(posix_spawnattr_t& attributes, short flags)
{
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGCHLD, SIGPIPE, SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

// The wrapper's part that reports: the command runs with descriptor 3 closed, then its
// status goes out on 3. With SIGCHLD ignored (the daemon's setting) the kernel reaps our
// children and waitpid() has no status to give, so the status travels this way.
const char kReportStatus[] = " 3>&-; echo $? >&3";

constexpr int kNoLimit = -1;
// How long a killed reporter's pipe is read before it is given up.
constexpr int kKilledDrainMs = 1000;

// Appends what `fd` gives to `text` until its writer has gone (true) or `timeoutMs` have
// passed (false; kNoLimit waits as long as it takes).
bool readUntilClosed(int fd, int timeoutMs, std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != kNoLimit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            waitMs = static_cast<int>(left.count());
        }
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return true;
        if (ready == 0)
            continue;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// The status a reporter wrote: its decimal text and the newline after it; -1 otherwise.
int reportedStatus(const std::string& text)
{
    return !text.empty() && text.back() == '\n' ? std::atoi(text.c_str()) : -1;
}

// Reads the reported status from `fd` until the reporter has gone or the deadline (none
// with kNoLimit), when the process group `pid` is killed. -1 when no status came.
int collectStatus(pid_t pid, UniqueFd fd, int timeoutMs, const std::string& what)
{
    std::string text;
    const bool ended = readUntilClosed(fd.get(), timeoutMs, text);
    if (!ended) {
        logLine(CommandLine::kFailure, "%s: still running after %d ms, ended", what.c_str(), timeoutMs);
        ::kill(-pid, SIGKILL);
        std::string late;
        readUntilClosed(fd.get(), kKilledDrainMs, late);
    }
    waitFor(pid);
    return ended ? reportedStatus(text) : -1;
}

// Starts "/bin/sh -c script" with the arguments after it, with descriptor 3 the write end
// of a pipe whose read end is `status` and, unless -1, its standard output on `stdoutFd`.
// Timed runs get a process group of their own, so that a kill reaches all they started.
pid_t spawnReporter(std::vector<std::string> words, UniqueFd& status, bool ownGroup, int stdoutFd = -1)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    status = UniqueFd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(&word[0]);
    pointers.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup)
        posix_spawnattr_setpgroup(&attributes, 0);
    restoreDefaultSignals(attributes, ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    const pid_t pid = spawnInRoot(pointers[0], &actions, &attributes, pointers.data(), "/bin/sh");
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// The reporting shell around argv (see runProgram); empty when the program is not there.
std::vector<std::string> programReporter(const std::vector<std::string>& argv)
{
    std::vector<std::string> program;
    if (!programWords(argv, program))
        return program;
    std::vector<std::string> words = {"/bin/sh", "-c", std::string("\"$@\"") + kReportStatus, "sh"};
    words.insert(words.end(), program.begin(), program.end());
    return words;
}

// The reporting shell around a command line, which the observer has seen.
std::vector<std::string> commandReporter(const std::string& commandLine)
{
    notifyObserver(commandLine);
    const std::string& root = cameraRoot();
    const std::string line = root.empty() ? commandLine : sandboxCommandLine(root, commandLine);
    return {"/bin/sh", "-c", "( " + line + "\n)" + kReportStatus};
}

// Runs the reporter's words and gives the status it reports (see collectStatus), or
// `notStarted` when they cannot be started.
int runReporter(const std::vector<std::string>& words, int timeoutMs, const std::string& what,
                int notStarted = -1)
{
    if (words.empty())
        return notStarted;
    UniqueFd status;
    const pid_t pid = spawnReporter(words, status, timeoutMs != kNoLimit);
    return pid < 0 ? notStarted : collectStatus(pid, std::move(status), timeoutMs, what);
}

} // namespace

int runProgram(const std::vector<std::string>& argv, bool wait)
{
    if (wait)
        return runReporter(programReporter(argv), kNoLimit, argv.empty() ? std::string() : argv.front());
    const pid_t pid = spawnProgram(argv);
    if (pid < 0)
        return -1;
    childReaper().adopt(pid);
    return 0;
}

int runProgramFor(const std::vector<std::string>& argv, int timeoutMs)
{
    return runReporter(programReporter(argv), timeoutMs, argv.empty() ? std::string() : argv.front());
}

int runCommandFor(const std::string& commandLine, int timeoutMs)
{
    logLine(CommandLine::kRun, "%s", commandLine.c_str());
    return runReporter(commandReporter(commandLine), timeoutMs, commandLine, kCommandNotStarted);
}

pid_t startOnTerminal(const std::string& commandLine, int& terminal, int& status)
{
    terminal = -1;
    status = -1;
    logLine(CommandLine::kRun, "/bin/bash -c %s", commandLine.c_str());
    notifyObserver("/bin/bash -c " + commandLine);
    int master = -1;
    int slave = -1;
    char slaveName[64] = {};
    if (::openpty(&master, &slave, slaveName, nullptr, nullptr) != 0)
        return -1;
    UniqueFd masterFd(master);
    UniqueFd slaveFd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    UniqueFd statusRead(fds[0]);
    UniqueFd statusWrite(fds[1]);

    // A session of its own, where opening the terminal makes it the controlling one;
    // spawned rather than forked, so nothing runs between fork and exec.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    restoreDefaultSignals(attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slaveName, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, statusWrite.get(), 3);

    const std::string& root = cameraRoot();
    std::string shell = root + "/bin/bash";
    std::string dashC = "-c";
    std::string line = (root.empty() ? commandLine : sandboxCommandLine(root, commandLine)) + kReportStatus;
    char* argv[] = {&shell[0], &dashC[0], &line[0], nullptr};
    const pid_t pid = spawnInRoot(shell.c_str(), &actions, &attributes, argv, "/bin/bash");
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pid < 0)
        return -1;
    terminal = masterFd.release();
    status = statusRead.release();
    return pid;
}

int readReportedStatus(int status, int timeoutMs)
{
    std::string text;
    // Any negative time is no time at all here, not "no limit".
    readUntilClosed(status, std::max(timeoutMs, 0), text);
    return reportedStatus(text);
}

void setCommandObserver(CommandObserver* observer)
{
    g_observer = observer;
}

AnnouncedCommands::AnnouncedCommands()
{
    ++t_announced;
}

AnnouncedCommands::~AnnouncedCommands()
{
    --t_announced;
}

void setCommandLogger(CommandLogger logger)
{
    g_logger = logger;
}

std::string sandboxCommandLine(const std::string& root, const std::string& commandLine)
{
    std::string out;
    out.reserve(commandLine.size() + 4 * root.size());
    bool inSingleQuotes = false;
    char previous = ' ';
    for (size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (c == '\'' ) {
            inSingleQuotes = !inSingleQuotes;
        } else if (!inSingleQuotes && c == '/' && (startsWord(previous) || previous == '"') &&
                   commandLine.compare(i, 9, "/dev/null") != 0) {
            out += root;
        }
        out += c;
        previous = c;
    }
    return out;
}

int runCommandQuiet(const std::string& commandLine)
{
    return runReporter(commandReporter(commandLine), kNoLimit, commandLine);
}

int runCommand(const std::string& commandLine)
{
    logLine(CommandLine::kRun, "%s", commandLine.c_str());
    return runCommandQuiet(commandLine);
}

CommandPipe::~CommandPipe()
{
    close();
}

bool CommandPipe::open(const std::string& commandLine)
{
    close();
    logLine(CommandLine::kRun, "%s", commandLine.c_str());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    UniqueFd status;
    const pid_t pid = spawnReporter(commandReporter(commandLine), status, false, writeEnd.get());
    // Only the child writes: its exit ends our reads.
    writeEnd.reset();
    if (pid < 0)
        return false;
    m_stream = ::fdopen(readEnd.get(), "r");
    if (m_stream == nullptr) {
        readEnd.reset();
        collectStatus(pid, std::move(status), kNoLimit, commandLine);
        return false;
    }
    // The stream closes it from here on.
    readEnd.release();
    m_pid = pid;
    m_status = status.release();
    return true;
}

bool CommandPipe::readLine(char* buffer, size_t capacity)
{
    if (m_stream == nullptr || capacity == 0)
        return false;
    return std::fgets(buffer, static_cast<int>(capacity), m_stream) != nullptr;
}

int CommandPipe::close()
{
    if (m_stream == nullptr)
        return -1;
    std::fclose(m_stream);
    m_stream = nullptr;
    const int status = collectStatus(m_pid, UniqueFd(m_status), kNoLimit, std::string());
    m_pid = -1;
    m_status = -1;
    return status;
}

std::string firstOutputLine(const std::string& commandLine)
{
    CommandPipe pipe;
    if (!pipe.open(commandLine))
        return std::string();
    char line[512] = {};
    std::string text;
    if (pipe.readLine(line, sizeof(line)))
        text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace platform
