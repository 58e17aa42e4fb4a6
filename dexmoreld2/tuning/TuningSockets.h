// Socket steps shared by the tuning and statistics services: the listening socket on
// the configured address, whole reads and whole sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuning {

// A listening TCP socket on the tuning services' bind address (DEXMOREL_TUNING_ADDRESS,
// default any address) and `port`; -1 after printing which step failed.
int openListener(int port);

// Reads exactly `size` bytes, however the stream splits them: `size`, 0 when the peer
// closed first, -1 on an error.
long receiveAll(int fd, void* data, size_t size);

// Sends all `size` bytes (in pieces of at most `chunk` bytes when non-zero) without
// raising SIGPIPE: 0, or -1 after printing "Port  closed" when the peer has gone.
int sendAll(int fd, const void* data, size_t size, size_t chunk = 0);

// Shuts a socket down both ways, so that a thread blocked on it returns.
void shutDown(int fd);

} // namespace tuning
