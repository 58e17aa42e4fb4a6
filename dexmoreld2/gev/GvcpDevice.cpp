// GVCP command handling: discovery, forced IP, register and memory access, packet-resend
// requests, control privilege and the acquisition start.
#include "gev/GvcpDevice.h"

#include "debug/DebuggingServer.h"
#include "gev/GvcpLiveRegisters.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"
#include "registers/Registers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

using gvcp::be16;
using gvcp::be32;
using gvcp::Command;
using gvcp::putBe32;
using gvcp::Status;

namespace {

using Space = GEVRegisterSpace;

constexpr uint32_t kCcpExclusive = 0x1;
constexpr uint32_t kCcpControl = 0x2;

Ipv4 ipv4Of(const uint8_t* bytes)
{
    return Ipv4::of(bytes[0], bytes[1], bytes[2], bytes[3]);
}

Ipv4 ipv4OfValue(uint32_t value)
{
    return Ipv4::of(static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
}

void formatIpv4(const Ipv4& a, char* out, size_t capacity)
{
    std::snprintf(out, capacity, "%d.%d.%d.%d", a.octet[0], a.octet[1], a.octet[2], a.octet[3]);
}

void formatSender(const sockaddr_in& sender, char* out, size_t capacity)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &sender.sin_addr.s_addr, sizeof(bytes));
    std::snprintf(out, capacity, "%d.%d.%d.%d:%d", bytes[0], bytes[1], bytes[2], bytes[3],
                  ntohs(sender.sin_port));
}

} // namespace

GvcpDevice::GvcpDevice(GvcpTransport& transport, GevNetwork& network, GvspControl& stream,
                       Heartbeat::Clock clock)
    : m_transport(transport)
    , m_network(network)
    , m_stream(stream)
    , m_heartbeat(std::move(clock))
{
}

GvcpDevice::~GvcpDevice()
{
    stopInterfaceWatcher();
}

// ---------------------------------------------------------------------------------------
// Dispatcher

