// Trace names of the GVCP commands.
#include "gev/GvcpProtocol.h"

#include <cstdio>

namespace gvcp {

// Turns a GVCP code into text for traces. A known code returns a string literal and leaves scratch
// untouched; any other is printed into scratch, 0x1234 for example, so that result lasts only as
// long as the caller's buffer. Seven bytes hold it with its terminator; snprintf cuts it to fit a
// smaller capacity.
const char* commandName(uint16_t code, char* scratch, size_t capacity)
{
    switch (static_cast<Command>(code)) {
    case Command::Discovery: return "DISCOVERY_CMD";
    case Command::DiscoveryAck: return "DISCOVERY_ACK";
    case Command::ForceIp: return "FORCEIP_CMD";
    case Command::ForceIpAck: return "FORCEIP_ACK";
    case Command::PacketResend: return "PACKETRESEND_CMD";
    case Command::ReadReg: return "READREG_CMD";
    case Command::ReadRegAck: return "READREG_ACK";
    case Command::WriteReg: return "WRITEREG_CMD";
    case Command::WriteRegAck: return "WRITEREG_ACK";
    case Command::ReadMem: return "READMEM_CMD";
    case Command::ReadMemAck: return "READMEM_ACK";
    case Command::WriteMem: return "WRITEMEM_CMD";
    case Command::WriteMemAck: return "WRITEMEM_ACK";
    case Command::PendingAck: return "PENDING_ACK";
    }
    std::snprintf(scratch, capacity, "0x%04x", code);
    return scratch;
}

} // namespace gvcp
