// Register writes of the device service object: the one entry for every writer (pipe,
// GVCP and its workers), the bootstrap copy below the camera block, and the lock under
// which the register areas act on a camera address (service/areas/WriteRoutes.cpp).
#include "service/AmbaService.h"

#include "log/Log.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxWriteLength = 0x7FFFFFFF;

} // namespace

int AmbaService::writeRegister(uint32_t address, const void* data, uint32_t length)
{
    if (length > kMaxWriteLength || (data == nullptr && length > 0)) {
        dlog::print("write reg | addr = %x: a length of %d bytes is refused", address,
                    static_cast<int>(length));
        return kRefused;
    }
    const int32_t value = RegisterActions::firstWord(data, length);
    dlog::print("---------- write reg | addr = %x, value = %d, len = %d\n", address, value,
                static_cast<int>(length));
    if (address >= RegisterMap::kCameraBase)
        return _writeReg(address, data, length);

    // Every bootstrap register is a word: a shorter write (a pipe write of a bare
    // header) would otherwise store, and maybe save, the zeros it lacks.
    if (length < sizeof(uint32_t)) {
        dlog::print("write reg | addr = %x: %d bytes, short of the register's 4: refused", address,
                    static_cast<int>(length));
        return kRefused;
    }
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof(raw));
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    if (!GEVRegisterSpace::isPersistedRegister(address)) {
        m_gevRegisters.setRaw(address, raw);
        return 0;
    }
    // A value that cannot be saved would be gone at the next restart: the old one stays,
    // so that what reads back is what the camera will start with.
    const uint32_t before = m_gevRegisters.getRaw(address);
    m_gevRegisters.setRaw(address, raw);
    if (m_gevRegisters.saveBootstrap() != 0) {
        m_gevRegisters.setRaw(address, before);
        dlog::print("write reg | addr = %x: not saved, the old value stays", address);
        return kNotSaved;
    }
    return 0;
}

int AmbaService::_writeReg(uint32_t address, const void* data, uint32_t length)
{
    if (length > kMaxWriteLength || (data == nullptr && length > 0)) {
        dlog::print("_writeReg | addr = %x: a length of %d bytes is refused", address,
                    static_cast<int>(length));
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return -1;
    return m_registerActions.write(*map, address, data, length);
}

void AmbaService::requestDummyCapture(bool second)
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    m_registerActions.area<TriggerArea>().requestDummyCapture(second);
}
