// Small file helpers shared by the daemons' persistence code.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Replaces the file at `path` (already resolved) with `size` bytes so that a crash or a
// full disk never leaves a torn file: a temporary file beside it is written, flushed,
// fsync'ed and renamed over the old one. Returns 0, or -1 when any step fails (the old
// file is then left as it was).
int writeFileAtomically(const std::string& path, const void* data, size_t size);

bool fileExists(const std::string& path);

// The first decimal number of the camera file `cameraPath` (resolved under the camera
// root); `fallback` when the file is missing or does not start with a number.
int readNumberFile(const char* cameraPath, int fallback);

} // namespace platform
