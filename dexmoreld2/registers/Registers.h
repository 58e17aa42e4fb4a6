/*
 * Fixes the camera register addresses at compile time and pairs them with a constexpr table of
 * names, widths, kinds and stream counts. Code that knows its register uses the REG_ constant,
 * passed through streamRegister() for a later encoder stream; code that holds only an address asks
 * findRegister() or isReadOnlyRegister(), which scan for an exact match. A static_assert runs
 * registerTableIsOrdered(), so a misplaced, repeated or misaligned row stops the build. Nothing
 * here can change at run time, so no lock is needed. A new register needs its constant, a row at
 * the right place and, if hosts must not write it, an entry in kReadOnlyRegisters.
 */
#pragma once
#include <cstdint>

// Camera register addresses. This file is the only place where they are written down: the
// register map, the GigE Vision server and the GenICam description generator all use these
// names, so a register cannot end up at two different addresses in two parts of the system.
// A register is one 32-bit word unless kRegisterTable says otherwise. Per-stream registers
// are given at their stream 1 address; use streamRegister() for streams 2 and 3.

// --- time, NTP ---
constexpr uint32_t REG_NTP_SERVER = 0xA300;  // 256-byte text
constexpr uint32_t REG_NTP_SYNC = 0xAF00;

// --- acquisition, exposure, trigger ---
constexpr uint32_t REG_ACQUISITION_START = 0xB004;
constexpr uint32_t REG_ACQUISITION_STOP = 0xB008;
// A 10 ms exposure is stored as 10000.
constexpr uint32_t REG_EXPOSURE_TIME = 0xB018;  // microseconds
constexpr uint32_t REG_TRIGGER_SOFTWARE = 0xB034;
constexpr uint32_t REG_TRIGGER_ACTIVATION = 0xB038;
constexpr uint32_t REG_FPGA_TIMER_5000 = 0xB03C;
constexpr uint32_t REG_FPGA_TIMER_9000 = 0xB040;
constexpr uint32_t REG_TRIGGER_PARAM_B044 = 0xB044;
constexpr uint32_t REG_TRIGGER_PARAM_B048 = 0xB048;
constexpr uint32_t REG_PSEUDO_MULTISHOT_COUNT = 0xB050;
// The same value is a different time at each frame rate: 2 is 80 ms at 25 frames per second but 40
// ms at 50.
constexpr uint32_t REG_FRAME_DETECTOR_DELAY = 0xB054;  // in frame periods
constexpr uint32_t REG_TRIGGER_MODE = 0xB100;
// Sits at offset 0 of the first shot's block. Counting shots from 0, shot n has its block at
// 0xB600 + 0x10 * n, so the gain of shot 2 is at 0xB600 + 0x20 + 8 = 0xB628.
constexpr uint32_t REG_MULTI_EXPOSURE_CONTROL = 0xB600;
// the four shots of a multi-exposure are 0x10 apart: time at +4, gain at +8
constexpr uint32_t REG_MULTI_EXPOSURE_TIME_0 = 0xB604;
constexpr uint32_t REG_MULTI_EXPOSURE_GAIN_0 = 0xB608;
constexpr uint32_t REG_MULTI_EXPOSURE_TIME_1 = 0xB614;
constexpr uint32_t REG_MULTI_EXPOSURE_GAIN_1 = 0xB618;
constexpr uint32_t REG_MULTI_EXPOSURE_TIME_2 = 0xB624;
constexpr uint32_t REG_MULTI_EXPOSURE_GAIN_2 = 0xB628;
constexpr uint32_t REG_MULTI_EXPOSURE_TIME_3 = 0xB634;
constexpr uint32_t REG_MULTI_EXPOSURE_GAIN_3 = 0xB638;

// --- sensor and image format ---
constexpr uint32_t REG_WIDTH = 0xC000;
// The width and height here, like the sensor sizes below, are in kReadOnlyRegisters. The
// per-stream REG_STREAM_WIDTH and REG_STREAM_HEIGHT are not, so the two pairs must not be swapped.
constexpr uint32_t REG_HEIGHT = 0xC004;
constexpr uint32_t REG_SENSOR_WIDTH = 0xC008;
constexpr uint32_t REG_SENSOR_HEIGHT = 0xC00C;
constexpr uint32_t REG_PIXEL_FORMAT = 0xC028;
// Pixel-format codes of the frames the camera delivers, as REG_PIXEL_FORMAT, GVSP and the
// TCP frame stream give them; bits 16 to 23 hold the bits per pixel.
constexpr uint32_t kPixelFormatJpeg = 0x020C005A;
// Bits 16 to 23 are 0x0C, 12 bits per pixel, so a 1920 x 1080 frame takes 1920 * 1080 * 12 / 8 =
// 3110400 bytes. Bit 31 is set, so the code does not fit a signed 32-bit integer; keep it in a
// uint32_t when comparing it.
constexpr uint32_t kPixelFormatYuv420 = 0x820C0001;
// Here the field is 0x08, one byte per pixel. kPixelFormatJpeg carries 0x0C as well, but
// compressed frames vary in length, so a JPEG frame's size cannot be worked out from its code.
constexpr uint32_t kPixelFormatMono8 = 0x01080001;
// The numbering runs against the addresses: flip 1 is at 0xC204 and flip 0 at 0xC208. Do not
// compute one from the other as base plus index times 4.
constexpr uint32_t REG_SENSOR_FLIP_1 = 0xC204;
constexpr uint32_t REG_SENSOR_FLIP_0 = 0xC208;
constexpr uint32_t REG_GVSP_PAYLOAD = 0xC300;  // 1: JPEG frames to the stream channel
constexpr uint32_t REG_ACQUISITION_STATUS = 0xCF00;

