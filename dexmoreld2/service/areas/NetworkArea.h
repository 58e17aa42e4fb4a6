// Network interface registers: the address, netmask, gateway and MAC of eth0 as the
// system reports them at the time of the read.
#pragma once

#include "gev/NetworkSetup.h"
#include "registers/RegisterMap.h"

class NetworkArea {
public:
    // eth0's address, MAC, netmask and gateway; fields that cannot be read are kept.
    bool readInterfaceInfo(InterfaceInfo& info);

    // Read hook of the four interface registers: a read of one refreshes all four.
    void hookInterface(RegisterMap& map);
};
