// Window and accessory registers.
#include "service/areas/WindowArea.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "registers/Registers.h"

#include <cstdio>

namespace {

// The thermal image the windows are cut from.
constexpr uint32_t kThermalWidth = 320;
constexpr uint32_t kThermalHeight = 240;
constexpr int64_t kGpioPulseMs = 1000;

} // namespace

WindowArea::WindowArea(EncoderSetup& encoder, VideoControl& video)
    : m_encoder(encoder)
    , m_video(video)
{
}

// The addresses follow the member order of DptzRegisters. All members are uint32_t, so a swapped
// pair would compile without a warning.
int WindowArea::_applyDptzBuffer1(RegisterMap& map)
{
    return _applyDptzBuffer(map, {1, REG_DPTZ_BUF1_X, REG_DPTZ_BUF1_Y, REG_DPTZ_BUF1_WIDTH,
                                  REG_DPTZ_BUF1_HEIGHT});
}

int WindowArea::_applyDptzBuffer2(RegisterMap& map)
{
    return _applyDptzBuffer(map, {2, REG_DPTZ_BUF2_X, REG_DPTZ_BUF2_Y, REG_DPTZ_BUF2_WIDTH,
                                  REG_DPTZ_BUF2_HEIGHT});
}

// Reads the driver's record for the buffer, replaces only the two rectangles and sends it back.
// The masks round down: x 101 becomes 100, width 200 becomes 192 and height 130 becomes 128, while
// a width below 32 becomes 0.
int WindowArea::_applyDptzBuffer(RegisterMap& map, const DptzRegisters& registers)
{
    platform::IavVideoProc record{};
    record.kind = platform::kIavVideoProcMultiChanDptz;
    record.channel = kDptzChannel;
    record.buffer = registers.buffer;
    // The record in force carries the fields this does not set.
    m_video.getVideoProc(record);
    // Set again because the call above fills the record; the configure step must address this
    // buffer whatever came back.
    record.kind = platform::kIavVideoProcMultiChanDptz;
    record.channel = kDptzChannel;
    record.buffer = registers.buffer;
    dlog::print("-------------------------- vproc [ch%d, buf%d]\n", static_cast<int>(kDptzChannel),
                static_cast<int>(registers.buffer));
    // Logged before the rectangles are replaced, so this line shows the window in force and not
    // the new one.
    dlog::print("%d %d %d %d %d, %d %d %d %d, %d %d %d %d\n", static_cast<int>(record.kind),
                static_cast<int>(record.channel), static_cast<int>(record.buffer),
                static_cast<int>(record.mainWidth), static_cast<int>(record.mainHeight),
                static_cast<int>(record.input.x), static_cast<int>(record.input.y),
                static_cast<int>(record.input.width), static_cast<int>(record.input.height),
                static_cast<int>(record.output.x), static_cast<int>(record.output.y),
                static_cast<int>(record.output.width), static_cast<int>(record.output.height));

    record.input = {0, 0, kThermalWidth, kThermalHeight};
    // The DSP places a window on 4-pixel columns and 16-line rows and scales to widths
    // of whole 32-pixel blocks.
    record.output = {map.getValue(registers.x) & ~3u, map.getValue(registers.y) & ~3u,
                     map.getValue(registers.width) & ~31u, map.getValue(registers.height) & ~15u};
    // Only a negative result counts as a refusal; a positive one goes on to the apply and ends as
    // 0.
    const int result = m_video.configureVideoProc(record);
    if (result < 0)
        return result;

    // Configuring hands the window over and this second step puts it into effect. It names the
    // channel but no buffer.
    platform::IavVideoProcApply apply{};
    apply.kind = platform::kIavVideoProcMultiChanDptz;
    apply.channel = kDptzChannel;
    m_video.applyVideoProc(apply);
    dlog::level('I', "apply video proc - IAV_VIDEO_PROC_MULTI_CHAN_DPTZ");
    return 0;
}

// All five values go out together even when a single register was written, so the feed always gets
// a full range.
void WindowArea::_mirrorThermalRange(RegisterMap& map)
{
    // By name: the registers do not lie in the order of the feed's range.
    ThermalRange range;
    range.manualRange = map.getValue(REG_THERMAL_MANUAL_RANGE);
    range.spanMode = map.getValue(REG_THERMAL_SPAN_MODE);
    range.rangeMin = map.getValue(REG_THERMAL_RANGE_MIN);
    range.rangeMax = map.getValue(REG_THERMAL_RANGE_MAX);
    range.rangeSpan = map.getValue(REG_THERMAL_RANGE_SPAN);
    m_video.setThermalRange(range);
}

// Must run before the line is driven. The export comes first because the kernel creates the gpio40
// directory, with its direction and value files, only then. Exporting a line that is already
// exported fails, but the direction command still runs.
void WindowArea::_initGpio40()
{
    char command[96];
    std::snprintf(command, sizeof(command), "/bin/echo %d > /sys/class/gpio/export\n",
                  static_cast<int>(kGpio40));
    _runCommand(command);
    std::snprintf(command, sizeof(command), "/bin/echo out > /sys/class/gpio/gpio%d/direction\n",
                  static_cast<int>(kGpio40));
    _runCommand(command);
}

void WindowArea::_driveGpio40(bool high)
{
    char command[96];
    std::snprintf(command, sizeof(command), "/bin/echo %d > /sys/class/gpio/gpio%d/value\n",
                  high ? 1 : 0, static_cast<int>(kGpio40));
    _runCommand(command);
}

// Holds the caller for the whole second. The flag is cleared last, so whoever sees it false finds
// the pulse over. The line ends low whatever REG_GPIO40_OUTPUT holds.
void WindowArea::_pulseGpio40(std::atomic<bool>& pending)
{
    _driveGpio40(true);
    platform::sleepForMs(kGpioPulseMs);
    _driveGpio40(false);
    pending = false;
}

void WindowArea::_runCommand(const char* command)
{
    // Passed as an argument and not as the format, so a percent sign in a command would print as
    // it is. The commands bring their own newline, which ends the log line.
    dlog::print("%s", command);
    m_encoder.execute(command, false);
}

// Any non-zero value, negative ones included, drives the line high. The shell command's outcome
// does not reach the client.
int WindowArea::writeGpio40Output(RegisterMap&, uint32_t, int32_t value)
{
    _driveGpio40(value != 0);
    return 0;
}

// The client stores REG_SPI_ADDRESS first, writes this command, then reads REG_SPI_VALUE. A failed
// read leaves 0 there, which looks the same as a register that holds 0.
int WindowArea::writeSpiRead(RegisterMap& map, uint32_t, int32_t)
{
    uint32_t value = 0;
    if (m_video.SPIRead(0, map.getValue(REG_SPI_ADDRESS), &value) < 0)
        value = 0;
    map.setValue(REG_SPI_VALUE, value);
    return 0;
}

// Address and data come from the map, not from the written value. REG_SPI_VALUE is shared with the
// read command, so the data must be stored after any read, which would replace it.
int WindowArea::writeSpiWrite(RegisterMap& map, uint32_t, int32_t)
{
    m_video.SPIWrite(0, map.getValue(REG_SPI_ADDRESS), map.getValue(REG_SPI_VALUE));
    return 0;
}
