// Crash-safe file replacement and the small camera files the daemons read.
#include "platform/Files.h"

#include "platform/Root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool writeAll(int fd, const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

int writeFileAtomically(const std::string& path, const void* data, size_t size, mode_t mode)
{
    // Two writers of one file (the daemon's two copies of the bootstrap block both save
    // it) would share the temporary file: one could truncate it under the other's rename.
    // One at a time keeps a single fixed temporary name, which a crash leaves for the next
    // save to reuse rather than a trail of them.
    static std::mutex writing;
    std::lock_guard<std::mutex> lock(writing);
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    // A temporary file left by an earlier attempt keeps its old mode unless told.
    const bool written = ::fchmod(fd, mode) == 0 &&
                         writeAll(fd, data, size) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

int readNumberFile(const char* cameraPath, int fallback)
{
    int value = fallback;
    if (FILE* file = std::fopen(rootPath(cameraPath).c_str(), "r")) {
        if (std::fscanf(file, "%d", &value) != 1)
            value = fallback;
        std::fclose(file);
    }
    return value;
}

int parseMacAddress(const char* text, uint8_t (&mac)[kMacAddressSize])
{
    unsigned char scanned[kMacAddressSize] = {};
    if (text == nullptr ||
        std::sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &scanned[0], &scanned[1], &scanned[2],
                    &scanned[3], &scanned[4], &scanned[5]) != static_cast<int>(kMacAddressSize))
        return -1;
    std::memcpy(mac, scanned, sizeof(mac));
    return 0;
}

int readMacAddressFile(const char* cameraPath, uint8_t (&mac)[kMacAddressSize])
{
    FILE* file = std::fopen(rootPath(cameraPath).c_str(), "r");
    if (file == nullptr)
        return -1;
    char text[64] = {};
    std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    return parseMacAddress(text, mac);
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace platform
