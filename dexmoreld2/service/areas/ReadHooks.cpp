// The read-hook table of the camera registers: which registers show live state, and
// the area hook that refreshes each before a read copies it out.
#include "service/areas/RegisterActions.h"

#include "registers/Registers.h"

namespace {

using register_actions::AreaOf;

// Brings a register that shows live state up to date just before it is read. read() looks up the
// start address in one static table, lets the matching row's hook put fresh values into the
// register map, then copies from the map. This template makes a row's plain function pointer out
// of an area's member function: it deduces the area's class from the member pointer and fetches
// that object from the RegisterActions it is given.
template <auto Hook>
void runHook(RegisterActions& actions, RegisterMap& map)
{
    using Area = typename AreaOf<decltype(Hook)>::type;
    (actions.area<Area>().*Hook)(map);
}

} // namespace

struct RegisterActions::ReadHook {
    // The hook runs for reads that start at first, first + stride, ... up to last.
    uint32_t first;
    // Inclusive: the start of the last register, not the end of its bytes.
    uint32_t last;
    uint32_t stride;
    void (*refresh)(RegisterActions& actions, RegisterMap& map);
};

const RegisterActions::ReadHook* RegisterActions::_findReadHook(uint32_t address)
{
    using Refresh = void (*)(RegisterActions&, RegisterMap&);
    // Distance from stream 1's register to the same register of the last served stream; with three
    // streams, two strides.
    constexpr uint32_t kStreams = kStreamRegisterStride * (StreamFormatArea::kServedStreams - 1);
    constexpr auto streamRow = [](uint32_t stream1Address) {
        return ReadHook{stream1Address, stream1Address + kStreams, kStreamRegisterStride,
                        runHook<&StreamFormatArea::hookStreamRegisters>};
    };
    constexpr auto single = [](uint32_t address, Refresh refresh) {
        // With first equal to last only offset 0 can match, so the stride decides nothing here. It
        // must not be 0, because the lookup divides by it.
        return ReadHook{address, address, 4, refresh};
    };
    static const ReadHook kHooks[] = {
        single(REG_FRAME_DETECTOR_DELAY, runHook<&TriggerArea::hookFrameDetectorDelay>),
        single(REG_WIDTH, runHook<&StreamFormatArea::hookWidth>),
        single(REG_HEIGHT, runHook<&StreamFormatArea::hookHeight>),
        single(REG_PIXEL_FORMAT, runHook<&AcquisitionArea::hookPayloadSize>),
        single(REG_FIRMWARE_VERSION, runHook<&DeviceArea::hookFirmwareVersion>),
        single(REG_DEVICE_UPTIME, runHook<&DeviceArea::hookUptime>),
        single(REG_FPGA_VERSION, runHook<&DeviceArea::hookFpgaVersion>),
        single(REG_CUR_USER_SET, runHook<&UserSetArea::hookCurrentUserSet>),
        single(REG_DEVICE_ID, runHook<&DeviceArea::hookDeviceId>),
        {REG_CURRENT_IP_ADDRESS, REG_CURRENT_GATEWAY, 4, runHook<&NetworkArea::hookInterface>},
        single(REG_MAC_ADDRESS, runHook<&NetworkArea::hookInterface>),
        streamRow(REG_STREAM_RESOLUTION),
        streamRow(REG_STREAM_ENCODE_TYPE),
        streamRow(REG_STREAM_DECIMATION),
        streamRow(REG_STREAM_OFFSET_X),
        streamRow(REG_STREAM_OFFSET_Y),
        streamRow(REG_STREAM_WIDTH),
        streamRow(REG_STREAM_HEIGHT),
        streamRow(REG_STREAM_FRAME_FACTOR_NUM),
        streamRow(REG_STREAM_FRAME_FACTOR_DEN),
        streamRow(REG_STREAM_ENABLE),
        streamRow(REG_STREAM_GOV_LENGTH),
        single(REG_PIXEL_RATE_MAX, runHook<&StreamFormatArea::hookPixelRateMax>),
        single(REG_PIXEL_RATE, runHook<&StreamFormatArea::hookPixelRate>),
        {REG_RTSP_URL, REG_RTSP_URL + kStreams, kStreamRegisterStride,
         runHook<&StreamingArea::hookRtspUrls>},
        single(REG_AE_METERING_TILE_EN, runHook<&ImageArea::hookMeteringTile>),
        single(REG_LENS_PRESET_CURRENT, runHook<&LensArea::hookPresetCurrent>),
    };
    for (const ReadHook& hook : kHooks) {
        // The range test comes first so that the unsigned subtraction cannot wrap. In a row of
        // stride 4, an address 6 past first leaves 2 and does not match.
        if (address >= hook.first && address <= hook.last && (address - hook.first) % hook.stride == 0)
            return &hook;
    }
    return nullptr;
}

int RegisterActions::read(RegisterMap& map, uint32_t address, void* destination, uint32_t length)
{
    // The lookup uses the start address alone, whatever the length. The hook leaves its result in
    // the map, so it has to run before the copy.
    if (const ReadHook* hook = _findReadHook(address))
        hook->refresh(*this, map);
    map.readBytes(address, destination, length);
    return 0;
}
