// Control and stream channel sockets of the GigE Vision device.
#include "gev/GevChannels.h"

#include "gev/NetworkSetup.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

ControlChannelServer::ControlChannelServer()
{
    setPriority(kPriority);
    setThreadName("gvcp");
}

// Stop() is called here because a base destructor runs after this class's members and its
// onReceive override are already gone, so no datagram may still be on its way in by then.
ControlChannelServer::~ControlChannelServer()
{
    Stop();
}

// Drops empty datagrams and anything that arrives while no device is attached. The rest goes to
// the device together with its arrival time, which the device gets as an argument and does not
// have to measure.
void ControlChannelServer::onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                                     socklen_t)
{
    if (m_device != nullptr && length > 0)
        m_device->handleDatagram(data, static_cast<size_t>(length), sender, arrivalNs());
}

ssize_t ControlChannelServer::sendAck(const void* data, size_t length, const sockaddr_in& to)
{
    return sendTo(data, length, to);
}

ssize_t ControlChannelServer::broadcastAck(const void* data, size_t length, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(port);
    SetBroadcast(true);
    const ssize_t sent = sendTo(data, length, to);
    SetBroadcast(false);
    return sent;
}

StreamChannelServer::StreamChannelServer()
{
    NetworkSetup network;
    // The starting packet size is what the MTU leaves after the IP header. It is read once here,
    // so a later MTU change does not alter it by itself. sendBlock checks the value again before
    // it cuts a block by it.
    m_packetSize = network.currentMtu() - GvcpDevice::kIpHeaderSize;
}

StreamChannelServer::~StreamChannelServer()
{
    Stop();
}

void StreamChannelServer::onReceive(const uint8_t* data, int length, const sockaddr_in& sender,
                                    socklen_t)
{
    if (m_device != nullptr && length > 0)
        m_device->handleDatagram(data, static_cast<size_t>(length), sender, arrivalNs());
}

// `address` points to four bytes in network order, copied as they stand, while `port` is in host
// order. A null address leaves 0.0.0.0. Port 0 closes the channel for stream data: sendBlock,
// resendPackets and sendRemoved all return -1 on it. The mutex keeps a reader from seeing a new
// address with an old port.
void StreamChannelServer::setTarget(const uint8_t* address, uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    m_target = sockaddr_in{};
    m_target.sin_family = AF_INET;
    m_target.sin_port = htons(port);
    if (address != nullptr)
        std::memcpy(&m_target.sin_addr.s_addr, address, 4);
}

sockaddr_in StreamChannelServer::target() const
{
    std::lock_guard<std::mutex> lock(m_targetMutex);
    return m_target;
}

// The counters are copied one after another with no common lock, so values taken while a block is
// being sent may belong to slightly different moments.
StreamChannelServer::Counters StreamChannelServer::counters() const
{
    Counters counters;
    counters.blocks = m_blocks;
    counters.datagrams = m_datagrams;
    counters.sendCalls = m_sendCalls;
    counters.pauses = m_pauses;
    counters.failures = m_failures;
    counters.resent = m_resent;
    counters.unavailable = m_unavailable;
    counters.pacedNs = m_pacedNs;
    return counters;
}

// A block is sent from this one copy, so a new target, packet size or delay written in the middle
// of it takes effect with the next block. Packets of two sizes inside one block would break the
// rule by which a host places their data. pauseNs is not filled here; sendBlock works it out once
// it knows the payload.
StreamChannelServer::Snapshot StreamChannelServer::snapshot() const
{
    Snapshot settings;
    settings.target = target();
    settings.packetSize = m_packetSize;
    settings.delay = m_packetDelay;
    return settings;
}

void StreamChannelServer::readLinkSpeed()
{
    // Read for every block: a link renegotiated to another speed is followed at once.
    int mbps = platform::readNumberFile("/sys/class/net/eth0/speed", 0);
    // Linux may report -1 for a link without a known speed, and an unreadable file gives 0. Both
    // take the default, which also keeps the divisor in paceLink above zero.
    if (mbps <= 0)
        mbps = kDefaultLinkSpeedMbps;
    // The file holds megabits per second: 1000 becomes 1,000,000,000 bits per second. The pace
    // goes back to the full link rate at the same time, so spreadOver has to run after this method
    // or its slower rate would be lost.
    m_linkBitsPerSecond = uint64_t(mbps) * 1000000;
    m_paceBitsPerSecond = m_linkBitsPerSecond;
}

