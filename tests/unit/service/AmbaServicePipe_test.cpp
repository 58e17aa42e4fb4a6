// The pipe protocol as a local client sees it, against an in-process device service.
#include "pipe/PipeProtocol.h"
#include "platform/UniqueFd.h"
#include "registers/Registers.h"
#include "serial/LensDevice.h"
#include "service/AmbaService.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace pipe_protocol;

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out three 32-bit words in host byte order at offsets 0, 4 and 8, with the data from offset
// 12 on. It serves for requests and for the acknowledgements they are compared with. param2 is
// taken as given and not derived from data.size(), so a test can declare a length that the
// datagram does not hold, such as 8 with four bytes following.
Bytes header(uint32_t command, uint32_t param1, uint32_t param2, const Bytes& data = {})
{
    Bytes out(12 + data.size());
    std::memcpy(&out[0], &command, 4);
    std::memcpy(&out[4], &param1, 4);
    std::memcpy(&out[8], &param2, 4);
    std::copy(data.begin(), data.end(), out.begin() + 12);
    return out;
}

// The bytes must reach at least to offset + 4, since no bound is checked here. Copying with memcpy
// keeps the read valid at an offset that is not aligned for a uint32_t.
uint32_t wordAt(const Bytes& bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, &bytes[offset], 4);
    return value;
}

// A missing reply, or one shorter than the 12-byte header, yields an empty vector, so a comparison
// with expected bytes fails instead of reading past the end.
Bytes dataOf(const std::optional<Bytes>& reply)
{
    return reply && reply->size() >= 12 ? Bytes(reply->begin() + 12, reply->end()) : Bytes();
}

// The value's bytes as they lie in memory, for use as the data part of a register write; 4321
// (0x10E1) becomes E1 10 00 00 on a little-endian host.
Bytes le32(uint32_t value)
{
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

// One local client with a socket path of its own. The path is needed because a reply to a Unix
// datagram can only go to a bound sender, and it is also what the service tells stream clients
// apart by.
class PipeClientSocket {
public:
    PipeClientSocket(const TempRoot& root, const char* name)
    {
        m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        // Two clients in the same root need different names: the path is unlinked before the bind,
        // so a second client of the same name would take it from the first.
        std::snprintf(own.sun_path, sizeof(own.sun_path), "%s/tmp/%s", root.path().c_str(), name);
        ::unlink(own.sun_path);
        // A non-fatal check, because the fatal ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&own), sizeof(own)), 0);
        m_server.sun_family = AF_UNIX;
        // The address is only composed here and the socket is never connected, so a client may be
        // built before the service listens; the path is looked up anew at each send.
        std::snprintf(m_server.sun_path, sizeof(m_server.sun_path), "%s%s", root.path().c_str(),
                      PIPE_LISTENER_PATH);
    }

    // Sends one datagram and waits for one reply. No value means that nothing came in time, and an
    // empty vector means that the receive gave no bytes. A timeout of 0 only looks whether a reply
    // is already there. The send itself may wait while the listener's queue is full, so requests
    // sent in a quick loop are held back rather than lost.
    std::optional<Bytes> request(const Bytes& datagram, int timeoutMs = 2000)
    {
        // A reply that came after an earlier request gave up is not this one's.
        uint8_t stale[2048];
        while (::recv(m_fd.get(), stale, sizeof(stale), MSG_DONTWAIT) > 0) {
        }
        ::sendto(m_fd.get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server));
        pollfd waiting{m_fd.get(), POLLIN, 0};
        // The result of the send is not looked at: if nobody listens on the path, the call runs
        // into this timeout like any unanswered request. The polling for the listener relies on
        // that.
        if (::poll(&waiting, 1, timeoutMs) != 1)
            return std::nullopt;
        // Larger than the longest reply the tests expect, 1036 bytes, because a receive cuts off
        // whatever part of a datagram does not fit.
        Bytes reply(2048);
        const ssize_t got = ::recv(m_fd.get(), reply.data(), reply.size(), 0);
        reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return reply;
    }
    // Sends without waiting for room or a reply: for a flood.
    void post(const Bytes& datagram)
    {
        ::sendto(m_fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server));
    }
    std::optional<Bytes> read(uint32_t address, uint32_t count)
    {
        return request(header(PIPE_CMD_READ_REGISTER, address, count));
    }
    // Requests are served in order: once this is answered, every datagram sent before
    // it has been handled.
    void sync() { read(REG_FIRMWARE_VERSION, 4); }

