// GVCP command handling: discovery, forced IP, register and memory access, packet-resend
// requests, control privilege and the acquisition start.
#include "gev/GvcpDevice.h"

#include "debug/DebuggingServer.h"
#include "gev/GvcpLiveRegisters.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"
#include "registers/Registers.h"
#include "service/areas/StreamGeometry.h"
#include "util/StartThread.h"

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

// What a host is told of a write the device service did not take.
Status statusOfServiceWrite(int result)
{
    if (result == 0)
        return Status::Success;
    return result == RegisterAccess::kNotSaved ? Status::Error : Status::InvalidParameter;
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
    stopWorker();
}

// ---------------------------------------------------------------------------------------
// Dispatcher

void GvcpDevice::handleDatagram(const uint8_t* data, size_t size, const sockaddr_in& sender,
                                int64_t arrivalNs)
{
    gvcp::CommandHeader header;
    if (!gvcp::parseCommandHeader(data, size, &header))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Request request{header, data + gvcp::kHeaderSize,
                          std::min<size_t>(header.length, size - gvcp::kHeaderSize), sender, arrivalNs};

    // Hosts send resend requests from their stream socket, with flags of their own.
    if (header.command == static_cast<uint16_t>(Command::PacketResend)) {
        procCmd_packetResend(request);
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
        procCmd_discovery(request);
        break;
    case Command::ForceIp:
        // Any host may send these, for any camera, as fast as it likes: its lines are
        // held to the log's rate limit whatever the sender or the MAC address.
        dlog::stampedRepeating("recv forceip_cmd from %s\n", from);
        procCmd_forceIp(request);
        break;
    case Command::ReadReg:
        procCmd_readRegister(request);
        break;
    case Command::WriteReg:
        dlog::stamped("receive write_register_cmd from %s", from);
        procCmd_writeRegister(request);
        break;
    case Command::ReadMem:
        procCmd_readMemory(request);
        break;
    case Command::WriteMem:
        dlog::stamped("receive write_memory_cmd from %s", from);
        procCmd_writeMemory(request);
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
    // A retry. Sent before the answer left (it waited while a slow command ran), it
    // will be answered by that answer: a second copy would be one answer too many.
    // Otherwise the host lost the answer, so it gets the same one again; nothing runs
    // twice either way.
    entry->lastUse = ++m_cacheClock;
    if (request.arrivalNs != 0 && request.arrivalNs < entry->sentNs)
        return true;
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
    // On the clock the arrivals are told on: the wall clock may be stepped between the
    // two.
    entry.sentNs = platform::monotonicNs();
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

void GvcpDevice::procCmd_discovery(const Request& request)
{
    const Discovery discovery{request.header.reqId, request.sender,
                              (request.header.flags & gvcp::kFlagAllowBroadcastAck) != 0};
    if (_workerRunning()) {
        // The answer carries the interface as it is now, which takes shell commands to
        // learn: the worker asks and answers, this thread goes on.
        std::lock_guard<std::mutex> lock(m_workMutex);
        if (m_discoveries.size() < kMaxWaitingDiscoveries)
            m_discoveries.push_back(discovery);
        m_workWake.notify_all();
        return;
    }
    InterfaceInfo info;
    m_network.readInterfaceInfo(info);
    storeInterfaceInfo(info);
    _answerDiscovery(discovery);
}

void GvcpDevice::_answerDiscovery(const Discovery& discovery)
{
    uint8_t ack[gvcp::kHeaderSize + gvcp::kDiscoveryDataSize] = {};
    gvcp::writeAckHeader(ack, Status::Success, Command::DiscoveryAck, gvcp::kDiscoveryDataSize,
                         discovery.reqId);
    m_registers.readBlock(0, ack + gvcp::kHeaderSize, gvcp::kDiscoveryDataSize);
    bool sent = false;
    if (discovery.broadcast) {
        // A host on another subnet can only hear a broadcast; where no route for one
        // exists (an interface without a default route), the host still gets its answer.
        sent = m_transport.broadcastAck(ack, sizeof(ack), ntohs(discovery.sender.sin_port)) >= 0;
    }
    if (!sent)
        m_transport.sendAck(ack, sizeof(ack), discovery.sender);
}

bool GvcpDevice::_workerRunning()
{
    std::lock_guard<std::mutex> lock(m_workMutex);
    return m_workerStarted;
}

void GvcpDevice::_workerLoop()
{
    platform::nameThisThread("gvcp worker");
    for (;;) {
        int64_t waitNs;
        {
            // A primary application that died never writes again: its control ends
            // when its heartbeat expires, whether another host asks or not. Without
            // one there is nothing to wait for but work.
            std::lock_guard<std::mutex> lock(m_mutex);
            waitNs = _expireDeadPrimary();
        }
        std::unique_lock<std::mutex> work(m_workMutex);
        const auto due = [this] {
            return m_workerStop || !m_discoveries.empty() || m_forceWaiting || m_heartbeatMoved;
        };
        if (waitNs < 0)
            m_workWake.wait(work, due);
        else
            platform::waitFor(m_workWake, work, waitNs, due);
        if (m_workerStop)
            return;
        m_heartbeatMoved = false;
        std::vector<Discovery> discoveries;
        discoveries.swap(m_discoveries);
        const bool force = m_forceWaiting;
        m_forceWaiting = false;
        const gvcp::ForceIpWire forced = m_force;
        const uint16_t forceReqId = m_forceReqId;
        const sockaddr_in forceSender = m_forceSender;
        work.unlock();

        if (force)
            _applyForceIp(forced, forceReqId, forceSender);
        if (!discoveries.empty()) {
            uint64_t generation;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                generation = m_addressGeneration;
            }
            // One query serves every discovery that waited for it.
            InterfaceInfo info;
            m_network.readInterfaceInfo(info);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (generation == m_addressGeneration)
                storeInterfaceInfo(info);
            for (const Discovery& discovery : discoveries)
                _answerDiscovery(discovery);
        }
    }
}

int64_t GvcpDevice::_expireDeadPrimary()
{
    if (!_primaryRegistered())
        return -1;
    if (!m_heartbeat.isAlive()) {
        _dropPrimary();
        return -1;
    }
    return static_cast<int64_t>(m_heartbeat.leftMs()) * 1000000;
}

void GvcpDevice::_heartbeatMoved()
{
    std::lock_guard<std::mutex> lock(m_workMutex);
    m_heartbeatMoved = true;
    m_workWake.notify_all();
}

void GvcpDevice::startWorker()
{
    std::lock_guard<std::mutex> lock(m_workMutex);
    if (m_workerStarted)
        return;
    m_workerStop = false;
    m_workerStarted = true;
    m_worker = std::thread(&GvcpDevice::_workerLoop, this);
}

void GvcpDevice::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_workMutex);
        if (!m_workerStarted)
            return;
        m_workerStop = true;
        m_workerStarted = false;
        m_discoveries.clear();
        m_forceWaiting = false;
        m_workWake.notify_all();
    }
    m_worker.join();
}

