// Construction, start and stop of the device service object, and its pipe handler.
#include "service/AmbaService.h"

#include "log/Log.h"
#include "platform/Root.h"
#include "registers/ModelRegisterMaps.h"
#include "registers/Registers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace pipe_protocol;

namespace {

// The largest register read the pipe answers; a larger count is served up to this.
constexpr uint32_t kMaxPipeRead = 1024;

// Bootstrap registers whose pipe writes are saved to the bootstrap file.
bool isPersistedBootstrapRegister(uint32_t address)
{
    switch (address) {
    case GEVRegisterSpace::kNetworkInterfaceConfiguration:
    case GEVRegisterSpace::kPersistentIpAddress:
    case GEVRegisterSpace::kPersistentSubnetMask:
    case GEVRegisterSpace::kPersistentDefaultGateway:
    case GEVRegisterSpace::kHeartbeatTimeout:
    case GEVRegisterSpace::kGvcpConfiguration:
        return true;
    default:
        return false;
    }
}

uint16_t frameTypeOf(uint8_t pictureType)
{
    switch (pictureType) {
    case 0:
    case 1: return 0x0101;
    case 2: return 2;
    case 3:
    case 5: return 3;
    case 4: return 4;
    default: return 0;
    }
}

uint32_t streamTypeCode(uint32_t streamType)
{
    switch (streamType) {
    case 1: return 1;
    case 2: return 9;
    case 3: return 20;
    default: return 0;
    }
}

} // namespace

AmbaService::AmbaService()
{
    m_gevRegisters.initialize();
}

AmbaService::~AmbaService()
{
    m_ready = false;
    // The receive thread calls into this object: end it while the members still exist.
    PipeServer::Stop();
    m_registerMap = nullptr;
}

int AmbaService::start(int modelCode, int variant, int hdmiFlag)
{
    stop();
    m_modelCode = modelCode;
    m_variant = variant;
    m_hdmiMode = hdmiFlag;

    std::unique_ptr<RegisterMap> map = createRegisterMap(modelCode, variant);
    if (!map) {
        dlog::print("unknown model");
        std::exit(-1);
    }
    // Until user sets are applied at start, the factory set is what the camera runs.
    map->loadDeviceInfo();
    m_registerMap = map.get();
    m_registerMaps.push_back(std::move(map));

    if (m_hdmiMode == 0) {
        PipeServer::Start();
        FILE* user = std::fopen(platform::rootPath("/root/user").c_str(), "r");
        m_registerMap.load()->setValue(REG_USER_ACCOUNT, user != nullptr ? 1 : 0);
        if (user != nullptr)
            std::fclose(user);
    }
    m_ready = true;
    return 0;
}

void AmbaService::stop()
{
    m_ready = false;
    m_registerMap = nullptr;
}

int AmbaService::_readReg(uint32_t address, void* destination, uint32_t length)
{
    if (address < RegisterMap::kCameraBase) {
        m_gevRegisters.readBlock(address, destination, length);
        return 0;
    }
    // These two words are the GigE Vision side's, whatever the register map holds.
    if ((address == REG_DEVICE_ID && length == 4) || address == REG_GEV_MIRROR_10004) {
        const uint32_t value = m_gevRegisters.getValue(address);
        std::memcpy(destination, &value, std::min<uint32_t>(length, sizeof(value)));
        return 0;
    }
    if (RegisterMap* map = m_registerMap)
        map->readBytes(address, destination, length);
    return 0;
}

int AmbaService::_writeReg(uint32_t address, const void* data, uint32_t length)
{
    if (RegisterMap* map = m_registerMap)
        return map->writeBytes(address, data, length);
    return -1;
}

void AmbaService::onReceive(const uint8_t* datagram, int length, const sockaddr_un* sender,
                            socklen_t senderLength)
{
    if (!m_ready) {
        dlog::print("\tAmbaServer is not ready!!!, this request will be ignored");
        return;
    }
    PipeHeader header;
    if (length < 0 || !parseHeader(datagram, static_cast<size_t>(length), &header)) {
        dlog::print("pipe: dropped a %d-byte datagram (a request has at least %zu)", length,
                    PIPE_HEADER_SIZE);
        return;
    }
    const uint8_t* data = datagram + PIPE_HEADER_SIZE;
    const uint32_t dataLength = static_cast<uint32_t>(length) - PIPE_HEADER_SIZE;

    switch (header.command) {
    case PIPE_CMD_READ_REGISTER:
        _onReadRequest(header, sender, senderLength);
        break;
    case PIPE_CMD_WRITE_REGISTER:
        _onWriteRequest(header, data, dataLength, sender, senderLength);
        break;
    case PIPE_CMD_START_STREAM:
        dlog::print("rcved start stream command - %d, %d\n", static_cast<int>(header.param1),
                    static_cast<int>(header.param2));
        if (header.param1 == 0) {
            StreamClient client{};
            std::memcpy(&client.clientAddress, sender,
                        std::min<size_t>(sizeof(client.clientAddress), sizeof(*sender)));
            client.param1 = header.param1;
            client.param2 = header.param2;
            std::lock_guard<std::mutex> lock(m_streamClientsMutex);
            m_streamClients.push_back(client);
        }
        break;
    case PIPE_CMD_STOP_STREAM:
        _onStopStream(sender);
        break;
    case PIPE_CMD_GET_BITSTREAM:
        SendBitstream(sender, senderLength);
        break;
    case PIPE_CMD_FLUSH_BITSTREAM:
        m_bitstreamQueue.clear();
        break;
    default:
        break;
    }
}