// Keeps a schedule of when the link will have carried everything handed over so far.
// m_linkFreeAtNs is that moment; a sender too far ahead of it waits, and each call then moves it
// on by the wire time of the new bytes. At 1 Gbit/s, 9000 wire bytes add 9000 * 8 = 72,000 ns.
void StreamChannelServer::paceLink(uint64_t wireBytes)
{
    const int64_t now = platform::monotonicNs();
    // Being ahead by up to kPacingEarlyNs is allowed without a wait, which spares very short
    // sleeps. Beyond that the wait covers the whole lead, not just the excess.
    if (m_linkFreeAtNs - now > kPacingEarlyNs) {
        const int64_t wait = m_linkFreeAtNs - now;
        if (!waitUnlessCancelled(wait))
            m_linkFreeAtNs = now; // the block is cut short: no schedule to keep
        m_pacedNs += wait;
    } else if (now - m_linkFreeAtNs > kPacingCreditNs) {
        // After an idle spell the schedule lies far in the past. Pulling it up to kPacingCreditNs
        // before now limits how much may go out at once to catch up; without this, a long gap
        // would let a whole block through unpaced.
        m_linkFreeAtNs = now - kPacingCreditNs;
    }
    m_linkFreeAtNs += static_cast<int64_t>(wireBytes * 8 * 1000000000ull / m_paceBitsPerSecond);
}

// Runs the callback between two batches of a block. m_inBlock is cleared meanwhile, because the
// callback may itself send through a Batch, such as a resend, whose flush ends up here again; the
// cleared flag makes that inner call return instead of recursing.
void StreamChannelServer::betweenBatches()
{
    if (!m_inBlock || !m_betweenBatches)
        return;
    m_inBlock = false;
    m_betweenBatches();
    m_inBlock = true;
}

int StreamChannelServer::transmit(mmsghdr* messages, unsigned count)
{
    return sendMany(messages, count);
}

// The datagrams of one block on their way to the kernel, kMaxBatch at a time. Leaders
// and trailers are copied in; a payload packet is its header plus iovecs that point
// straight into the frame (and the chunk list), so the frame's bytes are never copied
// and never written.
class StreamChannelServer::Batch {
public:
    // The header and at most two payload pieces: chunk bytes and frame bytes.
    static constexpr int kMaxPieces = 3;

    Batch(StreamChannelServer& channel, const sockaddr_in& target, bool reportEach)
        : m_channel(channel), m_target(target), m_reportEach(reportEach)
    {
    }

    // For leaders, trailers and error headers, which are copied whole into the batch, so the
    // caller's packet may go out of scope right after the call. The dummy iovec is not read, as
    // the count is 0.
    void addPacket(const void* packet, size_t length)
    {
        iovec none{};
        add(packet, length, &none, 0);
    }

    // The header is copied but the pieces are not: the memory they point to must stay valid and
    // unchanged until the next flush. `count` may be at most 2, since the header takes one of the
    // kMaxPieces entries.
    void addPayload(const gvsp::HeaderWire& header, const iovec* pieces, int count)
    {
        add(&header, sizeof(header), pieces, count);
    }

