// Construction, start and stop of the device service object, and its pipe handler.
#include "service/AmbaService.h"

#include "aaa/AaaSession.h"
#include "aaa/ImageLibGate.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Command.h"
#include "platform/Files.h"
#include "platform/ImageLib.h"
#include "platform/Root.h"
#include "platform/ThreadName.h"
#include "registers/ModelRegisterMaps.h"
#include "registers/Registers.h"
#include "util/SafeMath.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace pipe_protocol;

namespace {

// The largest register read the pipe answers; a larger count is served up to this.
// The FPGA sync checker looks once a period, and sees a stop within a slice of it.
constexpr int64_t kSyncCheckPeriodNs = 1000000000;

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
    // The register areas reach the encoder set-up, the capture side and the capture
    // commands through this object's bases, the service's state through these members.
    : m_registerActions({*this, *this, m_rtspServer, *this,
                         {m_needUpdateVideoFormat, m_hdmiMode, m_thermalFeed},
                         {m_fpgaVersion, m_resyncRequested}, m_lensMotion,
                         {m_serialfd, m_externalLens}, m_userAccounts})
    , m_autoExposure(m_registerActions.area<TriggerArea>(), m_registerActions.area<ImageArea>(),
                     m_registerActions.area<LensArea>())
{
    _openUart();
    m_gevRegisters.initialize();
    m_thumbnail.init();
    _prepareNoticeAddresses();
}

AmbaService::~AmbaService()
{
    aaa::setSessionStartedHook(nullptr);
    stop();
    _stopSyncChecker();
    // The receive thread calls into this object: end it while the members still exist.
    PipeServer::Stop();
    {
        // Last, and under the device mutex: a UART write still under way must not reach
        // a descriptor that is closed, or already reused for another file.
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        m_serialfd.reset();
    }
    // The areas see a still lens before the controller's destructor ends its thread.
    m_lensMotion.use(nullptr);
    m_thumbnail.release();
}

void AmbaService::_openUart()
{
    RegisterMap* map = m_registerMap;
    const int rate = map != nullptr ? static_cast<int32_t>(map->getValue(REG_UART_BAUD_RATE))
                                    : SerialArea::kDefaultBaudRate;
    m_registerActions.area<SerialArea>().openUart(rate);
}

// Probes the external lens and, when one answers, brings it to its last type and the
// startup preset. Under the device mutex: GVCP writes may already reach the map.
void AmbaService::_startExternalLens()
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    RegisterMap* map = m_registerMap;
    m_externalLens.bind(map, &m_serialfd);
    if (!m_externalLens.connect())
        return;
    dlog::print("Connect Success");
    m_externalLens.setMode(1);
    if (!m_externalLens.loadLastType())
        return;
    dlog::print("Load LastUseLensType");
    if (!m_externalLens.selectType(m_externalLens.lensType()))
        return;
    dlog::print("Success read lens information");
    m_externalLens.resetPosition();
    const int preset = m_externalLens.loadStartupPreset();
    m_externalLens.loadPreset(preset);
    map->setValue(REG_EXT_LENS_PRESET_INDEX, static_cast<uint32_t>(preset));
    map->setValue(REG_EXT_LENS_STARTUP_PRESET, static_cast<uint32_t>(preset));
}

int AmbaService::start(int modelCode, int variant, int hdmiFlag)
{
    stop();
    _stopSyncChecker();
    setModel(modelCode, variant);
    m_hdmiMode = hdmiFlag;
    // The driver starts 3A anew whenever it is set up again, maybe after the user set
    // below has pushed its image settings into the library, whose initialisation
    // forgets them.
    aaa::setSessionStartedHook([this] { _pushImageSettings(); });
    if (openDriver() != 0)
        dlog::print("the camera runs without capture");
    m_frameStore.setup(m_iavFd, m_bsb.map, m_bsb.size);

    std::unique_ptr<RegisterMap> map = createRegisterMap(modelCode, variant);
    if (!map) {
        // The caller ends the process; the driver's threads end with this object.
        dlog::print("unknown model");
        return -1;
    }
    m_registerMap = map.get();
    m_registerMaps.push_back(std::move(map));
    _runModelSteps();

    if (m_hdmiMode == 0) {
        SPIWrite(0, 4, 0x2218);
        _setUpInput();
        PipeServer::Start();
        startCapture();
        _loadStreamConfig();
        _deriveSourceSizes();
        _readFpgaVersion();
        _loadUserSet(UserSetArea::currentIndex());
        _setUserAccount();
        startStreams();
    } else {
        initHdmiPreview();
        if (modelCode == 'P')
            execute("/usr/local/bin/test_vin -x 22 -v 0x01");
        SPIWrite(0, 4, 0x2218);
        startCapture();
        const uint16_t ratios[4] = {0x400, 0x400, 0x400, 0x400};
        aaa::callImageLib("AE target", [&] { return img_set_ae_target_ratio(ratios, 0xFFFF); });
        _loadUserSet(UserSetArea::currentIndex());
    }

    _startExternalLens();
    m_registerActions.streaming().startIfEnabled(*m_registerMap);
    m_ready = true;
    m_syncThread = std::thread(&AmbaService::doFpgaSyncCheckLoop, this);
    return 0;
}

