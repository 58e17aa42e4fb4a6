// Factory images and identity texts of the six models.
#include "registers/ModelRegisterMaps.h"

#include "app/Version.h"
#include "log/Log.h"
#include "registers/Registers.h"

#include <cstdio>
#include <cstring>

namespace {

// Fills a register map with one model's factory values and identity texts. A model code picks a
// row of kProfiles through findModelProfile(), and that row's column picks the value in each line
// of the per-model table. createRegisterMap() builds the class for the code, whose constructor
// runs resetForModel(). loadDeviceInfoForModel() is a separate step that has to follow a reset,
// because the reset clears the texts and does not write them back. The order of these columns and
// of the value lists must stay the same.
enum Column { P, Q, R, S, U, V, kModelCount };

// Sized by kModelCount, so a model added to the enum without a row here leaves a profile of zeros
// and null pointers. R and U share one archive, S and V another.
constexpr ModelProfile kProfiles[kModelCount] = {
    {'P', P, "Vk7-42QX", "Vk7-42QX-E", "/root/MARQUEL_VORKAN7-42Q.zip", "MARQUEL_VORKAN7-42Q.zip"},
    {'Q', Q, "Vk7Z-42QX-16K250", "Vk7Z-42QX-16K250-E", "/root/MARQUEL_VORKAN7-ZOOM-42Q.zip",
     "MARQUEL_VORKAN7-ZOOM-42Q.zip"},
    {'R', R, "Vorkan7-42Q-DUAL-GigEVision", nullptr, "/root/MARQUEL_VORKAN7-DUAL-YUV.zip",
     "MARQUEL_VORKAN7-DUAL-YUV.zip"},
    {'S', S, "Vorkan7-42Q-DUAL-ONVIF", nullptr, "/root/MARQUEL_VORKAN7-DUAL-ONVIF.zip",
     "MARQUEL_VORKAN7-DUAL-ONVIF.zip"},
    {'U', U, "Vk7JQ-42QX-GEV", nullptr, "/root/MARQUEL_VORKAN7-DUAL-YUV.zip",
     "MARQUEL_VORKAN7-DUAL-YUV.zip"},
    {'V', V, "Vk7JQ-42QX-ONVIF", nullptr, "/root/MARQUEL_VORKAN7-DUAL-ONVIF.zip",
     "MARQUEL_VORKAN7-DUAL-ONVIF.zip"},
};

struct Default {
    uint32_t address;
    uint32_t value;
};

// Not constexpr, so the tables that call it may be filled only during static initialisation. A map
// built by another file's static initialiser could find them still zero.
uint32_t stream(uint32_t stream1Address, int n)
{
    return streamRegister(stream1Address, n);
}

// Values that are the same on all six models. Rows of 0 repeat what the cleared image already
// holds. Addresses count bytes, so the 32-bit register after REG_COLOR_MATRIX_AUTO is at + 4.
const Default kCommonDefaults[] = {
    {REG_FPGA_TIMER_5000, 0},
    {REG_FPGA_TIMER_9000, 0},
    {REG_TRIGGER_PARAM_B044, 0},
    {REG_TRIGGER_PARAM_B048, 800000},
    {REG_PSEUDO_MULTISHOT_COUNT, 1},
    {REG_FRAME_DETECTOR_DELAY, 4},
    {REG_TRIGGER_MODE, 0},
    {REG_MULTI_EXPOSURE_CONTROL, 4},
    {REG_MULTI_EXPOSURE_TIME_0, 10000},
    {REG_MULTI_EXPOSURE_TIME_1, 15000},
    {REG_MULTI_EXPOSURE_TIME_2, 20000},
    {REG_MULTI_EXPOSURE_TIME_3, 30000},
    {REG_MULTI_EXPOSURE_GAIN_0, 100},
    {REG_MULTI_EXPOSURE_GAIN_1, 100},
    {REG_MULTI_EXPOSURE_GAIN_2, 100},
    {REG_MULTI_EXPOSURE_GAIN_3, 100},
    {REG_WIDTH, 4096},
    {REG_HEIGHT, 2160},
    {REG_SENSOR_WIDTH, 4096},
    {REG_SENSOR_HEIGHT, 2160},
    {REG_PIXEL_FORMAT, 0x820C0001},
    {REG_GAIN, 100},
    {REG_WB_GAIN_R, 8320},
    {REG_WB_GAIN_G, 4096},
    {REG_WB_GAIN_B, 6680},
    {REG_SHARPNESS, 6},
    {REG_IO_PARAM_E000, 2},
    {REG_WIDTH_MAX, 4096},
    {REG_HEIGHT_MAX, 2160},
    {stream(REG_STREAM_ENABLE, 1), 1},
    {stream(REG_STREAM_ENCODE_TYPE_MASK, 1), 7},
    {stream(REG_STREAM_ENCODE_TYPE_MASK, 2), 7},
    {stream(REG_STREAM_ENCODE_TYPE_MASK, 3), 0x80000007},
    {stream(REG_STREAM_DECIMATION, 1), 1},
    {stream(REG_STREAM_DECIMATION, 2), 1},
    {stream(REG_STREAM_DECIMATION, 3), 1},
    {stream(REG_STREAM_FRAME_FACTOR_NUM, 1), 30},
    {stream(REG_STREAM_FRAME_FACTOR_DEN, 1), 30},
    {REG_STREAM_SOURCE_WIDTH, 4096},
    {REG_STREAM_SOURCE_HEIGHT, 2160},
    {stream(REG_STREAM_RESOLUTION, 2), 1},
    {stream(REG_STREAM_OFFSET_X, 2), 0},
    {stream(REG_STREAM_OFFSET_Y, 2), 0},
    {stream(REG_STREAM_WIDTH, 2), 720},
    {stream(REG_STREAM_HEIGHT, 2), 480},
    {stream(REG_STREAM_FRAME_FACTOR_NUM, 2), 30},
    {stream(REG_STREAM_FRAME_FACTOR_DEN, 2), 30},
    {stream(REG_STREAM_RESOLUTION, 3), 0x1000},
    {stream(REG_STREAM_ENCODE_TYPE, 3), 0x80000000},
    {stream(REG_STREAM_OFFSET_X, 3), 0},
    {stream(REG_STREAM_OFFSET_Y, 3), 0},
    {stream(REG_STREAM_WIDTH, 3), 3840},
    {stream(REG_STREAM_HEIGHT, 3), 2160},
    {stream(REG_STREAM_FRAME_FACTOR_NUM, 3), 1},
    {stream(REG_STREAM_FRAME_FACTOR_DEN, 3), 30},
    {stream(REG_STREAM_RATE_CONTROL, 1), 1},
    {stream(REG_STREAM_RATE_CONTROL, 2), 1},
    {stream(REG_STREAM_RATE_CONTROL, 3), 1},
    {stream(REG_STREAM_BITRATE, 1), 2500000},
    {stream(REG_STREAM_BITRATE, 2), 2500000},
    {stream(REG_STREAM_BITRATE, 3), 2500000},
    {stream(REG_STREAM_VBR_MAX_BITRATE, 1), 2500000},
    {stream(REG_STREAM_VBR_MAX_BITRATE, 2), 2500000},
    {stream(REG_STREAM_VBR_MAX_BITRATE, 3), 2500000},
    {REG_RTSP_URL_SIZE, 256},
    {REG_AE_TARGET, 100},
    {REG_EXPOSURE_AUTO, 0},
    {REG_GAIN_AUTO, 0},
    {REG_GAIN_AUTO_MIN, 100},
    {REG_GAIN_AUTO_MAX, 1000},
    {REG_AE_PERIOD, 1},
    {REG_AE_STEP_LIMIT, 0},
    {REG_COLOR_MATRIX_AUTO, 0},
    {REG_COLOR_MATRIX_AUTO + 4, 100},
    {REG_COLOR_MATRIX_AUTO + 8, 400},
    {REG_DAY_NIGHT_AUTO, 0},
    {REG_DAY_NIGHT_FILTER, 0},
    {REG_UART_BUFFER_SIZE, 512},
    // The GigE Vision side's packet-size limits, which GVCP reads through this map.
    {REG_GVSP_PACKET_SIZE_MIN, 300},
    {REG_GVSP_PACKET_SIZE_MAX, 3800},
};

// The AE metering grid: thirteen rows of tile-enable bits, all tiles on.
constexpr int kMeteringRows = 13;

// One register with a value for each Column. A list with fewer than six values still compiles, and
// the models at its end get 0.
struct ModelDefault {
    uint32_t address;
    uint32_t value[kModelCount]; // P, Q, R, S, U, V
};

// The stream 1 windows sit centred in the 4096 x 2160 sensor area of the common table. For R and
// U, (4096 - 1600) / 2 = 1248 and (2160 - 1200) / 2 = 480; for the others, (4096 - 3840) / 2 = 128
// and the full height leaves 0.
const ModelDefault kModelDefaults[] = {
    {REG_EXPOSURE_TIME, {10000, 10000, 30000, 30000, 30000, 30000}},
    {REG_GVSP_PAYLOAD, {1, 1, 0, 1, 0, 1}},
    {REG_SATURATION, {64, 64, 64, 64, 64, 0}},
    {REG_RTSP_ENABLE, {1, 1, 0, 1, 0, 1}},
    {stream(REG_STREAM_RESOLUTION, 1), {0x1000, 0x1000, 0x40000000, 0x1000, 0x40000000, 0x1000}},
    {stream(REG_STREAM_ENCODE_TYPE, 1), {4, 4, 4, 2, 4, 2}},
    {stream(REG_STREAM_OFFSET_X, 1), {128, 128, 1248, 128, 1248, 128}},
    {stream(REG_STREAM_OFFSET_Y, 1), {0, 0, 480, 0, 480, 0}},
    {stream(REG_STREAM_WIDTH, 1), {3840, 3840, 1600, 3840, 1600, 3840}},
    {stream(REG_STREAM_HEIGHT, 1), {2160, 2160, 1200, 2160, 1200, 2160}},
    {stream(REG_STREAM_QUALITY, 1), {70, 70, 50, 50, 50, 50}},
    {stream(REG_STREAM_QUALITY, 2), {70, 70, 50, 50, 50, 50}},
    {stream(REG_STREAM_QUALITY, 3), {70, 70, 50, 50, 50, 50}},
    {stream(REG_STREAM_ENCODE_TYPE, 2), {1, 1, 1, 2, 1, 2}},
    {stream(REG_STREAM_ENABLE, 2), {1, 1, 0, 1, 0, 1}},
    {stream(REG_STREAM_ENABLE, 3), {1, 1, 0, 0, 0, 0}},
    {REG_EXPOSURE_AUTO_MIN, {20, 20, 10, 10, 10, 10}},
    {REG_EXPOSURE_AUTO_MAX, {10000, 10000, 32000, 32000, 32000, 32000}},
    {REG_DAY_NIGHT_TO_NIGHT, {10000, 10000, 32000, 32000, 32000, 32000}},
    {REG_DAY_NIGHT_TO_DAY, {1000, 1000, 10, 10, 10, 10}},
    {REG_DAY_NIGHT_IO_OUTPUT, {2, 2, 0, 0, 0, 0}},
    {REG_FOCUS, {0, 7, 0, 0, 0, 0}},
    {REG_FOCUS_OFFSET, {0, 50, 0, 0, 0, 0}},
    {REG_PIP_ENABLE, {0, 0, 0, 1, 0, 0}},
    {REG_GPIO40_OUTPUT, {0, 0, 1, 0, 0, 0}},
    {REG_COLOR_MATRIX_SCALE, {100, 0, 0, 0, 0, 0}},
};

// Picture-in-picture windows and the thermal colouring range of the dual ONVIF models.
const Default kDualOnvifDefaults[] = {
    {REG_DPTZ_BUF2_X, 2560},
    {REG_DPTZ_BUF2_Y, 1200},
    {REG_DPTZ_BUF2_WIDTH, 1280},
    {REG_DPTZ_BUF2_HEIGHT, 960},
    {REG_DPTZ_BUF1_X, 400},
    {REG_DPTZ_BUF1_Y, 240},
    {REG_DPTZ_BUF1_WIDTH, 320},
    {REG_DPTZ_BUF1_HEIGHT, 240},
    {REG_THERMAL_MANUAL_RANGE, 1},
    {REG_THERMAL_RANGE_MIN, 27315},
    {REG_THERMAL_RANGE_MAX, 37315},
    {REG_THERMAL_RANGE_SPAN, 10},
};

constexpr uint32_t kXmlUrlLength = 512;

// Decides whether loadDeviceInfoForModel() clears the two URL registers.
bool isSingleSensor(const ModelProfile& model)
{
    return model.code == 'P' || model.code == 'Q';
}

} // namespace