void GvcpDevice::handleDatagram(const uint8_t* data, size_t size, const sockaddr_in& sender)
{
    gvcp::CommandHeader header;
    if (!gvcp::parseCommandHeader(data, size, &header))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Request request{header, data + gvcp::kHeaderSize,
                          std::min<size_t>(header.length, size - gvcp::kHeaderSize), sender};

    // Hosts send resend requests from their stream socket, with flags of their own.
    if (header.command == static_cast<uint16_t>(Command::PacketResend)) {
        _packetResend(request);
        return;
    }
    if (header.key != gvcp::kKey ||
        (header.flags != gvcp::kFlagAckRequired &&
         header.flags != (gvcp::kFlagAckRequired | gvcp::kFlagAllowBroadcastAck)))
        return;

    char from[24];
    formatSender(sender, from, sizeof(from));
    switch (static_cast<Command>(header.command)) {
    case Command::Discovery:
        _discovery(request);
        break;
    case Command::ForceIp:
        dlog::stamped("recv forceip_cmd from %s\n", from);
        _forceIp(request);
        break;
    case Command::ReadReg:
        _readRegister(request);
        break;
    case Command::WriteReg:
        dlog::stamped("receive write_register_cmd from %s", from);
        _writeRegister(request);
        break;
    case Command::ReadMem:
        _readMemory(request);
        break;
    case Command::WriteMem:
        dlog::stamped("receive write_memory_cmd from %s", from);
        _writeMemory(request);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Duplicate cache

GvcpDevice::CachedAck* GvcpDevice::_cacheOf(const sockaddr_in& sender, bool create)
{
    CachedAck* oldest = &m_cache[0];
    for (CachedAck& entry : m_cache) {
        if (entry.valid && entry.address == sender.sin_addr.s_addr && entry.port == sender.sin_port)
            return &entry;
        if (!entry.valid || (oldest->valid && entry.lastUse < oldest->lastUse))
            oldest = &entry;
    }
    return create ? oldest : nullptr;
}

bool GvcpDevice::_repeat(const Request& request, Command answer)
{
    CachedAck* entry = _cacheOf(request.sender, false);
    if (entry == nullptr || entry->answer != static_cast<uint16_t>(answer) ||
        entry->ackId != request.header.reqId)
        return false;
    // A retry: the host lost our answer, so it gets the same one again and nothing runs twice.
    entry->lastUse = ++m_cacheClock;
    m_transport.sendAck(entry->bytes, entry->length, request.sender);
    return true;
}

void GvcpDevice::_beginAck(const sockaddr_in& sender)
{
    // A request that ends unanswered must not leave the sender's previous answer behind
    // for a retry of itself.
    if (CachedAck* entry = _cacheOf(sender, false))
        entry->valid = false;
    std::memset(m_ack, 0, sizeof(m_ack));
}

void GvcpDevice::_sendAndCache(const Request& request, Command answer, size_t length)
{
    CachedAck& entry = *_cacheOf(request.sender, true);
    entry.valid = true;
    entry.address = request.sender.sin_addr.s_addr;
    entry.port = request.sender.sin_port;
    entry.answer = static_cast<uint16_t>(answer);
    entry.ackId = request.header.reqId;
    entry.lastUse = ++m_cacheClock;
    entry.length = length;
    std::memcpy(entry.bytes, m_ack, length);
    if (m_transport.sendAck(m_ack, length, request.sender) < 0)
        DLOG_ERROR_REPORT(errno);
}

// ---------------------------------------------------------------------------------------
// Discovery and forced IP

void GvcpDevice::storeInterfaceInfo(const InterfaceInfo& info)
{
    m_registers.writeBlock(Space::kDeviceMacBytes, info.mac, sizeof(info.mac));
    m_registers.writeBlock(Space::kCurrentIpAddress, info.ip.octet, 4);
    m_registers.writeBlock(Space::kCurrentSubnetMask, info.netmask.octet, 4);
    m_registers.writeBlock(Space::kCurrentDefaultGateway, info.gateway.octet, 4);
}

void GvcpDevice::_discovery(const Request& request)
{
    uint8_t ack[gvcp::kHeaderSize + gvcp::kDiscoveryDataSize] = {};
    gvcp::writeAckHeader(ack, Status::Success, Command::DiscoveryAck, gvcp::kDiscoveryDataSize,
                         request.header.reqId);
    m_registers.readBlock(0, ack + gvcp::kHeaderSize, gvcp::kDiscoveryDataSize);
    bool sent = false;
    if ((request.header.flags & gvcp::kFlagAllowBroadcastAck) != 0) {
        // A host on another subnet can only hear a broadcast; where no route for one
        // exists (an interface without a default route), the host still gets its answer.
        sent = m_transport.broadcastAck(ack, sizeof(ack), ntohs(request.sender.sin_port)) >= 0;
    }
    if (!sent)
        m_transport.sendAck(ack, sizeof(ack), request.sender);

    // Hosts give a discovery about a second; asking the interface means running shell
    // commands, so the answer carries the address as last seen (start-up, FORCEIP or
    // the previous discovery) and the registers are refreshed after it has left.
    _requestInterfaceRefresh();
}

void GvcpDevice::_requestInterfaceRefresh()
{
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (m_watching) {
            m_watchWanted = true;
            m_watchWake.notify_all();
            return;
        }
    }
    InterfaceInfo info;
    m_network.readInterfaceInfo(info);
    storeInterfaceInfo(info);
}

void GvcpDevice::_refreshInterface()
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        generation = m_addressGeneration;
    }
    InterfaceInfo info;
    m_network.readInterfaceInfo(info);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation == m_addressGeneration)
        storeInterfaceInfo(info);
}

void GvcpDevice::_interfaceWatchLoop()
{
    platform::nameThisThread("link watch");
    std::unique_lock<std::mutex> lock(m_watchMutex);
    for (;;) {
        m_watchWake.wait(lock, [this] { return m_watchWanted || m_watchStop; });
        if (m_watchStop)
            return;
        m_watchWanted = false;
        lock.unlock();
        _refreshInterface();
        lock.lock();
    }
}