private:
    // Owns the descriptor, so the socket is closed with the client; its path stays behind in the
    // test's root.
    platform::UniqueFd m_fd;
    sockaddr_un m_server{};
};

// Gives each test a fresh root and a running service that has already answered one request. A test
// can therefore take silence as the service's decision and not as a late start.
class AmbaServicePipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No /dev/iav is written here, unlike in the lifecycle fixture; the bitstream test queues
        // its descriptors by hand.
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        m_service = std::make_unique<AmbaService>();
        ASSERT_EQ(m_service->start('P', 0, 0), 0);
        waitForListener();
    }
    void waitForListener()
    {
        // Asks until the first answer. A failed send still waits its 100 ms in poll, which spaces
        // the tries and bounds the wait at about ten seconds. Running out of tries is not reported
        // here; the test's own requests then fail.
        for (int i = 0; i < 100 && !m_client.request(header(PIPE_CMD_READ_REGISTER, REG_FIRMWARE_VERSION, 4), 100);
             ++i) {
        }
    }

    // The order of these members matters. The root is built first, because the client's
    // initialiser takes its path, and it is destroyed last, after the client and then the service.
    TempRoot m_root;
    std::unique_ptr<AmbaService> m_service;
    PipeClientSocket m_client{m_root, "unit_client"};
};

TEST_F(AmbaServicePipeTest, ReadsAnswerWithHeaderAndData)
{
    std::optional<Bytes> width = m_client.read(0x11014, 4);
    ASSERT_TRUE(width);
    // The 12 header bytes and the four bytes asked for.
    ASSERT_EQ(width->size(), 16u);
    EXPECT_EQ(wordAt(*width, 0), PIPE_ACK_READ_REGISTER);
    EXPECT_EQ(wordAt(*width, 4), 0x11014u);
    EXPECT_EQ(wordAt(*width, 8), 4u);
    EXPECT_EQ(wordAt(*width, 12), 3840u);

    std::optional<Bytes> version = m_client.read(0x0000, 4);
    ASSERT_TRUE(version);
    // Compared byte by byte rather than as a word, which pins the order of the bytes on the wire.
    EXPECT_EQ(Bytes(version->begin() + 12, version->end()), (Bytes{0x00, 0x02, 0x00, 0x00}));

    std::optional<Bytes> mirror = m_client.read(REG_DEVICE_ID, 4);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(wordAt(*mirror, 12), 20u) << "answered from the GigE Vision copy";
}

TEST_F(AmbaServicePipeTest, ReadCountsAreCappedAndUnheldAddressesReadZero)
{
    struct Case {
        uint32_t address;
        uint32_t count;
        size_t replySize;
    };
    // The reply is 12 bytes plus the count, with the count held to 1024: 512 gives 524, while 1024
    // and 0x20000 both give 1036. With 0xFFFFFFFF for address and count, their sum would wrap in
    // 32 bits, and the answer must still be a full 1036 bytes.
    const Case cases[] = {
        {0xA000, 512, 524},       {0xA000, 1024, 1036},      {0xA000, 0x20000, 1036},
        {0x2A000, 4, 16},         {0xFFFFFFFF, 0xFFFFFFFF, 1036}, {0x19FF0, 0x20, 44},
    };
    for (const Case& c : cases) {
        std::optional<Bytes> reply = m_client.read(c.address, c.count);
        ASSERT_TRUE(reply) << std::hex << c.address;
        ASSERT_EQ(reply->size(), c.replySize) << std::hex << c.address;
        // The header states the capped count, so a client that asked for 0x20000 learns that it
        // got 1024.
        EXPECT_EQ(wordAt(*reply, 8), static_cast<uint32_t>(c.replySize - 12));
    }
    std::optional<Bytes> unheld = m_client.read(0x2A000, 4);
    EXPECT_EQ(wordAt(*unheld, 12), 0u);
}