    // Hands every queued datagram to the kernel. A partial result goes on from the first
    // datagram not taken; a full socket buffer is waited out briefly, and a datagram that
    // still does not go gives up the rest of the block, so the frame transfer is never
    // held up for long.
    void flush()
    {
        // Pacing happens once per batch, before its first datagram, and counts the bytes of all of
        // them. Retries below are not charged again.
        if (m_count > 0)
            m_channel.paceLink(m_wireBytes);
        unsigned next = 0;
        int retries = 0;
        while (next < m_count) {
            // Once the block is given up, everything still queued counts as failed without another
            // system call, so failures() stays exact against queued().
            if (m_abandoned) {
                m_failures += m_count - next;
                break;
            }
            const int sent = m_channel.transmit(m_messages + next, m_count - next);
            // A result of 0 leaves no usable errno. Treating it as EIO, which is not among the
            // transient errors, skips one datagram and so guarantees that the loop moves on.
            const int error = sent > 0 ? 0 : (sent < 0 ? errno : EIO);
            ++m_channel.m_sendCalls;
            if (sent > 0) {
                for (unsigned i = next; i < next + static_cast<unsigned>(sent); ++i) {
                    if (m_messages[i].msg_len != m_lengths[i])
                        fail(static_cast<int>(m_messages[i].msg_len), m_lengths[i]);
                    else
                        ++m_channel.m_datagrams;
                }
                // With 10 datagrams queued and 6 taken, the next call starts at index 6 with 4
                // left. Progress also clears the retry count, so kMaxSendRetries limits
                // consecutive attempts at the same datagram, not those of the whole batch.
                next += static_cast<unsigned>(sent);
                retries = 0;
                continue;
            }
            const bool transient = error == EINTR || error == EAGAIN || error == EWOULDBLOCK ||
                                   error == ENOBUFS;
            if (transient && ++retries <= kMaxSendRetries) {
                // An interrupted call can be repeated at once; the other transient errors mean a
                // lack of buffer space, which needs time to drain. After cancelWaits() this wait
                // returns immediately, and the retries are used up quickly.
                if (error != EINTR)
                    m_channel.waitUnlessCancelled(int64_t(kRetrySleepUs) * 1000);
                continue;
            }
            // Other errors cost just this one datagram: it is counted as failed and the loop goes
            // on with the one behind it.
            fail(-1, m_lengths[next]);
            ++next;
            retries = 0;
            // A closed socket fails every datagram alike, and a buffer that stays full
            // means the link cannot keep up with this block.
            if (transient || error == EBADF || error == ENOTSOCK)
                m_abandoned = true;
        }
        m_count = 0;
        m_bytes = 0;
        m_wireBytes = 0;
        // Comes after the reset, so the batch is already empty when the callback runs.
        m_channel.betweenBatches();
    }

    uint32_t queued() const { return m_queued; }
    uint32_t failures() const { return m_failures; }

private:
    // Queues one datagram, flushing first when the batch has no room for it. Each message points
    // into this object's own arrays, so a batch must not be copied while datagrams are queued.
    // Nothing flushes on destruction: the caller has to call flush() at the end.
    void add(const void* head, size_t headLength, const iovec* pieces, int count)
    {
        ++m_queued;
        if (m_abandoned) {
            ++m_failures;
            return;
        }
        size_t length = headLength;
        for (int i = 0; i < count; ++i)
            length += pieces[i].iov_len;
        // The m_count > 0 test lets a datagram larger than kMaxBatchBytes go into an empty batch
        // instead of flushing nothing. If this flush gives the block up, the new datagram is still
        // queued, and the next flush counts it as failed.
        if (m_count == kMaxBatch || (m_count > 0 && m_bytes + length > kMaxBatchBytes))
            flush();
        std::memcpy(m_headers[m_count], head, headLength);
        iovec* vector = m_pieces[m_count];
        vector[0].iov_base = m_headers[m_count];
        vector[0].iov_len = headLength;
        for (int i = 0; i < count; ++i)
            vector[i + 1] = pieces[i];
        mmsghdr& message = m_messages[m_count];
        message = mmsghdr{};
        message.msg_hdr.msg_name = &m_target;
        message.msg_hdr.msg_namelen = sizeof(m_target);
        message.msg_hdr.msg_iov = vector;
        message.msg_hdr.msg_iovlen = static_cast<size_t>(count + 1);
        m_lengths[m_count] = length;
        m_bytes += length;
        // The byte limit looks at datagram lengths, while pacing also needs what each one costs on
        // the wire, so kWireOverhead is added per datagram here.
        m_wireBytes += length + kWireOverhead;
        ++m_count;
    }

    void fail(int result, size_t length)
    {
        ++m_failures;
        if (m_reportEach)
            dlog::print("sendto() fail [%d - %d]\n", result, static_cast<int>(length));
    }