// The result points into the static table: it stays valid for the whole run and is not to be
// freed. The code is the letter's character value, so 80 finds 'P'.
const ModelProfile* findModelProfile(int modelCode)
{
    for (const ModelProfile& profile : kProfiles) {
        if (profile.code == modelCode)
            return &profile;
    }
    return nullptr;
}

// The steps go from general to special, so a later table wins if it names an address an earlier
// one has set. m_variant plays no part here; it only affects the model name.
void RegisterMap::resetForModel(const ModelProfile& model)
{
    fill(kCameraBase, 0, kImageSize);
    // The clear above wiped the serial number too, so it is derived again from the MAC address.
    writeSerialNumber();
    for (const Default& row : kCommonDefaults)
        setValue(row.address, row.value);
    // One 32-bit register per row, 4 bytes apart: the last, row 12, is at + 48.
    for (int row = 0; row < kMeteringRows; ++row)
        setValue(REG_AE_METERING_TILE_EN_C0 + 4 * static_cast<uint32_t>(row), 0xFFFFFFFF);
    for (const ModelDefault& row : kModelDefaults)
        setValue(row.address, row.value[model.column]);
    if (model.code == 'S' || model.code == 'V') {
        for (const Default& row : kDualOnvifDefaults)
            setValue(row.address, row.value);
    }
    // The whole 256-byte field is written, with zeros after the name. A longer name would be cut
    // to 255 characters and still end in a zero.
    char ntpServer[256] = {};
    std::snprintf(ntpServer, sizeof(ntpServer), "%s", kDefaultNtpServer);
    writeBytes(REG_NTP_SERVER, ntpServer, sizeof(ntpServer));
}

