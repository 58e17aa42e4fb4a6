// The firmware and FPGA update service: a greeted TCP server (port 1900,
// DEXMOREL_MANAGING_PORT) that takes a signed package in 1032-byte messages and installs
// it, answering every step with a text.
//
// TCP keeps no message boundaries, so each client's bytes are gathered into whole
// messages however the stream cuts them. All clients share the one update mode and
// package: message handling is serialised, and an installation holds every client's
// messages until it ends.
#pragma once

#include "net/TCPServer.h"
#include "update/FirmwareUpdater.h"
#include "update/ManagingProtocol.h"

#include <cstdint>
#include <mutex>
#include <vector>

class ManagingServer : public TCPServer {
public:
    static constexpr int kDefaultPort = 1900;
    static constexpr int kPollIntervalMs = 1000;
    // An update tool may send several pieces before it reads their answers: the answers
    // wait this long for it to make room before the client is dropped.
    static constexpr int kAnswerWaitMs = 5000;

    ManagingServer();
    ~ManagingServer() override;

    // Listens on DEXMOREL_MANAGING_PORT (default 1900); 0 or 1.
    int Start();
    using TCPServer::Start;

    FirmwareUpdater& updater() { return m_updater; }

protected:
    int onReceive(int index, const uint8_t* data, int length) override;
    int onError(int level, int code, const char* text) override;
    void onClientGone(int index) override;

private:
    void handle(int index, const managing::Message& message);
    void installation(int index);
    void _followFpgaUpdate(int index);
    // Ends an installation with `fault` instead of the done text; nothing of the package
    // stays.
    void _refuse(int index, const std::string& fault);
    void answer(int index, uint32_t code, const char* text);

    std::mutex m_handlingMutex;
    int m_updateMode = 0;
    FirmwareUpdater m_updater;
    // Bytes of a message not yet whole, per client.
    std::vector<uint8_t> m_partial[kMaxClients];
};
