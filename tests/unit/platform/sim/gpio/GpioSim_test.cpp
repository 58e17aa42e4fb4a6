// The simulated GPIO inputs: injected edges and content changes of the value file.
#include "platform/Gpio.h"
#include "sim/GpioControl.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Drives simulated GPIO inputs along two routes, edges injected with pulse and rewrites of a value
// file in a temporary root, and checks what waitEdge returns and which level it stores. SetUp
// writes level 0 before an input is opened, so the first edge a test expects is a change to 1.
// Where a second thread takes part, waitIdle is the handshake that tells one thread the other has
// reached its wait.
class SimGpio : public ::testing::Test {
protected:
    void SetUp() override { root.write("/value", "0\n"); }
    std::unique_ptr<platform::GpioInput> open(int line)
    {
        return platform::openGpioInput(line, root.file("/value"));
    }

    TempRoot root;
};

TEST_F(SimGpio, InjectedEdgesReachEveryInputOfTheLineInOrder)
{
    auto first = open(20);
    auto second = open(20);
    auto other = open(40);
    EXPECT_EQ(sim::GpioControl::openInputs(20), 2);
    sim::GpioControl::pulse(20, 1);
    sim::GpioControl::pulse(20, 0);
    // Both pulses came before either input waited, so each input must keep its own queue: first
    // takes 1 then 0, and second still finds the same pair.
    for (platform::GpioInput* input : {first.get(), second.get()}) {
        int level = -1;
        EXPECT_EQ(input->waitEdge(1000, &level), platform::GpioWait::Edge);
        EXPECT_EQ(level, 1);
        EXPECT_EQ(input->waitEdge(1000, &level), platform::GpioWait::Edge);
        EXPECT_EQ(level, 0);
        EXPECT_EQ(input->waitEdge(10, &level), platform::GpioWait::TimedOut);
    }
    int level = -1;
    EXPECT_EQ(other->waitEdge(10, &level), platform::GpioWait::TimedOut) << "another line";
    second.reset();
    EXPECT_EQ(sim::GpioControl::openInputs(20), 1);
}

TEST_F(SimGpio, TheValueFileChangingIsAnEdgeAndAnEmptyFileIsNot)
{
    auto input = open(20);
    int level = -1;
    root.write("/value", "");
    EXPECT_EQ(input->waitEdge(30, &level), platform::GpioWait::TimedOut) << "being rewritten";
    root.write("/value", "1\n");
    EXPECT_EQ(input->waitEdge(1000, &level), platform::GpioWait::Edge);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(input->waitEdge(30, &level), platform::GpioWait::TimedOut);
    root.write("/value", "0\n");
    EXPECT_EQ(input->waitEdge(1000, &level), platform::GpioWait::Edge);
    EXPECT_EQ(level, 0);
}

TEST_F(SimGpio, ALongWaitEndsOnAWriteOfTheFile)
{
    // Nothing looks at the file on a period: only the write's notice ends this wait early.
    auto input = open(20);
    std::thread writer([&] {
        // The write is held back until the main thread is blocked in waitEdge. Made earlier, the
        // change could be found on entry, and the test would not show that a sleeping wait is
        // woken.
        EXPECT_TRUE(sim::GpioControl::waitIdle(20, 5000));
        root.write("/value", "1\n");
    });
    int level = -1;
    EXPECT_EQ(input->waitEdge(30000, &level), platform::GpioWait::Edge);
    EXPECT_EQ(level, 1);
    writer.join();
}

TEST_F(SimGpio, IdleOnceEveryInputHasTakenItsEdgesAndWaitsAgain)
{
    EXPECT_FALSE(sim::GpioControl::waitIdle(20, 20)) << "no input open";
    auto input = open(20);
    EXPECT_FALSE(sim::GpioControl::waitIdle(20, 20)) << "open but not waiting";
    std::thread waiter([&] {
        int level = 0;
        // A result other than Edge ends the loop, a timeout after 2000 ms included, so the thread
        // can be joined.
        while (input->waitEdge(2000, &level) == platform::GpioWait::Edge) {
        }
    });
    EXPECT_TRUE(sim::GpioControl::waitIdle(20, 2000));
    sim::GpioControl::pulse(20, 1);
    sim::GpioControl::pulse(20, 0);
    EXPECT_TRUE(sim::GpioControl::waitIdle(20, 2000));
    input->wake();
    waiter.join();
}

} // namespace