void RegisterMap::loadDeviceInfoForModel(const ModelProfile& model)
{
    writeText(REG_FIRMWARE_VERSION, kFirmwareVersion);
    // The text has 16 characters; the array's other 8 bytes are zero and are written with it, so
    // the field is replaced at its full 24 bytes.
    static const char kDeviceId[24] = "MARQUEL_DEV00000";
    writeBytes(REG_DEVICE_ID, kDeviceId, sizeof(kDeviceId));
    writeText(REG_SERVER_STRING, "LinuxAmba/4.9, UPnP/1.0, MARQUEL NETWORK CAMERA/1.0");
    writeText(REG_SENSOR_NAME, "TELEDYNE E2V EMERALD 8M9 [EV2S8M9]");
    // A model without an "-E" name uses modelName whatever the variant. For P and Q, variant 0
    // gives modelName and 128 gives modelNameE; another variant writes neither and the register
    // keeps its content.
    if (model.modelNameE == nullptr || m_variant == 0)
        writeText(REG_MODEL_NAME, model.modelName);
    else if (m_variant == 128)
        writeText(REG_MODEL_NAME, model.modelNameE);

    // P and Q lose the old URL before the archive is tried, so a failed load leaves it empty. The
    // other models keep what the register held.
    if (isSingleSensor(model))
        fill(REG_XML_URL, 0, kXmlUrlLength);
    else
        dlog::print("xml file load");

    // On failure the map keeps any archive loaded earlier, and no URL is written.
    if (loadArchive(model.archivePath) == 0) {
        dlog::print("xml file load done");
        char location[kXmlUrlLength] = {};
        // Base and size are in hex without a prefix: a 4096-byte archive ends the text with
        // ";1000". The size has to be asked for after loadArchive(), which sets it.
        std::snprintf(location, sizeof(location), "local:%s;%x;%x", model.windowName,
                      kWindowBase, xmlSize());
        writeText(REG_XML_URL, location);
        if (isSingleSensor(model))
            dlog::print("*\t\t\t%s\n", location);
    }
    if (isSingleSensor(model))
        fill(REG_XML_URL_2, 0, kXmlUrlLength);
}