void GvcpDevice::startInterfaceWatcher()
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    if (m_watching)
        return;
    m_watchStop = false;
    m_watching = true;
    m_watcher = std::thread(&GvcpDevice::_interfaceWatchLoop, this);
}

void GvcpDevice::stopInterfaceWatcher()
{
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (!m_watching)
            return;
        m_watchStop = true;
        m_watching = false;
        m_watchWake.notify_all();
    }
    m_watcher.join();
}

void GvcpDevice::_forceIp(const Request& request)
{
    if (request.payloadLength < sizeof(gvcp::ForceIpWire))
        return;
    gvcp::ForceIpWire force;
    std::memcpy(&force, request.payload, sizeof(force));

    InterfaceInfo info;
    m_network.readInterfaceInfo(info);
    storeInterfaceInfo(info);

    uint8_t wanted[6];
    std::memcpy(wanted, force.macHigh, 2);
    std::memcpy(wanted + 2, force.macLow, 4);
    uint8_t mine[6];
    m_registers.readBlock(Space::kDeviceMacBytes, mine, sizeof(mine));
    dlog::stamped("check mac addres %02x:%02x:%02x:%02x:%02x:%02x | %02x:%02x:%02x:%02x:%02x:%02x",
                  wanted[0], wanted[1], wanted[2], wanted[3], wanted[4], wanted[5], mine[0], mine[1],
                  mine[2], mine[3], mine[4], mine[5]);
    if (std::memcmp(wanted, mine, sizeof(mine)) != 0) {
        dlog::stamped("target mac address is different. command is ignored.");
        return;
    }

    uint8_t ack[gvcp::kHeaderSize] = {};
    gvcp::writeAckHeader(ack, Status::Success, Command::ForceIpAck, 0, request.header.reqId);
    if (m_transport.sendAck(ack, sizeof(ack), request.sender) < 0)
        return;
    dlog::stamped("send forceip_ack\n");

    const Ipv4 ip = ipv4Of(force.ip);
    const Ipv4 netmask = ipv4Of(force.netmask);
    const Ipv4 gateway = ipv4Of(force.gateway);
    char ipText[16];
    char maskText[16];
    formatIpv4(ip, ipText, sizeof(ipText));
    formatIpv4(netmask, maskText, sizeof(maskText));
    dlog::stamped("--------------------------------------");
    dlog::stamped("ip address : %s", ipText);
    dlog::stamped("netmask : %s", maskText);
    dlog::stamped("--------------------------------------");
    dlog::stamped("stop");
    dlog::stamped("setip");
    if (ip.isUsable() && netmask.isUsable())
        m_network.setStaticAddress(ip, netmask, gateway);
    else
        dlog::print("\t[ERR] invalid ip/netmask");
    // The forced address lasts until the next restart: the persistent registers stay.
    ++m_addressGeneration;
    m_registers.writeBlock(Space::kCurrentIpAddress, force.ip, 4);
    m_registers.writeBlock(Space::kCurrentSubnetMask, force.netmask, 4);
    m_registers.writeBlock(Space::kCurrentDefaultGateway, force.gateway, 4);
    dlog::stamped("start");
}

// ---------------------------------------------------------------------------------------
// Register and memory reads

void GvcpDevice::_readRegister(const Request& request)
{
    if (_repeat(request, Command::ReadRegAck))
        return;
    _expireSilentPrimary(request.sender);
    _beginAck(request.sender);
    m_heartbeat.refresh(request.sender.sin_addr.s_addr, request.sender.sin_port);

    const size_t count = std::min(request.payloadLength / 4, (kAckCapacity - gvcp::kHeaderSize) / 4);
    bool invalid = false;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t address = be32(request.payload + 4 * i) & ~3u;
        uint32_t value = 0;
        if (address == Space::kLinkSpeed) {
            value = static_cast<uint32_t>(m_network.linkSpeed());
        } else if (address < Space::kBootstrapSize) {
            value = m_registers.getValue(address);
        } else if (address < Space::kSpaceEnd) {
            value = _cameraWord(address);
            debugText("< Read register - address = %08x, value = %08x [ts = %lld]\n", address, value,
                      debugTimestampMs());
        } else {
            invalid = true;
        }
        putBe32(m_ack + gvcp::kHeaderSize + 4 * i, value);
    }
    // An address outside the register space leaves the whole read unanswered.
    if (invalid)
        return;
    gvcp::writeAckHeader(m_ack, Status::Success, Command::ReadRegAck,
                         static_cast<uint16_t>(4 * count), request.header.reqId);
    _sendAndCache(request, Command::ReadRegAck, gvcp::kHeaderSize + 4 * count);
}

