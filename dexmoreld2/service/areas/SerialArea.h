// Serial-port registers: the raw UART transfers through the REG_UART_DATA buffer, the
// port's baud rate and the external lens's commands.
#pragma once

#include "lens/ExternalLens.h"
#include "platform/UniqueFd.h"
#include "registers/RegisterMap.h"
#include "registers/Registers.h"

#include <cstdint>
#include <string>

// The service's port and the lens that shares it.
struct SerialState {
    platform::UniqueFd& port;
    ExternalLens& externalLens;
};

class SerialArea {
public:
    static constexpr const char* kPortPath = "/dev/ttyS1";
    static constexpr int kDefaultBaudRate = 115200;
    // A transfer never runs over REG_UART_BAUD_RATE, which follows the data bytes.
    static constexpr int32_t kMaxTransfer = 1024 < static_cast<int32_t>(REG_UART_BAUD_RATE - REG_UART_DATA)
                                                ? 1024
                                                : static_cast<int32_t>(REG_UART_BAUD_RATE - REG_UART_DATA);

    explicit SerialArea(const SerialState& state);

    // (Re)opens the port raw at `baudRate` (115200 for a rate the port does not know).
    // 0, or -1 when the port cannot be opened or set up (the descriptor is then closed).
    int openUart(int baudRate);

    // Write actions.
    int writeUartWrite(RegisterMap& map, uint32_t address, int32_t value);
    int writeUartRead(RegisterMap& map, uint32_t address, int32_t value);
    int writeBaudRate(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensConnect(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensMode(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensType(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensAxis(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensReset(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensPresetLoad(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensPresetSave(RegisterMap& map, uint32_t address, int32_t value);
    int writeLensStartupPreset(RegisterMap& map, uint32_t address, int32_t value);

    // Received or sent bytes as printable text: other bytes as \xNN.
    static std::string printable(const uint8_t* bytes, size_t count);

private:
    // The bytes a transfer may move: REG_UART_BUFFER_SIZE and the cap, never below 0.
    static int32_t _transferSize(const RegisterMap& map);

    SerialState m_state;
};
