// The areas of the camera registers, put together from the service's links.
#include "service/areas/RegisterActions.h"

#include <algorithm>
#include <cstring>

// Builds the areas and links those that use one another; firstWord turns a write's raw bytes into
// a register value. Members are built in declaration order, so m_userSets is handed areas that are
// not constructed yet: its constructor must not use them.
RegisterActions::RegisterActions(const RegisterLinks& links)
    : m_streamFormat(links.encoder, links.video, links.streamFormat)
    , m_acquisition(links.encoder, links.video, m_streamFormat)
    , m_streaming(links.rtsp, m_network)
    , m_captureCommands(links.captureCommands)
    , m_device(links.device)
    , m_userSets(links.encoder, links.video, links.lens, links.accounts,
                 UserSetAreas{m_streamFormat, m_trigger, m_image, m_lens, m_window, m_serial})
    , m_trigger(links.encoder, links.video)
    , m_lens(links.encoder, links.lens)
    , m_image(links.encoder, links.video, links.lens, m_lens, m_trigger)
    , m_window(links.encoder, links.video)
    , m_serial(links.serial)
{
}

int32_t RegisterActions::firstWord(const void* data, uint32_t length)
{
    // Zeroed first, so missing bytes count as 0: the two bytes 34 12 give 0x1234 on a
    // little-endian CPU.
    uint8_t bytes[4] = {};
    if (data != nullptr)
        std::memcpy(bytes, data, std::min<uint32_t>(length, sizeof(bytes)));
    int32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}