void GvcpDevice::_readMemory(const Request& request)
{
    if (request.payloadLength < sizeof(gvcp::ReadMemWire))
        return;
    if (_repeat(request, Command::ReadMemAck))
        return;
    gvcp::ReadMemWire read;
    std::memcpy(&read, request.payload, sizeof(read));
    const uint32_t address = be32(read.address);
    const uint32_t count = std::min<uint32_t>(be16(read.count), gvcp::kMaxMemoryAccess);
    if (address >= Space::kSpaceEnd && address < m_registers.memoryWindowBase())
        return; // nothing lives there: no answer, as for READREG

    _expireSilentPrimary(request.sender);
    _beginAck(request.sender);
    putBe32(m_ack + gvcp::kHeaderSize, address);
    // Monitoring hosts may read while another holds control; only exclusive access
    // shuts them out.
    const bool exclusive = (m_registers.getValue(Space::kControlChannelPrivilege) & kCcpExclusive) != 0;
    if (exclusive && !_accessAllowed(request.sender, "read memory")) {
        gvcp::writeAckHeader(m_ack, Status::AccessDenied, Command::ReadMemAck, 4, request.header.reqId);
        _sendAndCache(request, Command::ReadMemAck, gvcp::kHeaderSize + 4);
        return;
    }

    uint8_t* data = m_ack + gvcp::kHeaderSize + 4;
    if (address < Space::kSpaceEnd) {
        // Bytes past the end of the register space read as 0.
        const uint32_t inside = std::min(count, Space::kSpaceEnd - address);
        // A named register's bytes are the service's (texts such as the model name,
        // the firmware version or the RTSP URLs); anything else is the camera block's.
        if (gvcp::isNamedCameraRegister(address)) {
            uint8_t live[gvcp::kMaxMemoryAccess] = {};
            if (_serviceRead(request, address, live, inside) == 0)
                m_registers.writeBlock(address, live, inside);
        }
        m_registers.readBlock(address, data, inside);
    } else {
        // The GenICam window; a read past the archive's padding stays zero.
        _serviceRead(address, data, count);
    }
    gvcp::writeAckHeader(m_ack, Status::Success, Command::ReadMemAck,
                         static_cast<uint16_t>(4 + count), request.header.reqId);
    _sendAndCache(request, Command::ReadMemAck, gvcp::kHeaderSize + 4 + count);
}

// ---------------------------------------------------------------------------------------
// Writes

void GvcpDevice::_writeMemory(const Request& request)
{
    if (request.payloadLength < 4)
        return;
    if (_repeat(request, Command::WriteMemAck))
        return;
    const uint32_t address = be32(request.payload);
    const uint32_t length =
        std::min<uint32_t>(static_cast<uint32_t>(request.payloadLength - 4), gvcp::kMaxMemoryAccess);
    const uint8_t* data = request.payload + 4;

    _expireSilentPrimary(request.sender);
    _beginAck(request.sender);
    if (!_accessAllowed(request.sender, "write memory")) {
        gvcp::writeAckHeader(m_ack, Status::AccessDenied, Command::WriteMemAck, 4, request.header.reqId);
        _sendAndCache(request, Command::WriteMemAck, gvcp::kHeaderSize + 4);
        return;
    }

    if (address == Space::kUserDefinedName) {
        if (length <= Space::kUserDefinedNameSize) {
            m_registers.writeBlock(address, data, length);
            m_registers.saveBootstrap();
        }
    } else if (address < Space::kBootstrapSize) {
        m_registers.writeBlock(address, data, std::min(length, Space::kBootstrapSize - address));
    } else if (address < Space::kSpaceEnd) {
        const uint32_t inside = std::min(length, Space::kSpaceEnd - address);
        m_registers.writeBlock(address, data, inside);
        _serviceWrite(request, address, data, inside);
        dlog::stamped("write mem  | 0x%08x, len = %u", address, inside);
    }
    gvcp::writeAckHeader(m_ack, Status::Success, Command::WriteMemAck, 4, request.header.reqId);
    putBe32(m_ack + gvcp::kHeaderSize, length & 0xFFFF);
    _sendAndCache(request, Command::WriteMemAck, gvcp::kHeaderSize + 4);
}