void AmbaService::_onReadRequest(const PipeHeader& header, const sockaddr_un* sender,
                                 socklen_t senderLength)
{
    if (header.param2 > 511)
        dlog::print("  --- %x %d\n", header.param1, static_cast<int>(header.param2));
    const uint32_t count = std::min(header.param2, kMaxPipeRead);
    uint8_t reply[PIPE_HEADER_SIZE + kMaxPipeRead] = {};
    _readReg(header.param1, reply + PIPE_HEADER_SIZE, count);
    const PipeHeader answer{PIPE_ACK_READ_REGISTER, header.param1, count};
    std::memcpy(reply, &answer, sizeof(answer));
    sendTo(reply, PIPE_HEADER_SIZE + count, sender, senderLength);
}

void AmbaService::_onWriteRequest(const PipeHeader& header, const uint8_t* data,
                                  uint32_t dataLength, const sockaddr_un* sender,
                                  socklen_t senderLength)
{
    if (header.param2 > dataLength) {
        dlog::print("pipe: write of %u bytes at %x carries only %u, dropped", header.param2,
                    header.param1, dataLength);
        return;
    }
    // Short writes are padded with zeros, never read past what the client sent.
    uint8_t firstWord[4] = {};
    std::memcpy(firstWord, data, std::min<uint32_t>(header.param2, sizeof(firstWord)));
    int32_t value;
    std::memcpy(&value, firstWord, sizeof(value));
    dlog::print("---------- write reg | addr = %x, value = %d, len = %d\n", header.param1, value,
                static_cast<int>(header.param2));

    if (header.param1 < RegisterMap::kCameraBase) {
        uint32_t wireWord;
        std::memcpy(&wireWord, firstWord, sizeof(wireWord));
        m_gevRegisters.setRaw(header.param1, wireWord);
        if (isPersistedBootstrapRegister(header.param1))
            m_gevRegisters.saveBootstrap();
    } else {
        _writeReg(header.param1, data, header.param2);
    }
    const PipeHeader answer{PIPE_ACK_WRITE_REGISTER, header.param1, 0};
    sendTo(&answer, sizeof(answer), sender, senderLength);
}

void AmbaService::_onStopStream(const sockaddr_un* sender)
{
    char path[sizeof(sender->sun_path) + 1] = {};
    std::memcpy(path, sender->sun_path, sizeof(sender->sun_path));
    std::lock_guard<std::mutex> lock(m_streamClientsMutex);
    m_streamClients.erase(
        std::remove_if(m_streamClients.begin(), m_streamClients.end(),
                       [&](const StreamClient& client) {
                           return std::strncmp(client.clientAddress.sun_path, path,
                                               sizeof(client.clientAddress.sun_path)) == 0;
                       }),
        m_streamClients.end());
}

size_t AmbaService::streamClientCount()
{
    std::lock_guard<std::mutex> lock(m_streamClientsMutex);
    return m_streamClients.size();
}

int AmbaService::SendBitstream(const sockaddr_un* requester, socklen_t requesterLength)
{
    BitstreamInfo info{};
    FrameDescriptor descriptor;
    RegisterMap* map = m_registerMap;
    if (m_bitstreamQueue.bytes() > 0 && m_bitstreamQueue.pop(&descriptor) && map != nullptr &&
        map->getValue(REG_USER_ACCOUNT) != 0) {
        const uint8_t pictureType = descriptor.pictureType();
        const uint32_t streamType = descriptor.streamType();
        const bool known = streamTypeCode(streamType) != 0;
        info.streamId = descriptor.streamId();
        if (!descriptor.endFlag() && pictureType != 7 && known) {
            info.dataOffset = descriptor.dataOffset();
            info.dataSize = descriptor.frameSize();
        }
        info.descriptorValue = descriptor.u64At(24);
        info.descriptorWord = descriptor.u32At(52);
        info.streamType = streamTypeCode(streamType);
        info.descriptorBitsLow = descriptor.byteAt(58) & 0x03;
        info.descriptorBitsHigh = (descriptor.byteAt(58) >> 2) & 0x03;
        info.frameType = frameTypeOf(pictureType);
        if (pictureType == 6)
            dlog::print("error frame type %d\n", pictureType);
        if (!known)
            dlog::print("bad stream type %d\n", static_cast<int>(streamType));
    }
    if (sendTo(&info, sizeof(info), requester, requesterLength) != sizeof(info)) {
        const int error = errno;
        if (error != 0)
            dlog::print("[ERROR] : %s (code %d) - AmbaService::SendBitstream()\n",
                        std::strerror(error), error);
        return -1;
    }
    return 0;
}
