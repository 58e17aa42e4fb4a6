// The device service object: owns the camera side of the daemon (the model's register
// map, its own copy of the GigE Vision bootstrap registers for the pipe, the bitstream
// queue) and answers the pipe protocol.
#pragma once

#include "control/AmbaControl.h"
#include "gev/GEVRegisterSpace.h"
#include "pipe/PipeProtocol.h"
#include "pipe/PipeServer.h"
#include "registers/RegisterMap.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class AmbaService : public AmbaControl, public PipeServer {
public:
    AmbaService();
    ~AmbaService() override;

    // Brings the camera up for a model code; a code that names no model ends the process.
    int start(int modelCode, int variant, int hdmiFlag);
    // Takes the camera down; the pipe refuses requests until the next start.
    void stop();

    // Register access for every outside reader and writer (pipe, GVCP). `destination`
    // must hold `length` bytes.
    int _readReg(uint32_t address, void* destination, uint32_t length);
    int _writeReg(uint32_t address, const void* data, uint32_t length);

    // Answers PIPE_CMD_GET_BITSTREAM: 0 when the reply was sent, -1 otherwise.
    int SendBitstream(const sockaddr_un* requester, socklen_t requesterLength);

    void onFrame(const uint8_t* queryRecord) override;
    void onStatistics(const int32_t* aeTileLumas, int32_t red, int32_t green, int32_t blue,
                      double meanLuma) override;

    // Copies the stream registers of streams 1 to 3 into the encoder configuration.
    void _loadStreamConfig();
    // Asks the sync checker to resynchronise the FPGA and restart the streams.
    void requestResync() { m_resyncRequested = true; }

    bool isReady() const { return m_ready; }
    const char* fpgaVersion() const { return m_fpgaVersion; }
    RegisterMap* registerMap() const { return m_registerMap; }
    BitstreamQueue& bitstreamQueue() { return m_bitstreamQueue; }
    size_t streamClientCount();

protected:
    void onReceive(const uint8_t* datagram, int length, const sockaddr_un* sender,
                   socklen_t senderLength) override;

private:
    void _onReadRequest(const pipe_protocol::PipeHeader& header, const sockaddr_un* sender,
                        socklen_t senderLength);
    void _onWriteRequest(const pipe_protocol::PipeHeader& header, const uint8_t* data,
                         uint32_t dataLength, const sockaddr_un* sender, socklen_t senderLength);
    void _onStopStream(const sockaddr_un* sender);
    void _openSerialPort();
    void _runModelSteps();
    void _inputPulse();
    void _setUpInput();
    void _deriveSourceSizes();
    void _readFpgaVersion();
    void _applyCurrentUserSet();
    void _setUserAccount();
    void _stopSyncChecker();
    void doFpgaSyncCheckLoop();

    std::vector<pipe_protocol::StreamClient> m_streamClients;
    std::mutex m_streamClientsMutex;
    int m_serialfd = -1;
    GEVRegisterSpace m_gevRegisters;
    std::thread m_syncThread;
    // Wakes the sync checker out of its one-second pause when the service stops.
    std::mutex m_syncMutex;
    std::condition_variable m_syncWake;
    std::atomic<bool> m_ready{false};
    std::atomic<RegisterMap*> m_registerMap{nullptr};
    // Maps given up by stop() stay alive until destruction: another thread may still
    // hold the pointer it read just before the stop.
    std::vector<std::unique_ptr<RegisterMap>> m_registerMaps;
    int m_hdmiMode = 0;
    char m_fpgaVersion[32] = {};
    std::atomic<bool> m_needUpdateVideoFormat{false};
    std::atomic<bool> m_thermalFeed{false};
    std::atomic<bool> m_resyncRequested{false};
    uint64_t m_frameSequence = 0;
};