void GvcpDevice::_writeRegister(const Request& request)
{
    if (_repeat(request, Command::WriteRegAck))
        return;
    const size_t pairs = std::min(request.payloadLength / 8, (kAckCapacity - gvcp::kHeaderSize) / 8);
    if (request.header.length % 8 != 0)
        dlog::stamped("invalid packet size %d/%d", request.header.length, request.header.length / 8 * 8);

    _expireSilentPrimary(request.sender);
    _beginAck(request.sender);
    uint32_t index = 0;
    Status status = Status::Success;
    char from[24];
    formatSender(request.sender, from, sizeof(from));
    for (size_t i = 0; i < pairs; ++i) {
        const uint32_t address = be32(request.payload + 8 * i) & ~3u;
        const uint32_t value = be32(request.payload + 8 * i + 4);
        debugText("> Write register - address = %08x, value = %08x [ts = %lld]\n", address, value,
                  debugTimestampMs());
        if (address == Space::kControlChannelPrivilege)
            _checkHeartbeat();
        if (!_accessAllowed(request.sender, "write register")) {
            status = Status::AccessDenied;
            break;
        }
        m_heartbeat.refresh(request.sender.sin_addr.s_addr, request.sender.sin_port);

        if (address < Space::kBootstrapSize) {
            if (!_writeBootstrap(address, value, request.sender, status))
                break;
            ++index;
            dlog::stamped("write reg  | 0x%08x <= 0x%08x [%s]", address, value, from);
        } else if (address < Space::kSpaceEnd) {
            dlog::stamped("write reg  | 0x%08x <= 0x%08x [cid = %d]\n", address, value, request.header.reqId);
            _writeCamera(request, address, value);
            ++index;
        } else {
            dlog::stamped("write reg  | 0x%08x => invalid address [cid = %d]", address, request.header.reqId);
        }
    }
    gvcp::writeAckHeader(m_ack, status, Command::WriteRegAck, 4, request.header.reqId);
    putBe32(m_ack + gvcp::kHeaderSize, index & 0xFFFF);
    _sendAndCache(request, Command::WriteRegAck, gvcp::kHeaderSize + 4);
}