// --- image processing ---
constexpr uint32_t REG_GAIN = 0xD100;  // hundredths
constexpr uint32_t REG_AWB_AUTO = 0xD11C;
constexpr uint32_t REG_WB_GAIN_R = 0xD120;
constexpr uint32_t REG_WB_GAIN_G = 0xD124;
constexpr uint32_t REG_WB_GAIN_B = 0xD128;
constexpr uint32_t REG_WDR_ENABLE = 0xD170;
constexpr uint32_t REG_WDR_STRENGTH = 0xD174;
constexpr uint32_t REG_SHARPNESS = 0xD178;
constexpr uint32_t REG_AWB_MODE = 0xD180;
constexpr uint32_t REG_AWB_METHOD = 0xD184;
constexpr uint32_t REG_SATURATION = 0xD190;

// --- I/O lines ---
constexpr uint32_t REG_IO_PARAM_E000 = 0xE000;
constexpr uint32_t REG_IO2_INVERTER = 0xE024;
constexpr uint32_t REG_IO2_SOURCE = 0xE028;
constexpr uint32_t REG_IO3_INVERTER = 0xE034;
constexpr uint32_t REG_IO3_SOURCE = 0xE038;

// --- device information, user sets, reset ---
constexpr uint32_t REG_FIRMWARE_VERSION = 0xF000;  // 32-byte text
// The word shares 0xF004 to 0xF007 with characters 4 to 7 of the version text, so the plain image
// cannot hold an uptime and the whole of a longer version text at once. findRegister(0xF004)
// returns this register's row, not the text's, because it compares start addresses.
constexpr uint32_t REG_DEVICE_UPTIME = 0xF004;     // seconds; lies inside the version text's 32 bytes
// Begins on the byte after the firmware text (0xF000 + 32), so that text cannot be widened.
constexpr uint32_t REG_FPGA_VERSION = 0xF020;      // 32-byte text
constexpr uint32_t REG_CUR_USER_SET = 0xF300;
constexpr uint32_t REG_USER_SET_SELECTOR = 0xF304;
constexpr uint32_t REG_USER_SET_LOAD = 0xF310;
constexpr uint32_t REG_USER_SET_SAVE = 0xF314;
constexpr uint32_t REG_USER_ACCOUNT = 0xFFF0;
constexpr uint32_t REG_DEVICE_RESET = 0xFFFC;
constexpr uint32_t REG_DEVICE_ID = 0x10000;         // 64-byte text
// Another word inside a text: REG_DEVICE_ID covers 0x10000 to 0x1003F. A block read of the device
// ID spans this address too, while a lookup of exactly 0x10004 finds this row.
constexpr uint32_t REG_GEV_MIRROR_10004 = 0x10004;  // answered from the GigE Vision register space
constexpr uint32_t REG_MODEL_NAME = 0x10100;        // 32-byte text
// The table calls these three Bytes and not Word because the octet order is fixed. Octets 1, 2, 3,
// 4 loaded as one little-endian word would give 0x04030201, with the first octet in the low bits.
constexpr uint32_t REG_CURRENT_IP_ADDRESS = 0x10300;   // 4 octets, first octet at the lowest address
constexpr uint32_t REG_CURRENT_SUBNET_MASK = 0x10304;  // likewise
constexpr uint32_t REG_CURRENT_GATEWAY = 0x10308;      // likewise
constexpr uint32_t REG_SERVER_STRING = 0x10400;  // text, up to the next register (256 bytes)
constexpr uint32_t REG_SENSOR_NAME = 0x10500;    // text, up to the next register (256 bytes)
constexpr uint32_t REG_WIDTH_MAX = 0x10600;
constexpr uint32_t REG_HEIGHT_MAX = 0x10604;
// The two URL texts and REG_RTSP_ENABLE follow each other with no spare byte: 0x10700 + 512 =
// 0x10900 and 0x10900 + 512 = 0x10B00. A longer URL would run into the next register.
constexpr uint32_t REG_XML_URL = 0x10700;    // 512-byte text
constexpr uint32_t REG_XML_URL_2 = 0x10900;  // 512-byte text
constexpr uint32_t REG_RTSP_ENABLE = 0x10B00;
constexpr uint32_t REG_RTSP_RESTART = 0x10B04;
constexpr uint32_t REG_RTSP_STOP = 0x10B08;
constexpr uint32_t REG_RTSP_START = 0x10B0C;