// The base constructor has already allocated the image when these bodies run. The qualified
// resetToDefaults() call names this class's own version, as virtual dispatch in a constructor
// would not reach a further derived one. The profile pointer is dereferenced unchecked, so each
// code used below needs a row in kProfiles.
#define DEFINE_MODEL_MAP(ClassName, code)                                   \
    ClassName::ClassName(int variant)                                        \
    {                                                                        \
        m_variant = static_cast<uint32_t>(variant);                          \
        ClassName::resetToDefaults();                                        \
    }                                                                        \
    void ClassName::resetToDefaults() { resetForModel(*findModelProfile(code)); } \
    void ClassName::loadDeviceInfo() { loadDeviceInfoForModel(*findModelProfile(code)); }

// Each letter must match the case that builds the class in createRegisterMap(). With 'Q', for
// example, the profile's column is 1, so REG_FOCUS starts at 7 and REG_FOCUS_OFFSET at 50.
DEFINE_MODEL_MAP(RegisterMap_Vorkan7, 'P')
DEFINE_MODEL_MAP(RegisterMap_Vorkan7_ZOOM, 'Q')
DEFINE_MODEL_MAP(RegisterMap_Vorkan7_DUAL_GEV, 'R')
DEFINE_MODEL_MAP(RegisterMap_Vorkan7_DUAL_ONVIF, 'S')
DEFINE_MODEL_MAP(RegisterMap_Vorkan7_JQ_GEV, 'U')
DEFINE_MODEL_MAP(RegisterMap_Vorkan7_JQ_ONVIF, 'V')

#undef DEFINE_MODEL_MAP

std::unique_ptr<RegisterMap> createRegisterMap(int modelCode, int variant)
{
    // A new model needs a case here as well as its profile row; without one the caller gets
    // nullptr even though findModelProfile() knows the code.
    switch (modelCode) {
    case 'P': return std::make_unique<RegisterMap_Vorkan7>(variant);
    case 'Q': return std::make_unique<RegisterMap_Vorkan7_ZOOM>(variant);
    case 'R': return std::make_unique<RegisterMap_Vorkan7_DUAL_GEV>(variant);
    case 'S': return std::make_unique<RegisterMap_Vorkan7_DUAL_ONVIF>(variant);
    case 'U': return std::make_unique<RegisterMap_Vorkan7_JQ_GEV>(variant);
    case 'V': return std::make_unique<RegisterMap_Vorkan7_JQ_ONVIF>(variant);
    default: return nullptr;
    }
}
