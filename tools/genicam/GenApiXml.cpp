/*
 * Builds the GenApi XML that tells a GigE Vision host which features a camera has and which
 * registers stand behind them. A hand-written table of standard features comes first; the camera
 * registers it leaves over are then presented under names derived from the register table, section
 * by section, for the categories the archive's area bits allow. Each feature is added to the body
 * text and to its category's member list in one pass, so the category tree can only be written
 * once the features are done, although it stands before them in the result. The header comes last
 * because its version GUID is computed from the finished text. A name used twice or a register
 * without a category stops the build with an error.
 */
#include "GenApiXml.h"

#include "NameUuid.h"
#include "registers/Registers.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <vector>

// The last field holds area bits: a category whose own area is not 0 is written only for archives
// that share a bit with it. The file stem also seeds the product GUID, so changing a stem makes
// hosts see a different product.
const ArchiveInfo kArchives[] = {
    {"MARQUEL_VORKAN7-42Q", "Vk7-42QX", "Vk7-42QX industrial network camera", 0},
    {"MARQUEL_VORKAN7-ZOOM-42Q", "Vk7Z-42QX-16K250", "Vk7Z-42QX-16K250 network camera with motorised zoom lens",
     kAreaMotorisedLens},
    {"MARQUEL_VORKAN7-DUAL-YUV", "Vorkan7-42Q-DUAL-GigEVision",
     "Vorkan7-42Q-DUAL-GigEVision and Vk7JQ-42QX-GEV network cameras", 0},
    {"MARQUEL_VORKAN7-DUAL-ONVIF", "Vorkan7-42Q-DUAL-ONVIF",
     "Vorkan7-42Q-DUAL-ONVIF and Vk7JQ-42QX-ONVIF network cameras with thermal picture-in-picture",
     kAreaPictureInPicture},
};
// Taken from the array's own size, so a new row is counted without a second edit.
const int kArchiveCount = static_cast<int>(sizeof(kArchives) / sizeof(kArchives[0]));

// Covers both kinds of quote, so the same function serves element text and attribute values. It
// makes a single pass over the input, which keeps the ampersand of a replacement from being
// escaped again. Bytes of UTF-8 sequences fall to the default case and pass unchanged, as none of
// them equals an ASCII character. Formulas depend on it too, since their comparisons contain angle
// brackets.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// GigE Vision bootstrap registers that the standard features read.
constexpr uint32_t kBootstrapManufacturerName = 0x0048;
constexpr uint32_t kBootstrapModelName = 0x0068;
constexpr uint32_t kBootstrapDeviceVersion = 0x0088;
constexpr uint32_t kBootstrapManufacturerInfo = 0x00A8;
constexpr uint32_t kBootstrapSerialNumber = 0x00D8;
constexpr uint32_t kBootstrapUserDefinedName = 0x00E8;
constexpr uint32_t kBootstrapStreamChannelCount = 0x0904;
constexpr uint32_t kBootstrapHeartbeatTimeout = 0x0938;
// The packet size is only the lower half of this register, which is why GevSCPSPacketSize is
// described as a bit field.
constexpr uint32_t kBootstrapScps0 = 0x0D04;
constexpr uint32_t kBootstrapScpd0 = 0x0D08;

constexpr int64_t kPixelFormatMono8 = 0x01080001;
constexpr int64_t kPixelFormatYuv420 = 0x820C0001;

// Name of the Port node that build() writes; the register nodes refer to it through pPort, so both
// sides take it from here.
constexpr const char* kPort = "Device";
// The node that locks stream 1's geometry, and the resolution code that frees it.
constexpr const char* kRegionLock = "Stream1RegionLocked";
// Appears in the lock formula in decimal, as 1073741824.
constexpr int64_t kFreeRegionCode = 0x40000000;
constexpr const char* kVendorName = "MARQUEL";
// Frames per second the sensor delivers, of which the frame factor passes a share.
constexpr int kSensorFrameRate = 30;

enum class Access : uint8_t { ReadOnly, WriteOnly, ReadWrite };

// ReadWrite leaves the switch for the final return, so each path yields a string. Leaving out a
// default case lets compilers warn when an enumerator is added without its text.
const char* accessText(Access access)
{
    switch (access) {
    case Access::ReadOnly:
        return "RO";
    case Access::WriteOnly:
        return "WO";
    case Access::ReadWrite:
        break;
    }
    return "RW";
}

// One section of the description. The order of the table rows is the order of the sections in the
// body and of the categories under Root.
struct CategoryInfo
{
    // Also the key that joins the tables: kCategoryRanges and StandardFeature::category must spell
    // it exactly like this, because registers and features are matched to their category by text.
    const char* name;
    const char* displayName;
    const char* nameSpace;   // Standard for the SFNC categories
    const char* visibility;  // of the camera's own features in it
    uint32_t area;           // 0: every model
};

const CategoryInfo kCategories[] = {
    {"DeviceControl", "Device Control", "Standard", "Expert", 0},
    {"ImageFormatControl", "Image Format Control", "Standard", "Expert", 0},
    {"AcquisitionControl", "Acquisition Control", "Standard", "Expert", 0},
    {"AnalogControl", "Analog Control", "Standard", "Expert", 0},
    {"UserSetControl", "User Set Control", "Standard", "Expert", 0},
    {"DigitalIOControl", "Digital I/O Control", "Standard", "Expert", 0},
    {"TransportLayerControl", "Transport Layer Control", "Standard", "Expert", 0},
    {"EncoderStreams", "Encoder Streams", "Custom", "Expert", 0},
    {"AutoExposure", "Automatic Exposure", "Custom", "Expert", 0},
    {"DayNight", "Day and Night", "Custom", "Expert", 0},
    {"MotorisedLens", "Motorised Lens", "Custom", "Expert", kAreaMotorisedLens},
    {"ExternalLens", "External Lens", "Custom", "Expert", 0},
    {"CaptureCommands", "Capture Commands", "Custom", "Expert", 0},
    {"PictureInPicture", "Picture in Picture", "Custom", "Expert", kAreaPictureInPicture},
    {"ThermalColouring", "Thermal Colouring", "Custom", "Expert", kAreaPictureInPicture},
    {"Maintenance", "Maintenance", "Custom", "Guru", 0},
};

// Where each camera register is shown: the first range holding its (stream 1) address.
struct CategoryRange
{
    // Both bounds are inclusive, so a row for a single register gives its address twice.
    uint32_t first;
    uint32_t last;
    const char* category;
};