void GvcpDevice::procCmd_forceIp(const Request& request)
{
    if (request.payloadLength < sizeof(gvcp::ForceIpWire))
        return;
    gvcp::ForceIpWire force;
    std::memcpy(&force, request.payload, sizeof(force));
    uint8_t wanted[6];
    std::memcpy(wanted, force.macHigh, 2);
    std::memcpy(wanted + 2, force.macLow, 4);
    // The interface's MAC address is read at start and never changes: a datagram meant
    // for another camera costs this comparison and its rate-limited lines, nothing more.
    uint8_t mine[6];
    m_registers.readBlock(Space::kDeviceMacBytes, mine, sizeof(mine));
    dlog::stampedRepeating("check mac addres %02x:%02x:%02x:%02x:%02x:%02x | %02x:%02x:%02x:%02x:%02x:%02x",
                           wanted[0], wanted[1], wanted[2], wanted[3], wanted[4], wanted[5], mine[0], mine[1],
                           mine[2], mine[3], mine[4], mine[5]);
    if (std::memcmp(wanted, mine, sizeof(mine)) != 0) {
        dlog::stampedRepeating("target mac address is different. command is ignored.");
        return;
    }

    // The forced address lasts until the next restart: the persistent registers stay. The
    // registers take it at once, so that every later request sees it.
    ++m_addressGeneration;
    m_registers.writeBlock(Space::kCurrentIpAddress, force.ip, 4);
    m_registers.writeBlock(Space::kCurrentSubnetMask, force.netmask, 4);
    m_registers.writeBlock(Space::kCurrentDefaultGateway, force.gateway, 4);
    if (_workerRunning()) {
        // Setting the address runs shell commands: the worker answers and does it; a
        // newer FORCEIP replaces one that has not been applied yet.
        std::lock_guard<std::mutex> lock(m_workMutex);
        m_force = force;
        m_forceReqId = request.header.reqId;
        m_forceSender = request.sender;
        m_forceWaiting = true;
        m_workWake.notify_all();
        return;
    }
    _applyForceIp(force, request.header.reqId, request.sender);
}