// --- encoder streams (stream 1 addresses) ---
constexpr uint32_t REG_STREAM_RESOLUTION = 0x11000;
constexpr uint32_t REG_STREAM_ENCODE_TYPE = 0x11004;
constexpr uint32_t REG_STREAM_DECIMATION = 0x11008;
constexpr uint32_t REG_STREAM_OFFSET_X = 0x1100C;
constexpr uint32_t REG_STREAM_OFFSET_Y = 0x11010;
constexpr uint32_t REG_STREAM_WIDTH = 0x11014;
constexpr uint32_t REG_STREAM_HEIGHT = 0x11018;
constexpr uint32_t REG_STREAM_FRAME_FACTOR_NUM = 0x1101C;
constexpr uint32_t REG_STREAM_FRAME_FACTOR_DEN = 0x11020;
constexpr uint32_t REG_STREAM_ENCODE_TYPE_MASK = 0x11048;
constexpr uint32_t REG_STREAM_ENABLE = 0x1104C;
constexpr uint32_t REG_STREAM_SOURCE_WIDTH = 0x11054;
constexpr uint32_t REG_STREAM_SOURCE_HEIGHT = 0x11058;
// At 25 frames per second a value of 50 means one IDR every 2 seconds. Since 0 stands for unknown,
// test for it before dividing by the length.
constexpr uint32_t REG_STREAM_GOV_LENGTH = 0x11060;  // frames from one IDR to the next, 0 unknown
constexpr uint32_t REG_STREAM_QUALITY = 0x11080;
constexpr uint32_t REG_STREAM_RATE_CONTROL = 0x11084;
constexpr uint32_t REG_STREAM_BITRATE = 0x11088;
constexpr uint32_t REG_STREAM_VBR_MIN_BITRATE = 0x1108C;
constexpr uint32_t REG_STREAM_VBR_MAX_BITRATE = 0x11090;
// Already stream 3's own address, 0x11094 + 2 * 0x100, so use it as it stands. Passing it to
// streamRegister() for stream 3 would add the offset a second time and give 0x11494; its table row
// therefore counts one stream.
constexpr uint32_t REG_STREAM3_RESOLUTION_MASK = 0x11294;  // stream 3 only
constexpr uint32_t REG_PIXEL_RATE_MAX = 0x11500;
constexpr uint32_t REG_PIXEL_RATE = 0x11504;
// A single word, although the URL text after it exists once per stream; do not add the stream
// stride to it.
constexpr uint32_t REG_RTSP_URL_SIZE = 0x115F0;
// The texts lie end to end at 0x11600, 0x11700 and 0x11800, because their width equals
// kStreamRegisterStride. They cannot grow without a larger stride, and that would move the other
// per-stream registers as well.
constexpr uint32_t REG_RTSP_URL = 0x11600;  // 256-byte text per stream

// --- automatic exposure, metering, colour matrix, day/night ---
constexpr uint32_t REG_AE_TARGET = 0x12210;
constexpr uint32_t REG_EXPOSURE_AUTO = 0x12214;
constexpr uint32_t REG_EXPOSURE_AUTO_MIN = 0x12218;
constexpr uint32_t REG_EXPOSURE_AUTO_MAX = 0x1221C;
constexpr uint32_t REG_GAIN_AUTO = 0x12220;
constexpr uint32_t REG_GAIN_AUTO_MIN = 0x12224;
constexpr uint32_t REG_GAIN_AUTO_MAX = 0x12228;
constexpr uint32_t REG_AE_PERIOD = 0x1222C;
constexpr uint32_t REG_AE_STEP_LIMIT = 0x12230;
constexpr uint32_t REG_AE_PERIOD_COUNTER = 0x12234;
constexpr uint32_t REG_AE_METERING_MODE = 0x12244;
constexpr uint32_t REG_AE_METERING_ROW = 0x12248;
constexpr uint32_t REG_AE_METERING_COLUMN = 0x1224C;
constexpr uint32_t REG_AE_METERING_TILE_EN = 0x12250;
// one tile mask word per row, C0 to C12
constexpr uint32_t REG_AE_METERING_TILE_EN_C0 = 0x12254;
// Row n is at 0x12254 + 4 * n, so C12 is at 0x12254 + 0x30 = 0x12284. REG_COLOR_MATRIX_AUTO
// follows directly at 0x12288, which leaves no room for a fourteenth row.
constexpr uint32_t REG_AE_METERING_TILE_EN_C1 = 0x12258;
constexpr uint32_t REG_AE_METERING_TILE_EN_C2 = 0x1225C;
constexpr uint32_t REG_AE_METERING_TILE_EN_C3 = 0x12260;
constexpr uint32_t REG_AE_METERING_TILE_EN_C4 = 0x12264;
constexpr uint32_t REG_AE_METERING_TILE_EN_C5 = 0x12268;
constexpr uint32_t REG_AE_METERING_TILE_EN_C6 = 0x1226C;
constexpr uint32_t REG_AE_METERING_TILE_EN_C7 = 0x12270;
constexpr uint32_t REG_AE_METERING_TILE_EN_C8 = 0x12274;
constexpr uint32_t REG_AE_METERING_TILE_EN_C9 = 0x12278;
constexpr uint32_t REG_AE_METERING_TILE_EN_C10 = 0x1227C;
constexpr uint32_t REG_AE_METERING_TILE_EN_C11 = 0x12280;
constexpr uint32_t REG_AE_METERING_TILE_EN_C12 = 0x12284;
constexpr uint32_t REG_COLOR_MATRIX_AUTO = 0x12288;
constexpr uint32_t REG_COLOR_MATRIX_AUTO_MIN = 0x1228C;
constexpr uint32_t REG_COLOR_MATRIX_AUTO_MAX = 0x12290;
constexpr uint32_t REG_DAY_NIGHT_AUTO = 0x122D0;
constexpr uint32_t REG_DAY_NIGHT_TO_NIGHT = 0x122D4;
constexpr uint32_t REG_DAY_NIGHT_TO_DAY = 0x122D8;
constexpr uint32_t REG_DAY_NIGHT_FILTER = 0x122DC;
constexpr uint32_t REG_DAY_NIGHT_LENS_PRESET = 0x122E0;
constexpr uint32_t REG_DAY_NIGHT_DAY_PRESET = 0x122E4;
constexpr uint32_t REG_DAY_NIGHT_NIGHT_PRESET = 0x122E8;
constexpr uint32_t REG_DAY_NIGHT_IO_OUTPUT = 0x122F0;
constexpr uint32_t REG_DAY_NIGHT_SATURATION = 0x122FC;
constexpr uint32_t REG_FILTER_SWITCHER = 0x12300;
// Words the device service answers but no feature names: GVCP reads them live.
constexpr uint32_t REG_RESERVED_12310 = 0x12310;
// Neither of these two words has a row in kRegisterTable, so findRegister() returns null for them.
constexpr uint32_t REG_RESERVED_12330 = 0x12330;