    StreamChannelServer& m_channel;
    sockaddr_in m_target;
    const bool m_reportEach;
    bool m_abandoned = false;
    unsigned m_count = 0;
    size_t m_bytes = 0;
    uint64_t m_wireBytes = 0;
    // Counts over the life of the batch, including datagrams refused after the block was given up;
    // m_count starts over with each flush.
    uint32_t m_queued = 0;
    uint32_t m_failures = 0;
    mmsghdr m_messages[kMaxBatch];
    iovec m_pieces[kMaxBatch][kMaxPieces];
    // The expected lengths, held against the msg_len the kernel fills in, so that flush() notices
    // a datagram sent short.
    size_t m_lengths[kMaxBatch];
    uint8_t m_headers[kMaxBatch][gvsp::kMaxControlPacketSize];
};

namespace {

// Rounds up: 2500 payload bytes in pieces of 1000 give 3499 / 1000 = 3 packets, and an empty
// payload gives 0. The packet size must have passed usablePacketSize, otherwise the piece size
// would be zero or wrap to a huge number.
uint64_t payloadPacketsOf(uint64_t payloadLength, int packetSize)
{
    const uint64_t pieceSize = static_cast<uint64_t>(packetSize - gvsp::kPayloadOverhead);
    return (payloadLength + pieceSize - 1) / pieceSize;
}

// Packet ids are 32 bits and the trailer's is N + 1.
bool packetIdsSuffice(uint64_t payloadLength, int packetSize)
{
    return payloadPacketsOf(payloadLength, packetSize) < UINT32_MAX;
}

bool usablePacketSize(int packetSize)
{
    return packetSize > gvsp::kPayloadOverhead && packetSize <= gvsp::kMaxPacketSize;
}

// What a block's payload packets carry: chunk bytes and frame bytes (JPEG), or the image.
uint64_t payloadLengthOf(const StreamBlock& block, uint32_t kind)
{
    if ((kind & StreamChannelServer::kKindImage) != 0)
        return static_cast<uint64_t>(block.width) * block.height * bitsPerPixel(block.pixelFormat) / 8;
    return static_cast<uint64_t>(block.chunkLength) + block.dataLength;
}

// The payload bytes [from, until) of one packet as at most two pieces: the chunk data
// comes first, then the frame's. `data` holds the frame from its byte `dataFrom` on. A
// first send and a resend must cut a packet alike, or a host puts resent bytes elsewhere.
int payloadPieces(uint64_t from, uint64_t until, const uint8_t* chunk, uint64_t chunkLength,
                  const uint8_t* data, uint64_t dataFrom, iovec (&pieces)[2])
{
    // With 100 chunk bytes, the packet [50, 150) becomes chunk bytes 50 to 99 and then frame bytes
    // 0 to 49. A packet that lies entirely on one side of the boundary gives a single piece.
    int count = 0;
    if (from < chunkLength) {
        pieces[count].iov_base = const_cast<uint8_t*>(chunk + from);
        pieces[count].iov_len = static_cast<size_t>(std::min(until, chunkLength) - from);
        ++count;
    }
    if (until > chunkLength) {
        const uint64_t start = std::max(from, chunkLength);
        pieces[count].iov_base = const_cast<uint8_t*>(data + (start - chunkLength - dataFrom));
        pieces[count].iov_len = static_cast<size_t>(until - start);
        ++count;
    }
    return count;
}

} // namespace

void StreamChannelServer::spreadOver(const StreamBlock& block, uint32_t kind, const Snapshot& settings)
{
    // The requested spread is taken and cleared, so it applies to one block and the following one
    // goes at link speed unless a new spread is set.
    const int64_t spread = m_spreadNs;
    m_spreadNs = 0;
    if (spread <= 0)
        return;
    // The two extra packets are the leader and the trailer, each charged like the overhead of a
    // payload packet.
    const uint64_t packets = payloadPacketsOf(payloadLengthOf(block, kind), settings.packetSize) + 2;
    const uint64_t wireBits =
        (payloadLengthOf(block, kind) + packets * (gvsp::kPayloadOverhead + kWireOverhead)) * 8;
    const uint64_t rate = wireBits * 1000000000ull / static_cast<uint64_t>(spread);
    // For 12.5 MB of wire data over 200 ms the rate is 500 Mbit/s. It is held between a sixteenth
    // of the link speed and the full speed, so a very long spread cannot stall the block and a
    // very short one cannot outrun the link.
    m_paceBitsPerSecond = std::max(m_linkBitsPerSecond / 16, std::min(m_linkBitsPerSecond, rate));
}

