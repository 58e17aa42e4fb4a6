// A stretch of a case run where no thread can be created: in a forked child that takes an
// unprivileged user, whose process limit the system enforces (root's it does not), and
// sets that limit to 0. The child may lift the limit again to show what works afterwards.
// The child tries one thread before the body: where the limit does not bind (the user
// kept a capability that overrides it) the body would prove nothing, and the case skips.
#pragma once

#include <cstdio>
#include <pthread.h>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class ThreadLimit {
public:
    explicit ThreadLimit(rlim_t allowed)
        : m_allowed(allowed)
    {
    }
    // Back to the limit the child started with: threads can be created again.
    bool lift()
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_NPROC, &limit) != 0)
            return false;
        limit.rlim_cur = m_allowed;
        return setrlimit(RLIMIT_NPROC, &limit) == 0;
    }
    // No thread can be created again: for a body that had to start some first.
    bool impose()
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_NPROC, &limit) != 0)
            return false;
        limit.rlim_cur = 0;
        return setrlimit(RLIMIT_NPROC, &limit) == 0;
    }

private:
    rlim_t m_allowed;
};

struct WithoutThreadsRun {
    // The child never ran the body: the unprivileged user cannot be taken here (a run as
    // another user than root, or in a user namespace that maps no such user). The case
    // skips then.
    bool unavailable = false;
    // The child never ran the body: a thread could still be created under the limit.
    // The case skips then too.
    bool unbound = false;
    // The child's wait status: exited with the body's result, or killed; -1 when there
    // was no child to wait for.
    int status = 0;

    bool exited() const { return WIFEXITED(status); }
    // Why the case cannot be run here, for GTEST_SKIP; nullptr when the body ran.
    const char* skipReason() const;
    int result() const { return WEXITSTATUS(status); }
    std::string describe() const
    {
        if (status == -1)
            return "no child: fork or wait failed";
        if (WIFEXITED(status))
            return "the child ended with " + std::to_string(WEXITSTATUS(status)) +
                   " (the step that failed, see its exit codes)";
        if (WIFSIGNALED(status))
            return "the child was killed by signal " + std::to_string(WTERMSIG(status));
        return "the child ended with wait status " + std::to_string(status);
    }
};

// The unprivileged user the child takes.
constexpr uid_t kThreadLimitUser = 65534;
// Exit codes of the child that the body's results must not use.
constexpr int kThreadLimitNoUser = 120;
constexpr int kThreadLimitNotSet = 121;
constexpr int kThreadLimitUnbound = 122;

constexpr const char* kThreadLimitUnavailable =
    "the unprivileged user whose process limit stops threads cannot be taken here (not root, "
    "or a user namespace that does not map it)";
constexpr const char* kThreadLimitNotBinding =
    "a thread could still be created with the unprivileged user's process limit at 0 (it kept a "
    "capability that overrides the limit, such as CAP_SYS_RESOURCE or CAP_SYS_ADMIN)";

inline const char* WithoutThreadsRun::skipReason() const
{
    if (unavailable)
        return kThreadLimitUnavailable;
    if (unbound)
        return kThreadLimitNotBinding;
    return nullptr;
}

// Whether a thread can be created now; one that could is joined again.
inline bool threadCanBeCreated()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

// The body's result. An exception it lets out ends the child as one a thread lets out ends
// the daemon (std::terminate, signal 6): caught by the test framework instead, it would
// leave the child running the rest of the cases beside the parent.
template <typename Body>
int bodyResult(Body& body, ThreadLimit& threads) noexcept
{
    return body(threads);
}

// Runs `body(ThreadLimit&)` in the child; its result (0 for success, a step's number up
// to 119 otherwise) is the child's exit code. Whatever the body printed reaches the
// parent's standard output, and a capture open across the call, before the child ends.
// Only the calling thread is forked: the case must have ended its other threads, as one
// caught in an allocation would leave the child its allocator's lock for ever (the
// sanitizers' allocators take none across fork), and the body starts its own.
template <typename Body>
WithoutThreadsRun runWithoutThreads(Body body)
{
    WithoutThreadsRun run;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        run.status = -1;
        return run;
    }
    if (child == 0) {
        int code = kThreadLimitNoUser;
        rlimit limit{};
        if (setuid(kThreadLimitUser) == 0) {
            code = kThreadLimitNotSet;
            if (getrlimit(RLIMIT_NPROC, &limit) == 0) {
                ThreadLimit threads(limit.rlim_cur);
                if (threads.impose())
                    code = threadCanBeCreated() ? kThreadLimitUnbound : bodyResult(body, threads);
            }
        }
        std::fflush(nullptr);
        _exit(code);
    }
    if (waitpid(child, &run.status, 0) != child)
        run.status = -1;
    run.unavailable = WIFEXITED(run.status) && WEXITSTATUS(run.status) == kThreadLimitNoUser;
    run.unbound = WIFEXITED(run.status) && WEXITSTATUS(run.status) == kThreadLimitUnbound;
    return run;
}