// --- motorised lens (zoom model) ---
constexpr uint32_t REG_ZOOM = 0x12350;
constexpr uint32_t REG_FOCUS = 0x12354;
constexpr uint32_t REG_FOCUS_OFFSET = 0x12358;
constexpr uint32_t REG_IRIS = 0x1235C;
constexpr uint32_t REG_LENS_APPLY = 0x12370;
constexpr uint32_t REG_LENS_PRESET_INDEX = 0x12380;
constexpr uint32_t REG_LENS_PRESET_LOAD = 0x12384;
constexpr uint32_t REG_LENS_PRESET_SAVE = 0x12388;
constexpr uint32_t REG_LENS_PRESET_CURRENT = 0x1238C;

// --- external lens on the UART ---
constexpr uint32_t REG_EXT_LENS_CONNECT = 0x12400;
constexpr uint32_t REG_EXT_LENS_STATUS = 0x12404;
constexpr uint32_t REG_EXT_LENS_MODE = 0x12408;
constexpr uint32_t REG_EXT_LENS_TYPE = 0x1240C;
constexpr uint32_t REG_EXT_LENS_AXIS0 = 0x12410;
constexpr uint32_t REG_EXT_LENS_AXIS1 = 0x12414;
constexpr uint32_t REG_EXT_LENS_AXIS2 = 0x12418;
constexpr uint32_t REG_EXT_LENS_RESET = 0x1241C;
constexpr uint32_t REG_EXT_LENS_PRESET_INDEX = 0x12420;
constexpr uint32_t REG_EXT_LENS_PRESET_LOAD = 0x12424;
constexpr uint32_t REG_EXT_LENS_PRESET_SAVE = 0x12428;
constexpr uint32_t REG_EXT_LENS_STARTUP_PRESET = 0x1242C;
// Each maximum is 0x20 above the word of its axis: for axis 2, 0x12418 + 0x20 = 0x12438. The
// maxima are in kReadOnlyRegisters, the axis words are not.
constexpr uint32_t REG_EXT_LENS_AXIS0_MAX = 0x12430;
constexpr uint32_t REG_EXT_LENS_AXIS1_MAX = 0x12434;
constexpr uint32_t REG_EXT_LENS_AXIS2_MAX = 0x12438;

// --- stream channel, capture commands ---
constexpr uint32_t REG_PAYLOAD_SIZE = 0x17100;
constexpr uint32_t REG_GVSP_PACKET_SIZE_MIN = 0x17208;
constexpr uint32_t REG_GVSP_PACKET_SIZE_MAX = 0x1720C;
constexpr uint32_t REG_TCP_STREAM_MODE = 0x17500;
constexpr uint32_t REG_CHUNK_ENABLE = 0x17604;
constexpr uint32_t REG_CAPTURE_COMMAND_CLEAR = 0x17608;
constexpr uint32_t REG_CAPTURE_COMMAND_PARAM = 0x1760C;
// The record is 39 words long and covers 0x17700 to 0x1779B. The table knows it by its first
// address only, so findRegister(0x17704) returns null.
constexpr uint32_t REG_CAPTURE_COMMAND = 0x17700;  // one 156-byte capture command record

// --- picture-in-picture, thermal colouring, GPIO 40, colour matrix, resync ---
constexpr uint32_t REG_PIP_ENABLE = 0x17800;
// Buffer 2 comes before buffer 1, each with four words in the order x, y, width, height. The same
// field of buffer 1 is 0x10 higher, as with 0x17804 and 0x17814.
constexpr uint32_t REG_DPTZ_BUF2_X = 0x17804;
constexpr uint32_t REG_DPTZ_BUF2_Y = 0x17808;
constexpr uint32_t REG_DPTZ_BUF2_WIDTH = 0x1780C;
constexpr uint32_t REG_DPTZ_BUF2_HEIGHT = 0x17810;
constexpr uint32_t REG_DPTZ_BUF1_X = 0x17814;
constexpr uint32_t REG_DPTZ_BUF1_Y = 0x17818;
constexpr uint32_t REG_DPTZ_BUF1_WIDTH = 0x1781C;
constexpr uint32_t REG_DPTZ_BUF1_HEIGHT = 0x17820;
constexpr uint32_t REG_THERMAL_MANUAL_RANGE = 0x17824;
constexpr uint32_t REG_THERMAL_RANGE_MIN = 0x17828;
constexpr uint32_t REG_THERMAL_RANGE_MAX = 0x1782C;
constexpr uint32_t REG_THERMAL_RANGE_SPAN = 0x17830;
constexpr uint32_t REG_THERMAL_SPAN_MODE = 0x17834;
constexpr uint32_t REG_GPIO40_OUTPUT = 0x17840;
constexpr uint32_t REG_COLOR_MATRIX_SCALE = 0x17850;  // percent
constexpr uint32_t REG_RESYNC_REQUEST = 0x17900;
constexpr uint32_t REG_PIP_RESTART = 0x17904;