bool GvcpDevice::_writeBootstrap(uint32_t address, uint32_t value, const sockaddr_in& sender,
                                 Status& status)
{
    const Ipv4 ip = ipv4OfValue(value);
    char text[16];
    formatIpv4(ip, text, sizeof(text));
    const uint8_t first = ip.octet[0];
    const uint8_t last = ip.octet[3];
    const char* refusal = nullptr;
    switch (address) {
    case Space::kControlChannelPrivilege:
        _writeCcp(value, sender);
        break;
    case Space::kPersistentIpAddress:
        if (first == 0 || first > 223)
            refusal = "Invalid IP Address : %s\n";
        else if (last == 255)
            refusal = "Cannot set broadcast IP Address : %s\n";
        break;
    case Space::kPersistentSubnetMask:
        if (first == 0)
            refusal = "Invalid IP Address : %s\n";
        else if (last == 255)
            refusal = "Cannot set broadcast IP Address : %s\n";
        break;
    case Space::kPersistentDefaultGateway:
        if (first > 223)
            refusal = "Invalid IP Address : %s\n";
        break;
    default:
        break;
    }
    if (refusal != nullptr) {
        // The old value stays, and the host learns that this one was not taken.
        dlog::print(refusal, text);
        status = Status::InvalidParameter;
        return false;
    }
    // Stored as it is taken, so that a host reads back the timeout in force.
    if (address == Space::kHeartbeatTimeout)
        value = Heartbeat::boundTimeout(value);
    m_registers.setRaw(address, htonl(value));

    switch (address) {
    case Space::kStreamChannelPort0:
    case Space::kStreamChannelDestination0: {
        uint8_t destination[4];
        m_registers.readBlock(Space::kStreamChannelDestination0, destination, sizeof(destination));
        const uint32_t port = m_registers.getValue(Space::kStreamChannelPort0);
        m_stream.setTarget(destination, static_cast<uint16_t>(port & 0xFFFF));
        dlog::stamped("   target address = %d.%d.%d.%d %u", destination[0], destination[1],
                      destination[2], destination[3], port);
        break;
    }
    case Space::kStreamChannelPacketDelay0:
        m_stream.setPacketDelay(_packetDelayNs(value));
        break;
    case Space::kHeartbeatTimeout:
        m_heartbeat.setTimeout(value);
        break;
    case Space::kStreamChannelPacketSize0:
        _setPacketSize(value);
        break;
    default:
        break;
    }
    if (Space::isPersistedRegister(address))
        m_registers.saveBootstrap();
    return true;
}

void GvcpDevice::_writeCamera(const Request& request, uint32_t address, uint32_t value)
{
    if (address == REG_ACQUISITION_START) {
        _startAcquisition(request, address, value);
    } else if (address == REG_ACQUISITION_STOP) {
        _serviceWrite(address, &value, sizeof(value));
        _setStreaming(false);
    } else if (gvcp::isLiveWrite(address)) {
        _serviceWrite(request, address, &value, sizeof(value));
        m_registers.setValue(address, value);
        dlog::stamped("write amba reg | 0x%08x => 0x%08x", address, value);
    } else {
        m_registers.setValue(address, value);
    }
}

void GvcpDevice::initPacketSize(int mtu)
{
    m_registers.setValue(Space::kStreamChannelPacketSize0, static_cast<uint32_t>(mtu) | kPacketSizeFlags);
    m_stream.setPacketSize(mtu - kIpHeaderSize);
}

uint32_t GvcpDevice::_packetDelayNs(uint32_t ticks) const
{
    // Hosts compute SCPD from the delay they want and the timestamp tick frequency this
    // device advertises, so it counts in those ticks.
    const uint64_t frequency =
        (static_cast<uint64_t>(m_registers.getValue(Space::kTimestampTickFrequencyHigh)) << 32) |
        m_registers.getValue(Space::kTimestampTickFrequencyLow);
    if (frequency == 0)
        return ticks;
    // Below 2^62: no overflow.
    const uint64_t ns = static_cast<uint64_t>(ticks) * 1000000000u / frequency;
    return ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
}

void GvcpDevice::_setPacketSize(uint32_t value)
{
    // GigE Vision's packet size counts the IP and UDP headers: it is the MTU the packets
    // need, and the stream channel's own size starts after the IP header.
    uint32_t limit = _cameraWord(REG_GVSP_PACKET_SIZE_MAX);
    if (limit < static_cast<uint32_t>(kMinPacketSize))
        limit = NetworkSetup::kDefaultMtu;
    uint32_t size = value & 0xFFFF;
    if (size < static_cast<uint32_t>(kMinPacketSize) || size > limit)
        size = limit;
    dlog::level('I', "set mtu to %u\n", size);
    const int mtu = m_network.setMtu(static_cast<int>(size));
    dlog::level('I', "current mtu = %d\n", mtu);
    initPacketSize(mtu);
}