TEST_F(AmbaServicePipeTest, WritesAreAcknowledgedAndStored)
{
    std::optional<Bytes> ack = m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x11050, 4, le32(4321)));
    ASSERT_TRUE(ack);
    // The acknowledgement repeats the address, carries 0 in place of the length and has no data,
    // so the whole datagram can be compared.
    EXPECT_EQ(*ack, header(PIPE_ACK_WRITE_REGISTER, 0x11050, 0));
    EXPECT_EQ(wordAt(*m_client.read(0x11050, 4), 12), 4321u);

    // A write nobody can hold is answered all the same.
    ack = m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x30000, 4, le32(1)));
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, header(PIPE_ACK_WRITE_REGISTER, 0x30000, 0));
}

TEST_F(AmbaServicePipeTest, PersistedBootstrapWritesAreSaved)
{
    const Bytes address = {192, 168, 7, 9};
    ASSERT_TRUE(m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x064C, 4, address)));
    std::string saved = m_root.read("/root/bootstrap.dat");
    ASSERT_EQ(saved.size(), 40960u);
    // A register's address is its offset in the saved file, and the bytes lie there as they were
    // sent. The file is read right after the acknowledgement, so the save has to be finished
    // before the service answers.
    EXPECT_EQ(saved.substr(0x064C, 4), std::string("\xC0\xA8\x07\x09", 4));
    EXPECT_EQ(dataOf(m_client.read(0x064C, 4)), address);

    ASSERT_TRUE(m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x0650, 4, address)));
    EXPECT_EQ(m_root.read("/root/bootstrap.dat").substr(0x0650, 4), std::string(4, '\0'))
        << "0x0650 is stored, not saved";
    EXPECT_EQ(dataOf(m_client.read(0x0650, 4)), address);
}

// A write without its value bytes is answered but changes nothing: no account file
// deleted, no persistent address saved as zero, no register stored.
TEST_F(AmbaServicePipeTest, AWriteShortOfItsRegisterChangesNothing)
{
    m_root.write("/root/user", "admin:secret\n");
    const Bytes address = {192, 168, 7, 9};
    ASSERT_TRUE(m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x064C, 4, address)));
    ASSERT_TRUE(m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x11050, 4, le32(77))));
    // The state every case is held against. Both registers were set to nonzero values first, so
    // that a write taken as zero would show.
    const std::string saved = m_root.read("/root/bootstrap.dat");
    const struct {
        uint32_t address;
        Bytes data;
    } cases[] = {
        {REG_USER_ACCOUNT, {}}, {REG_USER_ACCOUNT, {0, 0}}, {0x064C, {}}, {0x064C, {1, 2, 3}},
        {0x11050, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + ", " + std::to_string(c.data.size()) + " bytes");
        const uint32_t length = static_cast<uint32_t>(c.data.size());
        // The declared length matches the bytes sent, so these datagrams are well formed and get
        // their acknowledgement; they are only too short for a four-byte register. A length that
        // exceeds the data gets no answer at all, as the next test shows.
        std::optional<Bytes> ack = m_client.request(header(PIPE_CMD_WRITE_REGISTER, c.address, length, c.data));
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, header(PIPE_ACK_WRITE_REGISTER, c.address, 0));
        EXPECT_EQ(m_root.read("/root/user"), "admin:secret\n");
        EXPECT_EQ(m_root.read("/root/bootstrap.dat"), saved);
        EXPECT_EQ(dataOf(m_client.read(0x064C, 4)), address);
        EXPECT_EQ(wordAt(*m_client.read(0x11050, 4), 12), 77u);
    }
}

