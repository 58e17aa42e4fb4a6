// GigE Vision Control Protocol (GVCP) wire format: command and acknowledgement headers,
// the payloads this device answers, their builders and length-checked parsers.
//
// Every multi-byte field is big-endian on the wire. The records below are the packets'
// exact byte layouts; they are filled and read with memcpy and the be16/be32 helpers,
// never by casting a pointer into a received buffer.
#pragma once

#include "util/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gvcp {

constexpr uint8_t kKey = 0x42;
constexpr size_t kHeaderSize = 8;
// The standard's largest memory access of one READMEM or WRITEMEM.
constexpr uint32_t kMaxMemoryAccess = 536;
constexpr uint16_t kDiscoveryDataSize = 0xF8; // bootstrap bytes 0x0000..0x00F7

// Command flags. Bit 0 asks for an acknowledgement; bit 4 lets a DISCOVERY be answered
// by broadcast.
constexpr uint8_t kFlagAckRequired = 0x01;
constexpr uint8_t kFlagAllowBroadcastAck = 0x10;

enum class Command : uint16_t {
    Discovery = 0x0002,
    DiscoveryAck = 0x0003,
    ForceIp = 0x0004,
    ForceIpAck = 0x0005,
    PacketResend = 0x0040,
    ReadReg = 0x0080,
    ReadRegAck = 0x0081,
    WriteReg = 0x0082,
    WriteRegAck = 0x0083,
    ReadMem = 0x0084,
    ReadMemAck = 0x0085,
    WriteMem = 0x0086,
    WriteMemAck = 0x0087,
    PendingAck = 0x0089,
};

enum class Status : uint16_t {
    Success = 0x0000,
    NotImplemented = 0x8001,
    InvalidParameter = 0x8002,
    InvalidAddress = 0x8003,
    WriteProtect = 0x8004,
    BadAlignment = 0x8005,
    AccessDenied = 0x8006,
    Busy = 0x8007,
    // The device could not carry the command out (a save that failed, for one).
    Error = 0x8FFF,
};

using byteorder::be16;
using byteorder::be32;
using byteorder::be64;
using byteorder::putBe16;
using byteorder::putBe32;

// Command header: key, flags, command, length (payload bytes after the header), req_id.
struct CommandHeaderWire {
    uint8_t key;
    uint8_t flags;
    uint8_t command[2];
    uint8_t length[2];
    uint8_t reqId[2];
};
static_assert(sizeof(CommandHeaderWire) == kHeaderSize, "GVCP command header is 8 bytes");
static_assert(offsetof(CommandHeaderWire, command) == 2, "command at byte 2");
static_assert(offsetof(CommandHeaderWire, length) == 4, "length at byte 4");
static_assert(offsetof(CommandHeaderWire, reqId) == 6, "req_id at byte 6");

// Acknowledgement header: status, answer, length, ack_id (the command's req_id).
struct AckHeaderWire {
    uint8_t status[2];
    uint8_t answer[2];
    uint8_t length[2];
    uint8_t ackId[2];
};
static_assert(sizeof(AckHeaderWire) == kHeaderSize, "GVCP acknowledgement header is 8 bytes");
static_assert(offsetof(AckHeaderWire, length) == 4, "length at byte 4");

// FORCEIP_CMD payload.
struct ForceIpWire {
    uint8_t reserved0[2];
    uint8_t macHigh[2];
    uint8_t macLow[4];
    uint8_t reserved8[12];
    uint8_t ip[4];
    uint8_t reserved24[12];
    uint8_t netmask[4];
    uint8_t reserved40[12];
    uint8_t gateway[4];
};
static_assert(sizeof(ForceIpWire) == 56, "FORCEIP payload is 56 bytes");
static_assert(offsetof(ForceIpWire, ip) == 20, "static IP at offset 20");
static_assert(offsetof(ForceIpWire, netmask) == 36, "subnet mask at offset 36");
static_assert(offsetof(ForceIpWire, gateway) == 52, "gateway at offset 52");