// --- raw SPI access, UART ---
constexpr uint32_t REG_SPI_ADDRESS = 0x19104;
constexpr uint32_t REG_SPI_VALUE = 0x19108;
constexpr uint32_t REG_SPI_READ = 0x1910C;
constexpr uint32_t REG_SPI_WRITE = 0x19110;
constexpr uint32_t REG_UART_BUFFER_SIZE = 0x19200;
constexpr uint32_t REG_UART_LENGTH = 0x19204;
constexpr uint32_t REG_UART_READ = 0x19208;
constexpr uint32_t REG_UART_WRITE = 0x1920C;
// The full table width of 1024 bytes reaches 0x1960F and so covers the two words declared below. A
// 512-byte transfer ends at 0x1940F and touches neither.
constexpr uint32_t REG_UART_DATA = 0x19210;  // transfer bytes; see the table for the width
constexpr uint32_t REG_RESERVED_19600 = 0x19600;  // inside REG_UART_DATA's transfer bytes
constexpr uint32_t REG_UART_BAUD_RATE = 0x19604;

// --- beyond the GigE Vision control window (not reachable over GVCP) ---
constexpr uint32_t REG_MAC_ADDRESS = 0x21000;    // 6 bytes
// Ends at 0x2101F, below RegisterMap::kCameraEnd (0x2A000), so the register image holds it even
// though it lies above kGvcpCameraAddressEnd.
constexpr uint32_t REG_SERIAL_NUMBER = 0x21010;  // 16-byte text

// Per-stream registers repeat every 0x100 bytes from 0x11000 (stream 1).
constexpr uint32_t kStreamRegisterStride = 0x100;
// Also the stream count in the per-stream table rows. A fourth stream would take 0x11300 to
// 0x113FF for its registers and 0x11900 to 0x119FF for its URL, so check that those ranges are
// free before raising this.
constexpr int kStreamCount = 3;
constexpr uint32_t streamRegister(uint32_t stream1Address, int stream)
{
    // Streams count from 1: REG_STREAM_WIDTH for stream 3 is 0x11014 + 0x100 * 2 = 0x11214. The
    // range is not checked. Stream 0 wraps in the unsigned arithmetic and lands one stride too
    // low, at 0x10F14, so callers must pass 1 to kStreamCount.
    return stream1Address + kStreamRegisterStride * static_cast<uint32_t>(stream - 1);
}

// The GVCP control channel answers camera addresses below this one only.
constexpr uint32_t kGvcpCameraAddressEnd = 0x1A000;

// Tells a reader how to treat the contents: one 32-bit number, characters, or raw bytes whose
// order must be kept. Only Word is held to a width of 4 and an aligned address; the others may
// have any length, such as the 6 bytes of the MAC address.
enum class RegisterKind : uint8_t { Word, Text, Bytes };

// One row of kRegisterTable. Rows are filled by position, so reordering or inserting a field means
// changing the four macros and the hand-written REG_RTSP_URL row together.
struct RegisterInfo
{
    // Points to a string literal that spells the constant, so it stays valid for the whole run and
    // must not be freed.
    const char* name;
    uint32_t address;  // stream 1 for per-stream registers
    // The size for one stream, not the total: REG_RTSP_URL has 256 here although its three texts
    // take 768 bytes.
    uint32_t width;    // bytes
    RegisterKind kind;
    // A row with 3 stands for three registers. To visit them all, run the stream number from 1 to
    // this count and pass it with the address to streamRegister().
    uint8_t streams;  // 1, or 3 for per-stream registers
};

// The # operator turns the argument into text while the plain use gives its value, so a row's name
// and address come from one word and cannot disagree. None of the four macros takes both a width
// and a stream count, which is why the REG_RTSP_URL row is written out.
#define DEXMOREL_REG_WORD(name) {#name, name, 4, RegisterKind::Word, 1}
#define DEXMOREL_REG_STREAM(name) {#name, name, 4, RegisterKind::Word, kStreamCount}
#define DEXMOREL_REG_TEXT(name, width) {#name, name, width, RegisterKind::Text, 1}
#define DEXMOREL_REG_BYTES(name, width) {#name, name, width, RegisterKind::Bytes, 1}