// The first matching row decides, so where two rows overlap the earlier one wins. A register added
// inside an existing range takes that row's category without further edits; one that falls between
// the ranges makes checkPlacement fail until it gets a row.
const CategoryRange kCategoryRanges[] = {
    {REG_NTP_SERVER, REG_NTP_SYNC, "Maintenance"},
    {REG_ACQUISITION_START, REG_MULTI_EXPOSURE_GAIN_3, "AcquisitionControl"},
    {REG_WIDTH, REG_GVSP_PAYLOAD, "ImageFormatControl"},
    {REG_ACQUISITION_STATUS, REG_ACQUISITION_STATUS, "AcquisitionControl"},
    {REG_GAIN, REG_SATURATION, "AnalogControl"},
    {REG_IO_PARAM_E000, REG_IO3_SOURCE, "DigitalIOControl"},
    {REG_FIRMWARE_VERSION, REG_FPGA_VERSION, "DeviceControl"},
    {REG_CUR_USER_SET, REG_USER_SET_SAVE, "UserSetControl"},
    {REG_USER_ACCOUNT, REG_SENSOR_NAME, "DeviceControl"},
    {REG_WIDTH_MAX, REG_HEIGHT_MAX, "ImageFormatControl"},
    {REG_XML_URL, REG_XML_URL_2, "DeviceControl"},
    {REG_RTSP_ENABLE, REG_RTSP_URL, "EncoderStreams"},
    {REG_AE_TARGET, REG_COLOR_MATRIX_AUTO_MAX, "AutoExposure"},
    {REG_DAY_NIGHT_AUTO, REG_FILTER_SWITCHER, "DayNight"},
    {REG_ZOOM, REG_LENS_PRESET_CURRENT, "MotorisedLens"},
    {REG_EXT_LENS_CONNECT, REG_EXT_LENS_AXIS2_MAX, "ExternalLens"},
    {REG_PAYLOAD_SIZE, REG_TCP_STREAM_MODE, "TransportLayerControl"},
    {REG_CHUNK_ENABLE, REG_CAPTURE_COMMAND, "CaptureCommands"},
    {REG_PIP_ENABLE, REG_DPTZ_BUF1_HEIGHT, "PictureInPicture"},
    {REG_THERMAL_MANUAL_RANGE, REG_THERMAL_SPAN_MODE, "ThermalColouring"},
    {REG_GPIO40_OUTPUT, REG_GPIO40_OUTPUT, "DigitalIOControl"},
    {REG_COLOR_MATRIX_SCALE, REG_COLOR_MATRIX_SCALE, "AnalogControl"},
    {REG_RESYNC_REQUEST, REG_RESYNC_REQUEST, "Maintenance"},
    {REG_PIP_RESTART, REG_PIP_RESTART, "PictureInPicture"},
    {REG_SPI_ADDRESS, REG_UART_BAUD_RATE, "Maintenance"},
};

// Camera registers whose plain name would collide with a standard feature of another type,
// or that have a standard name of their own.
struct NameOverride
{
    // Compared with the address in the register table, and only for registers that do not repeat
    // per stream.
    uint32_t address;
    const char* name;
};

// Without its row REG_WIDTH would be named Width, which the standard feature has already claimed,
// and the build would stop with a duplicate name. A replacement must itself be unique among the
// names of the description.
const NameOverride kNameOverrides[] = {
    {REG_WIDTH, "DecimatedWidth"},
    {REG_HEIGHT, "DecimatedHeight"},
    {REG_ACQUISITION_STATUS, "AcquisitionActive"},
    {REG_SATURATION, "ColorSaturation"},
    {REG_SHARPNESS, "SharpeningStrength"},
    {REG_FIRMWARE_VERSION, "DeviceFirmwareVersion"},
    {REG_DEVICE_ID, "DeviceID"},
    {REG_CHUNK_ENABLE, "CaptureChunkEnable"},
};

// Registers whose write runs an action and stores nothing: presented as commands.
const uint32_t kActionRegisters[] = {
    REG_NTP_SYNC, REG_RTSP_RESTART, REG_RTSP_STOP, REG_RTSP_START, REG_LENS_APPLY,
    REG_LENS_PRESET_LOAD, REG_LENS_PRESET_SAVE, REG_EXT_LENS_CONNECT, REG_EXT_LENS_RESET,
    REG_EXT_LENS_PRESET_LOAD, REG_EXT_LENS_PRESET_SAVE, REG_CAPTURE_COMMAND_CLEAR, REG_RESYNC_REQUEST,
    REG_PIP_RESTART, REG_SPI_READ, REG_SPI_WRITE, REG_UART_READ, REG_UART_WRITE,
};

// Registers that can hold negative values (a failed UART read stores -1).
const uint32_t kSignedRegisters[] = {REG_UART_LENGTH, REG_FRAME_DETECTOR_DELAY};

// Taking the array by reference lets the compiler deduce its length, so no caller passes a count
// that could fall out of step with the list.
template <size_t N>
bool contains(const uint32_t (&list)[N], uint32_t address)
{
    for (uint32_t entry : list) {
        if (entry == address) {
            return true;
        }
    }
    return false;
}

// --- standard features ---

enum class Shape : uint8_t { Integer, Float, Enumeration, Command, String };

struct EnumEntryInfo
{
    const char* name;
    // 64 bits, because 0x820C0001 does not fit a signed 32-bit integer; here it stays positive and
    // is written as 2181824513.
    int64_t value;
    bool standard;  // an SFNC entry name
};

// One row of the hand-written feature table. Start from feature(), which sets the neutral values;
// a null unit, minFeature or maxFeature then means that the matching element is left out. The text
// members are plain pointers, so what they point to has to live as long as the list does.
struct StandardFeature
{
    const char* name;
    const char* category;
    Shape shape;
    // 0xA000 and above means a camera register, anything lower a GigE Vision bootstrap register.
    // Constant features have no register and pass 0.
    uint32_t address;
    uint32_t length;
    Access access;
    const char* description;
    const char* unit;
    double scale;  // Float: register value = feature value * scale
    int64_t commandValue;
    std::vector<EnumEntryInfo> entries;
    int64_t min;
    // Tells a minimum of 0 from no minimum at all, which min alone cannot do.
    bool hasMin;
    // Names a node whose current value is the limit. When set, it takes the place of min.
    const char* minFeature;
    const char* maxFeature;
    int lsb;  // with msb >= 0: a bit field of the register, big-endian bit numbering
    int msb;
    bool constant;       // an Enumeration over a fixed value rather than a register
    uint32_t readFirst;  // a register whose read makes the camera recompute this one
    bool standardName;   // false for the few camera extensions listed with the standard features
    bool regionLocked;   // written only while stream 1's resolution code is the free region
    std::vector<const char*> selected;  // Enumeration: the features this selector selects
};

// The braces zero each field, so only those whose neutral value is not zero are set afterwards.
// The -1 in msb matters: 0 is a valid bit number, and writeInteger would take it for a bit field.
StandardFeature feature(const char* name, const char* category, Shape shape, uint32_t address, Access access,
                        const char* description)
{
    StandardFeature f{};
    f.name = name;
    f.category = category;
    f.shape = shape;
    f.address = address;
    f.length = 4;
    f.access = access;
    f.description = description;
    f.scale = 1.0;
    f.commandValue = 1;
    f.lsb = -1;
    f.msb = -1;
    f.standardName = true;
    return f;
}

// Here the length is the size in bytes of the text field in the device, not that of a 4-byte
// register.
StandardFeature textFeature(const char* name, uint32_t address, uint32_t length, Access access,
                            const char* description)
{
    StandardFeature f = feature(name, "DeviceControl", Shape::String, address, access, description);
    f.length = length;
    return f;
}

// Declared ahead of the naming code because nameOf needs it for the limits in the feature table.
std::string registerName(const RegisterInfo& info, int stream);