// READMEM_CMD payload.
struct ReadMemWire {
    uint8_t address[4];
    uint8_t reserved[2];
    uint8_t count[2];
};
static_assert(sizeof(ReadMemWire) == 8, "READMEM payload is 8 bytes");
static_assert(offsetof(ReadMemWire, count) == 6, "count at offset 6");

// PACKETRESEND_CMD payload with the extended (64-bit) block id.
struct PacketResendWire {
    uint8_t streamChannel[2];
    uint8_t blockId16[2];
    uint8_t firstPacketId[4];
    uint8_t lastPacketId[4];
    uint8_t blockId64[8];
};
static_assert(sizeof(PacketResendWire) == 20, "extended PACKETRESEND payload is 20 bytes");
static_assert(offsetof(PacketResendWire, firstPacketId) == 4, "first packet id at offset 4");
static_assert(offsetof(PacketResendWire, blockId64) == 12, "64-bit block id at offset 12");
// Without the extended id only the 16-bit block id and the two packet ids are present.
constexpr size_t kPacketResendShortSize = offsetof(PacketResendWire, blockId64);

struct CommandHeader {
    uint8_t key = 0;
    uint8_t flags = 0;
    uint16_t command = 0;
    uint16_t length = 0;
    uint16_t reqId = 0;
};

struct AckHeader {
    uint16_t status = 0;
    uint16_t answer = 0;
    uint16_t length = 0;
    uint16_t ackId = 0;
};

// False when fewer than 8 bytes arrived.
inline bool parseCommandHeader(const uint8_t* data, size_t size, CommandHeader* out)
{
    if (data == nullptr || size < kHeaderSize)
        return false;
    CommandHeaderWire wire;
    std::memcpy(&wire, data, sizeof(wire));
    out->key = wire.key;
    out->flags = wire.flags;
    out->command = be16(wire.command);
    out->length = be16(wire.length);
    out->reqId = be16(wire.reqId);
    return true;
}

inline bool parseAckHeader(const uint8_t* data, size_t size, AckHeader* out)
{
    if (data == nullptr || size < kHeaderSize)
        return false;
    AckHeaderWire wire;
    std::memcpy(&wire, data, sizeof(wire));
    out->status = be16(wire.status);
    out->answer = be16(wire.answer);
    out->length = be16(wire.length);
    out->ackId = be16(wire.ackId);
    return true;
}

inline void writeCommandHeader(uint8_t* out, uint8_t flags, Command command, uint16_t length,
                               uint16_t reqId)
{
    CommandHeaderWire wire{};
    wire.key = kKey;
    wire.flags = flags;
    putBe16(wire.command, static_cast<uint16_t>(command));
    putBe16(wire.length, length);
    putBe16(wire.reqId, reqId);
    std::memcpy(out, &wire, sizeof(wire));
}

inline void writeAckHeader(uint8_t* out, Status status, Command answer, uint16_t length,
                           uint16_t ackId)
{
    AckHeaderWire wire{};
    putBe16(wire.status, static_cast<uint16_t>(status));
    putBe16(wire.answer, static_cast<uint16_t>(answer));
    putBe16(wire.length, length);
    putBe16(wire.ackId, ackId);
    std::memcpy(out, &wire, sizeof(wire));
}

// The answer code of a command (command + 1), 0 for one that has none.
constexpr uint16_t answerOf(uint16_t command)
{
    switch (command) {
    case static_cast<uint16_t>(Command::Discovery):
    case static_cast<uint16_t>(Command::ForceIp):
    case static_cast<uint16_t>(Command::ReadReg):
    case static_cast<uint16_t>(Command::WriteReg):
    case static_cast<uint16_t>(Command::ReadMem):
    case static_cast<uint16_t>(Command::WriteMem):
        return static_cast<uint16_t>(command + 1);
    default:
        return 0;
    }
}

// For traces: "READREG_CMD", "WRITEMEM_ACK", ... or "0x1234".
const char* commandName(uint16_t code, char* scratch, size_t capacity);

} // namespace gvcp