// Ordered by address (stream 1 address for per-stream registers).
constexpr RegisterInfo kRegisterTable[] = {
    DEXMOREL_REG_TEXT(REG_NTP_SERVER, 256),
    DEXMOREL_REG_WORD(REG_NTP_SYNC),
    DEXMOREL_REG_WORD(REG_ACQUISITION_START),
    DEXMOREL_REG_WORD(REG_ACQUISITION_STOP),
    DEXMOREL_REG_WORD(REG_EXPOSURE_TIME),
    DEXMOREL_REG_WORD(REG_TRIGGER_SOFTWARE),
    DEXMOREL_REG_WORD(REG_TRIGGER_ACTIVATION),
    DEXMOREL_REG_WORD(REG_FPGA_TIMER_5000),
    DEXMOREL_REG_WORD(REG_FPGA_TIMER_9000),
    DEXMOREL_REG_WORD(REG_TRIGGER_PARAM_B044),
    DEXMOREL_REG_WORD(REG_TRIGGER_PARAM_B048),
    DEXMOREL_REG_WORD(REG_PSEUDO_MULTISHOT_COUNT),
    DEXMOREL_REG_WORD(REG_FRAME_DETECTOR_DELAY),
    DEXMOREL_REG_WORD(REG_TRIGGER_MODE),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_CONTROL),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_TIME_0),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_GAIN_0),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_TIME_1),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_GAIN_1),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_TIME_2),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_GAIN_2),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_TIME_3),
    DEXMOREL_REG_WORD(REG_MULTI_EXPOSURE_GAIN_3),
    DEXMOREL_REG_WORD(REG_WIDTH),
    DEXMOREL_REG_WORD(REG_HEIGHT),
    DEXMOREL_REG_WORD(REG_SENSOR_WIDTH),
    DEXMOREL_REG_WORD(REG_SENSOR_HEIGHT),
    DEXMOREL_REG_WORD(REG_PIXEL_FORMAT),
    DEXMOREL_REG_WORD(REG_SENSOR_FLIP_1),
    DEXMOREL_REG_WORD(REG_SENSOR_FLIP_0),
    DEXMOREL_REG_WORD(REG_GVSP_PAYLOAD),
    DEXMOREL_REG_WORD(REG_ACQUISITION_STATUS),
    DEXMOREL_REG_WORD(REG_GAIN),
    DEXMOREL_REG_WORD(REG_AWB_AUTO),
    DEXMOREL_REG_WORD(REG_WB_GAIN_R),
    DEXMOREL_REG_WORD(REG_WB_GAIN_G),
    DEXMOREL_REG_WORD(REG_WB_GAIN_B),
    DEXMOREL_REG_WORD(REG_WDR_ENABLE),
    DEXMOREL_REG_WORD(REG_WDR_STRENGTH),
    DEXMOREL_REG_WORD(REG_SHARPNESS),
    DEXMOREL_REG_WORD(REG_AWB_MODE),
    DEXMOREL_REG_WORD(REG_AWB_METHOD),
    DEXMOREL_REG_WORD(REG_SATURATION),
    DEXMOREL_REG_WORD(REG_IO_PARAM_E000),
    DEXMOREL_REG_WORD(REG_IO2_INVERTER),
    DEXMOREL_REG_WORD(REG_IO2_SOURCE),
    DEXMOREL_REG_WORD(REG_IO3_INVERTER),
    DEXMOREL_REG_WORD(REG_IO3_SOURCE),
    DEXMOREL_REG_TEXT(REG_FIRMWARE_VERSION, 32),
    DEXMOREL_REG_WORD(REG_DEVICE_UPTIME),
    DEXMOREL_REG_TEXT(REG_FPGA_VERSION, 32),
    DEXMOREL_REG_WORD(REG_CUR_USER_SET),
    DEXMOREL_REG_WORD(REG_USER_SET_SELECTOR),
    DEXMOREL_REG_WORD(REG_USER_SET_LOAD),
    DEXMOREL_REG_WORD(REG_USER_SET_SAVE),
    DEXMOREL_REG_WORD(REG_USER_ACCOUNT),
    DEXMOREL_REG_WORD(REG_DEVICE_RESET),
    DEXMOREL_REG_TEXT(REG_DEVICE_ID, 64),
    DEXMOREL_REG_WORD(REG_GEV_MIRROR_10004),
    DEXMOREL_REG_TEXT(REG_MODEL_NAME, 32),
    DEXMOREL_REG_BYTES(REG_CURRENT_IP_ADDRESS, 4),
    DEXMOREL_REG_BYTES(REG_CURRENT_SUBNET_MASK, 4),
    DEXMOREL_REG_BYTES(REG_CURRENT_GATEWAY, 4),
    DEXMOREL_REG_TEXT(REG_SERVER_STRING, 256),
    DEXMOREL_REG_TEXT(REG_SENSOR_NAME, 256),
    DEXMOREL_REG_WORD(REG_WIDTH_MAX),
    DEXMOREL_REG_WORD(REG_HEIGHT_MAX),
    DEXMOREL_REG_TEXT(REG_XML_URL, 512),
    DEXMOREL_REG_TEXT(REG_XML_URL_2, 512),
    DEXMOREL_REG_WORD(REG_RTSP_ENABLE),
    DEXMOREL_REG_WORD(REG_RTSP_RESTART),
    DEXMOREL_REG_WORD(REG_RTSP_STOP),
    DEXMOREL_REG_WORD(REG_RTSP_START),
    DEXMOREL_REG_STREAM(REG_STREAM_RESOLUTION),
    DEXMOREL_REG_STREAM(REG_STREAM_ENCODE_TYPE),
    DEXMOREL_REG_STREAM(REG_STREAM_DECIMATION),
    DEXMOREL_REG_STREAM(REG_STREAM_OFFSET_X),
    DEXMOREL_REG_STREAM(REG_STREAM_OFFSET_Y),
    DEXMOREL_REG_STREAM(REG_STREAM_WIDTH),
    DEXMOREL_REG_STREAM(REG_STREAM_HEIGHT),
    DEXMOREL_REG_STREAM(REG_STREAM_FRAME_FACTOR_NUM),
    DEXMOREL_REG_STREAM(REG_STREAM_FRAME_FACTOR_DEN),
    DEXMOREL_REG_STREAM(REG_STREAM_ENCODE_TYPE_MASK),
    DEXMOREL_REG_STREAM(REG_STREAM_ENABLE),
    DEXMOREL_REG_STREAM(REG_STREAM_SOURCE_WIDTH),
    DEXMOREL_REG_STREAM(REG_STREAM_SOURCE_HEIGHT),
    DEXMOREL_REG_STREAM(REG_STREAM_QUALITY),
    DEXMOREL_REG_STREAM(REG_STREAM_RATE_CONTROL),
    DEXMOREL_REG_STREAM(REG_STREAM_BITRATE),
    DEXMOREL_REG_STREAM(REG_STREAM_VBR_MIN_BITRATE),
    DEXMOREL_REG_STREAM(REG_STREAM_VBR_MAX_BITRATE),
    DEXMOREL_REG_WORD(REG_STREAM3_RESOLUTION_MASK),
    DEXMOREL_REG_WORD(REG_PIXEL_RATE_MAX),
    DEXMOREL_REG_WORD(REG_PIXEL_RATE),
    DEXMOREL_REG_WORD(REG_RTSP_URL_SIZE),
    {"REG_RTSP_URL", REG_RTSP_URL, 256, RegisterKind::Text, kStreamCount},
    DEXMOREL_REG_WORD(REG_AE_TARGET),
    DEXMOREL_REG_WORD(REG_EXPOSURE_AUTO),
    DEXMOREL_REG_WORD(REG_EXPOSURE_AUTO_MIN),
    DEXMOREL_REG_WORD(REG_EXPOSURE_AUTO_MAX),
    DEXMOREL_REG_WORD(REG_GAIN_AUTO),
    DEXMOREL_REG_WORD(REG_GAIN_AUTO_MIN),
    DEXMOREL_REG_WORD(REG_GAIN_AUTO_MAX),
    DEXMOREL_REG_WORD(REG_AE_PERIOD),
    DEXMOREL_REG_WORD(REG_AE_STEP_LIMIT),
    DEXMOREL_REG_WORD(REG_AE_PERIOD_COUNTER),
    DEXMOREL_REG_WORD(REG_AE_METERING_MODE),
    DEXMOREL_REG_WORD(REG_AE_METERING_ROW),
    DEXMOREL_REG_WORD(REG_AE_METERING_COLUMN),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C0),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C1),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C2),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C3),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C4),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C5),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C6),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C7),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C8),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C9),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C10),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C11),
    DEXMOREL_REG_WORD(REG_AE_METERING_TILE_EN_C12),
    DEXMOREL_REG_WORD(REG_COLOR_MATRIX_AUTO),
    DEXMOREL_REG_WORD(REG_COLOR_MATRIX_AUTO_MIN),
    DEXMOREL_REG_WORD(REG_COLOR_MATRIX_AUTO_MAX),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_AUTO),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_TO_NIGHT),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_TO_DAY),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_FILTER),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_LENS_PRESET),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_DAY_PRESET),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_NIGHT_PRESET),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_IO_OUTPUT),
    DEXMOREL_REG_WORD(REG_DAY_NIGHT_SATURATION),
    DEXMOREL_REG_WORD(REG_FILTER_SWITCHER),
    DEXMOREL_REG_WORD(REG_ZOOM),
    DEXMOREL_REG_WORD(REG_FOCUS),
    DEXMOREL_REG_WORD(REG_FOCUS_OFFSET),
    DEXMOREL_REG_WORD(REG_IRIS),
    DEXMOREL_REG_WORD(REG_LENS_APPLY),
    DEXMOREL_REG_WORD(REG_LENS_PRESET_INDEX),
    DEXMOREL_REG_WORD(REG_LENS_PRESET_LOAD),
    DEXMOREL_REG_WORD(REG_LENS_PRESET_SAVE),
    DEXMOREL_REG_WORD(REG_LENS_PRESET_CURRENT),
    DEXMOREL_REG_WORD(REG_EXT_LENS_CONNECT),
    DEXMOREL_REG_WORD(REG_EXT_LENS_STATUS),
    DEXMOREL_REG_WORD(REG_EXT_LENS_MODE),
    DEXMOREL_REG_WORD(REG_EXT_LENS_TYPE),
    DEXMOREL_REG_WORD(REG_EXT_LENS_AXIS0),
    DEXMOREL_REG_WORD(REG_EXT_LENS_AXIS1),
    DEXMOREL_REG_WORD(REG_EXT_LENS_AXIS2),
    DEXMOREL_REG_WORD(REG_EXT_LENS_RESET),
    DEXMOREL_REG_WORD(REG_EXT_LENS_PRESET_INDEX),
    DEXMOREL_REG_WORD(REG_EXT_LENS_PRESET_LOAD),
    DEXMOREL_REG_WORD(REG_EXT_LENS_PRESET_SAVE),
    DEXMOREL_REG_WORD(REG_EXT_LENS_STARTUP_PRESET),
    DEXMOREL_REG_WORD(REG_EXT_LENS_AXIS0_MAX),
    DEXMOREL_REG_WORD(REG_EXT_LENS_AXIS1_MAX),
    DEXMOREL_REG_WORD(REG_EXT_LENS_AXIS2_MAX),
    DEXMOREL_REG_WORD(REG_PAYLOAD_SIZE),
    DEXMOREL_REG_WORD(REG_GVSP_PACKET_SIZE_MIN),
    DEXMOREL_REG_WORD(REG_GVSP_PACKET_SIZE_MAX),
    DEXMOREL_REG_WORD(REG_TCP_STREAM_MODE),
    DEXMOREL_REG_WORD(REG_CHUNK_ENABLE),
    DEXMOREL_REG_WORD(REG_CAPTURE_COMMAND_CLEAR),
    DEXMOREL_REG_WORD(REG_CAPTURE_COMMAND_PARAM),
    DEXMOREL_REG_BYTES(REG_CAPTURE_COMMAND, 156),
    DEXMOREL_REG_WORD(REG_PIP_ENABLE),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF2_X),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF2_Y),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF2_WIDTH),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF2_HEIGHT),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF1_X),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF1_Y),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF1_WIDTH),
    DEXMOREL_REG_WORD(REG_DPTZ_BUF1_HEIGHT),
    DEXMOREL_REG_WORD(REG_THERMAL_MANUAL_RANGE),
    DEXMOREL_REG_WORD(REG_THERMAL_RANGE_MIN),
    DEXMOREL_REG_WORD(REG_THERMAL_RANGE_MAX),
    DEXMOREL_REG_WORD(REG_THERMAL_RANGE_SPAN),
    DEXMOREL_REG_WORD(REG_THERMAL_SPAN_MODE),
    DEXMOREL_REG_WORD(REG_GPIO40_OUTPUT),
    DEXMOREL_REG_WORD(REG_COLOR_MATRIX_SCALE),
    DEXMOREL_REG_WORD(REG_RESYNC_REQUEST),
    DEXMOREL_REG_WORD(REG_PIP_RESTART),
    DEXMOREL_REG_WORD(REG_SPI_ADDRESS),
    DEXMOREL_REG_WORD(REG_SPI_VALUE),
    DEXMOREL_REG_WORD(REG_SPI_READ),
    DEXMOREL_REG_WORD(REG_SPI_WRITE),
    DEXMOREL_REG_WORD(REG_UART_BUFFER_SIZE),
    DEXMOREL_REG_WORD(REG_UART_LENGTH),
    DEXMOREL_REG_WORD(REG_UART_READ),
    DEXMOREL_REG_WORD(REG_UART_WRITE),
    // A transfer moves at most 1024 bytes, so a full one runs over REG_UART_BAUD_RATE
    // (0x3F4 bytes further on); transfers are bounded by REG_UART_BUFFER_SIZE (512) in practice.
    DEXMOREL_REG_BYTES(REG_UART_DATA, 1024),
    DEXMOREL_REG_WORD(REG_UART_BAUD_RATE),
    DEXMOREL_REG_BYTES(REG_MAC_ADDRESS, 6),
    DEXMOREL_REG_TEXT(REG_SERIAL_NUMBER, 16),
};