// Counts leader and trailer too: 2500 payload bytes in pieces of 1000 give 5. The result is 0 when
// the packet size is unusable or the count does not fit in 32 bits.
uint32_t StreamChannelServer::packetCount(const StreamBlock& block, uint32_t kind) const
{
    const int packetSize = m_packetSize;
    if (!usablePacketSize(packetSize))
        return 0;
    const uint64_t packets = payloadPacketsOf(payloadLengthOf(block, kind), packetSize) + 2;
    return packets > UINT32_MAX ? 0 : static_cast<uint32_t>(packets);
}

// Sends one block and returns 0, or -1 when it was refused or some datagram did not go. The
// refusals here come before anything is sent. The packet size has to be checked before spreadOver
// and pauseOf, since both divide by the piece size it leaves.
int StreamChannelServer::sendBlock(const StreamBlock& block, uint32_t kind, bool extendedId,
                                   bool chunkMode)
{
    Snapshot settings = snapshot();

    if (settings.target.sin_port == 0)
        return -1;
    if (settings.packetSize == 0) {
        dlog::level('W', "packet size = 0, please check packet size.\n\n");
        return -1;
    }
    if (!usablePacketSize(settings.packetSize)) {
        dlog::level('W', "packet size = %d leaves no room for stream data, block %llu not sent\n",
                    settings.packetSize, static_cast<unsigned long long>(block.blockId));
        return -1;
    }
    if (!extendedId || chunkMode || (kind & (kKindImage | kKindJpeg)) == 0) {
        dlog::print("stream block kind %u (extended id %d, chunk mode %d) is not supported\n", kind,
                    extendedId ? 1 : 0, chunkMode ? 1 : 0);
        return -1;
    }
    readLinkSpeed();
    spreadOver(block, kind, settings);
    settings.pauseNs = pauseOf(settings.delay, payloadPacketsOf(payloadLengthOf(block, kind), settings.packetSize));
    // Allows the callback between batches while this block is being sent; sends outside a block do
    // not trigger it.
    m_inBlock = true;
    const int result = (kind & kKindImage) != 0 ? sendImageBlockEI(block, settings)
                                                : sendJpegBlock(block, settings);
    m_inBlock = false;
    // Resends between blocks go at the link's rate.
    m_paceBitsPerSecond = m_linkBitsPerSecond;
    return result;
}

int StreamChannelServer::sendJpegBlock(const StreamBlock& block, const Snapshot& settings)
{
    if (block.data == nullptr) {
        dlog::print(" null data");
        return -1;
    }
    // Bytes that do not exist are taken as 0, so a frame shorter than two bytes is not read past
    // its end and can still be logged. FF D8 is the marker every JPEG stream starts with.
    const uint8_t first = block.dataLength > 0 ? block.data[0] : 0;
    const uint8_t second = block.dataLength > 1 ? block.data[1] : 0;
    if (block.dataLength < 2 || first != 0xFF || second != 0xD8) {
        dlog::print("invalid jpeg header [%02x %02x] %d %d\n", first, second,
                    static_cast<int>(block.blockId), static_cast<int>(block.dataLength));
        return -1;
    }
    if (block.chunkLength > 0 && block.chunkData == nullptr) {
        dlog::print("jpeg block %llu: %u chunk bytes without chunk data, not sent\n",
                    static_cast<unsigned long long>(block.blockId), block.chunkLength);
        return -1;
    }
    const uint64_t payloadLength = static_cast<uint64_t>(block.chunkLength) + block.dataLength;
    if (!packetIdsSuffice(payloadLength, settings.packetSize)) {
        dlog::print("jpeg block %llu: too many packets at packet size %d\n",
                    static_cast<unsigned long long>(block.blockId), settings.packetSize);
        return -1;
    }

    Batch batch(*this, settings.target, true);
    const gvsp::JpegLeaderWire leader = gvsp::makeJpegLeader(block);
    batch.addPacket(&leader, sizeof(leader));
    // The leader has to be flushed before the pause; left in the batch, it would go out together
    // with the first payload packets and the delay would have no effect between them.
    if (settings.delay != 0) {
        batch.flush();
        pause(settings);
    }
    // The chunk bytes go first, straight from the chunk list, as if they stood in front of
    // the JPEG bytes.
    const uint32_t trailerId = queuePayload(batch, block, block.chunkData, block.chunkLength,
                                            block.data, payloadLength, settings);
    const gvsp::JpegTrailerWire trailer = gvsp::makeJpegTrailer(block, trailerId);
    batch.addPacket(&trailer, block.chunkLength > 0 ? gvsp::kJpegChunkTrailerSize
                                                    : gvsp::kJpegTrailerSize);
    batch.flush();
    if (settings.delay != 0)
        pause(settings);
    platform::sleepFor(1000);

    // One missing datagram makes the whole block count as failed, although the others have gone
    // out. m_blocks therefore counts blocks the kernel took completely.
    if (batch.failures() > 0) {
        m_failures += batch.failures();
        dlog::print("jpeg block %llu: %u of %u packets not sent\n",
                    static_cast<unsigned long long>(block.blockId), batch.failures(), batch.queued());
        return -1;
    }
    ++m_blocks;
    return 0;
}

