// The external motorised lens on the serial port: three axes driven by 4-byte frames,
// its lens types and position presets in files under /root.
//
// The lens shares the service's port: it holds a pointer to the service's descriptor
// (so a reopen at another baud rate is seen at once) and never closes it. Positions are
// only known as the values last sent; nothing reads them back from the lens.
#pragma once

#include "platform/UniqueFd.h"
#include "registers/RegisterMap.h"

#include <cstddef>
#include <cstdint>

namespace external_lens {

// One frame to the lens, written to the port in one write.
struct Frame {
    uint8_t command;
    uint8_t index;      // axis or parameter index
    uint8_t value[2];   // i16, little-endian
};
static_assert(sizeof(Frame) == 4, "a lens frame is 4 bytes");
static_assert(offsetof(Frame, command) == 0 && offsetof(Frame, index) == 1 &&
                  offsetof(Frame, value) == 2,
              "lens frame layout");

enum Command : uint8_t {
    kProbe = 0,
    kMove = 2,
    kParameter = 3,
    kParameterWord = 4,
    kMode = 5,
    kHome = 6,
};

Frame makeFrame(uint8_t command, uint8_t index, int16_t value);
int16_t frameValue(const Frame& frame);

// How long the probe waits for the lens's answer byte: a present lens answers within a
// few milliseconds, and a register write that probes must not hold the control channel long.
constexpr int kConnectTimeoutMs = 200;

} // namespace external_lens

class ExternalLens {
public:
    static constexpr int kAxes = 3;

    ExternalLens() = default;
    ExternalLens(const ExternalLens&) = delete;
    ExternalLens& operator=(const ExternalLens&) = delete;

    // The registers it keeps and the port it talks on; neither is owned.
    void bind(RegisterMap* map, const platform::UniqueFd* port);

    // Probes the lens; REG_EXT_LENS_STATUS and the result say whether it answered
    // with a non-zero byte.
    bool connect();
    void setMode(uint8_t mode);
    // Takes lens type `type` from the lens-type file and sends its parameters.
    bool selectType(int type);
    int lensType() const { return m_lensType; }
    bool loadLastType();
    void saveLastType(int type);
    void moveAxis(int axis, int position);
    // Drives every axis to its reference position.
    void resetPosition();
    // Reference run, then every axis back to its register's position.
    void reset();
    void loadPreset(int n);
    void savePreset();
    int loadStartupPreset();
    void saveStartupPreset(int n);

    // Frame senders that take their bytes from the caller and ignore the lens type.
    void sendParameterWord(uint8_t index, int16_t value);
    void sendParameter(uint8_t index, int value);
    void sendRaw(uint8_t command, uint8_t second, int16_t value);

private:
    int _send(uint8_t command, uint8_t index, int16_t value);
    int _port() const { return m_port != nullptr ? m_port->get() : -1; }
    bool _hasType() const { return m_lensType != 0; }
    void _setRegister(uint32_t address, int32_t value);
    int32_t _register(uint32_t address) const;

    RegisterMap* m_map = nullptr;
    const platform::UniqueFd* m_port = nullptr;
    int32_t m_axisMax[kAxes] = {};
    int32_t m_lensType = 0;
    int32_t m_axisInverted[kAxes] = {};
};
