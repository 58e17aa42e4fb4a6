// The stream channel's way to the network: every GVSP datagram the device sends goes
// through here, so that a build can stand between the sender and the socket.
#pragma once

#include <sys/socket.h>

namespace platform {

// sendmmsg's contract: sends up to `count` datagrams on `fd` in order and returns how
// many were taken (each one's msg_len set to its bytes), or -1 with errno when the first
// one was not. Defined by the implementation library (the simulation drops datagrams on
// request; a camera build passes them straight to the kernel).
int sendStreamDatagrams(int fd, mmsghdr* messages, unsigned count, int flags);

} // namespace platform
