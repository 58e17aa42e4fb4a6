// The side effects of the camera registers (0xA000 on), by area, and the two tables
// that find them by address: the read hooks that refresh a live register before it is
// copied out, and the write routes that store a write and run its action.
//
// Each area reaches the rest of the camera only through what it is given (the encoder
// set-up, the capture side, the motorised lens, the RTSP server, the frame sink's command
// list and a few flags of the service), so an action can be run and checked without a
// running service. Neither the tables nor the areas lock anything: the service calls them
// under its device mutex. The automatic exposure runs a few apply operations on the DSP
// capture thread without it; those keep no state of their own and reach only the
// register map (which locks itself), the image library and the hardware.
#pragma once

#include "control/EncoderSetup.h"
#include "control/LensMotion.h"
#include "control/VideoControl.h"
#include "registers/RegisterMap.h"
#include "rtsp/RTSPServer.h"
#include "service/areas/AcquisitionArea.h"
#include "service/areas/CaptureCommandArea.h"
#include "service/areas/DeviceArea.h"
#include "service/areas/ImageArea.h"
#include "service/areas/LensArea.h"
#include "service/areas/NetworkArea.h"
#include "service/areas/SerialArea.h"
#include "service/areas/StreamFormatArea.h"
#include "service/areas/StreamingArea.h"
#include "service/areas/TriggerArea.h"
#include "service/areas/UserSetArea.h"
#include "service/areas/WindowArea.h"

#include <cstdint>
#include <tuple>

// Everything the areas reach outside the register map.
struct RegisterLinks {
    EncoderSetup& encoder;
    VideoControl& video;
    RTSPServer& rtsp;
    CaptureCommandSink& captureCommands;
    StreamFormatState streamFormat;
    DeviceState device;
    LensMotion& lens;
    SerialState serial;
    const UserAccounts& accounts;
};

class RegisterActions {
public:
    explicit RegisterActions(const RegisterLinks& links);
    RegisterActions(const RegisterActions&) = delete;
    RegisterActions& operator=(const RegisterActions&) = delete;

    // Runs the read hook of `address`, if it has one, then copies `length` bytes from
    // the map. 0, also when the map refuses the range (destination untouched).
    int read(RegisterMap& map, uint32_t address, void* destination, uint32_t length);
    // Stores a write as its route says and runs the route's action; an address without
    // a route is stored as written. 0, or -1 for a refused write: also one shorter than a
    // routed word register, or of no bytes at all, which changes nothing.
    int write(RegisterMap& map, uint32_t address, const void* data, uint32_t length);

    // The value of a word register: a shorter write is padded with zeros, never read past.
    static int32_t firstWord(const void* data, uint32_t length);

    NetworkArea& network() { return m_network; }
    StreamFormatArea& streamFormat() { return m_streamFormat; }
    StreamingArea& streaming() { return m_streaming; }

    // The area object that serves the actions and hooks of class Area.
    template <typename Area>
    Area& area()
    {
        return std::get<Area&>(std::tie(m_network, m_streamFormat, m_acquisition, m_streaming,
                                        m_captureCommands, m_device, m_userSets, m_trigger, m_lens,
                                        m_image, m_window, m_serial));
    }

private:
    struct ReadHook;
    struct WriteRoute;
    static const ReadHook* _findReadHook(uint32_t address);
    static const WriteRoute* _findWriteRoute(uint32_t address);

    NetworkArea m_network;
    StreamFormatArea m_streamFormat;
    AcquisitionArea m_acquisition;
    StreamingArea m_streaming;
    CaptureCommandArea m_captureCommands;
    DeviceArea m_device;
    UserSetArea m_userSets;
    TriggerArea m_trigger;
    LensArea m_lens;
    ImageArea m_image;
    WindowArea m_window;
    SerialArea m_serial;
};

namespace register_actions {

// The class a member function belongs to, for the tables' rows.
template <typename Member>
struct AreaOf;
template <typename Area, typename Result, typename... Args>
struct AreaOf<Result (Area::*)(Args...)> {
    using type = Area;
};

} // namespace register_actions