void GvcpDevice::_applyForceIp(const gvcp::ForceIpWire& force, uint16_t reqId, const sockaddr_in& sender)
{
    uint8_t ack[gvcp::kHeaderSize] = {};
    gvcp::writeAckHeader(ack, Status::Success, Command::ForceIpAck, 0, reqId);
    if (m_transport.sendAck(ack, sizeof(ack), sender) < 0)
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
    dlog::stamped("start");
}

// ---------------------------------------------------------------------------------------
// Register and memory reads

void GvcpDevice::procCmd_readRegister(const Request& request)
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

void GvcpDevice::procCmd_readMemory(const Request& request)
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
        _refreshCameraRange(address, inside);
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

void GvcpDevice::_refreshCameraRange(uint32_t address, uint32_t count)
{
    const uint32_t end = address + count;
    if (end <= Space::kCameraBase)
        return;
    // Each live register the range touches, from the word that holds its first byte: a
    // word's bytes go into the block in network order (the service gives host order), a
    // text's or a byte block's as they are.
    uint32_t at = std::max(address, Space::kCameraBase) & ~3u;
    while (at < end) {
        const uint32_t width = gvcp::namedRegisterWidth(at);
        if (width == 0 || gvcp::isNamedWord(at)) {
            _cameraWord(at);
            at += 4;
            continue;
        }
        // From the word that holds the range's first byte: up to three bytes more than
        // the range, which a host may start anywhere in a block.
        uint8_t live[gvcp::kMaxMemoryAccess + 3] = {};
        const uint32_t length =
            std::min({width, Space::kSpaceEnd - at, end - at, static_cast<uint32_t>(sizeof(live))});
        if (_serviceRead(at, live, length) == 0)
            m_registers.writeBlock(at, live, length);
        at += width;
    }
}

GvcpDevice::CameraUnit GvcpDevice::_cameraUnitAt(uint32_t address)
{
    CameraUnit unit{};
    if (gvcp::namedRegisterHolding(address, &unit.first, &unit.width)) {
        unit.kind = gvcp::isNamedWord(unit.first) ? CameraUnit::kWord : CameraUnit::kRegisterBytes;
        return unit;
    }
    // A word of the fixed lists has a write action as a named one has; any other byte
    // lives only in the camera block.
    unit.first = address & ~3u;
    unit.width = 4;
    unit.kind = gvcp::isLiveWrite(unit.first) || gvcp::isLiveRead(unit.first) ? CameraUnit::kWord
                                                                              : CameraUnit::kStoredBytes;
    return unit;
}

gvcp::Status GvcpDevice::_checkCameraRange(uint32_t address, uint32_t end)
{
    for (uint32_t at = address; at < end;) {
        const CameraUnit unit = _cameraUnitAt(at);
        if (unit.kind != CameraUnit::kStoredBytes && gvcp::isReadOnlyCameraRegister(unit.first))
            return Status::WriteProtect;
        if (unit.kind == CameraUnit::kWord) {
            // Part of a word is no value its action could take.
            if (unit.first < address || end - unit.first < 4)
                return Status::BadAlignment;
            if (_regionLocked(unit.first))
                return Status::WriteProtect;
        }
        // The capture command's action takes the record from its first byte.
        if (unit.first == REG_CAPTURE_COMMAND && at != unit.first)
            return Status::BadAlignment;
        at = unit.first + unit.width;
    }
    return Status::Success;
}

