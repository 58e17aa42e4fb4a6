// do_prepare_aaa: channel set-up, image-mode table, library configuration and tuning data.
#define DLOG_CATEGORY dlog::Category::Control
#include "aaa/AaaPrepare.h"

#include "aaa/AaaSession.h"
#include "aaa/ImageLibGate.h"
#include "aaa/ImageSettings.h"
#include "aaa/TuningTables.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Root.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Sets up the image library for the VIN channels that the driver reports. do_prepare_aaa takes the
// library gate and runs prepare, which fills g_channelConfig and g_aaaInfo through ioctls on
// g_aaaFd, restarts the library, and then feeds it tables, colour correction, AE lines, shutter
// limits and lens data chosen from those two arrays. The order matters, because later steps loop
// up to g_vinChannelCount and read fields that earlier steps set. The first fatal error ends the
// preparation with -1 and leaves the work done so far in place.
int g_vinChannelCount = 1;
ImgChannelConfig g_channelConfig[kImgMaxChannels] = {};
AaaInfoTable g_aaaInfo[kImgMaxChannels] = {};
// One context serves all channels: during a preparation setContext rewrites it before the DSP
// calls for a channel, so it describes the channel that was set last.
ImgDspContext g_imgDspContext = {};
ImgAdjPointerTable g_adjustmentTables[kImgMaxChannels] = {};