void GvcpDevice::_keepHostWaiting(const Request& request, const std::function<void()>& work)
{
    m_serviceBusy = true;
    std::thread worker([this, &work] {
        platform::nameThisThread("gvcp work");
        work();
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_serviceBusy = false;
        m_serviceDone.notify_all();
    });
    {
        // A register whose action runs the board's tools (a trigger-mode change, an
        // acquisition start) can outlast the host's timeout: the host is kept waiting with
        // PENDING_ACK. Built apart so the duplicate cache keeps its entry.
        std::unique_lock<std::mutex> lock(m_serviceMutex);
        while (!platform::waitFor(m_serviceDone, lock, int64_t(kPendingAckPeriodMs) * 1000000,
                                  [this] { return !m_serviceBusy; })) {
            uint8_t pending[gvcp::kHeaderSize + 4] = {};
            gvcp::writeAckHeader(pending, Status::Success, Command::PendingAck, 4, request.header.reqId);
            putBe32(pending + gvcp::kHeaderSize, kPendingAckTimeMs);
            m_transport.sendAck(pending, sizeof(pending), request.sender);
        }
    }
    worker.join();
    // The host waited on this answer all along: however long the access took (a user
    // set's whole push), its heartbeat timeout counts from now, not from the request.
    m_heartbeat.refresh(request.sender.sin_addr.s_addr, request.sender.sin_port);
}

int GvcpDevice::_serviceWrite(const Request& request, uint32_t address, const void* data, uint32_t length)
{
    int result = -1;
    _keepHostWaiting(request, [&] { result = _serviceWrite(address, data, length); });
    return result;
}

int GvcpDevice::_serviceRead(const Request& request, uint32_t address, void* destination, uint32_t length)
{
    int result = -1;
    _keepHostWaiting(request, [&] { result = _serviceRead(address, destination, length); });
    return result;
}

void GvcpDevice::_startAcquisition(const Request& request, uint32_t address, uint32_t value)
{
    _serviceWrite(request, address, &value, sizeof(value));
    if (!m_streaming) {
        m_tcpMode = _cameraWord(REG_TCP_STREAM_MODE);
        _setStreaming(true);
    }
}

void GvcpDevice::_setStreaming(bool on)
{
    if (m_streaming == on)
        return;
    dlog::stamped(on ? "---------------- start streaming." : "---------------- stop streaming.");
    m_streaming = on;
}

void GvcpDevice::stopStreaming()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    _setStreaming(false);
}

// ---------------------------------------------------------------------------------------
// Control privilege

bool GvcpDevice::_primaryRegistered() const
{
    return m_registers.getRaw(Space::kPrimaryApplicationIpAddress) != 0;
}

bool GvcpDevice::_isPrimary(const sockaddr_in& sender) const
{
    return m_registers.getRaw(Space::kPrimaryApplicationIpAddress) == sender.sin_addr.s_addr &&
           (m_registers.getValue(Space::kPrimaryApplicationPort) & 0xFFFF) == ntohs(sender.sin_port);
}

bool GvcpDevice::_accessAllowed(const sockaddr_in& sender, const char* what)
{
    if (!_primaryRegistered() || _isPrimary(sender))
        return true;
    uint8_t primary[4];
    m_registers.readBlock(Space::kPrimaryApplicationIpAddress, primary, sizeof(primary));
    char from[24];
    formatSender(sender, from, sizeof(from));
    dlog::stamped("access denied (%s) - current primary app ip = %d.%d.%d.%d:%u, request client ip = %s\n",
                  what, primary[0], primary[1], primary[2], primary[3],
                  m_registers.getValue(Space::kPrimaryApplicationPort) & 0xFFFF, from);
    return false;
}

void GvcpDevice::_expireSilentPrimary(const sockaddr_in& sender)
{
    // A primary application that crashed never releases control: whoever asks next
    // finds it expired, not only a host that writes CCP.
    if (_primaryRegistered() && !_isPrimary(sender) && !m_heartbeat.isAlive())
        _dropPrimary();
}

void GvcpDevice::_checkHeartbeat()
{
    if (m_heartbeat.isAlive())
        return;
    if (_primaryRegistered() || m_streaming)
        _dropPrimary();
}

