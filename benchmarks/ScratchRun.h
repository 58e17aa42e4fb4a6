// How a benchmark program runs: its camera root made in the folder the caller names (an
// option, else $TMPDIR, else /tmp) and removed however the run ends, and a network namespace
// of its own, so that the listeners a service opens are not reachable from this machine.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// The arguments every benchmark takes: -h/--help, --tmpdir DIR and one optional number.
// False when the program is to end at once with *exitCode (help given, or bad arguments).
inline bool parseArguments(int argc, char** argv, const char* usage, double* number, std::string* folder,
                           int* exitCode)
{
    const char* tmpdir = std::getenv("TMPDIR");
    *folder = tmpdir != nullptr && *tmpdir != 0 ? tmpdir : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char* end = nullptr;
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            *exitCode = 0;
            return false;
        }
        if (arg == "--tmpdir" && i + 1 < argc) {
            *folder = argv[++i];
            continue;
        }
        const double value = std::strtod(arg.c_str(), &end);
        if (arg.empty() || *end != 0 || !(value > 0)) {
            std::fputs(usage, stderr);
            *exitCode = 2;
            return false;
        }
        *number = value;
    }
    return true;
}

namespace detail {

inline pid_t& child()
{
    static pid_t pid = -1;
    return pid;
}

inline void forwardSignal(int signal)
{
    if (child() > 0)
        ::kill(child(), signal);
}

inline int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    return ::remove(path);
}

// Before any thread starts (a process with threads cannot change its user namespace).
// Without root, a user namespace that maps the caller to its root gives the right to it.
inline bool enterNetworkNamespace()
{
    if (::unshare(CLONE_NEWNET) == 0)
        return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return true;
}

} // namespace detail

// Makes a fresh folder in `folder` and runs body(that folder) in a child process in a
// network namespace of its own. This process only waits: it hands the child the signals
// that would end it (Ctrl-C, SIGTERM, SIGHUP) and removes the folder when the child has
// ended, whichever way. Returns the body's result, 1 when the child did not end by itself.
inline int runInScratchFolder(const std::string& folder, const char* program,
                              const std::function<int(const std::string&)>& body)
{
    std::string pattern = folder + "/" + program + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "%s: no scratch folder in %s: %s\n", program, folder.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string root = pattern;
    std::fflush(stdout);
    detail::child() = ::fork();
    if (detail::child() == 0) {
        // A program started in the background ignores Ctrl-C; the forwarded signals must end it.
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            ::signal(signal, SIG_DFL);
        if (!detail::enterNetworkNamespace()) {
            std::fprintf(stderr, "%s: no network namespace of its own: %s\n", program, std::strerror(errno));
            ::_exit(1);
        }
        const int result = body(root);
        std::fflush(stdout);
        ::_exit(result);
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::signal(signal, detail::forwardSignal);
    int status = 0;
    if (detail::child() > 0) {
        while (::waitpid(detail::child(), &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        std::fprintf(stderr, "%s: fork: %s\n", program, std::strerror(errno));
    }
    ::nftw(root.c_str(), detail::removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return detail::child() > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A benchmark's whole main: its arguments ([--tmpdir DIR] [number], `number` the default),
// then body(scratch folder, number) as runInScratchFolder runs it.
inline int benchmarkMain(int argc, char** argv, const char* usage, const char* program, double number,
                         const std::function<int(const std::string&, double)>& body)
{
    std::string folder;
    int exitCode = 0;
    if (!parseArguments(argc, argv, usage, &number, &folder, &exitCode))
        return exitCode;
    return runInScratchFolder(folder, program, [&](const std::string& scratch) { return body(scratch, number); });
}

} // namespace bench