TEST_F(AmbaServicePipeTest, MalformedDatagramsAreDroppedWithoutHarm)
{
    m_client.request(header(PIPE_CMD_WRITE_REGISTER, 0x11050, 4, le32(77)));
    // In turn: less than a header, nothing at all, a length of 8 over four bytes, a length that
    // overflows, and an unknown command. In 32 bits 12 + 0xFFFFFFFF wraps to 11, which a plain
    // size comparison would let through.
    const std::vector<Bytes> bad = {
        {1, 2, 3, 4, 5},
        {},
        header(PIPE_CMD_WRITE_REGISTER, 0x11050, 8, le32(99)),
        header(PIPE_CMD_WRITE_REGISTER, 0x11050, 0xFFFFFFFF, le32(99)),
        header(0x12345678, 0, 0),
    };
    for (const Bytes& datagram : bad)
        EXPECT_FALSE(m_client.request(datagram, 150)) << datagram.size();
    EXPECT_EQ(wordAt(*m_client.read(0x11050, 4), 12), 77u);
    // The write that declared 8 bytes would have covered 0x11050 to 0x11057, so this register
    // shows whether its second half was stored.
    EXPECT_EQ(wordAt(*m_client.read(0x11054, 4), 12), 4096u) << "neighbour untouched";
}

