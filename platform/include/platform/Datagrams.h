// The stream channel's way to the network: every GVSP datagram the device sends goes
// through here, so that a build can stand between the sender and the socket.
#pragma once

#include <sys/socket.h>

namespace platform {

// sendmmsg's contract: sends up to `count` datagrams on `fd` in order and returns how
// many were taken (each one's msg_len set to its bytes), or -1 with errno when the first
// one was not. On a UDP socket, runs of datagrams of one length to one peer go to the
// kernel as one message each that it cuts into those datagrams (UDP segmentation
// offload), so the stack is walked once per run; each still leaves as a datagram of its
// own. Every build has it (host/Datagrams.cpp).
int sendStreamDatagrams(int fd, mmsghdr* messages, unsigned count, int flags);

// Datagrams lost on purpose below the sender, as on a congested link: the ones it
// loses count as taken, those around them go out as above.
class DatagramLoss {
public:
    // Whether the next datagram of the stream channel is lost.
    virtual bool loseNext() = 0;

protected:
    ~DatagramLoss() = default;
};

// The loss in force for sendStreamDatagrams, or nullptr for none. Defined by the
// implementation library: the simulation's loss knob; a camera build returns nullptr.
DatagramLoss* streamDatagramLoss();

} // namespace platform
