// Register reads of the device service object: the entry for every reader (pipe, GVCP,
// the GigE Vision start), the bootstrap copy below the camera block, and the copies
// between the stream registers and the encoder configuration. The read hooks of the
// camera registers are the register areas' (service/areas/ReadHooks.cpp).
#include "service/AmbaService.h"

#include "log/Log.h"
#include "registers/Registers.h"

#include <algorithm>
#include <cstring>

int AmbaService::_readReg(uint32_t address, void* destination, uint32_t length)
{
    return _readReg(address, destination, length, length);
}

int AmbaService::_readReg(uint32_t address, void* destination, uint32_t length, size_t capacity)
{
    if (length > capacity || (destination == nullptr && length > 0)) {
        dlog::print("_readReg: %u bytes at %x do not fit a destination of %zu, refused", length,
                    address, destination == nullptr ? size_t(0) : capacity);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    if (address < RegisterMap::kCameraBase) {
        // In wire order, running on into the GigE Vision copy of the camera block.
        if (uint64_t(address) + length <= GEVRegisterSpace::kSpaceEnd)
            m_gevRegisters.readBlock(address, destination, length);
        return 0;
    }
    // These two words are the GigE Vision side's, whatever the register map holds.
    if ((address == REG_DEVICE_ID && length == 4) || address == REG_GEV_MIRROR_10004) {
        const uint32_t value = m_gevRegisters.getValue(address);
        std::memcpy(destination, &value, std::min<uint32_t>(length, sizeof(value)));
        return 0;
    }
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return 0;
    return m_registerActions.read(*map, address, destination, length);
}

void AmbaService::_loadStreamConfig()
{
    if (RegisterMap* map = m_registerMap)
        m_registerActions.streamFormat().loadStreamConfig(*map);
}

void AmbaService::_storeStreamConfig()
{
    if (RegisterMap* map = m_registerMap)
        m_registerActions.streamFormat().storeStreamConfig(*map);
}

bool AmbaService::_readInterfaceInfo(InterfaceInfo& info)
{
    return m_registerActions.network().readInterfaceInfo(info);
}