#undef DEXMOREL_REG_WORD
#undef DEXMOREL_REG_STREAM
#undef DEXMOREL_REG_TEXT
#undef DEXMOREL_REG_BYTES

// Derived from the array, so adding a row needs no count to be updated. The cast to int lets
// signed loop indexes compare with it without a sign mismatch.
constexpr int kRegisterCount = static_cast<int>(sizeof(kRegisterTable) / sizeof(kRegisterTable[0]));

// Keeps the table honest when a register is added: one entry per address, in address order,
// words on word boundaries.
constexpr bool registerTableIsOrdered()
{
    // Compares start addresses only. Overlaps therefore pass, as they must for REG_DEVICE_UPTIME
    // inside the version text, and the repeats of per-stream registers for streams 2 and 3 are not
    // compared with other rows.
    for (int i = 0; i < kRegisterCount; ++i) {
        const RegisterInfo& info = kRegisterTable[i];
        // The word macros supply a width of 4 themselves, so for their rows only the address can
        // fail; the width test guards rows written by hand.
        if (info.kind == RegisterKind::Word && (info.width != 4 || info.address % 4 != 0)) {
            return false;
        }
        // The test for i > 0 keeps the first row from reading index -1. Using >= rejects equal
        // addresses too, which means findRegister() can match one row at most.
        if (i > 0 && kRegisterTable[i - 1].address >= info.address) {
            return false;
        }
    }
    return true;
}
// Evaluated by the compiler and free at run time. The message does not name the bad row, so look
// at the one added last.
static_assert(registerTableIsOrdered(), "kRegisterTable must be in address order with aligned words");