int StreamChannelServer::sendImageBlockEI(const StreamBlock& block, const Snapshot& settings)
{
    const uint32_t bits = bitsPerPixel(block.pixelFormat);
    // The size comes from the geometry, not from dataLength: 640 x 480 at 12 bits per pixel is
    // 460,800 bytes. Stored bytes beyond that are not sent, and the check further down refuses a
    // block that holds fewer.
    const uint64_t payloadLength =
        static_cast<uint64_t>(block.width) * block.height * bits / 8;
    // An unknown pixel format gives a payload length of 0, which would pass all the checks below
    // and go out as a leader and trailer with no image between them.
    if (bits == 0) {
        dlog::print("image block %llu: pixel format 0x%08x has no bits per pixel, not sent\n",
                    static_cast<unsigned long long>(block.blockId), block.pixelFormat);
        return -1;
    }
    if (payloadLength > 0 && block.data == nullptr) {
        dlog::print(" null data");
        return -1;
    }
    if (payloadLength > block.dataLength) {
        dlog::print("image block %llu: %ux%u at %u bits per pixel is %llu bytes, only %u stored, "
                    "not sent\n",
                    static_cast<unsigned long long>(block.blockId), block.width, block.height, bits,
                    static_cast<unsigned long long>(payloadLength), block.dataLength);
        return -1;
    }
    if (!packetIdsSuffice(payloadLength, settings.packetSize)) {
        dlog::print("image block %llu: too many packets at packet size %d\n",
                    static_cast<unsigned long long>(block.blockId), settings.packetSize);
        return -1;
    }

    Batch batch(*this, settings.target, false);
    const gvsp::ImageLeaderWire leader = gvsp::makeImageLeader(block);
    batch.addPacket(&leader, sizeof(leader));
    if (settings.delay != 0) {
        batch.flush();
        pause(settings);
    }
    const uint32_t trailerId =
        queuePayload(batch, block, nullptr, 0, block.data, payloadLength, settings);
    const gvsp::ImageTrailerWire trailer = gvsp::makeImageTrailer(block, trailerId);
    batch.addPacket(&trailer, sizeof(trailer));
    batch.flush();
    if (settings.delay != 0)
        pause(settings);

    if (batch.failures() > 0) {
        m_failures += batch.failures();
        dlog::print("image block %llu: %u of %u packets not sent\n",
                    static_cast<unsigned long long>(block.blockId), batch.failures(), batch.queued());
        return -1;
    }
    ++m_blocks;
    return 0;
}

// Returns the id for the trailer, one past the last payload packet: 2500 bytes in pieces of 1000
// use ids 1 to 3 and return 4, and an empty payload returns 1. resendPackets computes the same id
// by formula, so the two must stay in step.
uint32_t StreamChannelServer::queuePayload(Batch& batch, const StreamBlock& block,
                                           const uint8_t* chunk, uint32_t chunkLength,
                                           const uint8_t* data, uint64_t payloadLength,
                                           const Snapshot& settings)
{
    // Every packet but the last carries exactly this much: a host places packet k's data
    // at (k - 1) times it.
    const uint64_t pieceSize = static_cast<uint64_t>(settings.packetSize - gvsp::kPayloadOverhead);
    uint32_t packetId = 1;
    for (uint64_t offset = 0; offset < payloadLength; offset += pieceSize, ++packetId) {
        iovec pieces[2];
        const int count = payloadPieces(offset, std::min(offset + pieceSize, payloadLength), chunk,
                                        chunkLength, data, 0, pieces);
        batch.addPayload(gvsp::makeHeader(gvsp::kFormatPayload, block.blockId, packetId), pieces,
                         count);
        if (settings.delay != 0 && packetId % kPacketsPerPause == 0) {
            // As with the leader, the queued packets must leave before the pause for the gap to
            // appear on the wire.
            batch.flush();
            pause(settings);
        }
    }
    return packetId;
}

