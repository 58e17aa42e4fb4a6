// Camera root resolution from CAMERA_ROOT.
#include "platform/Root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Trailing slashes are dropped because rooted paths bring their own leading one: "/cam/" becomes
// "/cam", and "/" becomes empty, the same as unset.
std::string readRoot()
{
    const char* env = std::getenv("CAMERA_ROOT");
    if (env == nullptr)
        return std::string();
    std::string root(env);
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string& rootStorage()
{
    // Reads the environment once, on first use; later changes count only after reloadCameraRoot().
    static std::string root = readRoot();
    return root;
}

} // namespace

const std::string& cameraRoot()
{
    return rootStorage();
}

void reloadCameraRoot()
{
    // Assigns in place, so references handed out by cameraRoot() see the new root; no other thread
    // may be reading it meanwhile.
    rootStorage() = readRoot();
}

std::string rootPath(std::string_view absolutePath)
{
    const std::string& root = cameraRoot();
    // With root "/cam", "/etc/x" becomes "/cam/etc/x", while "etc/x" stays as it is.
    if (root.empty() || absolutePath.empty() || absolutePath.front() != '/')
        return std::string(absolutePath);
    std::string path;
    path.reserve(root.size() + absolutePath.size());
    path.append(root).append(absolutePath);
    return path;
}

int rootSocketPath(std::string_view absolutePath, char* out, size_t capacity)
{
    const std::string path = rootPath(absolutePath);
    // The extra byte is the terminator, which the zero fill below supplies.
    if (path.size() + 1 > capacity) {
        std::fprintf(stderr, "socket path too long (%zu bytes, limit %zu): %s\n", path.size(),
                     capacity - 1, path.c_str());
        return -1;
    }
    std::memset(out, 0, capacity);
    std::memcpy(out, path.data(), path.size());
    return 0;
}

} // namespace platform
