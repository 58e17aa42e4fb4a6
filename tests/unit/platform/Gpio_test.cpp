// What both GPIO input implementations promise the listener: a wake-up ends a wait at
// once (also one that comes before the wait), a regular file gives no edges, and a value
// file that does not open is refused.
#include "platform/Gpio.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Opener = std::unique_ptr<platform::GpioInput> (*)(int, const std::string&);

struct Implementation {
    const char* name;
    Opener open;
};

// Each test runs once for each implementation, on a fixture and value file of its own.
class GpioInputContract : public ::testing::TestWithParam<Implementation> {
protected:
    // The file has to be there before open(), which refuses a missing one.
    void SetUp() override { root.write("/value", "0\n"); }
    std::unique_ptr<platform::GpioInput> open() { return GetParam().open(20, root.file("/value")); }

    TempRoot root;
};

TEST_P(GpioInputContract, AWakeUpEndsTheWaitInProgressOrTheNextOne)
{
    auto input = open();
    ASSERT_TRUE(input);
    // The delay lets the wait begin first. Should the waker be quicker, the wake-up is kept and
    // the check still holds.
    std::thread waker([&] {
        std::this_thread::sleep_for(30ms);
        input->wake();
    });
    const auto begin = std::chrono::steady_clock::now();
    int level = -1;
    EXPECT_EQ(input->waitEdge(5000, &level), platform::GpioWait::Woken);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    waker.join();

    // Nobody is waiting now, so the wake-up stays pending: it ends the next wait, and the one
    // after that runs its full 20 ms.
    input->wake();
    EXPECT_EQ(input->waitEdge(5000, &level), platform::GpioWait::Woken);
    EXPECT_EQ(input->waitEdge(20, &level), platform::GpioWait::TimedOut) << "the wake-up was used up";
    // Neither a wake-up nor a timeout writes the level; it still has its starting value.
    EXPECT_EQ(level, -1);
}

TEST_P(GpioInputContract, AnUnchangedFileTimesOutAndAMissingOneDoesNotOpen)
{
    auto input = open();
    ASSERT_TRUE(input);
    int level = -1;
    EXPECT_EQ(input->waitEdge(30, &level), platform::GpioWait::TimedOut);
    EXPECT_EQ(level, -1);

    // Cleared first, so the ENOENT below can only come from this attempt to open.
    errno = 0;
    EXPECT_FALSE(GetParam().open(20, root.file("/missing")));
    EXPECT_EQ(errno, ENOENT);
}

// The last argument turns the name field into the test's suffix, so a failure says which
// implementation broke the promise.
INSTANTIATE_TEST_SUITE_P(Both, GpioInputContract,
                         ::testing::Values(Implementation{"Linked", platform::openGpioInput},
                                           Implementation{"Polled", platform::openPolledGpioInput}),
                         [](const ::testing::TestParamInfo<Implementation>& info) { return info.param.name; });

} // namespace