gvcp::Status GvcpDevice::_writeCameraRange(const Request& request, uint32_t address, const uint8_t* data,
                                           uint32_t length, uint32_t* written)
{
    *written = 0;
    const uint32_t end = address + length;
    // Every register the range touches is checked before any is written: a refused write
    // changes nothing.
    const Status checked = _checkCameraRange(address, end);
    if (checked != Status::Success) {
        dlog::stamped("write mem  | 0x%08x, len = %u refused (0x%04x)", address, length,
                      static_cast<unsigned>(checked));
        return checked;
    }
    dlog::stamped("write mem  | 0x%08x, len = %u", address, length);
    for (uint32_t at = address; at < end;) {
        const CameraUnit unit = _cameraUnitAt(at);
        const uint32_t stop = std::min(end, unit.first + unit.width);
        const uint8_t* bytes = data + (at - address);
        if (unit.kind == CameraUnit::kWord) {
            // The same write a WRITEREG of this word makes.
            const Status status = _writeCamera(request, at, be32(bytes));
            if (status != Status::Success)
                return status;
        } else if (unit.kind == CameraUnit::kRegisterBytes) {
            // A text or a byte block (the capture command record) as it came; the block
            // takes it once the service did.
            const int result = _serviceWrite(request, at, bytes, stop - at);
            if (result != 0)
                return statusOfServiceWrite(result);
            m_registers.writeBlock(at, bytes, stop - at);
        } else {
            m_registers.writeBlock(at, bytes, stop - at);
        }
        *written = stop - address;
        at = stop;
    }
    return Status::Success;
}

gvcp::Status GvcpDevice::_writeBootstrapRange(const Request& request, uint32_t address, const uint8_t* data,
                                              uint32_t length, uint32_t* written)
{
    *written = 0;
    const uint32_t end = address + length;
    // Checked whole first, as in the camera block: the bootstrap's words are taken whole
    // (each through what a WRITEREG of it does), and the user-defined name only from its
    // first byte, where its save is made.
    for (uint32_t at = address & ~3u; at < end; at += 4) {
        if (isReadOnlyBootstrap(at))
            return Status::WriteProtect;
        const bool inName = at >= Space::kUserDefinedName && at < Space::kUserDefinedName + Space::kUserDefinedNameSize;
        if (at < address || end - at < 4 || inName)
            return Status::BadAlignment;
    }
    for (uint32_t at = address; at < end; at += 4) {
        const Status status = _writeBootstrap(at, be32(data + (at - address)), request.sender);
        if (status != Status::Success)
            return status;
        *written = at + 4 - address;
    }
    return Status::Success;
}

void GvcpDevice::procCmd_writeMemory(const Request& request)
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

    Status status = Status::Success;
    uint32_t written = 0;
    if (address == Space::kUserDefinedName) {
        if (length > Space::kUserDefinedNameSize) {
            status = Status::InvalidParameter;
        } else {
            written = length;
            uint8_t before[Space::kUserDefinedNameSize];
            m_registers.readBlock(address, before, sizeof(before));
            m_registers.writeBlock(address, data, length);
            if (m_registers.saveBootstrap() != 0) {
                // Gone at the next restart: the host learns it, and reads the old name.
                m_registers.writeBlock(address, before, sizeof(before));
                dlog::print("user-defined name not saved, the old one stays");
                status = Status::Error;
                written = 0;
            }
        }
    } else if (address < Space::kBootstrapSize) {
        status = _writeBootstrapRange(request, address, data, std::min(length, Space::kBootstrapSize - address),
                                      &written);
    } else if (address < Space::kSpaceEnd) {
        status = _writeCameraRange(request, address, data, std::min(length, Space::kSpaceEnd - address),
                                   &written);
    }
    // Reserved and index: the bytes written, which a refused write leaves at 0.
    gvcp::writeAckHeader(m_ack, status, Command::WriteMemAck, 4, request.header.reqId);
    putBe32(m_ack + gvcp::kHeaderSize, written & 0xFFFF);
    _sendAndCache(request, Command::WriteMemAck, gvcp::kHeaderSize + 4);
}