// Gives the node name under which writeCameraRegister presents a register, for stream 1 where it
// repeats per stream. Ask only for registers that no standard feature takes over: those get no
// node under this name, and a reference to it would lead nowhere. An unknown address gives an
// empty string.
std::string nameOf(uint32_t address)
{
    const RegisterInfo* info = findRegister(address);
    return info != nullptr ? registerName(*info, 1) : std::string();
}

// The order of the list is the order in the description, both in the body and within each
// category. A camera register named here is taken out of the generated ones, so adding a feature
// also removes the plain register node for that address.
std::vector<StandardFeature> standardFeatures()
{
    // Static because the features keep only the c_str() pointers of these names. Local strings
    // would be gone by the time the caller writes the returned list.
    static const std::string widthMax = nameOf(REG_WIDTH_MAX);
    static const std::string heightMax = nameOf(REG_HEIGHT_MAX);
    static const std::string packetSizeMin = nameOf(REG_GVSP_PACKET_SIZE_MIN);
    static const std::string packetSizeMax = nameOf(REG_GVSP_PACKET_SIZE_MAX);
    const std::vector<EnumEntryInfo> offContinuous = {{"Off", 0, true}, {"Continuous", 1, true}};
    const std::vector<EnumEntryInfo> userSets = {
        {"Default", 0, true}, {"UserSet1", 1, true}, {"UserSet2", 2, true}, {"UserSet3", 3, true}};

    std::vector<StandardFeature> list;
    list.push_back(textFeature("DeviceVendorName", kBootstrapManufacturerName, 32, Access::ReadOnly,
                               "Name of the manufacturer of the device."));
    list.push_back(textFeature("DeviceModelName", kBootstrapModelName, 32, Access::ReadOnly,
                               "Model name of the device."));
    list.push_back(textFeature("DeviceVersion", kBootstrapDeviceVersion, 32, Access::ReadOnly,
                               "Version of the device."));
    list.push_back(textFeature("DeviceManufacturerInfo", kBootstrapManufacturerInfo, 48, Access::ReadOnly,
                               "Manufacturer information about the device."));
    list.push_back(textFeature("DeviceSerialNumber", kBootstrapSerialNumber, 16, Access::ReadOnly,
                               "Serial number of the device."));
    list.push_back(textFeature("DeviceUserID", kBootstrapUserDefinedName, 16, Access::ReadWrite,
                               "User-programmable device identifier."));
    list.push_back(feature("DeviceReset", "DeviceControl", Shape::Command, REG_DEVICE_RESET, Access::WriteOnly,
                           "Restarts the camera."));

    StandardFeature width = feature("Width", "ImageFormatControl", Shape::Integer, REG_STREAM_WIDTH,
                                    Access::ReadWrite, "Width of the image of stream 1, in pixels.");
    width.min = 1;
    width.hasMin = true;
    // The limit is the name of a node, not a number, so a host reads the current maximum from the
    // camera.
    width.maxFeature = widthMax.c_str();
    width.regionLocked = true;
    list.push_back(width);
    StandardFeature height = feature("Height", "ImageFormatControl", Shape::Integer, REG_STREAM_HEIGHT,
                                     Access::ReadWrite, "Height of the image of stream 1, in pixels.");
    height.min = 1;
    height.hasMin = true;
    height.maxFeature = heightMax.c_str();
    height.regionLocked = true;
    list.push_back(height);
    StandardFeature offsetX = feature("OffsetX", "ImageFormatControl", Shape::Integer, REG_STREAM_OFFSET_X,
                                      Access::ReadWrite, "Horizontal offset of the image of stream 1, in pixels.");
    // min is still 0 from feature(); setting hasMin is what makes writeInteger write that 0 as the
    // lower limit.
    offsetX.hasMin = true;
    offsetX.maxFeature = widthMax.c_str();
    offsetX.regionLocked = true;
    list.push_back(offsetX);
    StandardFeature offsetY = feature("OffsetY", "ImageFormatControl", Shape::Integer, REG_STREAM_OFFSET_Y,
                                      Access::ReadWrite, "Vertical offset of the image of stream 1, in pixels.");
    offsetY.hasMin = true;
    offsetY.maxFeature = heightMax.c_str();
    offsetY.regionLocked = true;
    list.push_back(offsetY);
    StandardFeature pixelFormat = feature("PixelFormat", "ImageFormatControl", Shape::Enumeration,
                                          REG_PIXEL_FORMAT, Access::ReadWrite, "Format of the streamed pixels.");
    // The DSP delivers 4:2:0 as a luma plane followed by interleaved chroma (NV12 layout).
    pixelFormat.entries = {{"Mono8", kPixelFormatMono8, true}, {"YUV420_NV12", kPixelFormatYuv420, false}};
    list.push_back(pixelFormat);

    // The camera only streams continuously; the constant lets hosts select what they expect.
    StandardFeature mode = feature("AcquisitionMode", "AcquisitionControl", Shape::Enumeration, 0,
                                   Access::ReadWrite, "Acquisition mode of the device.");
    mode.entries = {{"Continuous", 0, true}};
    // No register is read or written for this feature. writeEnumeration puts a fixed Integer node
    // behind it, which is why the address above is 0.
    mode.constant = true;
    list.push_back(mode);
    list.push_back(feature("AcquisitionStart", "AcquisitionControl", Shape::Command, REG_ACQUISITION_START,
                           Access::WriteOnly, "Starts the acquisition, applying pending stream changes."));
    list.push_back(feature("AcquisitionStop", "AcquisitionControl", Shape::Command, REG_ACQUISITION_STOP,
                           Access::WriteOnly, "Stops the acquisition."));
    StandardFeature exposure = feature("ExposureTime", "AcquisitionControl", Shape::Float, REG_EXPOSURE_TIME,
                                       Access::ReadWrite, "Exposure time, in microseconds.");
    exposure.unit = "us";
    list.push_back(exposure);
    StandardFeature exposureAuto = feature("ExposureAuto", "AcquisitionControl", Shape::Enumeration,
                                           REG_EXPOSURE_AUTO, Access::ReadWrite, "Automatic exposure.");
    exposureAuto.entries = offContinuous;
    list.push_back(exposureAuto);
    // Hosts written against the naming convention select the trigger before they set it up.
    // The camera has one trigger, which starts a frame.
    StandardFeature triggerSelector = feature("TriggerSelector", "AcquisitionControl", Shape::Enumeration, 0,
                                              Access::ReadWrite, "Trigger that the trigger features act on.");
    triggerSelector.entries = {{"FrameStart", 0, true}};
    triggerSelector.constant = true;
    // Written as pSelected references, so each string has to match the name of a feature in this
    // list exactly.
    triggerSelector.selected = {"TriggerMode", "TriggerSource", "TriggerSoftware", "TriggerActivation"};
    list.push_back(triggerSelector);
    StandardFeature triggerMode = feature("TriggerMode", "AcquisitionControl", Shape::Enumeration,
                                          REG_TRIGGER_MODE, Access::ReadWrite,
                                          "Off: free run. On: a frame per hardware or software trigger.");
    // On writes 3, the hardware trigger code of CameraTriggerMode below. Codes 1, 2 and 4 of the
    // same register have no entry here and are reached only through that feature.
    triggerMode.entries = {{"Off", 0, true}, {"On", 3, true}};
    list.push_back(triggerMode);
    StandardFeature cameraTriggerMode =
        feature("CameraTriggerMode", "AcquisitionControl", Shape::Integer, REG_TRIGGER_MODE, Access::ReadWrite,
                "0 free run, 1 single FPGA-timed exposure, 2 FPGA multi-exposure, 3 hardware trigger, "
                "4 pseudo multi-shot.");
    // Marks the node as Custom, as the name is not from the standard. It shares its address with
    // TriggerMode but has a register node of its own, so the two features do not collide by name.
    cameraTriggerMode.standardName = false;
    list.push_back(cameraTriggerMode);
    // The camera has no source selection: with the trigger on it takes a frame for each
    // TriggerSoftware and, on the models with a trigger input, for each edge of that input too.
    StandardFeature triggerSource = feature(
        "TriggerSource", "AcquisitionControl", Shape::Enumeration, 0, Access::ReadWrite,
        "Software: TriggerSoftware starts a frame. There is no source selection: on models with a trigger "
        "input its edges (TriggerActivation) start frames as well.");
    triggerSource.entries = {{"Software", 0, true}};
    triggerSource.constant = true;
    list.push_back(triggerSource);
    list.push_back(feature("TriggerSoftware", "AcquisitionControl", Shape::Command, REG_TRIGGER_SOFTWARE,
                           Access::WriteOnly, "Generates a software trigger."));
    StandardFeature activation = feature("TriggerActivation", "AcquisitionControl", Shape::Enumeration,
                                         REG_TRIGGER_ACTIVATION, Access::ReadWrite, "Edge of the trigger input.");
    activation.entries = {{"RisingEdge", 0, true}, {"FallingEdge", 1, true}};
    list.push_back(activation);

    StandardFeature gain = feature("Gain", "AnalogControl", Shape::Float, REG_GAIN, Access::ReadWrite,
                                   "Gain factor; 1.0 leaves the signal unchanged.");
    // The register holds hundredths: a gain of 1.5 is written as 150, and a register value of 250
    // reads back as 2.5.
    gain.scale = 100.0;
    list.push_back(gain);
    StandardFeature gainAuto = feature("GainAuto", "AnalogControl", Shape::Enumeration, REG_GAIN_AUTO,
                                       Access::ReadWrite, "Automatic gain.");
    gainAuto.entries = offContinuous;
    list.push_back(gainAuto);
    StandardFeature balanceAuto = feature("BalanceWhiteAuto", "AnalogControl", Shape::Enumeration, REG_AWB_AUTO,
                                          Access::ReadWrite, "Automatic white balance.");
    balanceAuto.entries = offContinuous;
    list.push_back(balanceAuto);

    StandardFeature selector = feature("UserSetSelector", "UserSetControl", Shape::Enumeration,
                                       REG_USER_SET_SELECTOR, Access::ReadWrite,
                                       "User set that UserSetLoad and UserSetSave act on.");
    selector.entries = userSets;
    list.push_back(selector);
    list.push_back(feature("UserSetLoad", "UserSetControl", Shape::Command, REG_USER_SET_LOAD, Access::WriteOnly,
                           "Applies the selected user set."));
    list.push_back(feature("UserSetSave", "UserSetControl", Shape::Command, REG_USER_SET_SAVE, Access::WriteOnly,
                           "Saves the settings as the selected user set; the default set is never written."));
    StandardFeature userSetDefault = feature("UserSetDefault", "UserSetControl", Shape::Enumeration,
                                             REG_CUR_USER_SET, Access::ReadWrite,
                                             "User set applied at the next start.");
    userSetDefault.entries = userSets;
    list.push_back(userSetDefault);

    StandardFeature payload = feature("PayloadSize", "TransportLayerControl", Shape::Integer, REG_PAYLOAD_SIZE,
                                      Access::ReadOnly, "Size of one frame's payload, in bytes.");
    // The camera recomputes the payload size when the pixel format is read.
    payload.readFirst = REG_PIXEL_FORMAT;
    list.push_back(payload);
    StandardFeature packetSize = feature("GevSCPSPacketSize", "TransportLayerControl", Shape::Integer,
                                         kBootstrapScps0, Access::ReadWrite,
                                         "Size of the stream packets, in bytes.");
    // GenApi numbers the bits of a big-endian register from the most significant one, so 16 to 31
    // are the lower half. With 0x400005DC in the register the feature shows 0x05DC, that is 1500,
    // where the whole register would read as 1073743324. The upper half carries other fields of
    // the stream channel.
    packetSize.lsb = 31;
    packetSize.msb = 16;
    packetSize.minFeature = packetSizeMin.c_str();
    packetSize.maxFeature = packetSizeMax.c_str();
    list.push_back(packetSize);
    list.push_back(feature("GevSCPD", "TransportLayerControl", Shape::Integer, kBootstrapScpd0, Access::ReadWrite,
                           "Delay between stream packets."));
    StandardFeature heartbeat = feature("GevHeartbeatTimeout", "TransportLayerControl", Shape::Integer,
                                        kBootstrapHeartbeatTimeout, Access::ReadWrite,
                                        "Control channel heartbeat timeout, in milliseconds.");
    heartbeat.unit = "ms";
    list.push_back(heartbeat);
    list.push_back(feature("GevStreamChannelCount", "TransportLayerControl", Shape::Integer,
                           kBootstrapStreamChannelCount, Access::ReadOnly, "Number of stream channels."));
    return list;
}