void AmbaService::stop()
{
    {
        // Under the checker's lock, so its pause cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_ready = false;
    }
    m_syncWake.notify_all();
    {
        // Under the device mutex, where a user-set load starts the delayed iris: a load
        // that began before the stop has started it by now (and it is ended below), and
        // one that follows finds no map. The map stays allocated (see m_registerMaps):
        // only the pointer is given up.
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        m_registerMap = nullptr;
    }
    m_registerActions.area<UserSetArea>().stopDelayedIris();
    stopCapture();
}

void AmbaService::_stopSyncChecker()
{
    if (m_syncThread.joinable())
        m_syncThread.join();
}

void AmbaService::_inputPulse()
{
    // Printed as well as run: the runner logs its command lines at debug level only.
    const char* const high = "/usr/local/bin/test_vin -x 8 -v 1";
    const char* const low = "/usr/local/bin/test_vin -x 8 -v 0";
    platform::runCommand(high);
    dlog::print("%s", high);
    platform::sleepForMs(1);
    platform::runCommand(low);
    dlog::print("%s", low);
}

void AmbaService::_runModelSteps()
{
    m_lensMotion.use(nullptr);
    switch (modelCode()) {
    case 'Q': {
        // Without its lines or its thread the lens cannot move; a missing motor table
        // leaves it moving on zero entries, as the camera does.
        const int result = m_lensController.Initialize();
        if (result == 0 || result == -3)
            m_lensMotion.use(&m_lensController);
        break;
    }
    case 'R':
        setBitstreamQueueEnabled(false);
        m_registerActions.area<WindowArea>()._initGpio40();
        _inputPulse();
        break;
    case 'S':
        m_thermalFeed = true;
        _inputPulse();
        break;
    case 'U':
        setBitstreamQueueEnabled(false);
        _inputPulse();
        break;
    case 'V':
        m_thermalFeed = false;
        _inputPulse();
        break;
    default:
        break;
    }
}

void AmbaService::_setUpInput()
{
    constexpr const char* kSyncMessage =
        "Start sync.sh script -----------------------------------------------";
    switch (modelCode()) {
    case 'P':
    case 'Q':
        initEncoder();
        execute("/usr/local/bin/test_vin -x 22 -v 0x01");
        break;
    case 'R':
    case 'U':
        initEncoder();
        execute("/usr/local/bin/test_vin -x 21 -v 0x00");
        break;
    case 'S':
        initMultiChannel();
        dlog::level('I', "%s", kSyncMessage);
        execute("/root/sync.sh", false);
        break;
    case 'V':
        initEncoder();
        dlog::level('I', "%s", kSyncMessage);
        execute("/root/sync.sh", false);
        break;
    default:
        break;
    }
}

void AmbaService::_deriveSourceSizes()
{
    RegisterMap* map = m_registerMap;
    StreamConfig& a = stream(0);
    a.sourceWidth = static_cast<int32_t>(map->getValue(REG_SENSOR_WIDTH));
    a.sourceHeight = static_cast<int32_t>(map->getValue(REG_SENSOR_HEIGHT));
    const int32_t width = divideOrZero(a.sourceWidth, a.decimation) / 32 * 32;
    const int32_t height = divideOrZero(a.sourceHeight, a.decimation) / 2 * 2;
    for (int s = 1; s <= 2; ++s) {
        stream(s).sourceWidth = width;
        stream(s).sourceHeight = height;
    }
}

void AmbaService::_readFpgaVersion()
{
    std::memset(m_fpgaVersion, 0, sizeof(m_fpgaVersion));
    unsigned int reg = 0;
    unsigned int version = 0;
    const std::string line = platform::firstOutputLine("test_vin -r 0xff");
    if (std::sscanf(line.c_str(), "0x%x 0x%x", &reg, &version) == 2 && reg == 0xFF)
        std::snprintf(m_fpgaVersion, sizeof(m_fpgaVersion), "%u", version);
    else
        version = 0;
    dlog::print("\t\tFPGA Version = %d\n", static_cast<int>(version));
}