namespace {

using platform::videoDriver;

constexpr const char* kTuningDir = "/etc/idsp";
constexpr const char* kImageSettingsPath = "/root/image_settings.txt";
constexpr uint32_t kDefaultAeFactor = 0x1000000;

// Kept between preparations, so that a prepare request arriving later from the driver uses the
// same model code as the first one.
std::atomic<int> s_tuningModel{0};

int iavRequest(unsigned long request, void* record)
{
    return videoDriver().ioctl(g_aaaFd, request, reinterpret_cast<uintptr_t>(record));
}

// Adding 15 and clearing the low four bits gives the next multiple of 16: 1920 stays 1920, 1928
// becomes 1936.
uint32_t roundUp16(uint32_t value)
{
    return (value + 15) & ~15u;
}

// These formats set yuvInput, which makes the table, file name and AE factor choices below take
// their YUV branch.
bool isYuvFormat(uint8_t format)
{
    return format == 1 || format == 2 || format == 6;
}

// Describes one channel to the DSP calls that follow. Pipelines 1 to 3 give kind 1, pipeline 4
// gives kind 2, and the rest give kind 0 with no flags. YUV input takes precedence over HDR in the
// mode word. For example, pipeline 2 with hdrPipeline 1 and no YUV input gives kind 1, mode word 8
// and flags 255.
void setContext(uint32_t channel)
{
    const ImgChannelConfig& config = g_channelConfig[channel];
    uint32_t kind = 0;
    if (config.ispPipeline == 4)
        kind = 2;
    else if (config.ispPipeline >= 1 && config.ispPipeline <= 3)
        kind = 1;
    // Cleared first, so that no field set for the previous channel survives.
    g_imgDspContext = ImgDspContext{};
    g_imgDspContext.pipelineKind = kind;
    g_imgDspContext.modeWord = config.yuvInput ? 16 : (config.hdrPipeline != 0 ? 8 : 0);
    g_imgDspContext.contextId = channel;
    g_imgDspContext.pipelineFlags = kind != 0 ? 255 : 0;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The whole file into `buffer`; -1 after printing why.
int readTuningFile(const std::string& name, std::vector<uint8_t>& buffer, size_t size)
{
    // The buffer gets its full size before any caller takes data(), because the library keeps that
    // pointer and a later growth could move the bytes.
    buffer.assign(size, 0);
    std::unique_ptr<FILE, FileCloser> file(std::fopen(platform::rootPath(name).c_str(), "rb"));
    if (!file) {
        dlog::print("%s cannot be opened\n", name.c_str());
        return -1;
    }
    // A file shorter than `size` is an error, although the buffer then holds its first bytes; a
    // longer file is accepted and its tail stays unread.
    if (std::fread(buffer.data(), 1, size, file.get()) != size) {
        dlog::print("read %s error\n", name.c_str());
        return -1;
    }
    return 0;
}


// Step 1: what the driver reports of each channel.
int readChannelSetup()
{
    platform::IavSystemResourceGeneric resource{};
    resource.encodeMode = 0xFF;
    if (iavRequest(platform::IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC, &resource) < 0) {
        dlog::print("IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC: %s", std::strerror(errno));
        return -1;
    }
    const int count = resource.vinChannelCount;
    dlog::print("vin_channel_num =%d\n", count);
    // The count later bounds loops over arrays of kImgMaxChannels entries, so it is refused before
    // anything is stored. A failure up to here leaves the previous channel set-up as it was.
    if (count < 1 || count > int(kImgMaxChannels)) {
        dlog::print("vin_channel_num range is [1,%d]!\n", int(kImgMaxChannels));
        return -1;
    }
    // Besides dropping old channels this resets yuvInput and demosaicOff, which later steps set to
    // 1 but do not set back to 0.
    std::memset(g_channelConfig, 0, sizeof(g_channelConfig));
    for (int i = 0; i < count; ++i) {
        const platform::IavChannelResource& channel = resource.channel[i];
        ImgChannelConfig& config = g_channelConfig[i];
        // Three bits allow 0 to 7; setContext treats 0 and 5 to 7 alike, as kind 0.
        config.ispPipeline = channel.ispPipeline & 0x7;
        // Three bits, but the library has room for four exposures only.
        config.hdrExposureCount = std::min<uint32_t>(channel.hdrExposureCount & 0x7, kImgMaxExposures);
        config.hdrPipeline = channel.hdrPipeline & 0x3;
        config.vinSourceId = channel.sourceId;
        config.sensorControl = channel.sensorControl;
        config.rawPitch = channel.rawPitch;
        config.ceEnable = channel.ceEnable & 0x1;
        config.masterChannelId = channel.masterChannelId;
        config.ccIndex = aaa::kDefaultColorCorrectionIndex;
        dlog::print("    channel %d\n", i);
        dlog::print("    ---------------------------");
        dlog::print("    vsrc_id             = %d\n", config.vinSourceId);
        dlog::print("    sensor_ctrl         = %d\n", config.sensorControl);
        dlog::print("    hdr_config.expo_num = %d\n", int(config.hdrExposureCount));
        dlog::print("    hdr_config.pipeline = %d\n", int(config.hdrPipeline));
        dlog::print("    isp_pipeline        = %d\n", int(config.ispPipeline));
        dlog::print("    raw_pitch           = %d\n", int(config.rawPitch));
        dlog::print("    ce_enable           = %d\n", int(config.ceEnable));
        dlog::print("    master_chan_id      = %d\n", int(config.masterChannelId));
    }
    // Published after the loop, when g_channelConfig has an entry for each channel counted.
    g_vinChannelCount = count;
    return 0;
}

// Step 2 and 3 for one channel: video info, main buffer, AAA info, image mode.
int readChannelInput(uint32_t channel)
{
    ImgChannelConfig& config = g_channelConfig[channel];
    platform::IavVinVideoInfo video{};
    video.sourceId = config.vinSourceId;
    if (iavRequest(platform::IAV_IOC_VIN_GET_VIDEOINFO, &video) < 0) {
        dlog::print("IAV_IOC_VIN_GET_VIDEOINFO: %s", std::strerror(errno));
        return -1;
    }
    // Only the width is rounded up to a multiple of 16; a height of 1080 stays 1080.
    config.width = static_cast<uint16_t>(roundUp16(video.width));
    config.height = video.height;
    config.vinFormat = video.format;
    if (isYuvFormat(video.format)) {
        dlog::print("yuv_sensor input!3A won't run");
        config.yuvInput = 1;
    }
    platform::IavVideoProc proc{};
    proc.kind = platform::kIavVideoProcMainBuffer;
    proc.channel = config.vinSourceId;
    // A failure here is logged and not fatal: mainWidth and mainHeight then keep the zeros from
    // readChannelSetup.
    if (iavRequest(platform::IAV_IOC_GET_VIDEO_PROC, &proc) < 0) {
        dlog::print("IAV_IOC_GET_VIDEO_PROC: %s", std::strerror(errno));
    } else {
        config.mainWidth = static_cast<uint16_t>(roundUp16(proc.mainWidth));
        config.mainHeight = static_cast<uint16_t>(proc.mainHeight);
    }

    AaaInfoTable& info = g_aaaInfo[channel];
    std::memset(&info, 0, sizeof(info));
    info.info.sourceId = config.vinSourceId;
    // This query and the AGC query below only log a failure. The channel goes on with what the
    // records hold, which starts out as zeros and the source id.
    if (iavRequest(platform::IAV_IOC_VIN_GET_AAAINFO, &info.info) < 0)
        dlog::print("IAV_IOC_VIN_GET_AAAINFO error: %s", std::strerror(errno));
    info.agc.sourceId = config.vinSourceId;
    if (iavRequest(platform::IAV_IOC_VIN_GET_AGC, &info.agc) < 0)
        dlog::print("IAV_IOC_VIN_GET_AGC error: %s", std::strerror(errno));
    amba_img_dsp_get_rgb_ir_bayer_pattern(info.info.bayerPattern, &config.bayerPattern, &config.rgbIrMode);
    // Two values matter later. With 1, configureShutterLimit passes a zero flag and ratio for the
    // HDR channels it limits, and the DSP gets the linear 3D file. With 2, the adjustment library
    // gets the linear file unless the image mode is 4.
    config.hdrFlag = info.info.hdrFlag;

    const int mode = aaa::imageModeOf(info.info.hdrMode, info.info.format, info.info.sensorId);
    // Tested while still signed, because the field is unsigned and would turn -1 into a very large
    // mode.
    if (mode < 0) {
        dlog::print("error: invalid vin ( HDR ) sensor info.");
        return -1;
    }
    config.imageMode = static_cast<uint32_t>(mode);
    if (info.info.sensorId == 12 || info.info.sensorId == 4114)
        config.demosaicOff = 1;
    return 0;
}

// Step 4 to 6: channel count, encode mode, library up, variable range, pipeline.
int configureLibrary(aaa::ImageLibChange& gate)
{
    img_config_vin_channel_num(static_cast<uint32_t>(g_vinChannelCount));
    platform::IavEncodeModeCap cap{};
    cap.encodeMode = 255;
    if (iavRequest(platform::IAV_IOC_QUERY_ENC_MODE_CAP, &cap) != 0) {
        dlog::print("IAV_IOC_QUERY_ENC_MODE_CAP: %s", std::strerror(errno));
        return -1;
    }
    dlog::print("    encode_mode = %d\n", cap.encodeMode);

    // A prepare while 3A runs (the driver repeats the cycle, or it was already streaming
    // when the session came up) starts the library afresh.
    if (gate.state() == aaa::ImageLibState::Running)
        img_stop_aaa();
    // Covers Running as well as Prepared, since the stop above does not change the gate's state. A
    // library that is already down is not deinitialised again.
    if (gate.state() != aaa::ImageLibState::Down)
        img_lib_deinit();
    // Recorded before the init, so that after a failed img_lib_init the next preparation does not
    // deinitialise a library that never came up.
    gate.setState(aaa::ImageLibState::Down);
    if (img_lib_init() < 0) {
        dlog::print("img_lib_init error!");
        return -1;
    }
    gate.setState(aaa::ImageLibState::Prepared);

    // The two low bits of the code choose a power of two from 32 to 256: code 2 gives 1 << 7,
    // which is 128.
    const int range = 1 << ((cap.variableRangeCode & 3) + 5);
    for (int channel = 0; channel < g_vinChannelCount; ++channel) {
        setContext(static_cast<uint32_t>(channel));
        const ImgVariableRange pair = {static_cast<uint8_t>(range), 1};
        amba_img_dsp_set_variable_range(&g_imgDspContext, &pair);
        img_set_dsp_variable_range(&g_imgDspContext, range);
    }
    if (img_config_pipeline(g_aaaFd, g_channelConfig) < 0) {
        dlog::print("img_config_pipeline error!");
        return -1;
    }
    return 0;
}

// Chooses the tables of each channel by its input: YUV is tested first, then the sensor id, and a
// channel that is neither ends the preparation whatever its pipeline. Tables are filled for ISP
// pipeline 2 only; the entries of other channels stay zeroed by the loop. The image settings are
// then applied to channel 0, before the library builds its containers from the result.
int loadAdjustmentTables(int modelCode)
{
    std::memset(g_adjustmentTables, 0, sizeof(g_adjustmentTables));
    aaa::resetTuningTables();
    for (int channel = 0; channel < g_vinChannelCount; ++channel) {
        const ImgChannelConfig& config = g_channelConfig[channel];
        const bool fill = config.ispPipeline == 2;
        if (config.yuvInput) {
            dlog::print("yuv input");
            if (fill)
                aaa::fillYuvInputTables(config.hdrPipeline != 0, &g_adjustmentTables[channel]);
        } else if (g_aaaInfo[channel].info.sensorId == aaa::kSensorImx226) {
            dlog::print("imx226");
            if (fill)
                aaa::fillImx226Tables(modelCode, &g_adjustmentTables[channel]);
        } else {
            dlog::print("undefined sensor id");
            return -1;
        }
    }

    // Stays in force unless loadImageSettings writes another index.
    uint32_t ccIndex = aaa::kDefaultColorCorrectionIndex;
    // The luma weights are looked at only when the load returns 1. Another result is no error, and
    // the preparation goes on without this reason to turn the demosaic off.
    if (aaa::loadImageSettings(platform::rootPath(kImageSettingsPath), &g_adjustmentTables[0], &ccIndex) == 1 &&
        aaa::hasEqualLumaWeights(g_adjustmentTables[0]))
        g_channelConfig[0].demosaicOff = 1;
    g_channelConfig[0].ccIndex = ccIndex;

    // Has to follow the image settings, since it takes the tables, the index and the demosaicOff
    // flag that they may have changed.
    if (img_adj_init_containers_liso(g_adjustmentTables, g_channelConfig[0].ccIndex, g_channelConfig) < 0) {
        dlog::print("img_adj_init_containers_liso fail");
        return -1;
    }
    return 0;
}

// The colour-correction data handed to the library during a preparation. The library
// keeps the pointers and reads the tables again in img_prepare_isp, so they live until
// the next preparation, which starts from a fresh library.
struct ColorCorrectionBuffers {
    std::vector<uint8_t> adjustment[kImgColorCorrectionFiles];
    std::vector<uint8_t> reg;
    std::vector<uint8_t> table;
};
ColorCorrectionBuffers g_colorCorrection[kImgMaxChannels];

// The four 3D tables of each channel for the adjustment library.
int loadAdjustmentColorCorrection()
{
    for (int channel = 0; channel < g_vinChannelCount; ++channel) {
        const ImgChannelConfig& config = g_channelConfig[channel];
        std::vector<uint8_t>* buffers = g_colorCorrection[channel].adjustment;
        const void* tables[kImgColorCorrectionFiles];
        for (uint32_t i = 0; i < kImgColorCorrectionFiles; ++i) {
            // Files are numbered from 1 and buffers from 0, so i = 0 loads file 1 into buffers[0].
            // With YUV input the name does not depend on the index, and the same file fills each
            // buffer.
            const std::string name = aaa::threeDFileName(config, i + 1, false);
            if (readTuningFile(name, buffers[i], kImgColorCorrection3dSize) < 0)
                return -1;
            tables[i] = buffers[i].data();
        }
        if (img_adj_load_cc_binary(static_cast<uint32_t>(channel), tables) < 0) {
            dlog::print("img_adj_load_cc_binary fail");
            return -1;
        }
    }
    return 0;
}

// The register set and the chosen 3D table of each channel, straight to the DSP.
int loadDspColorCorrection()
{
    // The index of channel 0, the one the image settings can change, picks the 3D file of every
    // channel here.
    const uint32_t index = g_channelConfig[0].ccIndex;
    for (int channel = 0; channel < g_vinChannelCount; ++channel) {
        const ImgChannelConfig& config = g_channelConfig[channel];
        std::string regName;
        std::string threeD;
        if (config.yuvInput) {
            dlog::print("loading yuv reg.bin");
            regName = std::string(kTuningDir) + "/yuv_input_reg.bin";
            dlog::print("loading yuv 3d.bin");
        } else {
            regName = std::string(kTuningDir) + "/reg.bin";
        }
        // Named by the DSP's rule, so it can differ from the adjustment library's choice. With
        // hdrPipeline 1, hdrFlag 2 and image mode 5 the library was given the linear file, while
        // the DSP gets the "_hdr" one.
        threeD = aaa::threeDFileName(config, index, true);
        std::vector<uint8_t>& reg = g_colorCorrection[channel].reg;
        std::vector<uint8_t>& table = g_colorCorrection[channel].table;
        if (readTuningFile(regName, reg, kImgColorCorrectionRegSize) < 0)
            return -1;
        dlog::print("\t!!! [CC] %s file is loaded\n", regName.c_str());
        if (readTuningFile(threeD, table, kImgColorCorrection3dSize) < 0)
            return -1;
        dlog::print("\t!!! [CC] %s file is loaded\n", threeD.c_str());
        // Both DSP calls below find their channel through the shared context, so it has to be set
        // first. The 3D table is sent only if the register set was accepted.
        setContext(static_cast<uint32_t>(channel));
        if (amba_img_dsp_set_color_correction_reg(&g_imgDspContext, reg.data()) < 0 ||
            amba_img_dsp_set_color_correction(&g_imgDspContext, table.data()) < 0) {
            dlog::print("amba_img_dsp_set_color_correction error!");
            return -1;
        }
    }
    return 0;
}

// The shutter ratio limits of HDR channels; the short shutter and the ratio carry over
// from one channel to the next when a channel does not compute them.
struct ShutterCarry {
    uint32_t shortShutter = 0;
    // Negative until some channel has computed a ratio; until then configureShutterLimit passes
    // the default limit.
    int ratio = -1;
};

// Derives the ratio from the long and the shortest shutter, then chooses the limit for the image
// mode. For example, two exposures in image mode 4 with hdrFlag 0 and a ratio of 256 give flag 1,
// ratio 256 and limit 1024.
int configureShutterLimit(uint32_t channel, ShutterCarry& carry)
{
    const ImgChannelConfig& config = g_channelConfig[channel];
    const AaaInfoTable& info = g_aaaInfo[channel];
    // configure3a passes the address of this entry to img_get_sensor_shutter_width before it calls
    // here, so the two must stay in that order.
    const uint32_t longShutter = info.info.shutterLimits[0];
    const uint32_t exposures = config.hdrExposureCount;
    if (longShutter > 0 && config.hdrPipeline != 0) {
        if (exposures == 2) {
            carry.shortShutter = info.info.shutterLimits[1];
            // The ratio is in sixteenths, and half the divisor is added to round it: long 1600 and
            // short 100 give (50 + 25600) / 100 = 256, which is 16 to 1. The floor of 32 means 2
            // to 1. A zero short shutter skips the division and leaves the carried ratio alone.
            if (carry.shortShutter > 0)
                carry.ratio = std::max<int>(32, int(((carry.shortShutter >> 1) + 16 * longShutter) / carry.shortShutter));
        } else if (exposures == 3) {
            carry.shortShutter = info.info.shutterLimits[2];
            // Three exposures make two steps from long to short, so the square root gives the
            // ratio of one step: 1600 to 100 is 16 to 1 overall and 4 to 1 per step, stored as 64.
            // The added 0.5 rounds, as the cast truncates.
            if (carry.shortShutter > 0)
                carry.ratio = std::max<int>(
                    32, int(std::sqrt(double(longShutter) / double(carry.shortShutter)) * 16 + 0.5));
        }
    }
    // These values are passed on unchanged for a channel without an HDR pipeline, for image mode
    // 2, and while no ratio is known.
    ImgShutterRatioLimit limit = {0, 65537, 65537};
    if (config.hdrPipeline != 0 && config.imageMode != 2 && carry.ratio >= 0) {
        limit.flag = config.hdrFlag == 1 ? 0 : 1;
        // These modes use the fixed ratio 192 in place of the computed one; the multiplication
        // makes it 0 when the flag is 0. They still need a carried ratio of 0 or more to get here.
        if (config.imageMode >= 5 && config.imageMode <= 7) {
            limit.ratio = 192 * limit.flag;
            limit.limit = 256;
        } else {
            limit.ratio = limit.flag != 0 ? uint32_t(carry.ratio) : 0;
            limit.limit = exposures == 2 ? 1024 : (exposures == 3 ? 256 : 65537);
        }
    }
    dlog::print("chan %d sht max of short %4d long %4d dynamic shutter cfg %d %4d %4d \n", int(channel),
                int(carry.shortShutter), int(longShutter), int(limit.flag), int(limit.ratio), int(limit.limit));
    return img_config_shutter_ratio_limitation(channel, &limit);
}

// Picks the built-in tuning of each channel, finds its longest shutter, formats its AE tables and
// hands everything to the library. Each library call is checked, and the first failure returns at
// once, with the earlier channels already configured.
int configure3a()
{
    ShutterCarry carry;
    for (int c = 0; c < g_vinChannelCount; ++c) {
        const uint32_t channel = static_cast<uint32_t>(c);
        const ImgChannelConfig& config = g_channelConfig[c];
        AaaInfoTable& info = g_aaaInfo[c];
        const bool imx226 = info.info.sensorId == aaa::kSensorImx226;
        if (!imx226 && !config.yuvInput) {
            dlog::print("undefined sensor id");
            return -1;
        }
        const aaa::SensorTuning& tuning = imx226 ? aaa::imx226Tuning() : aaa::yuvInputTuning();
        // The count bounds the writes into the fixed arrays of ImgAeParam below, so it is checked
        // before the copying starts.
        if (tuning.aeTableCount > kImgMaxAeTables) {
            dlog::print("error: total ae table number can't be greater than %d\n", int(kImgMaxAeTables));
            return -1;
        }
        const aaa::AeTable& first = tuning.aeTables[0];
        uint32_t longest = 0;
        // The longest shutter is the first word of the last line of the first AE table, so that
        // table must have at least one line.
        std::memcpy(&longest, first.lines[first.lineCount - 1], sizeof(longest));
        if (img_get_sensor_shutter_width(channel, longest, &info.info.shutterLimits[0]) < 0)
            return -1;

        // Only an imx226 channel without YUV input uses the factor from the driver's AGC answer.
        const uint32_t factor = imx226 && !config.yuvInput ? info.agc.aeFactor : kDefaultAeFactor;
        auto param = std::make_unique<ImgAeParam>();
        std::memset(param.get(), 0, sizeof(*param));
        param->tableCount = tuning.aeTableCount;
        for (uint32_t t = 0; t < tuning.aeTableCount; ++t) {
            const aaa::AeTable& table = tuning.aeTables[t];
            param->lineCount[t] = table.lineCount;
            // Copied whole and then formatted in place, so the built-in table stays unchanged and
            // the next preparation can format it again with another factor.
            std::memcpy(param->lines[t], table.lines, sizeof(table.lines));
            if (img_format_ae_line(param->lines[t], table.lineCount, factor) < 0)
                return -1;
        }
        if (tuning.digitWdrInfo != nullptr && img_config_digit_wdr_info(channel, tuning.digitWdrInfo) < 0)
            return -1;
        if (configureShutterLimit(channel, carry) < 0)
            return -1;
        // Indexed by channel, unlike the rest of the tuning, so statTiles needs an entry for each
        // channel in use.
        const ImgStatTiles& tiles = tuning.statTiles[c];
        if (img_config_sensor_info(channel, tuning.sensorConfig) < 0)
            return -1;
        dlog::print("       ----------------- %d x %d\n", tiles.aeColumns, tiles.aeRows);
        // The calls run from left to right and stop at the first failure, so the lens is
        // initialised only after its parameters are loaded.
        if (img_config_stat_tiles(channel, &tiles) < 0 || img_config_ae_param(channel, param.get()) < 0 ||
            img_config_awb_param(channel, tuning.awbParam) < 0 || img_config_lens_info(channel, 0) < 0 ||
            img_load_lens_param(channel, tuning.lensParam) < 0 || img_lens_init(channel) < 0)
            return -1;
    }
    return 0;
}

// Runs under the caller's gate, whose state changes only in configureLibrary. A failure after that
// step leaves the state at Prepared, so the next preparation or the end of the AAA thread still
// deinitialises the library.
int prepare(aaa::ImageLibChange& gate)
{
    if (readChannelSetup() < 0)
        return -1;
    for (int channel = 0; channel < g_vinChannelCount; ++channel)
        if (readChannelInput(static_cast<uint32_t>(channel)) < 0)
            return -1;
    if (configureLibrary(gate) < 0)
        return -1;
    // loadAdjustmentTables goes first because it settles the ccIndex of channel 0, which
    // loadDspColorCorrection reads.
    if (loadAdjustmentTables(aaa::tuningModelCode(s_tuningModel)) < 0 || loadAdjustmentColorCorrection() < 0 ||
        loadDspColorCorrection() < 0 || configure3a() < 0)
        return -1;
    // The flag is final only now, as the image settings may have set it too. The context still
    // describes the last channel of the colour correction, so it is set back to channel 0.
    if (g_channelConfig[0].demosaicOff) {
        setContext(0);
        amba_img_dsp_set_demosaic_internal(&g_imgDspContext, 0);
        dlog::print("\t!!! demosaic.enable = false");
    }
    if (img_prepare_isp(g_aaaFd) < 0) {
        dlog::print("prepare isp fail");
        return -1;
    }
    dlog::print("do_prepare_aaa done!");
    return 0;
}

} // namespace

// The gate is held from before the first ioctl until prepare returns, on failure too, so readers
// that hold it shared do not meet half-filled tables.
int do_prepare_aaa()
{
    dlog::print("do_prepare_aaa");
    aaa::ImageLibChange gate;
    return prepare(gate);
}

namespace aaa {

// Takes effect at the next preparation; tables already loaded are not touched.
void setTuningModel(int modelCode)
{
    s_tuningModel = modelCode;
}

// A YUV channel has one file, whatever the index and the user. Otherwise index 2 gives
// "/etc/idsp/sensors/imx226_02_3D.bin" for a linear set-up and the same name ending in
// "_3D_hdr.bin" for HDR. The zero before the index is literal, so the index should be a single
// digit.
std::string threeDFileName(const ImgChannelConfig& config, uint32_t index, bool forDsp)
{
    if (config.yuvInput)
        return std::string(kTuningDir) + "/sensors/yuv_input_3D.bin";
    // The two users tell a linear set-up from an HDR one by different rules.
    const bool linear = forDsp ? (config.hdrPipeline == 0 && config.imageMode != 4) ||
                                     (config.hdrPipeline != 0 && config.hdrFlag == 1)
                               : config.imageMode != 4 && (config.hdrPipeline == 0 || config.hdrFlag == 2);
    char name[128];
    std::snprintf(name, sizeof(name), linear ? "%s/sensors/imx226_0%u_3D.bin" : "%s/sensors/imx226_0%u_3D_hdr.bin",
                  kTuningDir, index);
    return name;
}

// Combinations not listed fall through to -1, which readChannelInput treats as fatal. The results
// are compared elsewhere in this preparation: mode 2 gets no shutter limit, 4 takes the HDR 3D
// files, and 5 to 7 use a fixed ratio. A new or changed mode has to be checked against those
// tests.
int imageModeOf(uint32_t hdrMode, uint32_t format, uint32_t sensorId)
{
    if (hdrMode == 1) {
        if (format == 2)
            return 7;
        if (format == 1)
            return 5;
        if (format == 15 && (sensorId == 4111 || sensorId == 4118))
            return 4;
        if (format == 15 && sensorId == 4126)
            return 8;
    } else if (hdrMode == 2) {
        if (format == 1)
            return 6;
    } else if (hdrMode == 0) {
        if (format == 0)
            return 0;
        // Sensor 8 has modes of its own: format 2 gives mode 2 for it and mode 1 for other
        // sensors.
        if (format >= 1 && format <= 3)
            return sensorId == 8 ? 2 : 1;
        if (format == 15 && sensorId == 8)
            return 3;
        if (format == 15 && (sensorId == 12316 || sensorId == 4122 || sensorId == 4123))
            return 8;
    }
    return -1;
}

} // namespace aaa
