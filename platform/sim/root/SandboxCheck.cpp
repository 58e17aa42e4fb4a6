// The simulated camera runs only against a sandbox made by sandbox/make-sandbox. Without
// one its commands ("/sbin/ifconfig eth0 mtu 1500", the web server's start, ...) would run
// on the machine itself and reconfigure it.
#include "platform/Root.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace platform {

namespace {

// A file only make-sandbox lays out: the stand-ins' shared shell functions.
constexpr const char* kSandboxMark = "/usr/lib/sim/stub-lib.sh";

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

int checkRootForPlatform(const char* program)
{
    const std::string& root = cameraRoot();
    const char* problem = nullptr;
    if (root.empty())
        problem = "CAMERA_ROOT is unset or empty";
    else if (!isDirectory(root))
        problem = "CAMERA_ROOT is no folder";
    else if (!isFile(root + kSandboxMark))
        problem = "CAMERA_ROOT is no camera sandbox (made by sandbox/make-sandbox)";
    if (problem == nullptr)
        return 0;
    std::fprintf(stderr,
                 "%s: %s%s%s: the simulated camera runs its commands only inside a sandbox.\n"
                 "%s: scripts/run builds the camera software and runs it in a fresh sandbox and a "
                 "network namespace of its own; sandbox/make-sandbox ROOT makes a sandbox for "
                 "CAMERA_ROOT=ROOT.\n",
                 program, problem, root.empty() ? "" : ": ", root.c_str(), program);
    return -1;
}

} // namespace platform