int64_t StreamChannelServer::pauseOf(uint32_t delay, uint64_t payloadPackets)
{
    if (delay == 0)
        return 0;
    // After the leader, after every kPacketsPerPause-th payload packet and after the
    // trailer.
    const uint64_t pauses = payloadPackets / kPacketsPerPause + 2;
    // Shares kMaxBlockPausesNs out among the pauses, so a long delay set by the host cannot hold a
    // block up beyond that total. The lower limit of 1 keeps the division from giving 0, which
    // would turn the pause into no wait at all.
    return std::max<int64_t>(std::min<int64_t>(delay, kMaxBlockPausesNs / static_cast<int64_t>(pauses)), 1);
}

void StreamChannelServer::pause(const Snapshot& settings)
{
    waitUnlessCancelled(settings.pauseNs);
    ++m_pauses;
}

// Returns true when the time ran out and false when the wait was cancelled. Cancelling does not
// stop a block by itself: its remaining datagrams are still sent, but without waits between them.
bool StreamChannelServer::waitUnlessCancelled(int64_t ns)
{
    if (ns <= 0)
        return !m_waitsCancelled;
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return !platform::waitFor(m_waitWake, lock, ns, [this] { return m_waitsCancelled.load(); });
}

void StreamChannelServer::cancelWaits()
{
    {
        // The flag is set under the mutex the waiting thread holds while it tests it. Otherwise
        // the change could fall between that test and the sleep, and the wake-up would be missed.
        // The flag stays set until resumeWaits(), so later waits return at once too.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_waitsCancelled = true;
    }
    m_waitWake.notify_all();
}

void StreamChannelServer::resumeWaits()
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitsCancelled = false;
}

