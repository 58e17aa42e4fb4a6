// The stream channel's batched send over UDP: whatever runs it makes of a batch, every
// datagram arrives alone, whole, in order and at its own peer.
#include "platform/Datagrams.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace {

constexpr size_t kLargest = 1500;

platform::UniqueFd boundUdpSocket(sockaddr_in* address)
{
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(*address);
    const int size = 4 << 20;
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(address), &length) != 0)
        return platform::UniqueFd();
    return fd;
}

// One datagram of a batch: its peer (0 or 1), its length and how many pieces it is
// handed in.
struct Datagram {
    int peer;
    size_t length;
    size_t pieces;
};

std::vector<uint8_t> bytesOf(size_t number, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(number * 31 + i);
    return bytes;
}

TEST(StreamDatagrams, EveryDatagramOfABatchArrivesAloneAndWholeAtItsPeer)
{
    sockaddr_in peers[2];
    platform::UniqueFd receivers[2] = {boundUdpSocket(&peers[0]), boundUdpSocket(&peers[1])};
    ASSERT_TRUE(receivers[0].valid() && receivers[1].valid());
    platform::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(sender.valid());

    // Runs of equal datagrams broken by a shorter one, a longer one, another peer, a
    // datagram in pieces of its own, and a run longer than the kernel takes in one message.
    std::vector<Datagram> batch;
    for (int i = 0; i < 6; ++i)
        batch.push_back({0, kLargest, 1});
    batch.push_back({0, 700, 1});
    batch.push_back({0, kLargest, 2});
    batch.push_back({0, kLargest, 1});
    batch.push_back({1, kLargest, 1});
    batch.push_back({1, kLargest, 3});
    batch.push_back({0, kLargest, 1});
    batch.push_back({0, 20, 1});
    batch.push_back({0, 20, 1});
    while (batch.size() < 64)
        batch.push_back({1, 1400, 1});

    std::vector<std::vector<uint8_t>> contents;
    std::vector<iovec> pieces(batch.size() * 3);
    std::vector<mmsghdr> messages(batch.size());
    for (size_t n = 0; n < batch.size(); ++n) {
        contents.push_back(bytesOf(n, batch[n].length));
        const size_t share = batch[n].length / batch[n].pieces;
        for (size_t p = 0; p < batch[n].pieces; ++p) {
            const size_t length = p + 1 == batch[n].pieces ? batch[n].length - p * share : share;
            pieces[n * 3 + p] = iovec{contents[n].data() + p * share, length};
        }
        messages[n] = mmsghdr{};
        messages[n].msg_hdr.msg_name = &peers[batch[n].peer];
        messages[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[n].msg_hdr.msg_iov = &pieces[n * 3];
        messages[n].msg_hdr.msg_iovlen = batch[n].pieces;
    }
    ASSERT_EQ(platform::sendStreamDatagrams(sender.get(), messages.data(), static_cast<unsigned>(messages.size()), 0),
              static_cast<int>(messages.size()));
    for (size_t n = 0; n < batch.size(); ++n)
        EXPECT_EQ(messages[n].msg_len, batch[n].length) << "datagram " << n;

    for (int peer = 0; peer < 2; ++peer) {
        SCOPED_TRACE(peer);
        for (size_t n = 0; n < batch.size(); ++n) {
            if (batch[n].peer != peer)
                continue;
            uint8_t buffer[65536];
            const ssize_t got = ::recv(receivers[peer].get(), buffer, sizeof(buffer), 0);
            ASSERT_EQ(got, static_cast<ssize_t>(batch[n].length)) << "datagram " << n;
            EXPECT_EQ(std::memcmp(buffer, contents[n].data(), batch[n].length), 0) << "datagram " << n;
        }
        uint8_t extra = 0;
        EXPECT_LT(::recv(receivers[peer].get(), &extra, 1, 0), 0) << "nothing more arrives";
    }
}

} // namespace