void GvcpDevice::procCmd_writeRegister(const Request& request)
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
    for (size_t i = 0; i < pairs && status == Status::Success; ++i) {
        const uint32_t address = be32(request.payload + 8 * i) & ~3u;
        const uint32_t value = be32(request.payload + 8 * i + 4);
        debugText("> Write register - address = %08x, value = %08x [ts = %lld]\n", address, value,
                  debugTimestampMs());
        if (address == Space::kControlChannelPrivilege)
            checkHeartbeat();
        if (!_accessAllowed(request.sender, "write register")) {
            status = Status::AccessDenied;
            break;
        }
        m_heartbeat.refresh(request.sender.sin_addr.s_addr, request.sender.sin_port);

        if (address < Space::kBootstrapSize) {
            status = _writeBootstrap(address, value, request.sender);
            if (status != Status::Success)
                break;
            ++index;
            dlog::stamped("write reg  | 0x%08x <= 0x%08x [%s]", address, value, from);
        } else if (address < Space::kSpaceEnd) {
            dlog::stamped("write reg  | 0x%08x <= 0x%08x [cid = %d]\n", address, value, request.header.reqId);
            // A write the camera did not carry out is not counted, and ends the list.
            status = _writeCamera(request, address, value);
            if (status == Status::Success)
                ++index;
        } else {
            dlog::stamped("write reg  | 0x%08x => invalid address [cid = %d]", address, request.header.reqId);
        }
    }
    gvcp::writeAckHeader(m_ack, status, Command::WriteRegAck, 4, request.header.reqId);
    putBe32(m_ack + gvcp::kHeaderSize, index & 0xFFFF);
    _sendAndCache(request, Command::WriteRegAck, gvcp::kHeaderSize + 4);
}

bool GvcpDevice::isReadOnlyBootstrap(uint32_t address)
{
    // What only the device sets: its identity (version, mode, MAC address, interface
    // capability), the current address (DHCP, a FORCEIP), its texts and the description's
    // URLs, the channel counts, link speed, capabilities, tick frequency and the manifest.
    struct Range {
        uint32_t first;
        uint32_t end;
    };
    static constexpr Range kReadOnly[] = {
        {Space::kVersion, Space::kNetworkInterfaceConfiguration},
        {Space::kCurrentIpAddress, Space::kCurrentIpAddress + 4},
        {Space::kCurrentSubnetMask, Space::kCurrentSubnetMask + 4},
        {Space::kCurrentDefaultGateway, Space::kUserDefinedName},
        {Space::kFirstUrl, Space::kNumberOfNetworkInterfaces + 4},
        {Space::kLinkSpeed, Space::kLinkSpeed + 4},
        {Space::kNumberOfMessageChannels, Space::kNumberOfStreamChannels + 4},
        {Space::kGvspCapability, Space::kGvspCapability + 4},
        {Space::kGvcpCapability, Space::kGvcpCapability + 4},
        {Space::kTimestampTickFrequencyHigh, Space::kTimestampTickFrequencyLow + 4},
        {Space::kManifestTable, Space::kBootstrapSize},
    };
    for (const Range& range : kReadOnly) {
        if (address >= range.first && address < range.end)
            return true;
    }
    return false;
}

Status GvcpDevice::_writeBootstrap(uint32_t address, uint32_t value, const sockaddr_in& sender)
{
    if (isReadOnlyBootstrap(address)) {
        dlog::stamped("write reg  | 0x%08x: read-only", address);
        return Status::WriteProtect;
    }
    const Ipv4 ip = ipv4OfValue(value);
    char text[16];
    formatIpv4(ip, text, sizeof(text));
    const uint8_t first = ip.octet[0];
    const uint8_t last = ip.octet[3];
    const char* refusal = nullptr;
    switch (address) {
    case Space::kControlChannelPrivilege:
        writeCCP(value, sender);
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
    case Space::kGvspConfiguration:
        // Every block goes with 64-bit ids; the capability says 16-bit ones are not offered.
        if ((value & Space::kGvsp64BitBlockIds) == 0) {
            dlog::print("GVSP configuration 0x%08x: 16-bit block ids are not supported\n", value);
            return Status::InvalidParameter;
        }
        break;
    case Space::kStreamChannelPacketSize0:
        // Sets the interface's MTU and stores what it took.
        return _setPacketSize(value);
    default:
        break;
    }
    if (refusal != nullptr) {
        // The old value stays, and the host learns that this one was not taken.
        dlog::print(refusal, text);
        return Status::InvalidParameter;
    }
    // Stored as it is taken, so that a host reads back the timeout in force.
    if (address == Space::kHeartbeatTimeout)
        value = Heartbeat::boundTimeout(value);
    const uint32_t before = m_registers.getRaw(address);
    m_registers.setRaw(address, htonl(value));
    if (Space::isPersistedRegister(address) && m_registers.saveBootstrap() != 0) {
        // Gone at the next restart: the old value stays in force and reads back.
        m_registers.setRaw(address, before);
        dlog::print("write reg | 0x%08x not saved, the old value stays", address);
        return Status::Error;
    }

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
        _heartbeatMoved();
        break;
    default:
        break;
    }
    return Status::Success;
}