// --- names ---

std::string camelWords(const std::string& upperSnake, bool spaced)
{
    // EXPOSURE_AUTO_MIN becomes ExposureAutoMin, or Exposure Auto Min when spaced. An underscore
    // only marks the next character as the start of a word, so a doubled or trailing one leaves no
    // trace, and a leading one adds no space. The first character of a word is copied as it is,
    // which relies on upper-case input.
    std::string out;
    bool wordStart = true;
    for (char c : upperSnake) {
        if (c == '_') {
            wordStart = true;
            continue;
        }
        if (wordStart && spaced && !out.empty()) {
            out += ' ';
        }
        out += wordStart ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        wordStart = false;
    }
    return out;
}

// "REG_EXPOSURE_AUTO_MIN" -> "EXPOSURE_AUTO_MIN"; per-stream "REG_STREAM_BITRATE", stream 2 -> "STREAM2_BITRATE"
std::string registerStem(const RegisterInfo& info, int stream)
{
    // Skips the four characters of REG_, so names in the register table have to begin with that
    // prefix.
    std::string stem = info.name + 4;
    if (info.streams <= 1) {
        return stem;
    }
    const std::string streamPrefix = "STREAM_";
    // The table's own STREAM_ is dropped before the numbered one goes in front, or the word would
    // appear twice. A per-stream name without it is numbered just the same: REG_FOO would give
    // STREAM2_FOO.
    if (stem.compare(0, streamPrefix.size(), streamPrefix) == 0) {
        stem.erase(0, streamPrefix.size());
    }
    return "STREAM" + std::to_string(stream) + "_" + stem;
}

