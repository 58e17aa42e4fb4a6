// Small file helpers shared by the daemons' persistence code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

// Replaces the file at `path` (already resolved) with `size` bytes so that a crash or a
// full disk never leaves a torn file: a temporary file beside it is written, flushed,
// fsync'ed and renamed over the old one. Returns 0, or -1 when any step fails (the old
// file is then left as it was). The new file has `mode`.
int writeFileAtomically(const std::string& path, const void* data, size_t size, mode_t mode = 0644);

// All `size` bytes to `fd`, again after an interrupted or partial write; false on an
// error (errno tells which).
bool writeAll(int fd, const void* data, size_t size);

bool fileExists(const std::string& path);

// The first decimal number of the camera file `cameraPath` (resolved under the camera
// root); `fallback` when the file is missing or does not start with a number.
int readNumberFile(const char* cameraPath, int fallback);

constexpr size_t kMacAddressSize = 6;

// The six colon-separated hexadecimal octets that start `text`, as the kernel writes an
// interface's address ("00:50:00:10:ab:0c"). Returns 0, or -1 when the text holds fewer
// than six; `mac` is written only on success, so a caller's default survives a bad text.
int parseMacAddress(const char* text, uint8_t (&mac)[kMacAddressSize]);

// The address held by the camera file `cameraPath`; -1 when the file is missing or does
// not start with a whole address (a part of one says no more than none).
int readMacAddressFile(const char* cameraPath, uint8_t (&mac)[kMacAddressSize]);

} // namespace platform