// Values the camera computes or fixes; a host write would only be overwritten. GenICam
// descriptions present them read-only.
constexpr uint32_t kReadOnlyRegisters[] = {
    REG_WIDTH, REG_HEIGHT, REG_SENSOR_WIDTH, REG_SENSOR_HEIGHT, REG_ACQUISITION_STATUS,
    REG_FIRMWARE_VERSION, REG_DEVICE_UPTIME, REG_FPGA_VERSION, REG_DEVICE_ID, REG_GEV_MIRROR_10004,
    REG_MODEL_NAME, REG_SERVER_STRING, REG_SENSOR_NAME, REG_WIDTH_MAX, REG_HEIGHT_MAX, REG_XML_URL,
    REG_XML_URL_2, REG_STREAM3_RESOLUTION_MASK, REG_PIXEL_RATE_MAX, REG_PIXEL_RATE, REG_RTSP_URL_SIZE,
    REG_RTSP_URL, REG_AE_PERIOD_COUNTER, REG_EXT_LENS_STATUS, REG_EXT_LENS_AXIS0_MAX,
    REG_EXT_LENS_AXIS1_MAX, REG_EXT_LENS_AXIS2_MAX, REG_PAYLOAD_SIZE,
};

// True for a read-only register's (stream 1) address.
constexpr bool isReadOnlyRegister(uint32_t address)
{
    // Needs the exact start address of stream 1. Stream 2's URL at 0x11700 gives false although
    // REG_RTSP_URL is listed, so take off the stream offset first; an address in the middle of a
    // text gives false as well.
    for (uint32_t entry : kReadOnlyRegisters) {
        if (entry == address) {
            return true;
        }
    }
    // Also the answer for unknown addresses, so false alone does not prove that a writable
    // register exists there. Combine it with findRegister() when that matters.
    return false;
}

// Looks a register up by address (exact stream 1 address for per-stream registers); null when unknown.
constexpr const RegisterInfo* findRegister(uint32_t address)
{
    // Binding by reference matters: the address returned below must be that of the table's row,
    // not of a loop copy that ends with the iteration. The scan is linear, so keep the pointer
    // when the same register is needed repeatedly.
    for (const RegisterInfo& info : kRegisterTable) {
        if (info.address == address) {
            return &info;
        }
    }
    // Reached for addresses inside a register and for streams 2 and 3 too: 0x11114 is stream 2's
    // width, but only 0x11014 is in the table. Callers must test for null before using the result.
    return nullptr;
}
