// The simulated platform's time on its callers' threads as a benchmark reads it: this
// thread's record in the memfds, found through /proc/self/fd.
#include "platform/sim/iav/IavFixture.h"
#include "sim/ThreadTime.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

using namespace platform;
using sim::SimCallPause;
using sim::SimCallScope;
using sim::ThreadTime;

namespace {

struct Recorded {
    uint64_t ns = 0;
    uint64_t spans = 0;
};

// This thread's record in the memfd named `name`; zero before the first span.
Recorded recorded(const std::string& name)
{
    Recorded found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return found;
    const int32_t tid = static_cast<int32_t>(::syscall(SYS_gettid));
    const std::string wanted = "/memfd:" + name + " ";
    while (dirent* entry = ::readdir(fds)) {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[256] = {};
        const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
        if (length <= 0 || std::string(target, static_cast<size_t>(length)).rfind(wanted, 0) != 0)
            continue;
        sim::ThreadTimeRecord records[ThreadTime::kRecords];
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd < 0 ? -1 : ::pread(fd, records, sizeof(records), 0);
        if (fd >= 0)
            ::close(fd);
        for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof(records[0])); ++i) {
            if (records[i].tid.load() == tid)
                found = {records[i].ns.load(), records[i].spans.load()};
        }
    }
    ::closedir(fds);
    return found;
}

Recorded since(const std::string& name, const Recorded& before)
{
    const Recorded now = recorded(name);
    return {now.ns - before.ns, now.spans - before.spans};
}

uint64_t threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Runs for `ns` of the thread's own processor time.
void burn(uint64_t ns)
{
    const uint64_t until = threadCpuNs() + ns;
    while (threadCpuNs() < until) {
    }
}

constexpr uint64_t kMs = 1000000;

// Calls are timed by this clock; a thread's processor time is never more.
uint64_t steadyNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

TEST(SimCallTime, CountsNestedScopesOnceAndLeavesPausesToTheCaller)
{
    struct Case {
        const char* name;
        void (*run)();
        uint64_t countedNs;   // processor time burnt inside the call, outside its pauses
        uint64_t pausedNs;    // processor time burnt in its pauses
    };
    const Case cases[] = {
        {"one scope",
         [] {
             const SimCallScope call;
             burn(10 * kMs);
         },
         10 * kMs, 0},
        {"library scope around a driver scope",
         [] {
             const SimCallScope library;
             burn(5 * kMs);
             {
                 const SimCallScope driver;
                 burn(5 * kMs);
             }
         },
         10 * kMs, 0},
        {"a wait paused inside, a pause in the pause",
         [] {
             const SimCallScope call;
             burn(2 * kMs);
             const SimCallPause wait;
             burn(10 * kMs);
             const SimCallPause inner;
             burn(10 * kMs);
         },
         2 * kMs, 20 * kMs},
    };
    for (const Case& c : cases) {
        const Recorded before = recorded("sim-call-time");
        const uint64_t startNs = steadyNs();
        c.run();
        const uint64_t spentNs = steadyNs() - startNs;
        const Recorded call = since("sim-call-time", before);
        EXPECT_EQ(call.spans, 1u) << c.name;
        EXPECT_GE(call.ns, c.countedNs) << c.name;
        EXPECT_LE(call.ns + c.pausedNs, spentNs) << c.name;
    }

    // A pause outside a call, and a thread's time outside scopes, are nobody's.
    const Recorded before = recorded("sim-call-time");
    {
        const SimCallPause alone;
        burn(kMs);
    }
    burn(kMs);
    EXPECT_EQ(since("sim-call-time", before).spans, 0u);
}

class SimCallTimeOfTheDriver : public IavFixture {};

TEST_F(SimCallTimeOfTheDriver, ADmaCopyInAnIoctlCountsAsTheEnginesAlone)
{
    IavAnonBufAlloc buffers[2] = {};
    for (IavAnonBufAlloc& alloc : buffers) {
        alloc.length = 16u << 20;
        alloc.flags = kIavAnonAllocate;
        ASSERT_EQ(request(IAV_IOC_ALLOC_ANON_BUF, &alloc), 0) << std::strerror(errno);
    }
    IavGdmaCopy copy{};
    copy.srcBuffer = buffers[0].bufferId;
    copy.dstBuffer = buffers[1].bufferId;
    copy.srcPitch = copy.dstPitch = copy.width = 4096;
    copy.height = 4096;

    const Recorded callBefore = recorded("sim-call-time");
    const Recorded dmaBefore = recorded("sim-dma-time");
    const uint64_t startNs = steadyNs();
    ASSERT_EQ(request(IAV_IOC_GDMA_COPY, &copy), 0) << std::strerror(errno);
    const uint64_t spentNs = steadyNs() - startNs;
    const Recorded call = since("sim-call-time", callBefore);
    const Recorded dma = since("sim-dma-time", dmaBefore);

    EXPECT_EQ(call.spans, 1u);
    EXPECT_EQ(dma.spans, 1u);
    EXPECT_GT(dma.ns, 0u);
    // Disjoint parts of the ioctl's time: counted in both, the copy would make them more.
    EXPECT_LE(call.ns + dma.ns, spentNs);
}

} // namespace
