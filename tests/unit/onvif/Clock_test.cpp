// The clock seam: inside a camera root setting the time is recorded there and the root's
// clock runs from it; the machine's clock is never set.
#include "clock/Clock.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace {

TEST(CameraClock, InsideARootTheTimeIsRecordedNotSet)
{
    TempRoot root;
    for (const char* dir : {"/var", "/var/lib", "/var/lib/sim", "/var/log"})
        ::mkdir(root.file(dir).c_str(), 0755);
    const std::unique_ptr<Clock> clock = makeCameraClock();
    ASSERT_EQ(dynamic_cast<SystemClock*>(clock.get()), nullptr);

    const time_t machine = std::time(nullptr);
    const time_t wanted = machine + 3600;
    ASSERT_EQ(clock->set(wanted), 0);
    EXPECT_EQ(root.read("/var/log/clock.log"), "set " + std::to_string(wanted) + "\n");
    EXPECT_LE(std::abs(static_cast<long>(clock->now() - wanted)), 2);
    EXPECT_LE(std::abs(static_cast<long>(std::time(nullptr) - machine)), 2) << "the machine's clock stays";

    // A second clock on the same root (the daemon restarted) runs from the recorded time.
    EXPECT_LE(std::abs(static_cast<long>(makeCameraClock()->now() - wanted)), 2);
}

TEST(CameraClock, AMissingRecordMeansTheMachinesTime)
{
    TempRoot root;
    const std::unique_ptr<Clock> clock = makeCameraClock();
    EXPECT_LE(std::abs(static_cast<long>(clock->now() - std::time(nullptr))), 1);
    EXPECT_EQ(clock->set(0), -1) << "nowhere to record it";
}

} // namespace