// Sends packets `first` to `last` again, where 0 is the leader and the highest id the trailer, and
// returns how many went, or -1 when the channel or packet size is unusable. `gone` is set when
// `read` could not deliver the frame bytes. The packet size must be the one the block was first
// sent with, or the ids stand for other bytes.
int StreamChannelServer::resendPackets(const StreamBlock& block, uint32_t kind, uint32_t first,
                                       uint32_t last, const BlockReader& read, bool* gone)
{
    if (gone != nullptr)
        *gone = false;
    const Snapshot settings = snapshot();
    if (settings.target.sin_port == 0 || !usablePacketSize(settings.packetSize))
        return -1;
    const bool image = (kind & kKindImage) != 0;
    const uint64_t payloadLength = payloadLengthOf(block, kind);
    if (!packetIdsSuffice(payloadLength, settings.packetSize))
        return -1;
    const uint64_t pieceSize = static_cast<uint64_t>(settings.packetSize - gvsp::kPayloadOverhead);
    const uint32_t trailerId = static_cast<uint32_t>(payloadPacketsOf(payloadLength, settings.packetSize) + 1);
    if (first > last || first > trailerId)
        return 0;
    // Hosts may ask beyond the end of the block. With trailer id 4, a request for 2 to 100 becomes
    // 2 to 4, while one that starts at 5 has already returned 0.
    last = std::min(last, trailerId);

    // Every packet goes as it went first, with the resend flag added: a host can tell it
    // from a late first copy.
    Batch batch(*this, settings.target, false);
    if (first == 0) {
        if (image) {
            gvsp::ImageLeaderWire leader = gvsp::makeImageLeader(block);
            gvsp::addFlags(&leader, gvsp::kFlagPacketResend);
            batch.addPacket(&leader, sizeof(leader));
        } else {
            gvsp::JpegLeaderWire leader = gvsp::makeJpegLeader(block);
            gvsp::addFlags(&leader, gvsp::kFlagPacketResend);
            batch.addPacket(&leader, sizeof(leader));
        }
    }

    // The frame bytes are read a step at a time: each step's packets point into the
    // buffer until they are flushed.
    if (m_resendBuffer.size() < kResendStep)
        m_resendBuffer.resize(kResendStep);
    // As many whole packets as kResendStep bytes hold, but at least one so that the loop advances.
    const uint64_t perStep = std::max<uint64_t>(1, kResendStep / pieceSize);
    const uint64_t chunkLength = image ? 0 : block.chunkLength;
    // Leader and trailer are handled apart from the loop. For an empty payload the trailer id is
    // 1, payloadLast is 0, and the loop does not run.
    const uint32_t payloadLast = std::min(last, trailerId - 1);
    uint32_t id = std::max(first, 1u);
    bool lost = false;
    while (id <= payloadLast) {
        const uint32_t stepLast = static_cast<uint32_t>(std::min<uint64_t>(payloadLast, id + perStep - 1));
        const uint64_t begin = (id - 1) * pieceSize;
        const uint64_t end = std::min<uint64_t>(stepLast * pieceSize, payloadLength);
        const uint64_t dataBegin = std::max(begin, chunkLength);
        // `read` counts from the start of the frame, so the chunk length is taken off. A step that
        // lies wholly inside the chunk data needs no read, as those bytes come from the block
        // itself.
        if (end > dataBegin && !read(dataBegin - chunkLength, m_resendBuffer.data(), end - dataBegin)) {
            lost = true;
            break;
        }
        for (uint32_t k = id; k <= stepLast; ++k) {
            const uint64_t from = (k - 1) * pieceSize;
            iovec pieces[2];
            // The buffer starts at frame byte dataBegin - chunkLength; passing that offset makes
            // the pieces point to the right place in it.
            const int count = payloadPieces(from, std::min(from + pieceSize, payloadLength), block.chunkData,
                                            chunkLength, m_resendBuffer.data(), dataBegin - chunkLength,
                                            pieces);
            gvsp::HeaderWire header = gvsp::makeHeader(gvsp::kFormatPayload, block.blockId, k);
            gvsp::addFlags(&header, gvsp::kFlagPacketResend);
            batch.addPayload(header, pieces, count);
        }
        batch.flush();
        id = stepLast + 1;
    }

    if (lost) {
        // The host stops asking for this block and gives it up at once.
        const gvsp::HeaderWire removed =
            gvsp::makeErrorHeader(gvsp::kStatusPacketRemovedFromMemory, block.blockId, id);
        batch.addPacket(&removed, sizeof(removed));
        ++m_unavailable;
        if (gone != nullptr)
            *gone = true;
    } else if (last == trailerId) {
        if (image) {
            gvsp::ImageTrailerWire trailer = gvsp::makeImageTrailer(block, trailerId);
            gvsp::addFlags(&trailer, gvsp::kFlagPacketResend);
            batch.addPacket(&trailer, sizeof(trailer));
        } else {
            gvsp::JpegTrailerWire trailer = gvsp::makeJpegTrailer(block, trailerId);
            gvsp::addFlags(&trailer, gvsp::kFlagPacketResend);
            batch.addPacket(&trailer, block.chunkLength > 0 ? gvsp::kJpegChunkTrailerSize
                                                            : gvsp::kJpegTrailerSize);
        }
    }
    batch.flush();
    m_failures += batch.failures();
    const uint32_t sent = batch.queued() - batch.failures() - (lost ? 1 : 0);
    m_resent += sent;
    return static_cast<int>(sent);
}

// Tells the host that a packet can no longer be had, for a block known just by its id. Returns 0
// when the notice went out and -1 when the channel is closed or the send failed.
int StreamChannelServer::sendRemoved(uint64_t blockId, uint32_t packetId)
{
    const Snapshot settings = snapshot();
    if (settings.target.sin_port == 0)
        return -1;
    Batch batch(*this, settings.target, false);
    const gvsp::HeaderWire removed =
        gvsp::makeErrorHeader(gvsp::kStatusPacketRemovedFromMemory, blockId, packetId);
    batch.addPacket(&removed, sizeof(removed));
    batch.flush();
    ++m_unavailable;
    m_failures += batch.failures();
    return batch.failures() == 0 ? 0 : -1;
}