Status GvcpDevice::_writeCamera(const Request& request, uint32_t address, uint32_t value)
{
    if (address == REG_ACQUISITION_START)
        return _startAcquisition(request, address, value);
    if (address == REG_ACQUISITION_STOP) {
        const int result = _serviceWrite(address, &value, sizeof(value));
        _setStreaming(false);
        return statusOfServiceWrite(result);
    }
    if (_regionLocked(address)) {
        // Under a fixed resolution code the camera sets stream 1's geometry itself: the
        // written value would only be overridden. The GenICam file locks these features.
        dlog::stamped("write reg  | 0x%08x: locked by the resolution code", address);
        return Status::WriteProtect;
    }
    if (gvcp::isLiveWrite(address)) {
        const Status status = statusOfServiceWrite(_serviceWrite(request, address, &value, sizeof(value)));
        if (status != Status::Success) {
            dlog::stamped("write amba reg | 0x%08x => 0x%08x refused", address, value);
            return status;
        }
        m_registers.setValue(address, value);
        dlog::stamped("write amba reg | 0x%08x => 0x%08x", address, value);
        return Status::Success;
    }
    if (gvcp::isReadOnlyCameraRegister(address))
        return Status::WriteProtect;
    m_registers.setValue(address, value);
    return Status::Success;
}