TEST_F(AmbaServicePipeTest, ListenerIsNotOpenToEveryLocalUser)
{
    struct stat info;
    ASSERT_EQ(::stat(m_root.file(PIPE_LISTENER_PATH).c_str(), &info), 0);
    // The mask drops the file type bits. On Linux, sending to a socket path needs write permission
    // on it, which 0660 leaves to the owner and the group.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST_F(AmbaServicePipeTest, StoppedServiceIgnoresRequests)
{
    m_service->stop();
    EXPECT_FALSE(m_client.request(header(PIPE_CMD_READ_REGISTER, 0x11014, 4), 150));
}

TEST_F(AmbaServicePipeTest, StreamClientsRegisterPerPathAndLeaveTogether)
{
    PipeClientSocket other(m_root, "other_client");
    // A first parameter of 1 registers nothing, whereas 0 does. These requests are not checked for
    // a reply, so a sync follows before the count is read.
    m_client.request(header(PIPE_CMD_START_STREAM, 1, 0), 50);
    m_client.sync();
    EXPECT_EQ(m_service->streamClientCount(), 0u);
    m_client.request(header(PIPE_CMD_START_STREAM, 0, 5), 50);
    m_client.request(header(PIPE_CMD_START_STREAM, 0, 6), 50);
    other.request(header(PIPE_CMD_START_STREAM, 0, 7), 50);
    // This also covers the two requests of the first client, as the service takes the datagrams of
    // all clients from one queue in order.
    other.sync();
    EXPECT_EQ(m_service->streamClientCount(), 3u);
    m_client.request(header(PIPE_CMD_STOP_STREAM, 0, 0), 50);
    m_client.sync();
    // The single stop removed both entries of the first client's path, whatever their second
    // parameter, and left the other client's: 3 - 2 = 1.
    EXPECT_EQ(m_service->streamClientCount(), 1u);
}

// A client registering in a loop holds at most the list's bound; the same path still
// registers more than once up to it, and a stop makes room again.
TEST_F(AmbaServicePipeTest, StreamClientRegistrationsAreBounded)
{
    PipeClientSocket other(m_root, "other_client");
    // With no wait for replies the loop runs at the speed of the listener. Of the 100
    // registrations 64 are kept and 36 refused.
    for (int i = 0; i < 100; ++i)
        m_client.request(header(PIPE_CMD_START_STREAM, 0, static_cast<uint32_t>(i)), 0);
    m_client.sync();
    EXPECT_EQ(m_service->streamClientCount(), 64u);
    other.request(header(PIPE_CMD_START_STREAM, 0, 1), 0);
    other.sync();
    EXPECT_EQ(m_service->streamClientCount(), 64u) << "refused past the bound";
    m_client.request(header(PIPE_CMD_STOP_STREAM, 0, 0), 0);
    other.request(header(PIPE_CMD_START_STREAM, 0, 1), 0);
    other.sync();
    // The stop freed all 64 entries of the first client, and only the registration sent after it
    // is held.
    EXPECT_EQ(m_service->streamClientCount(), 1u);
}

// UART writes from the pipe while the service is destroyed: the port is closed only
// after the last of them, so none goes into a closed (or by then reused) descriptor.
TEST(AmbaServiceShutdown, PipeUartWritesNeverOutliveTheSerialPort)
{
    TempRoot root;
    root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
    // The device end of the serial port is set up before the service starts, and being declared
    // earlier it also outlives the service. The fixture is not used because the service has to be
    // destroyed in the middle of the test.
    LensDevice port(root);
    ASSERT_TRUE(port.ready());
    auto service = std::make_unique<AmbaService>();
    ASSERT_EQ(service->start('P', 0, 0), 0);
    PipeClientSocket client(root, "uart_client");
    // A UART write takes three registers in order: the data, its length, then the trigger. Waiting
    // for each acknowledgement makes sure that the trigger finds the other two in place.
    ASSERT_TRUE(client.request(header(PIPE_CMD_WRITE_REGISTER, REG_UART_DATA, 4, {'a', 'b', 'c', 'd'})));
    ASSERT_TRUE(client.request(header(PIPE_CMD_WRITE_REGISTER, REG_UART_LENGTH, 4, le32(4))));
    ASSERT_TRUE(client.request(header(PIPE_CMD_WRITE_REGISTER, REG_UART_WRITE, 4, le32(1))));
    ASSERT_TRUE(port.waitForBytes(4)) << "the pipe's writes reach the port";

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        // Repeating the trigger alone sends the stored four bytes again. post() does not block on
        // a full queue, so the thread sees the flag and can be joined even when nobody reads the
        // socket any more.
        while (flooding)
            client.post(header(PIPE_CMD_WRITE_REGISTER, REG_UART_WRITE, 4, le32(1)));
    });
    EXPECT_TRUE(port.waitForBytes(40));
    // The flag is cleared only after the destruction, so that triggers keep arriving during the
    // whole teardown. The join must come before the client and the flag go out of scope, since the
    // thread uses both by reference.
    service.reset();
    flooding = false;
    flood.join();
}

// Fills a frame descriptor at fixed byte offsets and leaves the rest zero. The 64-bit value and
// the word at offset 52 are the same in every descriptor; their patterns make a field copied from
// the wrong place visible.
FrameDescriptor descriptor(uint32_t stream, uint32_t offset, uint32_t type, uint8_t picture,
                           uint32_t size, uint8_t byte58)
{
    FrameDescriptor d{};
    std::memcpy(d.bytes + 0, &stream, 4);
    std::memcpy(d.bytes + 8, &offset, 4);
    std::memcpy(d.bytes + 12, &type, 4);
    d.bytes[16] = picture;
    const uint64_t value = 0x0102030405060708ull;
    std::memcpy(d.bytes + 24, &value, 8);
    std::memcpy(d.bytes + 44, &size, 4);
    const uint32_t word = 0xA5A5A5A5;
    std::memcpy(d.bytes + 52, &word, 4);
    d.bytes[58] = byte58;
    return d;
}

