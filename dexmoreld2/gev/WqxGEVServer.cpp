// Start, stop and network address of the GigE Vision device.
#include "gev/WqxGEVServer.h"

#include "capture/FrameStore.h"
#include "debug/DebuggingServer.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Root.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "registers/Registers.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/prctl.h>

namespace {

using Space = GEVRegisterSpace;

constexpr int kLinkChecksFirst = 10;    // one second apart
constexpr int kLinkChecksLater = 10;    // ten seconds apart
constexpr int kLinkRestSeconds = 3600;
// The transfer thread's timer slack.
constexpr unsigned long kTimerSlackNs = 1000;

bool carrierUp()
{
    return platform::readNumberFile("/sys/class/net/eth0/carrier", 0) == 1;
}

Ipv4 registerAddress(const Space& registers, uint32_t address)
{
    const uint32_t value = registers.getValue(address);
    return Ipv4::of(static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
}

} // namespace

WqxGEVServer::WqxGEVServer()
    : m_device(m_control, m_network, m_stream)
{
    m_device.registers().initialize();
    m_control.setDevice(&m_device);
    m_stream.setDevice(&m_device);
    // A transfer thread waiting for the next frame serves the request at once.
    m_device.setResendListener([this] {
        if (m_frames != nullptr)
            m_frames->wake();
    });
    m_stream.setBetweenBatches([this] {
        if (m_device.hasResendRequests() || (!m_resends.empty() && m_resendBudget > 0))
            serveResends();
    });
}

WqxGEVServer::~WqxGEVServer()
{
    stop();
}

int WqxGEVServer::start(RegisterAccess& registers, FrameStore& frames)
{
    if (m_started)
        stop();
    m_registers = &registers;
    m_frames = &frames;
    frames.keepSent(kResendFrames);
    m_device.setService(&registers);
    m_started = true;

    _copyDeviceStrings();
    _setUpNetwork();

    const int gvcpPort = platform::portSetting("DEXMOREL_GVCP_PORT", ControlChannelServer::kDefaultPort);
    const int gvspPort = platform::portSetting("DEXMOREL_GVSP_PORT", StreamChannelServer::kDefaultPort);
    if (m_control.Start(static_cast<uint16_t>(gvcpPort)) != 0)
        dlog::print("GVCP control channel not open on port %d", gvcpPort);
    m_stream.setThreadName("resend");
    if (m_stream.Start(static_cast<uint16_t>(gvspPort)) == 0)
        m_device.registers().setValue(Space::kStreamChannelSourcePort0, m_stream.boundPort());
    else
        dlog::print("GVSP stream channel not open on port %d", gvspPort);

    if (m_managing.Start() != 0)
        dlog::print("ManagingServer not open");
    m_tcpStream.Start();

    m_device.startWorker();
    m_stream.resumeWaits();
    m_xferRunning = true;
    m_xferThread = std::thread([this] {
        threadXfer();
        dlog::stamped("-------------- threadXfer is terminated");
    });
    {
        std::lock_guard<std::mutex> lock(m_ntpMutex);
        m_ntpStop = false;
    }
    m_ntpThread = std::thread(&WqxGEVServer::threadInitNTP, this);
    return 0;
}

void WqxGEVServer::_copyDeviceStrings()
{
    struct Copy {
        uint32_t from;
        uint32_t to;
        uint32_t length;
    };
    static constexpr Copy kCopies[] = {
        {REG_XML_URL, Space::kFirstUrl, Space::kUrlSize},
        {REG_XML_URL_2, Space::kSecondUrl, Space::kUrlSize},
        {REG_MODEL_NAME, Space::kModelName, Space::kDeviceTextSize},
        {REG_SERIAL_NUMBER, Space::kSerialNumber, Space::kSerialNumberSize},
        {REG_MAC_ADDRESS, Space::kDeviceMacBytes, 6},
    };
    uint8_t bytes[Space::kUrlSize];
    for (const Copy& copy : kCopies) {
        std::fill(bytes, bytes + sizeof(bytes), 0);
        if (m_registers->readRegister(copy.from, bytes, copy.length) == 0)
            m_device.registers().writeBlock(copy.to, bytes, copy.length);
    }
}

void WqxGEVServer::_setUpNetwork()
{
    Space& registers = m_device.registers();
    const uint32_t configuration = registers.getValue(Space::kNetworkInterfaceConfiguration);
    AddressConfig config;
    config.linkLocal = (configuration & 0x4) != 0;
    config.dhcp = (configuration & 0x2) != 0;
    config.persistentIp = (configuration & 0x1) != 0;
    dlog::print("%d %d %d %08x\n", config.linkLocal, config.dhcp, config.persistentIp, configuration);
    config.ip = registerAddress(registers, Space::kPersistentIpAddress);
    config.netmask = registerAddress(registers, Space::kPersistentSubnetMask);
    config.gateway = registerAddress(registers, Space::kPersistentDefaultGateway);

    InterfaceInfo info;
    m_network.initNetwork(config, info);
    m_device.storeInterfaceInfo(info);

    const int mtu = m_network.currentMtu();
    // SCPS0 reads as the MTU, the packet size GigE Vision hosts count with.
    m_device.initPacketSize(mtu);

    const uint8_t* ip = info.ip.octet;
    const uint8_t* mask = info.netmask.octet;
    const uint8_t* mac = info.mac;
    dlog::print("--------------------------------------");
    dlog::print("ip address : %d.%d.%d.%d\n", ip[0], ip[1], ip[2], ip[3]);
    dlog::print("netmask : %d.%d.%d.%d\n", mask[0], mask[1], mask[2], mask[3]);
    dlog::print("mac address : %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
    dlog::print("mtu : %d\n", mtu);
    dlog::print("--------------------------------------");
    dlog::print("-------------------------------------------------- start()");
}

int WqxGEVServer::stop()
{
    if (!m_started)
        return 0;
    m_started = false;
    // The transfer thread's sends are bounded (a stalled TCP client is dropped, not
    // waited for) and its pauses and pacing waits end here, so it ends within one frame's
    // sends.
    m_xferRunning = false;
    m_stream.cancelWaits();
    m_frames->wake();
    if (m_xferThread.joinable())
        m_xferThread.join();
    dlog::print("StopStreaming()");
    m_device.stopStreaming();
    const StreamChannelServer::Counters sent = m_stream.counters();
    dlog::print("GVSP: %llu blocks, %llu datagrams, %llu not sent, %llu resent, %llu resends of blocks "
                "gone, %lld ms waiting for the link\n",
                static_cast<unsigned long long>(sent.blocks), static_cast<unsigned long long>(sent.datagrams),
                static_cast<unsigned long long>(sent.failures), static_cast<unsigned long long>(sent.resent),
                static_cast<unsigned long long>(sent.unavailable), static_cast<long long>(sent.pacedNs / 1000000));
    dlog::print("frame store: %llu frames dropped to keep frames a host asked packets of\n",
                static_cast<unsigned long long>(m_frames->refusedForHeld()));

    // Acknowledgements of either receive thread leave through the control socket: both
    // threads end before either socket closes.
    dlog::print("ControlChannelServer::Stop()");
    m_control.haltReceiving();
    dlog::print("StreamChannelServer::Stop()");
    m_stream.haltReceiving();
    // The worker answers discoveries through the control socket as well.
    m_device.stopWorker();
    m_control.closeSocket();
    m_stream.closeSocket();
    m_tcpStream.Stop();
    dlog::print("ManagingServer::Stop()");
    m_managing.Stop();

    {
        std::lock_guard<std::mutex> lock(m_ntpMutex);
        m_ntpStop = true;
    }
    m_ntpWake.notify_all();
    if (m_ntpThread.joinable())
        m_ntpThread.join();
    return 0;
}

bool WqxGEVServer::_sleepUnlessStopped(int seconds)
{
    std::unique_lock<std::mutex> lock(m_ntpMutex);
    return !platform::waitFor(m_ntpWake, lock, int64_t(seconds) * 1000000000, [this] { return m_ntpStop; });
}

void WqxGEVServer::threadInitNTP()
{
    platform::nameThisThread("ntp");
    bool up = false;
    for (int i = 0; i < kLinkChecksFirst && !up; ++i) {
        up = carrierUp();
        if (!up && !_sleepUnlessStopped(1))
            return;
    }
    while (!up) {
        for (int i = 0; i < kLinkChecksLater && !up; ++i) {
            if (!_sleepUnlessStopped(10))
                return;
            up = carrierUp();
        }
        if (!up && !_sleepUnlessStopped(kLinkRestSeconds))
            return;
    }
    dlog::stamped("[NTP] Link status: UP");
    const uint32_t start = 0;
    m_registers->writeRegister(REG_NTP_SYNC, &start, sizeof(start));
    dlog::stamped("-------------- threadInitNTP is terminated");
}

void WqxGEVServer::threadXfer()
{
    platform::nameThisThread("sender");
    FrameStore& store = *m_frames;
    FrameInfo frame;
    const std::function<bool()> idle = [this] {
        return m_xferRunning && m_resends.empty() && !m_device.hasResendRequests();
    };
    // The pacing sleeps are a fraction of a batch's time on the link: the kernel's
    // default slack of 50 us on each would slow every block by a good part.
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    while (m_xferRunning) {
        serveResends();
        // Sleeps until the sink pushes a frame, a host asks for a resend or stop() ends
        // the wait.
        if (store.waitPeek(frame, idle) < 0)
            continue;
        if (frame.sequence - m_lastSequence != 1) {
            dlog::print("------------------->");
            dlog::print("   %llu\n", static_cast<unsigned long long>(frame.sequence));
        }
        // Frames taken while the stream runs follow each other; a gap is a frame the
        // store or the sink dropped, which the next block owns up to.
        const bool streaming = m_device.streaming() && m_device.tcpMode() == 0;
        if (streaming && m_streamedBefore && frame.sequence - m_lastSequence != 1)
            m_skipped = true;
        m_streamedBefore = streaming;
        // With no frame waiting behind this one the link has time to spare until the
        // next: the block goes evenly over most of a frame's time rather than in one
        // burst at the link's rate, which a host's receive buffer takes far better.
        const int64_t periodNs =
            int64_t(frame.monotonicUs - m_lastCaptureUs) * 1000 * (frame.sequence - m_lastSequence == 1 ? 1 : 0);
        m_stream.spreadNextBlock(store.queued() <= 1 && periodNs > 0 && periodNs <= kMaxSpreadNs
                                     ? periodNs * kSpreadPercent / 100
                                     : 0);
        m_lastCaptureUs = frame.monotonicUs;
        m_lastSequence = frame.sequence;
        if (m_device.streaming()) {
            if (m_device.tcpMode() != 0)
                xferTcp(frame);
            else
                xferLoop(frame);
        }
        store.pop();
        if (m_sendingAsked)
            store.holdSent(frame.sequence, kResendHoldNs);
        else if (streaming)
            store.keepRecentSent(frame.sequence, kLateRequestHoldNs,
                                 FrameStore::kCapacity * kLateRequestStorePercent / 100);
        m_sendingAsked = false;
    }
    dlog::stamped("xfer thread terminated");
}

uint32_t WqxGEVServer::blockOf(const FrameInfo& frame, uint64_t blockId, uint8_t* data, StreamBlock& block)
{
    block = StreamBlock{};
    block.blockId = blockId;
    block.timestamp = frame.monotonicUs;
    block.chunkLength = frame.chunkLength;
    block.chunkData = reinterpret_cast<const uint8_t*>(&frame.chunks);
    block.data = data;
    block.dataLength = frame.length;
    switch (frame.format) {
    case kFrameFormatJpeg:
        block.pixelFormat = kPixelFormatJpeg;
        return StreamChannelServer::kKindJpeg;
    case kFrameFormatYuv420:
    case kFrameFormatMono8:
        block.width = frame.rw;
        block.height = frame.rh;
        block.offsetX = frame.rx;
        block.offsetY = frame.ry;
        block.pixelFormat = frame.format == kFrameFormatMono8 ? kPixelFormatMono8 : kPixelFormatYuv420;
        return StreamChannelServer::kKindImage;
    default:
        return 0;
    }
}

void WqxGEVServer::xferLoop(const FrameInfo& frame)
{
    const long long startMs = debugTimestampMs();
    debugText("   * transfer start, protocol = GVSP [ts = %lld]\n", startMs);
    uint8_t* data = m_frames->ring() + frame.offset + FrameStore::kChunkReserve;
    StreamBlock block;
    const uint32_t kind = blockOf(frame, m_nextBlockId, data, block);
    if (kind == StreamChannelServer::kKindJpeg &&
        (frame.length < 2 || data[frame.length - 2] != 0xFF || data[frame.length - 1] != 0xD9))
        dlog::print("xferLoop() jpeg image eoi error");
    if (kind != 0 && m_stream.target().sin_port != 0) {
        if (m_skipped)
            block.leaderFlags = gvsp::kFlagPreviousBlockDropped;
        m_blockPackets = std::max(kMinResendBudget, m_stream.packetCount(block, kind));
        m_resendBudget = m_blockPackets;
        m_sending = frame;
        m_sendingBlockId = block.blockId;
        m_sendingLeaderFlags = block.leaderFlags;
        m_sendingData = data;
        // A block of which anything went out has taken its id, failed datagrams or not: a
        // host asks for what it missed of it, or gives it up.
        const uint64_t before = m_stream.counters().datagrams;
        m_stream.sendBlock(block, kind, true, false);
        if (m_stream.counters().datagrams != before) {
            m_skipped = false;
            m_sentBlocks.push_back({block.blockId, frame.sequence, block.leaderFlags});
            while (m_sentBlocks.size() > kResendFrames + 1)
                m_sentBlocks.pop_front();
            if (++m_nextBlockId == 0)
                m_nextBlockId = 1;
        }
        m_sendingData = nullptr;
    }
    const long long doneMs = debugTimestampMs();
    debugText("   * transfer done, dt = %d ms [ts = %lld]\n", static_cast<int>(doneMs - startMs), doneMs);
}

void WqxGEVServer::xferTcp(const FrameInfo& frame)
{
    const StreamFrameHeader header = makeStreamFrameHeader(frame);
    const long long startMs = debugTimestampMs();
    debugText("   * transfer start, protocol = TCP [ts = %lld]\n", startMs);
    const uint8_t* data = m_frames->ring() + frame.offset + FrameStore::kChunkReserve;
    m_tcpStream.sendFrame(header, data, frame.length, frame.chunkLength,
                          reinterpret_cast<const uint8_t*>(&frame.chunks));
    const long long doneMs = debugTimestampMs();
    debugText("   * transfer done, dt = %d ms [ts = %lld]\n", static_cast<int>(doneMs - startMs), doneMs);
}

void WqxGEVServer::serveResends()
{
    for (const ResendRequest& request : m_device.takeResendRequests()) {
        // A host that has waited too long asks again: one answer serves both.
        const bool queued = std::any_of(m_resends.begin(), m_resends.end(), [&](const ResendRequest& r) {
            return r.blockId == request.blockId && r.firstPacketId <= request.firstPacketId &&
                   r.lastPacketId >= request.lastPacketId;
        });
        if (queued)
            continue;
        if (m_resends.size() >= kMaxQueuedResends)
            m_resends.pop_front();
        m_resends.push_back(request);
    }
    // Only a running GVSP acquisition has blocks to send again.
    if (!m_device.streaming() || m_device.tcpMode() != 0) {
        m_resends.clear();
        return;
    }
    // With no block being sent and none waiting, nothing is held up: the turn may spend
    // a block's worth again, a piece at a time, until a frame comes in.
    const bool idle = m_sendingData == nullptr && m_frames->queued() == 0;
    if (idle)
        m_resendBudget = m_blockPackets;
    const uint32_t piece = idle ? kMinResendBudget : UINT32_MAX;
    while (!m_resends.empty() && m_resendBudget > 0) {
        if (idle && m_frames->queued() > 0)
            break;
        bool done = false;
        const uint32_t spent = resend(m_resends.front(), std::min(m_resendBudget, piece), &done);
        m_resendBudget -= std::min(spent, m_resendBudget);
        if (done)
            m_resends.pop_front();
    }
}

bool WqxGEVServer::readSending(uint64_t offset, uint8_t* out, size_t length) const
{
    if (m_sendingData == nullptr || offset > m_sending.length || length > m_sending.length - offset)
        return false;
    std::memcpy(out, m_sendingData + offset, length);
    return true;
}

void WqxGEVServer::reportGone(const ResendRequest& request)
{
    if (std::find(m_goneReported.begin(), m_goneReported.end(), request.blockId) != m_goneReported.end())
        return;
    m_stream.sendRemoved(request.blockId, request.firstPacketId);
    m_goneReported.push_back(request.blockId);
    if (m_goneReported.size() > kGoneBlocksRemembered)
        m_goneReported.pop_front();
}

uint32_t WqxGEVServer::resend(ResendRequest& request, uint32_t allowed, bool* done)
{
    *done = true;
    FrameStore& store = *m_frames;
    const bool sending = m_sendingData != nullptr && request.blockId == m_sendingBlockId;
    FrameInfo frame;
    uint16_t leaderFlags = 0;
    if (sending) {
        frame = m_sending;
        leaderFlags = m_sendingLeaderFlags;
        m_sendingAsked = true;
    } else {
        // Only a block whose frame the store still keeps is sent again, and only that
        // frame's bytes: a slot that now holds another frame answers "removed".
        const auto sent = std::find_if(m_sentBlocks.begin(), m_sentBlocks.end(),
                                       [&](const SentBlock& b) { return b.blockId == request.blockId; });
        if (sent == m_sentBlocks.end() || store.readSent(sent->sequence, &frame, 0, nullptr, 0) != 0) {
            reportGone(request);
            return 1;
        }
        leaderFlags = sent->leaderFlags;
        store.holdSent(sent->sequence, kResendHoldNs);
    }
    StreamBlock block;
    const uint32_t kind = blockOf(frame, request.blockId, nullptr, block);
    // A leader that told of a dropped block before says so again.
    block.leaderFlags = leaderFlags;
    const uint32_t packets = kind != 0 ? m_stream.packetCount(block, kind) : 0;
    if (packets == 0) {
        reportGone(request);
        return 1;
    }
    // A range is clipped to the block's packets: ids past its trailer cost nothing.
    const uint32_t last = std::min(request.lastPacketId, packets - 1);
    if (request.firstPacketId > last)
        return 0;
    const uint32_t partLast = last - request.firstPacketId < allowed ? last : request.firstPacketId + (allowed - 1);
    const uint64_t sequence = frame.sequence;
    bool gone = false;
    const int sent = m_stream.resendPackets(block, kind, request.firstPacketId, partLast,
                                            [&](uint64_t offset, uint8_t* out, size_t length) {
                                                if (sending)
                                                    return readSending(offset, out, length);
                                                return store.readSent(sequence, nullptr, offset, out, length) == 0;
                                            },
                                            &gone);
    if (gone) {
        m_goneReported.push_back(request.blockId);
        if (m_goneReported.size() > kGoneBlocksRemembered)
            m_goneReported.pop_front();
    }
    if (sent < 0 || gone || partLast == last)
        return partLast - request.firstPacketId + 1;
    *done = false;
    const uint32_t spent = partLast - request.firstPacketId + 1;
    request.firstPacketId = partLast + 1;
    return spent;
}