bool GvcpDevice::_regionLocked(uint32_t address)
{
    switch (address) {
    case REG_STREAM_WIDTH:
    case REG_STREAM_HEIGHT:
    case REG_STREAM_OFFSET_X:
    case REG_STREAM_OFFSET_Y:
        return _cameraWord(REG_STREAM_RESOLUTION) != static_cast<uint32_t>(stream_geometry::kFreeRegion);
    default:
        return false;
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

Status GvcpDevice::_setPacketSize(uint32_t value)
{
    // GigE Vision's packet size counts the IP and UDP headers: it is the MTU the packets
    // need, and the stream channel's own size starts after the IP header. The two top
    // bits are the fire-test-packet and do-not-fragment flags.
    const uint32_t size = value & ~kPacketSizeFlags;
    if (size < static_cast<uint32_t>(kMinPacketSize)) {
        // No packet could carry a stream header and data: the size in force stays.
        dlog::level('I', "packet size %u refused, below %d\n", size, kMinPacketSize);
        return Status::InvalidParameter;
    }
    uint32_t limit = _cameraWord(REG_GVSP_PACKET_SIZE_MAX);
    if (limit < static_cast<uint32_t>(kMinPacketSize))
        limit = NetworkSetup::kDefaultMtu;
    const uint32_t taken = std::min(size, limit);
    dlog::level('I', "set mtu to %u\n", taken);
    const int mtu = m_network.setMtu(static_cast<int>(taken));
    dlog::level('I', "current mtu = %d\n", mtu);
    initPacketSize(mtu);
    return Status::Success;
}

bool GvcpDevice::_pendingAckEnabled() const
{
    return (m_registers.getValue(Space::kGvcpCapability) & kPendingAckCapability) != 0 &&
           (m_registers.getValue(Space::kGvcpConfiguration) & kPendingAckEnable) != 0;
}

void GvcpDevice::_keepHostWaiting(const Request& request, const std::function<void()>& work)
{
    if (_pendingAckEnabled()) {
        m_serviceBusy = true;
        std::thread worker;
        std::string why;
        if (!startThread(worker, why, [this, &work] {
                platform::nameThisThread("gvcp work");
                work();
                _workDone(m_serviceBusy);
            })) {
            // Out of threads: the access is still carried out, below, only without
            // PENDING_ACK meanwhile; a host that gives up before it ends asks again and
            // gets its answer.
            m_serviceBusy = false;
            dlog::stamped("register access | no worker thread (%s), done without PENDING_ACK", why.c_str());
        }
        if (worker.joinable()) {
            _waitWhileBusy(request, m_serviceBusy);
            worker.join();
            return;
        }
    }
    // No PENDING_ACK (the host did not enable them, or no worker could be had): the access
    // runs here and is answered when it ends.
    work();
    m_heartbeat.refresh(request.sender.sin_addr.s_addr, request.sender.sin_port);
}

void GvcpDevice::_workDone(std::atomic<bool>& busy)
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    busy = false;
    m_serviceDone.notify_all();
}

void GvcpDevice::_waitWhileBusy(const Request& request, const std::atomic<bool>& busy)
{
    {
        // A register whose action runs the board's tools (a trigger-mode change, an
        // acquisition start) can outlast the host's timeout: the host is kept waiting with
        // PENDING_ACK where it enabled them. Built apart so the duplicate cache keeps its
        // entry.
        const bool pendingAcks = _pendingAckEnabled();
        std::unique_lock<std::mutex> lock(m_serviceMutex);
        while (!platform::waitFor(m_serviceDone, lock, int64_t(kPendingAckPeriodMs) * 1000000,
                                  [&busy] { return !busy; })) {
            if (!pendingAcks)
                continue;
            uint8_t pending[gvcp::kHeaderSize + 4] = {};
            gvcp::writeAckHeader(pending, Status::Success, Command::PendingAck, 4, request.header.reqId);
            putBe32(pending + gvcp::kHeaderSize, kPendingAckTimeMs);
            m_transport.sendAck(pending, sizeof(pending), request.sender);
        }
    }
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

void GvcpDevice::acquisitionStartThread(uint32_t address, const uint32_t* value, uint32_t length,
                                        GvcpDevice* device, int* result)
{
    platform::nameThisThread("acq start");
    *result = device->_serviceWrite(address, value, length);
    device->_workDone(device->m_acquisitionBusy);
}

Status GvcpDevice::_startAcquisition(const Request& request, uint32_t address, uint32_t value)
{
    // The start's register write applies a pending stream-format change and enables the
    // streams, which can take seconds: it runs on a worker of its own while this thread
    // keeps the host waiting, and nothing else is handled meanwhile.
    int result = -1;
    m_acquisitionBusy = true;
    std::thread worker;
    std::string why;
    if (!startThread(worker, why, &GvcpDevice::acquisitionStartThread, address, &value,
                     static_cast<uint32_t>(sizeof(value)), this, &result)) {
        // Out of threads (or memory for one): this start is refused and streaming stays as
        // it was, but the device goes on answering, and the host may start again.
        m_acquisitionBusy = false;
        dlog::stamped("acquisition start | no worker thread (%s), refused", why.c_str());
        return Status::Error;
    }
    _waitWhileBusy(request, m_acquisitionBusy);
    worker.join();
    if (result != 0)
        return statusOfServiceWrite(result);
    if (!m_streaming) {
        m_tcpMode = _cameraWord(REG_TCP_STREAM_MODE);
        _setStreaming(true);
    }
    return Status::Success;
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

void GvcpDevice::checkHeartbeat()
{
    if (!m_heartbeat.isAlive())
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
    _heartbeatMoved();
}

void GvcpDevice::writeCCP(uint32_t value, const sockaddr_in& sender)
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

void GvcpDevice::procCmd_packetResend(const Request& request)
{
    if (request.payloadLength < gvcp::kPacketResendShortSize)
        return;
    gvcp::PacketResendWire resend{};
    std::memcpy(&resend, request.payload, std::min(request.payloadLength, sizeof(resend)));
    // Only the stream's receiver may ask (hosts ask from their stream socket), or the
    // application in control from its control port: any other program, on the stream's
    // host too, could have the camera send blocks again into the stream for nothing.
    uint8_t destination[4];
    m_registers.readBlock(Space::kStreamChannelDestination0, destination, sizeof(destination));
    const uint32_t streamPort = m_registers.getValue(Space::kStreamChannelPort0) & 0xFFFF;
    if (be16(resend.streamChannel) != 0 || streamPort == 0 ||
        std::memcmp(destination, &request.sender.sin_addr.s_addr, sizeof(destination)) != 0 ||
        (ntohs(request.sender.sin_port) != streamPort && !_isPrimary(request.sender)))
        return;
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