void GvcpDevice::_dropPrimary()
{
    m_registers.setValue(Space::kControlChannelPrivilege, 0);
    m_registers.setValue(Space::kPrimaryApplicationPort, 0);
    m_registers.setValue(Space::kPrimaryApplicationIpAddress, 0);
    m_heartbeat.reset();
    m_stream.setTarget(nullptr, 0);
    const uint32_t stopped = 0;
    _serviceWrite(REG_ACQUISITION_STATUS, &stopped, sizeof(stopped));
    _setStreaming(false);
}

void GvcpDevice::_grant(const sockaddr_in& sender)
{
    if (m_registers.getValue(Space::kPrimaryApplicationPort) != 0) {
        // Only the primary itself gets this far: it asked for what it holds.
        dlog::print("------------------------------------------------");
        dlog::print("------------------------------------------------");
        dlog::print("                            access denied\n");
        return;
    }
    m_registers.setRaw(Space::kPrimaryApplicationIpAddress, sender.sin_addr.s_addr);
    m_registers.setValue(Space::kPrimaryApplicationPort, ntohs(sender.sin_port));
    m_heartbeat.arm(sender.sin_addr.s_addr, sender.sin_port, m_registers.getValue(Space::kHeartbeatTimeout));
}

void GvcpDevice::_writeCcp(uint32_t value, const sockaddr_in& sender)
{
    if (!m_heartbeat.isAlive())
        _setStreaming(false);
    if ((value & kCcpExclusive) != 0)
        _grant(sender);
    if ((value & kCcpControl) != 0)
        _grant(sender);
    if (value == 0) {
        // The host that releases control is done with the stream as well: nothing more
        // goes to it, also when no other host takes control after it.
        if (_primaryRegistered())
            _dropPrimary();
        m_registers.setValue(Space::kPrimaryApplicationIpAddress, 0);
        m_registers.setValue(Space::kPrimaryApplicationPort, 0);
        m_heartbeat.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Packet resend

void GvcpDevice::_packetResend(const Request& request)
{
    if (request.payloadLength < gvcp::kPacketResendShortSize)
        return;
    gvcp::PacketResendWire resend{};
    std::memcpy(&resend, request.payload, std::min(request.payloadLength, sizeof(resend)));
    ResendRequest entry;
    entry.blockId = request.payloadLength >= sizeof(resend) ? gvcp::be64(resend.blockId64)
                                                            : be16(resend.blockId16);
    entry.firstPacketId = be32(resend.firstPacketId);
    entry.lastPacketId = be32(resend.lastPacketId);
    dlog::print("packet resend cmd recved - %llu, %u %u\n", static_cast<unsigned long long>(entry.blockId),
                entry.firstPacketId, entry.lastPacketId);
    {
        std::lock_guard<std::mutex> lock(m_resendMutex);
        if (m_resendQueue.size() >= kMaxResendRequests)
            m_resendQueue.pop_front();
        m_resendQueue.push_back(entry);
        m_resendWaiting = true;
    }
    if (m_resendListener)
        m_resendListener();
}

std::vector<ResendRequest> GvcpDevice::takeResendRequests()
{
    std::lock_guard<std::mutex> lock(m_resendMutex);
    std::vector<ResendRequest> out(m_resendQueue.begin(), m_resendQueue.end());
    m_resendQueue.clear();
    m_resendWaiting = false;
    return out;
}

// ---------------------------------------------------------------------------------------

int GvcpDevice::_serviceRead(uint32_t address, void* destination, uint32_t length)
{
    return m_service != nullptr ? m_service->readRegister(address, destination, length) : -1;
}

uint32_t GvcpDevice::_cameraWord(uint32_t address)
{
    uint32_t live = 0;
    if (gvcp::isLiveRead(address) && _serviceRead(address, &live, sizeof(live)) == 0)
        m_registers.setValue(address, live);
    return m_registers.getValue(address);
}

int GvcpDevice::_serviceWrite(uint32_t address, const void* data, uint32_t length)
{
    return m_service != nullptr ? m_service->writeRegister(address, data, length) : -1;
}
