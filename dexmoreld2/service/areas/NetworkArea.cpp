// Network interface registers, read from the system's own tools.
#include "service/areas/NetworkArea.h"

#include "registers/Registers.h"

bool NetworkArea::readInterfaceInfo(InterfaceInfo& info)
{
    // The same queries as the GigE Vision server's, so both always agree.
    NetworkSetup network;
    return network.readInterfaceInfo(info);
}

void NetworkArea::hookInterface(RegisterMap& map)
{
    InterfaceInfo info;
    readInterfaceInfo(info);
    map.writeBytes(REG_CURRENT_IP_ADDRESS, info.ip.octet, sizeof(info.ip.octet));
    map.writeBytes(REG_MAC_ADDRESS, info.mac, sizeof(info.mac));
    map.writeBytes(REG_CURRENT_SUBNET_MASK, info.netmask.octet, sizeof(info.netmask.octet));
    map.writeBytes(REG_CURRENT_GATEWAY, info.gateway.octet, sizeof(info.gateway.octet));
}