// The pipe server already runs: its writes must not meet the push half-way.
void AmbaService::_loadUserSet(int index)
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    if (RegisterMap* map = m_registerMap)
        m_registerActions.area<UserSetArea>()._loadUserSet(*map, index);
}

void AmbaService::_pushImageSettings()
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return;
    ImageArea& image = m_registerActions.area<ImageArea>();
    image._applyAeTarget(*map);
    image.writeSaturation(*map, REG_SATURATION, static_cast<int32_t>(map->getValue(REG_SATURATION)));
    image.writeSharpness(*map, REG_SHARPNESS, static_cast<int32_t>(map->getValue(REG_SHARPNESS)));
    image._applyWbGains(*map);
    image.writeAwbAuto(*map, REG_AWB_AUTO, static_cast<int32_t>(map->getValue(REG_AWB_AUTO)));
}

void AmbaService::_setUserAccount()
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    if (RegisterMap* map = m_registerMap)
        m_registerActions.area<UserSetArea>().refreshUserAccount(*map);
}

void AmbaService::doFpgaSyncCheckLoop()
{
    platform::nameThisThread("sync check");
    uint32_t a = 0;
    uint32_t b = 0;
    auto readSyncWord = [](const char* command, unsigned int expected, uint32_t& value) {
        unsigned int reg = 0;
        unsigned int word = 0;
        const std::string line = platform::firstOutputLine(command);
        if (std::sscanf(line.c_str(), "0x%x 0x%x", &reg, &word) == 2 && reg == expected)
            value = word;
    };
    while (m_ready) {
        _pauseSyncChecker();
        if (!m_ready)
            break;
        readSyncWord("test_vin -r 0x60", 0x60, a);
        readSyncWord("test_vin -r 0x64", 0x64, b);
        if (a != b) {
            dlog::print("%s", std::string(137, '-').c_str());
            dlog::level('C', "sync error detected! [%d %d]", static_cast<int>(a), static_cast<int>(b));
        }
        // Cleared before the script runs, so a request made meanwhile gets its own pass.
        if (m_resyncRequested.exchange(false)) {
            dlog::level('I', "resyncing ...");
            // Outside the device mutex and within its limit: a script that hangs holds up
            // neither the pipe's nor GVCP's register access, nor for long a stop.
            const int limitMs = m_resyncTimeLimitMs;
            const int status = platform::runCommandFor("/root/resync.sh", limitMs);
            // 126 and 127: the shell found no script there, or one it may not run.
            if (status == platform::kCommandNotStarted)
                dlog::print("/root/resync.sh could not be started");
            else if (status == 126 || status == 127)
                dlog::print("/root/resync.sh could not be started (status %d)", status);
            else if (status < 0)
                dlog::print("/root/resync.sh did not end within %d ms: ended", limitMs);
            std::lock_guard<std::mutex> lock(m_deviceMutex);
            startStreams();
        }
    }
}

// One period on the platform clock, in slices so that a stop is seen within one.
void AmbaService::_pauseSyncChecker()
{
    std::unique_lock<std::mutex> lock(m_syncMutex);
    platform::waitFor(m_syncWake, lock, kSyncCheckPeriodNs, [this] { return !m_ready; });
}

void AmbaService::onStatistics(const int32_t* aeTileLumas, int32_t red, int32_t green, int32_t blue,
                               double meanLuma)
{
    // Without the device mutex: a stop may hold it while it joins this (the DSP) thread.
    RegisterMap* map = m_registerMap;
    if (map == nullptr)
        return;
    m_autoExposure.onStatistics(*map, aeTileLumas, red, green, blue, meanLuma);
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
            if (m_streamClients.size() >= kMaxStreamClients) {
                dlog::print("pipe: stream client %.*s refused: %zu registrations are held already",
                            static_cast<int>(sizeof(client.clientAddress.sun_path)),
                            client.clientAddress.sun_path, m_streamClients.size());
                break;
            }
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
        flushBitstreamQueue();
        break;
    default:
        break;
    }
}

void AmbaService::_onReadRequest(const PipeHeader& header, const sockaddr_un* sender,
                                 socklen_t senderLength)
{
    if (header.param2 > PIPE_QUIET_READ_MAX)
        dlog::print("  --- %x %d\n", header.param1, static_cast<int>(header.param2));
    const uint32_t count = std::min(header.param2, PIPE_MAX_READ);
    uint8_t reply[PIPE_HEADER_SIZE + PIPE_MAX_READ] = {};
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
    writeRegister(header.param1, data, header.param2);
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
    if (bitstreamQueueBytes() > 0 && popBitstream(&descriptor) && map != nullptr &&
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
