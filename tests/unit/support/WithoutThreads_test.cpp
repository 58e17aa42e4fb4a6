#include "support/WithoutThreads.h"

#include <gtest/gtest.h>

#include <linux/securebits.h>
#include <sys/prctl.h>
#include <system_error>
#include <thread>

namespace {

// What a daemon's thread start meets: std::thread throws when no thread can be had.
bool threadStarts()
{
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Where the limit binds, the body runs without threads, and with them once lifted or
// until imposed again.
TEST(WithoutThreads, TheBodyRunsWhereNoThreadCanBeCreated)
{
    const WithoutThreadsRun run = runWithoutThreads([](ThreadLimit& threads) {
        if (threadStarts())
            return 1;
        if (!threads.lift() || !threadStarts())
            return 2;
        if (!threads.impose() || threadStarts())
            return 3;
        return 0;
    });
    if (const char* why = run.skipReason())
        GTEST_SKIP() << why;
    ASSERT_TRUE(run.exited()) << run.describe();
    EXPECT_EQ(run.result(), 0) << run.describe();
}

// A user that keeps root's capabilities when it takes the unprivileged user (no setuid
// fix-up) is not held by the limit: the body must not run, and the case is told why.
TEST(WithoutThreads, ALimitThatDoesNotBindSkipsTheBody)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0) != 0)
            _exit(2);
        const WithoutThreadsRun run = runWithoutThreads([](ThreadLimit&) { return 0; });
        const char* why = run.skipReason();
        _exit(run.unbound && why != nullptr && std::string(why) == kThreadLimitNotBinding ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "the securebits that keep capabilities across setuid cannot be set here (not root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