std::string displayName(const RegisterInfo& info, int stream)
{
    if (info.streams <= 1) {
        return camelWords(info.name + 4, true);
    }
    const std::string stem = registerStem(info, stream);
    // Cuts the stem after its first underscore, which removes STREAM2_ as a whole, and puts the
    // number back as a separate word. Stream 2's bitrate reads as Stream 2 Bitrate, where
    // camelWords alone would give Stream2 Bitrate.
    return "Stream " + std::to_string(stream) + " " + camelWords(stem.substr(stem.find('_') + 1), true);
}

// The single source of node names for camera registers: the node itself and the limits and
// formulas that refer to it both come through here, so a changed name stays consistent.
std::string registerName(const RegisterInfo& info, int stream)
{
    if (info.streams <= 1) {
        for (const NameOverride& entry : kNameOverrides) {
            if (entry.address == info.address) {
                return entry.name;
            }
        }
    }
    return camelWords(registerStem(info, stream), false);
}

std::string hex(uint64_t value)
{
    // The longest result is 0x and 16 digits with the terminating null, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// Namespace of the descriptions' GUIDs. Fixed for good: a new one would change every
// archive's GUIDs without any change of content.
constexpr Uuid kDescriptionNamespace = {0x94, 0x11, 0x3b, 0xb8, 0xbc, 0x45, 0x44, 0x0c,
                                        0x8b, 0xab, 0xec, 0xa8, 0x0a, 0xc1, 0x8e, 0x87};

// Comments take no character references: "--" would end the comment early (and is not
// allowed inside one), so hyphen runs are broken up, and a final hyphen would run into the
// closing "-->".
std::string commentText(const std::string& text)
{
    // A space goes between any two hyphens that would touch, so a--b comes out as a- -b. The test
    // looks at the output and not at the input, which is why longer runs are split at each hyphen
    // as well.
    std::string out;
    for (char c : text) {
        if (c == '-' && !out.empty() && out.back() == '-') {
            out += ' ';
        }
        out += c;
    }
    if (!out.empty() && out.back() == '-') {
        out += ' ';
    }
    return out;
}

// --- XML output ---

class XmlWriter
{
public:
    // Starts an element that stays open until the matching close(). The indent is written before
    // the tag is pushed, so the start tag stands at its parent's depth and the children one step
    // deeper. An empty name or a null name space leaves that attribute out.
    void open(const std::string& tag, const std::string& name = std::string(), const char* nameSpace = nullptr)
    {
        indent();
        m_text += "<" + tag;
        if (!name.empty()) {
            m_text += " Name=\"" + xmlEscape(name) + "\"";
        }
        if (nameSpace != nullptr) {
            m_text += std::string(" NameSpace=\"") + xmlEscape(nameSpace) + "\"";
        }
        m_text += ">\n";
        m_open.push_back(tag);
    }

    void element(const std::string& tag, const std::string& value)
    {
        indent();
        m_text += "<" + tag + ">" + xmlEscape(value) + "</" + tag + ">\n";
    }

    // The name is the symbol that the formula of the enclosing node uses; node is the node whose
    // value it stands for.
    void variable(const std::string& name, const std::string& node)
    {
        indent();
        m_text += "<pVariable Name=\"" + xmlEscape(name) + "\">" + xmlEscape(node) + "</pVariable>\n";
    }

    void close()
    {
        // Needs an element still open, since back() on an empty vector is undefined. The tag is
        // popped before the indent is written, so the end tag lines up with its start tag.
        const std::string tag = m_open.back();
        m_open.pop_back();
        indent();
        m_text += "</" + tag + ">\n";
    }

    void comment(const std::string& text)
    {
        m_text += "\n";
        indent();
        m_text += "<!-- " + commentText(text) + " -->\n";
    }

    const std::string& text() const { return m_text; }

private:
    // One tab more than the number of open elements, because everything written here sits inside
    // RegisterDescription. header() writes that element as plain text, so it is not counted in
    // m_open.
    void indent() { m_text.append(m_open.size() + 1, '\t'); }

    std::string m_text;
    std::vector<std::string> m_open;
};

// What a host shows about a node. An empty string or a null visibility leaves the element out
// instead of writing it empty.
struct NodeText
{
    std::string toolTip;
    std::string description;
    std::string displayName;
    const char* visibility;
};

// Called straight after open(): the GenApi schema fixes the sequence of child elements, and these
// four come before the node's value and its limits.
void writeNodeBase(XmlWriter& w, const NodeText& text)
{
    if (!text.toolTip.empty()) {
        w.element("ToolTip", text.toolTip);
    }
    if (!text.description.empty()) {
        w.element("Description", text.description);
    }
    if (!text.displayName.empty()) {
        w.element("DisplayName", text.displayName);
    }
    if (text.visibility != nullptr) {
        w.element("Visibility", text.visibility);
    }
}

void writeRegisterPlacement(XmlWriter& w, uint32_t address, uint32_t length, Access access)
{
    w.element("Address", hex(address));
    w.element("Length", std::to_string(length));
    w.element("AccessMode", accessText(access));
    w.element("pPort", kPort);
    // The camera rewrites many registers itself (read hooks, clamped writes), so a host
    // must not answer from a cache.
    w.element("Cachable", "NoCache");
}

// The raw 4-byte register behind a visible feature. It is hidden because hosts should work through
// the feature that points to it with pValue.
void writeIntReg(XmlWriter& w, const std::string& name, uint32_t address, Access access, bool isSigned)
{
    w.open("IntReg", name, "Custom");
    w.element("Visibility", "Invisible");
    writeRegisterPlacement(w, address, 4, access);
    w.element("Sign", isSigned ? "Signed" : "Unsigned");
    w.element("Endianess", "BigEndian");
    w.close();
}

// Like writeIntReg, but for a field within the register. A host extracts the bits on reading and
// keeps the neighbouring ones on writing.
void writeMaskedIntReg(XmlWriter& w, const std::string& name, uint32_t address, Access access, int lsb, int msb)
{
    w.open("MaskedIntReg", name, "Custom");
    w.element("Visibility", "Invisible");
    writeRegisterPlacement(w, address, 4, access);
    w.element("LSB", std::to_string(lsb));
    w.element("MSB", std::to_string(msb));
    w.element("Sign", "Unsigned");
    w.element("Endianess", "BigEndian");
    w.close();
}

// Text needs no hidden register node: a StringReg is feature and register in one, so it uses up a
// single name.
void writeStringReg(XmlWriter& w, const std::string& name, const char* nameSpace, const NodeText& text,
                    uint32_t address, uint32_t length, Access access)
{
    w.open("StringReg", name, nameSpace);
    writeNodeBase(w, text);
    writeRegisterPlacement(w, address, length, access);
    w.close();
}

// Executing the command writes commandValue to valueNode. That register node is left to the
// caller, who may write it afterwards, because GenApi nodes find each other by name and not by
// position.
void writeCommand(XmlWriter& w, const std::string& name, const char* nameSpace, const NodeText& text,
                  const std::string& valueNode, int64_t commandValue)
{
    w.open("Command", name, nameSpace);
    writeNodeBase(w, text);
    w.element("pValue", valueNode);
    w.element("CommandValue", std::to_string(commandValue));
    w.close();
}

// Gathers the parts of one description. A builder is good for a single build(), which adds to the
// members without clearing them; a second call would stop at the first name already claimed. It
// keeps a reference to the archive, which has to outlive it.
class DescriptionBuilder
{
public:
    explicit DescriptionBuilder(const ArchiveInfo& archive) : m_archive(archive) {}

    // Returns 0, or -1 with the reason in error. xml is assigned only at the end, so a failed
    // build leaves the caller's string as it was.
    int build(std::string& xml, std::string& error)
    {
        m_standard = standardFeatures();
        for (const StandardFeature& f : m_standard) {
            if (!f.constant && f.address >= 0xA000) {
                // Must be complete before the camera registers are written, as these addresses are
                // skipped there. Bootstrap registers lie below 0xA000 and need no entry.
                m_consumed.insert(f.address);
            }
        }
        m_body.comment("Standard features");
        for (const StandardFeature& f : m_standard) {
            if (writeStandard(f, error) != 0) {
                return -1;
            }
        }
        // The two frame factor registers are not marked as consumed, because the rate's converter
        // refers to their nodes by name and they still have to be written with their category.
        if (writeFrameRate(error) != 0) {
            return -1;
        }
        for (const CategoryInfo& category : kCategories) {
            if (includes(category)) {
                m_body.comment(category.displayName);
                if (writeCameraRegisters(category, error) != 0) {
                    return -1;
                }
            }
        }
        if (checkPlacement(error) != 0) {
            return -1;
        }
        writeRegionLockNodes();
        m_body.comment("Port");
        m_body.open("Port", kPort, "Standard");
        m_body.close();

        // Run only after the features, since they fill m_members as they are written. The text is
        // put ahead of the body all the same.
        std::string categories = writeCategories();
        const std::string content = categories + m_body.text();
        // The header needs the complete content for its version GUID, so nothing may be added to
        // content after this call.
        xml = header(content) + content + "</RegisterDescription>\n";
        return 0;
    }

private:
    bool includes(const CategoryInfo& category) const
    {
        // One common bit is enough; an area of 0 stands for a category that suits any model.
        return category.area == 0 || (m_archive.areas & category.area) != 0;
    }

    int claimName(const std::string& name, std::string& error)
    {
        // References between nodes go by name alone, so a name given twice would leave them
        // ambiguous. insert() reports whether the name was new, which makes check and claim one
        // step.
        if (!m_names.insert(name).second) {
            error = "feature name used twice: " + name;
            return -1;
        }
        return 0;
    }

    // A vector of pairs rather than a map keeps the order of the first use and of the features. A
    // category therefore lists its standard features ahead of the generated ones.
    void addToCategory(const std::string& category, const std::string& feature)
    {
        for (auto& entry : m_members) {
            if (entry.first == category) {
                entry.second.push_back(feature);
                return;
            }
        }
        m_members.push_back({category, {feature}});
    }

    int writeStandard(const StandardFeature& f, std::string& error)
    {
        const char* nameSpace = f.standardName ? "Standard" : "Custom";
        const NodeText text{std::string(), f.description, std::string(), "Beginner"};
        const std::string reg = std::string(f.name) + "Reg";
        // Text features claim only their own name because they have no separate register node; the
        // other shapes also claim the name with Reg at its end.
        if (claimName(f.name, error) != 0 || (f.shape != Shape::String && claimName(reg, error) != 0)) {
            return -1;
        }
        addToCategory(f.category, f.name);
        const bool cameraRegister = f.address >= 0xA000;
        switch (f.shape) {
        case Shape::String:
            writeStringReg(m_body, f.name, nameSpace, text, f.address, f.length, f.access);
            break;
        case Shape::Command:
            writeCommand(m_body, f.name, nameSpace, text, reg, f.commandValue);
            // The register is write-only whatever access the feature states, since a command has
            // no value to read back.
            writeIntReg(m_body, reg, f.address, Access::WriteOnly, false);
            break;
        case Shape::Integer:
            // Returns directly because, unlike the other shapes, an integer may claim further
            // names for its refresh and lock nodes and can still fail.
            return writeInteger(f, nameSpace, text, reg, cameraRegister, error);
        case Shape::Float:
            writeFloat(f, nameSpace, text, reg);
            break;
        case Shape::Enumeration:
            writeEnumeration(f, nameSpace, text, reg);
            break;
        }
        return 0;
    }

    int writeInteger(const StandardFeature& f, const char* nameSpace, const NodeText& text, const std::string& reg,
                     bool cameraRegister, std::string& error)
    {
        // The node that the feature's pValue names. It is the register itself unless a refresh has
        // to come between them, in which case the feature reads a computed node that in turn reads
        // the register.
        std::string value = reg;
        if (f.readFirst != 0) {
            // The refreshing register is read on both sides of the value: whatever order a host
            // evaluates the variables in, one read of it comes first.
            value = std::string(f.name) + "Refreshed";
            if (claimName(value, error) != 0 || claimName(value + "Trigger", error) != 0) {
                return -1;
            }
            m_body.open("IntSwissKnife", value, "Custom");
            m_body.element("Visibility", "Invisible");
            m_body.variable("REFRESH1", value + "Trigger");
            m_body.variable("VALUE", reg);
            m_body.variable("REFRESH2", value + "Trigger");
            // The difference is multiplied by 0, so the result is VALUE whatever the refreshing
            // register returns; the variables are there only to make the host read them. For
            // PayloadSize they read the pixel format. A computed node cannot be written, so
            // readFirst suits read-only features.
            m_body.element("Formula", "VALUE + 0 * (REFRESH1 - REFRESH2)");
            m_body.close();
            writeIntReg(m_body, value + "Trigger", f.readFirst, Access::ReadOnly, false);
        }
        m_body.open("Integer", f.name, nameSpace);
        writeNodeBase(m_body, text);
        // A lock value other than 0 makes the feature read-only for the host while it can still be
        // read.
        if (f.regionLocked) {
            if (writeRegionLock(error) != 0) {
                return -1;
            }
            m_body.element("pIsLocked", kRegionLock);
        }
        m_body.element("pValue", value);
        if (f.minFeature != nullptr) {
            m_body.element("pMin", f.minFeature);
        } else if (f.hasMin) {
            m_body.element("Min", std::to_string(f.min));
        }
        if (f.maxFeature != nullptr) {
            m_body.element("pMax", f.maxFeature);
        }
        if (f.unit != nullptr) {
            m_body.element("Unit", f.unit);
        }
        m_body.close();
        // A feature with a bit field gets a masked register; the others use the full 32 bits.
        if (f.msb >= 0) {
            writeMaskedIntReg(m_body, reg, f.address, f.access, f.lsb, f.msb);
        } else {
            writeIntReg(m_body, reg, f.address, f.access, cameraRegister && contains(kSignedRegisters, f.address));
        }
        return 0;
    }

    // Of every `denominator` frames the sensor delivers (30 per second), stream 1 passes
    // `numerator`. A rate is written as the numerator over the denominator as it stands (in
    // steps of one frame per second at the default denominator of 30), and never as a
    // numerator of 0, which would stop the stream; the frame-factor features keep both.
    int writeFrameRate(std::string& error)
    {
        // Kept apart from the feature table because the rate depends on two registers, while a
        // StandardFeature describes one.
        const char* name = "AcquisitionFrameRate";
        const std::string converter = std::string(name) + "Converter";
        if (claimName(name, error) != 0 || claimName(converter, error) != 0) {
            return -1;
        }
        addToCategory("AcquisitionControl", name);
        m_body.open("Float", name, "Standard");
        const std::string rate = std::to_string(kSensorFrameRate);
        writeNodeBase(m_body, NodeText{std::string(),
                                       "Frame rate of stream 1, in frames per second: " + rate +
                                           " times its frame factor, at most " + rate + ".",
                                       std::string(), "Beginner"});
        m_body.element("pValue", converter);
        m_body.element("Min", "1");
        m_body.element("Max", rate);
        m_body.element("Unit", "Hz");
        m_body.close();
        // FROM is the rate the host sets, DEN the current denominator. A rate of 15 gives a
        // numerator of 15 at a denominator of 30, and 30 at a denominator of 60. The denominator
        // itself is only read.
        const std::string numerator = "ROUND(FROM * DEN / " + rate + ")";
        m_body.open("Converter", converter, "Custom");
        m_body.element("Visibility", "Invisible");
        m_body.variable("DEN", nameOf(REG_STREAM_FRAME_FACTOR_DEN));
        // A low rate can round to nothing: 1 frame per second at a denominator of 10 gives
        // ROUND(0.33), which is 0, so 1 is written instead. The rate then reads back as 3.
        m_body.element("FormulaTo", "(" + numerator + " < 1) ? 1 : " + numerator);
        // Both branches of a conditional are evaluated, so a denominator of 0 (a 0 rate) is
        // kept out of the division instead. A factor above 1 passes every frame.
        const std::string passed = "(" + rate + " * TO * (DEN <> 0) / (DEN + (DEN = 0)))";
        // TO is the numerator read from the camera. With 15 over 30 the result is 15. With a
        // denominator of 0 the comparison terms turn the fraction into 0 / 1, hence a rate of 0.
        // With 60 over 30 the product would be 60 and is held at 30.
        m_body.element("FormulaFrom", "(" + passed + " > " + rate + ") ? " + rate + " : " + passed);
        m_body.element("pValue", nameOf(REG_STREAM_FRAME_FACTOR_NUM));
        m_body.close();
        return 0;
    }

    // Stream 1's own geometry registers are used only while its resolution code names the
    // free region; under a fixed code the camera sets them itself, and hosts refuse a write
    // with this reason instead of seeing it overridden. The nodes are written after the
    // features (writeRegionLockNodes).
    int writeRegionLock(std::string& error)
    {
        // Each of the four geometry features asks for the lock, but the names may be claimed only
        // once; without this return the second feature would fail on a duplicate.
        if (m_regionLockUsed) {
            return 0;
        }
        m_regionLockUsed = true;
        if (claimName(kRegionLock, error) != 0 || claimName(std::string(kRegionLock) + "Code", error) != 0) {
            return -1;
        }
        return 0;
    }

    void writeRegionLockNodes()
    {
        // Without a feature that refers to the lock its nodes would have no purpose, so none are
        // written.
        if (!m_regionLockUsed) {
            return;
        }
        const std::string code = std::string(kRegionLock) + "Code";
        m_body.comment("Stream 1 geometry lock");
        m_body.open("IntSwissKnife", kRegionLock, "Custom");
        m_body.element("Visibility", "Invisible");
        m_body.variable("CODE", code);
        // Gives 0, unlocked, when the code read is 1073741824, and 1, locked, for any other code.
        m_body.element("Formula", "CODE <> " + std::to_string(kFreeRegionCode));
        m_body.close();
        // A read-only node of its own for the formula, so the lock does not depend on how the
        // resolution register is presented elsewhere.
        writeIntReg(m_body, code, REG_STREAM_RESOLUTION, Access::ReadOnly, false);
    }

    // Three nodes form a chain: the visible Float, a hidden Converter with the arithmetic, and the
    // integer register. The converter rounds on the way to the register, as that holds whole
    // numbers only.
    void writeFloat(const StandardFeature& f, const char* nameSpace, const NodeText& text, const std::string& reg)
    {
        const std::string converter = std::string(f.name) + "Converter";
        m_body.open("Float", f.name, nameSpace);
        writeNodeBase(m_body, text);
        m_body.element("pValue", converter);
        if (f.unit != nullptr) {
            m_body.element("Unit", f.unit);
        }
        m_body.close();
        m_body.open("Converter", converter, "Custom");
        m_body.element("Visibility", "Invisible");
        // An exact comparison works here because the neutral scale is the literal 1.0 set by
        // feature(), not the result of a calculation.
        if (f.scale == 1.0) {
            m_body.element("FormulaTo", "ROUND(FROM)");
            m_body.element("FormulaFrom", "TO");
        } else {
            char scale[32];
            // The general format writes 100.0 as plain 100, so the formula for Gain reads
            // ROUND(FROM * 100). It keeps six significant digits, which is the precision a scale
            // can have here.
            std::snprintf(scale, sizeof scale, "%g", f.scale);
            m_body.element("FormulaTo", std::string("ROUND(FROM * ") + scale + ")");
            m_body.element("FormulaFrom", std::string("TO / ") + scale);
        }
        m_body.element("pValue", reg);
        m_body.close();
        writeIntReg(m_body, reg, f.address, f.access, false);
    }

    void writeEnumeration(const StandardFeature& f, const char* nameSpace, const NodeText& text,
                          const std::string& reg)
    {
        m_body.open("Enumeration", f.name, nameSpace);
        writeNodeBase(m_body, text);
        for (const EnumEntryInfo& entry : f.entries) {
            m_body.open("EnumEntry", entry.name, entry.standard ? "Standard" : "Custom");
            m_body.element("Value", std::to_string(entry.value));
            m_body.close();
        }
        m_body.element("pValue", reg);
        for (const char* selected : f.selected) {
            m_body.element("pSelected", selected);
        }
        m_body.close();
        if (f.constant) {
            // Value, minimum and maximum are the same, so the host can set the feature, but only
            // to the value it already has. It is taken from the first entry, so a constant feature
            // needs at least one.
            m_body.open("Integer", reg, "Custom");
            m_body.element("Visibility", "Invisible");
            m_body.element("Value", std::to_string(f.entries.front().value));
            m_body.element("Min", std::to_string(f.entries.front().value));
            m_body.element("Max", std::to_string(f.entries.front().value));
            m_body.close();
        } else {
            writeIntReg(m_body, reg, f.address, f.access, false);
        }
    }

    static const char* categoryOf(uint32_t address)
    {
        // Expects the address from the register table, that of stream 1, and returns nullptr when
        // no range holds it.
        for (const CategoryRange& range : kCategoryRanges) {
            if (address >= range.first && address <= range.last) {
                return range.category;
            }
        }
        return nullptr;
    }

    // Every register the control channel can reach must have a place, even in archives that
    // leave its category out.
    int checkPlacement(std::string& error) const
    {
        // Goes through the register table without regard to the archive being built, so a register
        // left without a range shows up with any of them. Byte blocks and addresses beyond the
        // control channel's reach are exempt, as they are not presented either.
        for (const RegisterInfo& info : kRegisterTable) {
            if (info.address < kGvcpCameraAddressEnd && info.kind != RegisterKind::Bytes &&
                categoryOf(info.address) == nullptr) {
                error = std::string("no category for ") + info.name + " at " + hex(info.address);
                return -1;
            }
        }
        return 0;
    }

    // Scans the full register table once per category, so the features of a category follow the
    // order of that table.
    int writeCameraRegisters(const CategoryInfo& category, std::string& error)
    {
        for (const RegisterInfo& info : kRegisterTable) {
            // Byte blocks (network octets, capture records, UART data) have no GenApi shape
            // that reads them correctly through 32-bit register access.
            if (info.address >= kGvcpCameraAddressEnd || info.kind == RegisterKind::Bytes) {
                continue;
            }
            // Looked up with the stream 1 address, so the copies of a register for the other
            // streams land in the same category without ranges of their own.
            const char* where = categoryOf(info.address);
            if (where == nullptr || std::string(where) != category.name) {
                continue;
            }
            for (int stream = 1; stream <= info.streams; ++stream) {
                const uint32_t address = streamRegister(info.address, stream);
                // Tested per stream: the standard Width takes over only stream 1's register, and
                // the one of stream 2 still appears as a feature of its own.
                if (m_consumed.count(address) != 0) {
                    continue;
                }
                if (writeCameraRegister(info, stream, address, category, error) != 0) {
                    return -1;
                }
            }
        }
        return 0;
    }

    // Presents one register in one of three ways: text as a single string node, an action as a
    // command, and anything else as an integer over a hidden register node.
    int writeCameraRegister(const RegisterInfo& info, int stream, uint32_t address, const CategoryInfo& category,
                            std::string& error)
    {
        const std::string name = registerName(info, stream);
        const std::string reg = name + "Reg";
        // The tooltip gives the name from the register table and the address for this stream, so a
        // feature seen in a host can be traced back to its register.
        const NodeText text{std::string(info.name) + (info.streams > 1 ? " of stream " + std::to_string(stream) : "") +
                                " at " + hex(address),
                            std::string(), displayName(info, stream), category.visibility};
        if (claimName(name, error) != 0) {
            return -1;
        }
        addToCategory(category.name, name);
        // The list is searched by the table address, so a register that is read-only for stream 1
        // is read-only for each stream.
        const Access access = contains(kReadOnlyRegisters, info.address) ? Access::ReadOnly : Access::ReadWrite;
        if (info.kind == RegisterKind::Text) {
            writeStringReg(m_body, name, "Custom", text, address, info.width, access);
            return 0;
        }
        if (claimName(reg, error) != 0) {
            return -1;
        }
        // Comes after the access has been worked out but does not use it: an action's register is
        // written as write-only.
        if (contains(kActionRegisters, info.address)) {
            writeCommand(m_body, name, "Custom", text, reg, 1);
            writeIntReg(m_body, reg, address, Access::WriteOnly, false);
            return 0;
        }
        m_body.open("Integer", name, "Custom");
        writeNodeBase(m_body, text);
        m_body.element("pValue", reg);
        m_body.close();
        writeIntReg(m_body, reg, address, access, contains(kSignedRegisters, info.address));
        return 0;
    }

    std::string writeCategories() const
    {
        // A separate writer, because m_body already holds the features and this text has to go in
        // front of them.
        XmlWriter w;
        w.comment("Categories");
        w.open("Category", "Root", "Standard");
        for (const CategoryInfo& category : kCategories) {
            // The same two conditions, inclusion and at least one member, are applied again below.
            // Root therefore names exactly the categories that get a node, and no reference is
            // left open.
            if (includes(category) && members(category.name) != nullptr) {
                w.element("pFeature", category.name);
            }
        }
        w.close();
        for (const CategoryInfo& category : kCategories) {
            const std::vector<std::string>* list = includes(category) ? members(category.name) : nullptr;
            if (list == nullptr) {
                continue;
            }
            w.open("Category", category.name, category.nameSpace);
            w.element("DisplayName", category.displayName);
            for (const std::string& feature : *list) {
                w.element("pFeature", feature);
            }
            w.close();
        }
        return w.text();
    }

    // Returns nullptr for a category that received no feature. The pointer leads into m_members
    // and holds only until that vector changes.
    const std::vector<std::string>* members(const std::string& category) const
    {
        for (const auto& entry : m_members) {
            if (entry.first == category) {
                return &entry.second;
            }
        }
        return nullptr;
    }

    std::string header(const std::string& content) const
    {
        const auto attribute = [](const char* name, const std::string& value) {
            return std::string("\t") + name + "=\"" + xmlEscape(value) + "\"\n";
        };
        // Collected apart from the opening tag because the version GUID covers these attributes as
        // well: a new tooltip changes it even when no feature does.
        std::string described = attribute("ModelName", m_archive.modelName);
        described += attribute("VendorName", kVendorName);
        described += attribute("ToolTip", m_archive.toolTip);
        described += attribute("StandardNameSpace", "GEV");
        // Schema 1.0 on purpose: hosts then use READREG/WRITEREG for 4-byte registers, where a
        // 1.1 description makes them use READMEM/WRITEMEM for everything.
        described += attribute("SchemaMajorVersion", "1") + attribute("SchemaMinorVersion", "0") +
                     attribute("SchemaSubMinorVersion", "0");
        described += attribute("MajorVersion", "1") + attribute("MinorVersion", "0") +
                     attribute("SubMinorVersion", "0");
        // A product's descriptions share its GUID; each text of them has its own version GUID
        // within it, so hosts that cache descriptions by GUID see every change.
        const Uuid product = nameUuid(kDescriptionNamespace, m_archive.fileStem);
        std::string h = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        h += "<RegisterDescription\n";
        h += described;
        h += attribute("ProductGuid", uuidText(product));
        // Name-based GUIDs repeat for the same input, so building an unchanged description again
        // gives the same version. The GUIDs themselves are not part of the hashed text, as they
        // depend on it.
        h += attribute("VersionGuid", uuidText(nameUuid(product, described + content)));
        h += attribute("xmlns", "http://www.genicam.org/GenApi/Version_1_0");
        h += attribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
        // Written without the helper because this last attribute also has to close the opening tag
        // on its own line.
        h += "\txsi:schemaLocation=\"" +
             xmlEscape("http://www.genicam.org/GenApi/Version_1_0 GenApiSchema.xsd") + "\">\n";
        return h;
    }

    const ArchiveInfo& m_archive;
    std::vector<StandardFeature> m_standard;
    // Camera register addresses that a standard feature presents, including the stream offset, so
    // they can be compared with the result of streamRegister.
    std::set<uint32_t> m_consumed;
    std::set<std::string> m_names;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_members;
    XmlWriter m_body;
    // Set by the first feature that needs the lock, and read again once the features are done to
    // decide whether its nodes are written.
    bool m_regionLockUsed = false;
};

}  // namespace

// Uses a fresh builder for each archive, so names and category members of one description cannot
// leak into the next.
int buildGenApiXml(const ArchiveInfo& archive, std::string& xml, std::string& error)
{
    DescriptionBuilder builder(archive);
    return builder.build(xml, error);
}
