// The video driver reached with plain system calls on the camera path "/dev/iav" (under
// the camera root in a sandbox).
//
// The ONVIF daemon only maps the driver's buffers, it never reads them, and it is not the
// process that owns the camera: it must not bring up a simulated sensor of its own, as the
// host build's driver would. On the camera this is the kernel driver; in a sandbox the
// stand-in file opens and reports no buffers.
#pragma once

#include "platform/Iav.h"

class SystemVideoDriver : public platform::VideoDriver {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, uintptr_t arg) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
};
