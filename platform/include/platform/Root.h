// Where the camera's file system lives: the real root on the camera, a sandbox elsewhere.
//
// Every absolute path the daemons use (files, devices, unix sockets, programs) goes
// through rootPath(), so that CAMERA_ROOT=/some/dir makes the whole system run inside
// that directory and never touch the machine it runs on.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The sandbox directory from CAMERA_ROOT, without a trailing slash; empty on the camera.
const std::string& cameraRoot();

// `absolutePath` as seen from the camera's root ("/tmp/x" -> "<root>/tmp/x").
std::string rootPath(std::string_view absolutePath);

// Fills a sockaddr_un path buffer of `capacity` bytes with rootPath(absolutePath).
// Returns -1 (and leaves a message) when the resolved path does not fit with its NUL.
int rootSocketPath(std::string_view absolutePath, char* out, size_t capacity);

// Re-reads CAMERA_ROOT; for tests that switch sandboxes inside one process.
void reloadCameraRoot();

// Whether a program of this platform may start against the root it has: 0 when it may;
// otherwise -1, after printing to standard error (each line led by `program`) why not
// and how to get a root that will do. Defined by the platform implementation: the camera
// starts on any root, the simulated camera only in a camera sandbox.
int checkRootForPlatform(const char* program);

} // namespace platform
