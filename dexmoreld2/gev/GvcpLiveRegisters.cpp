// The live read and write lists of the GVCP side.
#include "gev/GvcpLiveRegisters.h"

#include "gev/GEVRegisterSpace.h"
#include "registers/Registers.h"

#include <iterator>

namespace gvcp {

namespace {

// Decides which camera addresses GVCP passes to the device service rather than to the camera
// block. Two sources feed each decision: the fixed lists of register runs below, searched by
// contains, and kRegisterTable, searched by namedCameraRegister at the start address of a register
// in any of its streams. An address in neither is not live. The table also answers how wide a
// register is, whether it is a word and which register holds a given byte. Nothing here keeps
// mutable state, so the order of calls does not matter.
constexpr uint32_t stream2(uint32_t address)
{
    return streamRegister(address, 2);
}

constexpr uint32_t stream3(uint32_t address)
{
    return streamRegister(address, 3);
}

// Both ends of a run are inclusive, so a single register has the same address twice.
constexpr RegisterRun word(uint32_t address)
{
    return {address, address};
}

// A run covers each word between its ends, including words that no table entry names, so moving an
// end changes which addresses reach the service. The runs may stand in any order because the
// search tries them in turn, but first must not exceed last.
constexpr RegisterRun kLiveRead[] = {
    word(REG_EXPOSURE_TIME),
    {REG_TRIGGER_ACTIVATION, REG_TRIGGER_PARAM_B048},
    {REG_PSEUDO_MULTISHOT_COUNT, REG_FRAME_DETECTOR_DELAY},
    word(REG_TRIGGER_MODE),
    {REG_MULTI_EXPOSURE_CONTROL, REG_MULTI_EXPOSURE_GAIN_0},
    {REG_MULTI_EXPOSURE_TIME_1, REG_MULTI_EXPOSURE_GAIN_1},
    {REG_MULTI_EXPOSURE_TIME_2, REG_MULTI_EXPOSURE_GAIN_2},
    {REG_MULTI_EXPOSURE_TIME_3, REG_MULTI_EXPOSURE_GAIN_3},
    {REG_WIDTH, REG_SENSOR_HEIGHT},
    word(REG_PIXEL_FORMAT),
    {REG_SENSOR_FLIP_1, REG_SENSOR_FLIP_0},
    word(REG_GVSP_PAYLOAD),
    word(REG_ACQUISITION_STATUS),
    word(REG_GAIN),
    {REG_AWB_AUTO, REG_WB_GAIN_B},
    {REG_WDR_ENABLE, REG_SHARPNESS},
    word(REG_SATURATION),
    word(REG_IO_PARAM_E000),
    {REG_IO2_INVERTER, REG_IO2_SOURCE},
    {REG_IO3_INVERTER, REG_IO3_SOURCE},
    word(REG_DEVICE_UPTIME),
    {REG_CUR_USER_SET, REG_USER_SET_SELECTOR},
    word(REG_USER_ACCOUNT),
    {REG_STREAM_RESOLUTION, REG_STREAM_SOURCE_HEIGHT},
    {REG_STREAM_QUALITY, REG_STREAM_VBR_MAX_BITRATE},
    {stream2(REG_STREAM_RESOLUTION), stream2(REG_STREAM_SOURCE_HEIGHT)},
    {stream2(REG_STREAM_QUALITY), stream2(REG_STREAM_VBR_MAX_BITRATE)},
    {stream3(REG_STREAM_RESOLUTION), stream3(REG_STREAM_SOURCE_HEIGHT)},
    {stream3(REG_STREAM_QUALITY), REG_STREAM3_RESOLUTION_MASK},
    {REG_PIXEL_RATE_MAX, REG_PIXEL_RATE},
    {REG_AE_TARGET, REG_AE_STEP_LIMIT},
    {REG_AE_METERING_MODE, REG_AE_METERING_TILE_EN_C11},
    {REG_COLOR_MATRIX_AUTO, REG_COLOR_MATRIX_AUTO_MAX},
    {REG_DAY_NIGHT_AUTO, REG_DAY_NIGHT_NIGHT_PRESET},
    word(REG_DAY_NIGHT_IO_OUTPUT),
    {REG_DAY_NIGHT_SATURATION, REG_FILTER_SWITCHER},
    {REG_RESERVED_12310, REG_RESERVED_12330},
    {REG_ZOOM, REG_IRIS},
    word(REG_LENS_PRESET_INDEX),
    word(REG_LENS_PRESET_CURRENT),
    {REG_EXT_LENS_STATUS, REG_EXT_LENS_AXIS2},
    word(REG_EXT_LENS_PRESET_INDEX),
    {REG_EXT_LENS_STARTUP_PRESET, REG_EXT_LENS_AXIS2_MAX},
    word(REG_PAYLOAD_SIZE),
    word(REG_CHUNK_ENABLE),
    word(REG_CAPTURE_COMMAND_PARAM),
    {REG_PIP_ENABLE, REG_THERMAL_SPAN_MODE},
    word(REG_GPIO40_OUTPUT),
    word(REG_COLOR_MATRIX_SCALE),
    {REG_SPI_ADDRESS, REG_SPI_VALUE},
    {REG_UART_BUFFER_SIZE, REG_UART_LENGTH},
    {REG_RESERVED_19600, REG_UART_BAUD_RATE},
};

// Being listed here outweighs a read-only mark in the register table: isLiveWrite and
// isReadOnlyCameraRegister both consult this list. The run from REG_WIDTH to REG_SENSOR_HEIGHT
// appears only in the read list, so writes there depend on the table alone.
constexpr RegisterRun kLiveWrite[] = {
    word(REG_NTP_SYNC),
    word(REG_EXPOSURE_TIME),
    {REG_TRIGGER_SOFTWARE, REG_FPGA_TIMER_9000},
    {REG_PSEUDO_MULTISHOT_COUNT, REG_FRAME_DETECTOR_DELAY},
    word(REG_TRIGGER_MODE),
    {REG_MULTI_EXPOSURE_CONTROL, REG_MULTI_EXPOSURE_GAIN_0},
    {REG_MULTI_EXPOSURE_TIME_1, REG_MULTI_EXPOSURE_GAIN_1},
    {REG_MULTI_EXPOSURE_TIME_2, REG_MULTI_EXPOSURE_GAIN_2},
    {REG_MULTI_EXPOSURE_TIME_3, REG_MULTI_EXPOSURE_GAIN_3},
    word(REG_PIXEL_FORMAT),
    {REG_SENSOR_FLIP_1, REG_SENSOR_FLIP_0},
    word(REG_GVSP_PAYLOAD),
    word(REG_GAIN),
    {REG_AWB_AUTO, REG_WB_GAIN_B},
    {REG_WDR_ENABLE, REG_SHARPNESS},
    {REG_AWB_MODE, REG_AWB_METHOD},
    word(REG_SATURATION),
    word(REG_IO_PARAM_E000),
    {REG_IO2_INVERTER, REG_IO2_SOURCE},
    {REG_IO3_INVERTER, REG_IO3_SOURCE},
    {REG_CUR_USER_SET, REG_USER_SET_SELECTOR},
    {REG_USER_SET_LOAD, REG_USER_SET_SAVE},
    word(REG_USER_ACCOUNT),
    word(REG_DEVICE_RESET),
    {REG_RTSP_RESTART, REG_RTSP_START},
    {REG_STREAM_RESOLUTION, REG_STREAM_SOURCE_HEIGHT},
    {REG_STREAM_QUALITY, REG_STREAM_VBR_MAX_BITRATE},
    {stream2(REG_STREAM_RESOLUTION), stream2(REG_STREAM_SOURCE_HEIGHT)},
    {stream2(REG_STREAM_QUALITY), stream2(REG_STREAM_VBR_MAX_BITRATE)},
    {stream3(REG_STREAM_RESOLUTION), stream3(REG_STREAM_SOURCE_HEIGHT)},
    {stream3(REG_STREAM_QUALITY), stream3(REG_STREAM_VBR_MAX_BITRATE)},
    {REG_AE_TARGET, REG_AE_STEP_LIMIT},
    {REG_AE_METERING_MODE, REG_AE_METERING_TILE_EN_C11},
    {REG_COLOR_MATRIX_AUTO, REG_COLOR_MATRIX_AUTO_MAX},
    {REG_DAY_NIGHT_AUTO, REG_DAY_NIGHT_NIGHT_PRESET},
    word(REG_DAY_NIGHT_IO_OUTPUT),
    {REG_DAY_NIGHT_SATURATION, REG_FILTER_SWITCHER},
    {REG_ZOOM, REG_IRIS},
    word(REG_LENS_APPLY),
    {REG_LENS_PRESET_INDEX, REG_LENS_PRESET_CURRENT},
    word(REG_EXT_LENS_CONNECT),
    {REG_EXT_LENS_MODE, REG_EXT_LENS_AXIS2_MAX},
    {REG_CHUNK_ENABLE, REG_CAPTURE_COMMAND_PARAM},
    {REG_PIP_ENABLE, REG_THERMAL_SPAN_MODE},
    word(REG_GPIO40_OUTPUT),
    word(REG_COLOR_MATRIX_SCALE),
    {REG_RESYNC_REQUEST, REG_PIP_RESTART},
    {REG_SPI_ADDRESS, REG_SPI_WRITE},
    {REG_UART_LENGTH, REG_UART_WRITE},
    {REG_RESERVED_19600, REG_UART_BAUD_RATE},
};

template <size_t N>
bool contains(const RegisterRun (&runs)[N], uint32_t address)
{
    // Runs are stated in word addresses; without this test, a byte inside a word, such as first +
    // 1 in a longer run, would pass the range check below.
    if ((address & 3u) != 0)
        return false;
    for (const RegisterRun& run : runs) {
        if (address >= run.first && address <= run.last)
            return true;
    }
    return false;
}

// Counts words, not runs. A run from 0x100 to 0x10C gives 0xC / 4 + 1 = 4, and a single word gives
// 0 / 4 + 1 = 1. Overlapping runs would count their shared words twice.
template <size_t N>
size_t count(const RegisterRun (&runs)[N])
{
    size_t n = 0;
    for (const RegisterRun& run : runs)
        n += (run.last - run.first) / 4 + 1;
    return n;
}

// The table entry whose register (of any stream) starts at `address`, or nullptr.
const RegisterInfo* namedCameraRegister(uint32_t address)
{
    // The window is half open: kSpaceEnd itself is already outside.
    if (address < GEVRegisterSpace::kCameraBase || address >= GEVRegisterSpace::kSpaceEnd)
        return nullptr;
    for (const RegisterInfo& info : kRegisterTable) {
        // Streams count from 1. One entry stands for all its streams, so the result carries the
        // entry's own address, not the one searched for.
        for (int stream = 1; stream <= info.streams; ++stream) {
            if (address == streamRegister(info.address, stream))
                return &info;
        }
    }
    return nullptr;
}

} // namespace

bool isNamedCameraRegister(uint32_t address)
{
    return namedCameraRegister(address) != nullptr;
}

uint32_t namedRegisterWidth(uint32_t address)
{
    const RegisterInfo* info = namedCameraRegister(address);
    // Zero also comes back for an address inside a register but past its first byte;
    // namedRegisterHolding resolves those.
    return info != nullptr ? info->width : 0;
}

bool isNamedWord(uint32_t address)
{
    const RegisterInfo* info = namedCameraRegister(address);
    return info != nullptr && info->kind == RegisterKind::Word;
}

// Scans the whole table for two things at once: the register with the highest start that still
// reaches the byte, and the nearest start after the byte. With one register at 0x100, 0x40 wide,
// and another at 0x110, 4 wide, byte 0x105 gives first 0x100 and width 0x10, while byte 0x112
// gives 0x110 and 4. On false, neither output is written.
bool namedRegisterHolding(uint32_t address, uint32_t* first, uint32_t* width)
{
    if (address < GEVRegisterSpace::kCameraBase || address >= GEVRegisterSpace::kSpaceEnd)
        return false;
    // A few registers lie inside the span of a wider one before them (the device id's
    // text, the UART buffer): there the later register holds its own bytes, and the
    // wider one ends where it begins.
    const RegisterInfo* holder = nullptr;
    uint32_t holderStart = 0;
    // Starting at the end of the window also keeps a register's reported width from running past
    // it.
    uint32_t next = GEVRegisterSpace::kSpaceEnd;
    for (const RegisterInfo& info : kRegisterTable) {
        for (int stream = 1; stream <= info.streams; ++stream) {
            const uint32_t start = streamRegister(info.address, stream);
            // Taking later starts first means the subtraction in the other branch cannot wrap
            // below zero.
            if (start > address) {
                next = start < next ? start : next;
            } else if (address - start < info.width && (holder == nullptr || start > holderStart)) {
                holder = &info;
                holderStart = start;
            }
        }
    }
    if (holder == nullptr)
        return false;
    *first = holderStart;
    const uint32_t end = holderStart + holder->width;
    *width = (next < end ? next : end) - holderStart;
    return true;
}

bool isReadOnlyCameraRegister(uint32_t address)
{
    const RegisterInfo* info = namedCameraRegister(address);
    // The read-only mark is looked up by the entry's own address, so it is the same for all
    // streams, while the write list is searched with the actual address and can exempt a single
    // stream.
    return info != nullptr && isReadOnlyRegister(info->address) && !contains(kLiveWrite, address);
}

bool isLiveRead(uint32_t address)
{
    // The list matches aligned words only; the table matches the exact start of a register,
    // whatever its kind.
    return contains(kLiveRead, address) || isNamedCameraRegister(address);
}

bool isLiveWrite(uint32_t address)
{
    // The list comes first so that a listed register is forwarded even when the table marks it
    // read-only.
    if (contains(kLiveWrite, address))
        return true;
    // A read-only register's write stays in the camera block: the service would take it
    // as a store that its own value then contradicts.
    const RegisterInfo* info = namedCameraRegister(address);
    // An address that is neither listed nor the start of a table register yields false.
    return info != nullptr && !isReadOnlyRegister(info->address);
}

size_t liveReadListCount()
{
    return count(kLiveRead);
}

size_t liveWriteListCount()
{
    return count(kLiveWrite);
}

} // namespace gvcp
