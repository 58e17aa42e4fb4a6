// The simulated camera's start-up check of its root: only a sandbox laid out by
// make-sandbox passes; anything else is refused with how to get one.
#include "platform/Root.h"
#include "support/RootSetting.h"
#include "support/SandboxRoot.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the check's result and hands over what it wrote to stderr, so a test can look at both.
// The capture has to end before the return, or later output would be swallowed too.
int checked(std::string* message)
{
    ::testing::internal::CaptureStderr();
    const int result = platform::checkRootForPlatform("camera");
    *message = ::testing::internal::GetCapturedStderr();
    return result;
}

TEST(RootCheck, OnlyACameraSandboxPasses)
{
    TempRoot plainFolder;
    // Needs a name of its own: the table below keeps only the pointer to its characters, which
    // must stay valid through the loop.
    const std::string aFile = plainFolder.file("/etc/hostname");
    plainFolder.write("/etc/hostname", "camera\n");
    const struct {
        const char* what;
        const char* value;  // nullptr: unset
        const char* reason;
    } refused[] = {
        {"unset", nullptr, "CAMERA_ROOT is unset or empty"},
        {"empty", "", "CAMERA_ROOT is unset or empty"},
        {"the machine's root", "/", "CAMERA_ROOT is unset or empty"},
        {"a file", aFile.c_str(), "CAMERA_ROOT is no folder"},
        {"a missing folder", "/nonexistent/camroot", "CAMERA_ROOT is no folder"},
        {"a folder make-sandbox did not lay out", plainFolder.path().c_str(), "CAMERA_ROOT is no camera sandbox"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Replaces the root for this round only, and must be in place before the check reads it.
        RootSetting setting(c.value);
        std::string message;
        EXPECT_EQ(checked(&message), -1);
        // The prefix is the name given to the check, so the whole refusal reads, for example,
        // "camera: CAMERA_ROOT is no folder".
        EXPECT_NE(message.find(std::string("camera: ") + c.reason), std::string::npos) << message;
        EXPECT_NE(message.find("scripts/run"), std::string::npos) << "says how to get one\n" << message;
    }

    SandboxRoot sandbox;
    ASSERT_TRUE(sandbox.ready());
    std::string message;
    EXPECT_EQ(checked(&message), 0);
    // A root that passes is accepted silently: nothing at all goes to stderr.
    EXPECT_EQ(message, "");
}

} // namespace
