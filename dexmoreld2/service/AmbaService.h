// The device service object: owns the camera side of the daemon (the model's register
// map, its own copy of the GigE Vision bootstrap registers for the pipe, the bitstream
// queue) and answers the pipe protocol. What the camera registers do is in the register
// areas (service/areas/); this object locks, routes bootstrap addresses to its own copy
// and hands the rest to them.
#pragma once

#include "capture/CaptureCommand.h"
#include "capture/ThumbnailEncoder.h"
#include "control/AmbaControl.h"
#include "control/LensMotion.h"
#include "gev/GEVRegisterSpace.h"
#include "gev/NetworkSetup.h"
#include "lens/ExternalLens.h"
#include "lens/LensController.h"
#include "pipe/NoticeTarget.h"
#include "pipe/PipeProtocol.h"
#include "pipe/PipeServer.h"
#include "platform/UniqueFd.h"
#include "registers/RegisterAccess.h"
#include "registers/RegisterMap.h"
#include "rtsp/RTSPServer.h"
#include "service/AutoExposure.h"
#include "service/areas/RegisterActions.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class AmbaService : public AmbaControl,
                    public PipeServer,
                    public RegisterAccess,
                    public CaptureCommandSink {
public:
    AmbaService();
    ~AmbaService() override;

    // Brings the camera up for a model code: 0, or -1 for a code that names no model
    // (after "unknown model"), on which the caller ends the process.
    int start(int modelCode, int variant, int hdmiFlag);
    // Takes the camera down; the pipe refuses requests until the next start.
    void stop();

    // Register access for every outside reader and writer (pipe, GVCP). This read takes
    // `destination` to hold exactly `length` bytes. _writeReg serves camera addresses
    // (0xA000 on) only; writeRegister is the entry for any address.
    int _readReg(uint32_t address, void* destination, uint32_t length);
    int _writeReg(uint32_t address, const void* data, uint32_t length);

    // Copies `length` bytes of the register space at `address` into `destination`, after
    // the address's read hook has refreshed a live register. Never writes more than
    // `capacity` bytes: a longer read is refused (-1, destination untouched). Otherwise
    // 0, also when the register map refuses the range (destination untouched).
    int _readReg(uint32_t address, void* destination, uint32_t length, size_t capacity);
    // The one entry for register writes: `data` holds `length` bytes in host order, the
    // first word being the value of a word register (a shorter write to one is refused).
    // Bootstrap addresses go to this object's bootstrap copy, the rest to _writeReg.
    // 0, or -1 for a refused write (a length above INT32_MAX counts as negative).
    int writeRegister(uint32_t address, const void* data, uint32_t length) override;
    // RegisterAccess's read: _readReg.
    int readRegister(uint32_t address, void* destination, uint32_t length) override
    {
        return _readReg(address, destination, length);
    }

    // Copies the encoder configuration into the stream registers (StreamFormatArea).
    void _storeStreamConfig();
    // (Re)opens the serial port at REG_UART_BAUD_RATE (115200 before a map exists).
    void _openUart();
    // eth0's address, MAC, netmask and gateway; fields that cannot be read are kept.
    bool _readInterfaceInfo(InterfaceInfo& info);

    // Serialises register reads and writes of the pipe and GVCP threads, and whatever
    // else loads, stores or sets up the stream configuration (the sync checker's stream
    // start), so those sequences never interleave. Held by _readReg, writeRegister and
    // _writeReg; their hooks and actions run under it and must not call them again.
    std::mutex& deviceMutex() { return m_deviceMutex; }
    const RTSPServer& rtspServer() const { return m_rtspServer; }

    // Answers PIPE_CMD_GET_BITSTREAM: 0 when the reply was sent, -1 otherwise.
    int SendBitstream(const sockaddr_un* requester, socklen_t requesterLength);

    // The frame sink: decides whether a captured frame is delivered, stores it for the
    // GigE Vision transfer and sends JPEG notices to the web proxy.
    void onFrame(const uint8_t* queryRecord) override;
    void onStatistics(const int32_t* aeTileLumas, int32_t red, int32_t green, int32_t blue,
                      double meanLuma) override;

    // Copies the stream registers into the encoder configuration (StreamFormatArea).
    void _loadStreamConfig();
    // Asks the sync checker to resynchronise the FPGA and restart the streams.
    void requestResync() { m_resyncRequested = true; }
    // How long the resync script may run before it is ended (tests shorten it).
    static constexpr int kResyncTimeLimitMs = 10 * 1000;
    void setResyncTimeLimitMs(int ms) { m_resyncTimeLimitMs = ms; }
    // A dummy exposure of the FPGA (TriggerArea), under the device mutex.
    void requestDummyCapture(bool second);

    bool isReady() const { return m_ready; }
    const char* fpgaVersion() const { return m_fpgaVersion; }
    RegisterMap* registerMap() const { return m_registerMap; }
    size_t streamClientCount();

    // The capture commands, each operation under the sink's lock.
    void setChunkEnable(uint32_t value) override;
    void setCaptureParameter(uint32_t value) override;
    int addCaptureCommand(const void* data, size_t length) override;
    void clearCaptureCommands() override;
    // Frames pass the sink only from 200 ms after this mark (monotonic milliseconds).
    void setFrameHoldOffMark(int64_t markMs) override { m_frameHoldOffMark = markMs; }
    uint64_t deliveredFrames() const { return m_frameSequence; }

protected:
    void onReceive(const uint8_t* datagram, int length, const sockaddr_un* sender,
                   socklen_t senderLength) override;

private:
    void _onReadRequest(const pipe_protocol::PipeHeader& header, const sockaddr_un* sender,
                        socklen_t senderLength);
    void _onWriteRequest(const pipe_protocol::PipeHeader& header, const uint8_t* data,
                         uint32_t dataLength, const sockaddr_un* sender, socklen_t senderLength);
    void _onStopStream(const sockaddr_un* sender);
    void _runModelSteps();
    void _inputPulse();
    void _setUpInput();
    void _deriveSourceSizes();
    void _readFpgaVersion();
    // Loads and pushes set `index` (-1: REG_USER_SET_SELECTOR), under the device mutex.
    void _loadUserSet(int index);
    // The registers' settings that the image library holds, into it again after a 3A
    // start (on the AAA thread), under the device mutex.
    void _pushImageSettings();
    void _setUserAccount();
    void _startExternalLens();
    void _stopSyncChecker();
    void doFpgaSyncCheckLoop();
    void _pauseSyncChecker();
    // `map` is the one the frame's gates read: a stop may clear m_registerMap meanwhile.
    void _deliverMainStream(RegisterMap& map, const platform::IavDescQuery& record, uint32_t kind);
    void _sendNotice(const FrameInfo& info, NoticeTarget& to);
    void _prepareNoticeAddresses();

    // The most stream-client registrations held. The clients are the few local daemons
    // and tools of the camera, each of which may register again on every stream start
    // until it stops: 64 leaves them room many times over, while a process registering
    // in a loop can hold no more than 64 entries of 120 bytes.
    static constexpr size_t kMaxStreamClients = 64;
    std::vector<pipe_protocol::StreamClient> m_streamClients;
    std::mutex m_streamClientsMutex;
    platform::UniqueFd m_serialfd;
    GEVRegisterSpace m_gevRegisters;
    std::thread m_syncThread;
    std::atomic<bool> m_ready{false};
    // Wakes the sync checker out of its pause when the service stops.
    std::mutex m_syncMutex;
    std::condition_variable m_syncWake;
    std::atomic<RegisterMap*> m_registerMap{nullptr};
    // Maps given up by stop() stay alive until destruction: another thread may still
    // hold the pointer it read just before the stop.
    std::vector<std::unique_ptr<RegisterMap>> m_registerMaps;
    int m_hdmiMode = 0;
    char m_fpgaVersion[32] = {};
    std::atomic<bool> m_needUpdateVideoFormat{false};
    std::atomic<bool> m_thermalFeed{false};
    std::atomic<bool> m_resyncRequested{false};
    std::atomic<int> m_resyncTimeLimitMs{kResyncTimeLimitMs};
    // The frame sink's state: one counter for every delivered main-stream frame, the
    // capture commands, and the lock that keeps both consistent between the two capture
    // threads and the register writers. Taken before the frame store's own lock.
    std::mutex m_sinkMutex;
    std::atomic<uint64_t> m_frameSequence{0};
    CaptureCommand m_captureCommand;
    std::atomic<int64_t> m_frameHoldOffMark{0};
    NoticeTarget m_jpegNotice;
    NoticeTarget m_jpegNoticeB;
    ThumbnailEncoder m_thumbnail;
    std::mutex m_deviceMutex;
    RTSPServer m_rtspServer;
    // Only the zoom model initialises the controller; the areas reach it through
    // m_lensMotion, a lens that stays still on every other model.
    LensController m_lensController;
    ModelLens m_lensMotion;
    // Shares m_serialfd; bound to the register map at start.
    ExternalLens m_externalLens;
    UserAccountFile m_userAccounts;
    // The areas hold references to the members above, the automatic exposure to areas.
    RegisterActions m_registerActions;
    AutoExposure m_autoExposure;
};
