// System calls on the video driver's device file.
#include "driver/SystemVideoDriver.h"

#include "platform/Root.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int SystemVideoDriver::open(const char* path, int flags)
{
    // Callers pass the path as it is on the camera; the root is put in front here. O_CLOEXEC is
    // added to whatever flags they give, so a program started by exec does not inherit the device
    // descriptor.
    return ::open(platform::rootPath(path).c_str(), flags | O_CLOEXEC);
}

int SystemVideoDriver::close(int fd)
{
    return ::close(fd);
}

int SystemVideoDriver::ioctl(int fd, unsigned long request, uintptr_t arg)
{
    return ::ioctl(fd, request, arg);
}

void* SystemVideoDriver::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int SystemVideoDriver::munmap(void* addr, size_t length)
{
    return ::munmap(addr, length);
}
