// The device service object: owns the camera side of the daemon (the model's register
// map, its own copy of the GigE Vision bootstrap registers for the pipe, the bitstream
// queue) and answers the pipe protocol.
#pragma once

#include "capture/BitstreamQueue.h"
#include "gev/GEVRegisterSpace.h"
#include "pipe/PipeProtocol.h"
#include "pipe/PipeServer.h"
#include "registers/RegisterMap.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class AmbaService : public PipeServer {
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

    bool isReady() const { return m_ready; }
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

    std::vector<pipe_protocol::StreamClient> m_streamClients;
    std::mutex m_streamClientsMutex;
    GEVRegisterSpace m_gevRegisters;
    BitstreamQueue m_bitstreamQueue;
    std::atomic<bool> m_ready{false};
    std::atomic<RegisterMap*> m_registerMap{nullptr};
    // Maps given up by stop() stay alive until destruction: another thread may still
    // hold the pointer it read just before the stop.
    std::vector<std::unique_ptr<RegisterMap>> m_registerMaps;
    int m_modelCode = 0;
    int m_variant = -1;
    int m_hdmiMode = 0;
};
