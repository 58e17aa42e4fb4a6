// Shell commands, run for real on the camera and against the stand-ins in a sandbox.
#include "platform/Command.h"

#include "platform/Root.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

std::atomic<CommandObserver*> g_observer{nullptr};

void notifyObserver(const std::string& commandLine)
{
    if (CommandObserver* observer = g_observer.load())
        observer->onCommand(commandLine);
}

bool startsWord(char previous)
{
    return std::strchr(" \t\n;|&<>()=`", previous) != nullptr;
}

// The environment of a sandboxed command: PATH holds only the sandbox's folders, so a
// bare program name can never reach the machine's own tools.
class SandboxEnvironment {
public:
    explicit SandboxEnvironment(const std::string& root)
    {
        m_path = "PATH=" + root + "/usr/local/bin:" + root + "/usr/sbin:" + root + "/usr/bin:" +
                 root + "/sbin:" + root + "/bin";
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

// Starts "/bin/sh -c line" with its standard output on `stdoutFd` (or inherited when -1).
pid_t spawnShell(const std::string& commandLine, int stdoutFd, int closeFd)
{
    notifyObserver(commandLine);
    const std::string& root = cameraRoot();
    const std::string line = root.empty() ? commandLine : sandboxCommandLine(root, commandLine);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, closeFd);
    }
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    char* argv[] = {shell, dashC, text.data(), nullptr};

    pid_t pid = -1;
    int rc;
    if (root.empty()) {
        rc = posix_spawn(&pid, shell, &actions, nullptr, argv, environ);
    } else {
        SandboxEnvironment env(root);
        rc = posix_spawn(&pid, shell, &actions, nullptr, argv, env.get());
    }
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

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

} // namespace

void setCommandObserver(CommandObserver* observer)
{
    g_observer = observer;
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
    const pid_t pid = spawnShell(commandLine, -1, -1);
    return pid < 0 ? -1 : waitFor(pid);
}

int runCommand(const std::string& commandLine)
{
    std::printf("%s\n", commandLine.c_str());
    std::fflush(stdout);
    return runCommandQuiet(commandLine);
}

CommandPipe::~CommandPipe()
{
    close();
}

bool CommandPipe::open(const std::string& commandLine)
{
    close();
    std::printf("%s\n", commandLine.c_str());
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = spawnShell(commandLine, fds[1], fds[0]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    m_stream = ::fdopen(fds[0], "r");
    if (m_stream == nullptr) {
        ::close(fds[0]);
        waitFor(pid);
        return false;
    }
    m_pid = pid;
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
    const int status = waitFor(m_pid);
    m_pid = -1;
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