TEST_F(AmbaServicePipeTest, BitstreamDescriptorsBecomeBitstreamInfo)
{
    const Bytes pull = header(PIPE_CMD_GET_BITSTREAM, 0, 0);
    std::optional<Bytes> empty = m_client.request(pull);
    ASSERT_TRUE(empty);
    // The reply to a pull is the bare 48-byte record without the pipe header, and an empty queue
    // answers with all zeros rather than with silence.
    EXPECT_EQ(*empty, Bytes(48, 0));

    m_service->registerMap()->setValue(REG_USER_ACCOUNT, 1);
    // The expected fields of the reply to a pull, next to the descriptor that is queued for it.
    struct Case {
        FrameDescriptor in;
        uint32_t dataOffset, dataSize, streamType;
        uint8_t low, high;
        uint16_t frameType;
    };
    // Stream types 2, 1 and 3 become 9, 1 and 20, and the unknown 9 becomes 0. Pictures 0 and 1
    // give frame type 0x0101, 2 gives 2, 5 gives 3, 4 gives 4 and 7 gives 0. Picture 0x0B still
    // gives 3, but like picture 7 and stream type 9 it comes without data offset and size. Byte 58
    // is split into two small fields: 0x0F gives 3 and 3, 0x05 gives 1 and 1.
    const Case cases[] = {
        {descriptor(2, 0x100, 2, 0, 500, 0x0F), 0x100, 500, 9, 3, 3, 0x0101},
        {descriptor(1, 0x200, 1, 2, 600, 0x05), 0x200, 600, 1, 1, 1, 2},
        {descriptor(0, 0x300, 3, 5, 700, 0x00), 0x300, 700, 20, 0, 0, 3},
        {descriptor(0, 0x300, 3, 4, 700, 0x00), 0x300, 700, 20, 0, 0, 4},
        {descriptor(0, 0x400, 1, 7, 800, 0x00), 0, 0, 1, 0, 0, 0},
        {descriptor(0, 0x500, 1, 0x08 | 3, 900, 0x00), 0, 0, 1, 0, 0, 3},
        {descriptor(0, 0x600, 9, 1, 100, 0x00), 0, 0, 0, 0, 0, 0x0101},
    };
    for (const Case& c : cases) {
        m_service->queueBitstream(c.in);
        std::optional<Bytes> reply = m_client.request(pull);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 48u);
        BitstreamInfo info;
        std::memcpy(&info, reply->data(), sizeof(info));
        EXPECT_EQ(info.streamId, c.in.streamId());
        EXPECT_EQ(info.dataOffset, c.dataOffset);
        EXPECT_EQ(info.dataSize, c.dataSize);
        EXPECT_EQ(info.descriptorValue, 0x0102030405060708ull);
        EXPECT_EQ(info.descriptorWord, 0xA5A5A5A5u);
        EXPECT_EQ(info.streamType, c.streamType);
        EXPECT_EQ(info.descriptorBitsLow, c.low);
        EXPECT_EQ(info.descriptorBitsHigh, c.high);
        EXPECT_EQ(info.frameType, c.frameType);
    }
    // Each pull took exactly the one descriptor queued before it, including those reported without
    // data.
    EXPECT_EQ(m_service->bitstreamQueueSize(), 0u);

    // Without a user account the frame is consumed but not described.
    m_service->registerMap()->setValue(REG_USER_ACCOUNT, 0);
    m_service->queueBitstream(descriptor(1, 0x10, 1, 1, 10, 0));
    EXPECT_EQ(*m_client.request(pull), Bytes(48, 0));
    EXPECT_EQ(m_service->bitstreamQueueSize(), 0u);

    m_service->queueBitstream(descriptor(1, 0x10, 1, 1, 10, 0));
    m_client.request(header(PIPE_CMD_FLUSH_BITSTREAM, 0, 0), 50);
    // The flush is not checked for a reply, so the sync makes sure it was handled before the queue
    // is looked at.
    m_client.sync();
    EXPECT_EQ(m_service->bitstreamQueueSize(), 0u);
    // The byte total is kept beside the entry count and has to return to zero with it.
    EXPECT_EQ(m_service->bitstreamQueueBytes(), 0);
}

} // namespace
