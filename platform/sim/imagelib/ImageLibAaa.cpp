// The 3A library: life cycle, 3A set-up, live controls and the tuning service's
// img_ pairs.
#include "ImageLibSim.h"

#include <cstring>

using sim::detail::Bytes;
using sim::detail::CallScope;
using sim::detail::ChannelState;
using sim::detail::ContextState;
using sim::detail::format;
using sim::detail::formatWords;
using sim::detail::ImageLibSim;
using sim::detail::Need;

namespace {

// Channels of a live-control mask.
template <typename Action>
void forChannels(ImageLibSim& lib, uint32_t channelMask, Action action)
{
    // The mask is tested bit by bit up to kImgMaxChannels, so mask 0x5 runs the action for
    // channels 0 and 2. Higher bits are ignored without an error, and a zero mask changes nothing
    // while the calling function still returns ok.
    for (uint32_t c = 0; c < kImgMaxChannels; ++c)
        if ((channelMask & (1u << c)) != 0)
            action(c, lib.m_channels[c]);
}

// Keeps a private copy of a caller's block under a text key, so the caller may reuse or free its
// buffer after the call. The channel number indexes the array unchecked here, so callers run
// checkChannel and checkPointer first, and at least size bytes must be readable at data.
void storeChannelBlock(ImageLibSim& lib, uint32_t channel, const std::string& key, const void* data,
                       size_t size)
{
    // The copy is built in a local buffer and then moved into the map. A second store under the
    // same key replaces the earlier block as a whole, including its length.
    Bytes block(size);
    std::memcpy(block.data(), data, size);
    lib.m_channels[channel].blocks[key] = std::move(block);
}

// Shared by both variable-range calls. A value such as 0 or 96 is refused here, so a caller that
// gives zero a meaning has to translate it before asking.
bool validRange(int range)
{
    return range == 32 || range == 64 || range == 128 || range == 256;
}

} // namespace

extern "C" {

// --- life cycle

int img_lib_init(void)
{
    // Nothing is required of the library state, since this is the call that creates it. The
    // CallScope is built first in each entry point, because it carries the call's name, its
    // required state and its argument text, and yields the return code.
    CallScope call("img_lib_init", Need::Nothing, std::string());
    if (call.refused())
        return call.result();
    ImageLibSim& lib = call.lib();
    // A second init without a deinit in between is reported as misuse before the reset below, so
    // the state of a running set-up survives the mistaken call.
    if (lib.m_initialised)
        return call.misuse("already initialised");
    // A fresh library: whatever an earlier cycle set is gone.
    lib.resetLibrary();
    // Set after the reset, so the flag stands whatever the reset does to it.
    lib.m_initialised = true;
    return call.ok();
}

// Ends a cycle by clearing the flags that the later steps test. Channel settings are not touched
// here; they are dropped by the reset in the next img_lib_init.
int img_lib_deinit(void)
{
    CallScope call("img_lib_deinit", Need::Initialised, std::string());
    if (call.refused())
        return call.result();
    ImageLibSim& lib = call.lib();
    // img_stop_aaa has to come first. Refusing here keeps the state from reading as running but
    // not initialised.
    if (lib.m_running)
        return call.misuse("3A still running");
    lib.m_initialised = false;
    // Both set-up flags fall with the library, so a new cycle must go through img_config_pipeline
    // and img_prepare_isp again before img_start_aaa accepts it.
    lib.m_pipelineConfigured = false;
    lib.m_ispPrepared = false;
    return call.ok();
}

// Sets how many channel records later calls read from the caller's arrays: img_config_pipeline
// copies that many and img_adj_init_containers_liso walks that many. It can be called in any
// library state.
int img_config_vin_channel_num(uint32_t channelCount)
{
    // Called with every frame: no printf for so plain a text.
    CallScope call("img_config_vin_channel_num", Need::Nothing, "count=" + std::to_string(channelCount));
    if (call.refused())
        return call.result();
    // Zero is refused as well as too large a count. The upper bound matters because the count
    // later sizes a memcpy into m_channelConfig and limits an index into caller arrays.
    if (channelCount < 1 || channelCount > kImgMaxChannels)
        return call.fail("channel count outside 1..%u", kImgMaxChannels);
    call.lib().m_vinChannels = channelCount;
    return call.ok();
}

// Takes over the channel table and opens the way for img_prepare_isp, which refuses to run until
// this has succeeded.
int img_config_pipeline(int iavFd, const ImgChannelConfig* channels)
{
    CallScope call("img_config_pipeline", Need::Initialised, format("fd=%d", iavFd));
    if (call.refused())
        return call.result();
    if (iavFd < 0)
        return call.fail("no driver descriptor");
    if (!call.checkPointer(channels, "channel table"))
        return call.result();
    ImageLibSim& lib = call.lib();
    // The number of records comes from img_config_vin_channel_num, not from this call. With a
    // count of 2, two records are read from the caller and the entries behind them keep their
    // earlier content, so the count must be right before this point.
    std::memcpy(lib.m_channelConfig, channels, sizeof(ImgChannelConfig) * lib.m_vinChannels);
    lib.m_pipelineConfigured = true;
    return call.ok();
}

// Checks the context and the range and stores neither, so a successful call leaves the library
// state as it was.
int img_set_dsp_variable_range(const ImgDspContext* context, int range)
{
    // The text is built before the context is checked, hence the null test inside it: a null
    // context is logged as ctx=0 and then meets checkContext.
    CallScope call("img_set_dsp_variable_range", Need::Initialised,
                   format("ctx=%u range=%d", context ? context->contextId : 0u, range));
    if (call.refused() || !call.checkContext(context))
        return call.result();
    if (!validRange(range))
        return call.fail("range %d is not 32, 64, 128 or 256", range);
    return call.ok();
}

// The record form of the range call. It validates the range even when enable is 0, and like
// img_set_dsp_variable_range it stores nothing.
int amba_img_dsp_set_variable_range(const ImgDspContext* context, const ImgVariableRange* range)
{
    CallScope call("amba_img_dsp_set_variable_range", Need::Initialised,
                   format("ctx=%u range=%u enable=%u", context ? context->contextId : 0u,
                          range ? range->range : 0u, range ? range->enable : 0u));
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(range, "range"))
        return call.result();
    // A range of 0 stands for 256 here, so a zeroed record passes. The plain call
    // img_set_dsp_variable_range has no such default and refuses 0.
    int value = range->range == 0 ? 256 : range->range;
    if (!validRange(value))
        return call.fail("range %d is not 32, 64, 128 or 256", value);
    return call.ok();
}

// Turns the pointers collected during set-up into copies the library owns, then marks the ISP as
// prepared. The buffers behind those pointers must stay valid and hold their final content until
// this call returns.
int img_prepare_isp(int iavFd)
{
    CallScope call("img_prepare_isp", Need::Initialised, format("fd=%d", iavFd));
    if (call.refused())
        return call.result();
    if (iavFd < 0)
        return call.fail("no driver descriptor");
    ImageLibSim& lib = call.lib();
    // The order is img_config_pipeline, then this call, then img_start_aaa. Each of the two later
    // steps tests the flag left by the one before it.
    if (!lib.m_pipelineConfigured)
        return call.misuse("pipeline not configured");
    // The colour correction handed over during the preparation is read now.
    for (ChannelState& channel : lib.m_channels) {
        // A null source means no table is waiting for that slot, so whatever ccTables already
        // holds is kept. That also makes a repeated preparation harmless to tables loaded earlier.
        for (uint32_t i = 0; i < kImgColorCorrectionFiles; ++i) {
            if (const uint8_t* source = channel.ccSources[i])
                channel.ccTables[i].assign(source, source + kImgColorCorrection3dSize);
        }
        // The caller's pointers are forgotten once read, so a later preparation cannot read from
        // buffers that may have been freed by then.
        channel.ccSources.fill(nullptr);
    }
    for (ContextState& context : lib.m_contexts) {
        // A pending entry pairs a block key with the caller's address, and the same key finds the
        // library's own block.
        for (const auto& pending : context.pendingBlocks) {
            Bytes& block = context.blocks[pending.first];
            // The block's present size decides how many bytes are read from the caller, so the
            // block must already have its full length when the pointer is queued. For a key with
            // no block yet, the lookup creates an empty one and nothing is copied.
            block.assign(pending.second, pending.second + block.size());
        }
        // Emptied after the copy, for the same reason as the colour-correction pointers: the
        // addresses are not to be used past this call.
        context.pendingBlocks.clear();
    }
    // From here on img_adj_load_cc_binary copies its tables at once and no longer remembers the
    // caller's pointers.
    lib.m_ispPrepared = true;
    return call.ok();
}

// Moves the library into the running state, which the live controls and the tuning calls below ask
// for through Need::Running.
int img_start_aaa(int iavFd)
{
    CallScope call("img_start_aaa", Need::Initialised, format("fd=%d", iavFd));
    if (call.refused())
        return call.result();
    if (iavFd < 0)
        return call.fail("no driver descriptor");
    ImageLibSim& lib = call.lib();
    // The running test comes before the preparation test, so a double start is reported as such.
    if (lib.m_running)
        return call.misuse("3A already running");
    // img_stop_aaa leaves this flag set, so a stop and a new start need no second preparation.
    // After img_lib_deinit it is cleared and the preparation must be repeated.
    if (!lib.m_ispPrepared)
        return call.misuse("ISP not prepared");
    lib.m_running = true;
    return call.ok();
}

// Stores the mode as given, with no range check. It is a single value for the library, not one per
// channel.
int img_set_work_mode(int mode)
{
    CallScope call("img_set_work_mode", Need::Running, format("mode=%d", mode));
    if (call.refused())
        return call.result();
    call.lib().m_workMode = mode;
    return call.ok();
}

// Clears the running flag and nothing else: channel settings, stored blocks and the prepared state
// remain for the next start. This must precede img_lib_deinit.
int img_stop_aaa(void)
{
    CallScope call("img_stop_aaa", Need::Running, std::string());
    if (call.refused())
        return call.result();
    call.lib().m_running = false;
    return call.ok();
}

// --- 3A set-up

int img_get_sensor_shutter_width(uint32_t channel, uint32_t shutterTime, uint32_t* width)
{
    CallScope call("img_get_sensor_shutter_width", Need::Initialised,
                   format("channel=%u shutter=%u", channel, shutterTime));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(width, "output"))
        return call.result();
    // The simulated sensor counts its shutter in the units the AE tables use.
    *width = shutterTime;
    return call.ok();
}

// Rescales the shutter time of AE lines in the caller's own table. The lines are changed in place,
// so calling it twice on one table applies the factor twice.
int img_format_ae_line(void* lines, uint32_t lineCount, uint32_t aeFactor)
{
    CallScope call("img_format_ae_line", Need::Initialised,
                   format("lines=%u factor=0x%x", lineCount, aeFactor));
    if (call.refused() || !call.checkPointer(lines, "lines"))
        return call.result();
    if (lineCount < 1 || lineCount > kImgMaxAeLines)
        return call.fail("line count outside 1..%u", kImgMaxAeLines);
    // A zero factor would turn all shutter times into 0, so it is refused before any line is
    // touched.
    if (aeFactor == 0)
        return call.fail("AE factor 0");
    // The factor is 8.24 fixed point; 0x1000000 keeps the shutter times as they are.
    uint8_t* bytes = static_cast<uint8_t*>(lines);
    // Lines lie kImgAeLineSize bytes apart and the shutter time is the first 32-bit word of a
    // line; the rest of the line is left alone. Going through memcpy avoids any demand on the
    // alignment of the caller's buffer.
    for (uint32_t i = 0; i < lineCount; ++i) {
        uint32_t shutter;
        std::memcpy(&shutter, bytes + i * kImgAeLineSize, sizeof(shutter));
        // The product is formed in 64 bits because a 32-bit one would overflow for ordinary
        // values. With factor 0x800000, a half, a shutter of 101 becomes 50: the shift drops the
        // fraction. A result above 32 bits loses its upper part in the cast.
        shutter = static_cast<uint32_t>((static_cast<uint64_t>(shutter) * aeFactor) >> 24);
        std::memcpy(bytes + i * kImgAeLineSize, &shutter, sizeof(shutter));
    }
    return call.ok();
}

int img_config_shutter_ratio_limitation(uint32_t channel, const ImgShutterRatioLimit* limit)
{
    CallScope call("img_config_shutter_ratio_limitation", Need::Initialised,
                   limit ? format("channel=%u flag=%u ratio=%u limit=%u", channel, limit->flag, limit->ratio,
                                  limit->limit)
                         : format("channel=%u", channel));
    // The tests run left to right and stop at the first failure, so a refused call reaches neither
    // the channel array nor the pointer. The same pattern guards the other per-channel calls.
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(limit, "limit"))
        return call.result();
    storeChannelBlock(call.lib(), channel, "shutter_ratio_limitation", limit, sizeof(*limit));
    return call.ok();
}

// The block is opaque here: kImgDigitWdrInfoSize bytes are copied without looking at them, so the
// caller must supply at least that many. The sensor, AWB and lens blocks below are handled the
// same way, each with its own size.
int img_config_digit_wdr_info(uint32_t channel, const void* wdrInfo)
{
    CallScope call("img_config_digit_wdr_info", Need::Initialised, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(wdrInfo, "WDR block"))
        return call.result();
    storeChannelBlock(call.lib(), channel, "digit_wdr_info", wdrInfo, kImgDigitWdrInfoSize);
    return call.ok();
}

int img_config_sensor_info(uint32_t channel, const void* sensorConfig)
{
    CallScope call("img_config_sensor_info", Need::Initialised, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(sensorConfig, "sensor block"))
        return call.result();
    storeChannelBlock(call.lib(), channel, "sensor_info", sensorConfig, kImgSensorConfigSize);
    return call.ok();
}

// Records the tile grid twice: as plain numbers in the channel state and as the whole record under
// "stat_tiles". Both are written after the grid check, so a refused grid leaves the earlier pair
// in agreement.
int img_config_stat_tiles(uint32_t channel, const ImgStatTiles* tiles)
{
    CallScope call("img_config_stat_tiles", Need::Initialised,
                   tiles ? format("channel=%u ae=%ux%u", channel, tiles->aeColumns, tiles->aeRows)
                         : format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(tiles, "tile set-up"))
        return call.result();
    // One side is widened first so that the product is formed in 32 unsigned bits. If either side
    // is zero the product is zero, so one test catches an empty grid in both directions.
    uint32_t count = static_cast<uint32_t>(tiles->aeColumns) * tiles->aeRows;
    if (count == 0 || count > kImgMaxAeTiles)
        return call.fail("AE grid %ux%u: 1 to %u tiles", tiles->aeColumns, tiles->aeRows, kImgMaxAeTiles);
    ChannelState& state = call.lib().m_channels[channel];
    state.aeColumns = tiles->aeColumns;
    state.aeRows = tiles->aeRows;
    storeChannelBlock(call.lib(), channel, "stat_tiles", tiles, sizeof(*tiles));
    return call.ok();
}

int img_config_ae_param(uint32_t channel, const ImgAeParam* param)
{
    CallScope call("img_config_ae_param", Need::Initialised,
                   param ? format("channel=%u tables=%u", channel, param->tableCount)
                         : format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(param, "AE tables"))
        return call.result();
    if (param->tableCount < 1 || param->tableCount > kImgMaxAeTables)
        return call.fail("table count outside 1..%u", kImgMaxAeTables);
    // All line counts in use are checked before anything is stored, so one bad table leaves the
    // previous "ae_param" block in place. Entries past tableCount are not examined, though the
    // whole record is copied.
    for (uint32_t t = 0; t < param->tableCount; ++t)
        if (param->lineCount[t] < 1 || param->lineCount[t] > kImgMaxAeLines)
            return call.fail("table %u: line count %u outside 1..%u", t, param->lineCount[t], kImgMaxAeLines);
    storeChannelBlock(call.lib(), channel, "ae_param", param, sizeof(*param));
    return call.ok();
}

int img_config_awb_param(uint32_t channel, const void* awbParam)
{
    CallScope call("img_config_awb_param", Need::Initialised, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(awbParam, "AWB block"))
        return call.result();
    storeChannelBlock(call.lib(), channel, "awb_param", awbParam, kImgAwbParamSize);
    return call.ok();
}

// Checks the library state and the channel, then succeeds. The lens number appears in the call
// text but is not kept.
int img_config_lens_info(uint32_t channel, uint32_t lensId)
{
    CallScope call("img_config_lens_info", Need::Initialised, format("channel=%u lens=%u", channel, lensId));
    if (call.refused() || !call.checkChannel(channel))
        return call.result();
    return call.ok();
}

int img_load_lens_param(uint32_t channel, const void* lensParam)
{
    CallScope call("img_load_lens_param", Need::Initialised, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(lensParam, "lens parameters"))
        return call.result();
    storeChannelBlock(call.lib(), channel, "lens_param", lensParam, kImgLensParamSize);
    return call.ok();
}

// Has no effect on the channel beyond the checks; img_load_lens_param is the call that stores lens
// data.
int img_lens_init(uint32_t channel)
{
    CallScope call("img_lens_init", Need::Initialised, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel))
        return call.result();
    return call.ok();
}

// Verifies the adjustment pointer tables without copying them or keeping the addresses. Both
// arrays are indexed by channel and need at least as many entries as img_config_vin_channel_num
// announced.
int img_adj_init_containers_liso(const ImgAdjPointerTable* tables, uint32_t ccIndex,
                                 const ImgChannelConfig* channels)
{
    CallScope call("img_adj_init_containers_liso", Need::Initialised, format("cc=%u", ccIndex));
    if (call.refused() || !call.checkPointer(tables, "pointer tables") || !call.checkPointer(channels, "channel table"))
        return call.result();
    // This index counts from 1, so kImgColorCorrectionFiles itself is valid and 0 is not.
    if (ccIndex < 1 || ccIndex > kImgColorCorrectionFiles)
        return call.fail("colour-correction index %u outside 1..%u", ccIndex, kImgColorCorrectionFiles);
    for (uint32_t c = 0; c < call.lib().m_vinChannels; ++c) {
        // Channels with another pipeline value are skipped, so their pointer entries may stay null
        // without failing the call.
        if (channels[c].ispPipeline != 2)
            continue;
        for (uint32_t i = 0; i < kImgAdjTableCount; ++i)
            if (tables[c].entry[i] == nullptr)
                return call.fail("channel %u: adjustment table %u missing", c, i);
    }
    return call.ok();
}

// Loads the colour-correction tables of one channel. Before img_prepare_isp the caller's buffers
// must outlive this call, because they are read again there; afterwards they may be released as
// soon as it returns.
int img_adj_load_cc_binary(uint32_t channel, const void* const tables[kImgColorCorrectionFiles])
{
    CallScope call("img_adj_load_cc_binary", Need::Initialised, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(tables, "tables"))
        return call.result();
    // Looked through completely before the first copy, so a missing table cannot leave the channel
    // with a mix of old and new ones. The message counts from 1: a null tables[0] is reported as
    // table 1.
    for (uint32_t i = 0; i < kImgColorCorrectionFiles; ++i)
        if (tables[i] == nullptr)
            return call.fail("3D table %u missing", i + 1);
    ImageLibSim& lib = call.lib();
    ChannelState& state = lib.m_channels[channel];
    for (uint32_t i = 0; i < kImgColorCorrectionFiles; ++i) {
        const uint8_t* bytes = static_cast<const uint8_t*>(tables[i]);
        state.ccTables[i].assign(bytes, bytes + kImgColorCorrection3dSize);
        // Before the preparation the address is kept so that img_prepare_isp picks up what the
        // buffer holds by then. After it, null is stored and the copy made on the line above is
        // final.
        state.ccSources[i] = lib.m_ispPrepared ? nullptr : bytes;
    }
    return call.ok();
}

// Splits a sensor's pattern code into a Bayer order and an RGB-IR flag. Code 6 gives pattern 2
// with mode 1, and code 2 gives pattern 2 with mode 0. A code of 8 or more is not refused: 9 gives
// pattern 1 with mode 0.
int amba_img_dsp_get_rgb_ir_bayer_pattern(uint32_t vinBayerPattern, uint32_t* bayerPattern, uint32_t* rgbIrMode)
{
    CallScope call("amba_img_dsp_get_rgb_ir_bayer_pattern", Need::Nothing, format("vin=%u", vinBayerPattern));
    if (call.refused() || !call.checkPointer(bayerPattern, "output") || !call.checkPointer(rgbIrMode, "output"))
        return call.result();
    // Codes 0..3 are the plain Bayer orders; the RGB-IR sensors report 4..7.
    *bayerPattern = vinBayerPattern & 3;
    *rgbIrMode = vinBayerPattern >= 4 && vinBayerPattern < 8 ? 1 : 0;
    return call.ok();
}

// --- live controls

int img_enable_ae(const uint32_t* enable, uint32_t channelMask)
{
    // The text is formatted ahead of the null check below, so formatWords receives the pointer
    // first, null included.
    CallScope call("img_enable_ae", Need::Running,
                   format("enable=%s mask=0x%x", formatWords(enable, kImgMaxChannels).c_str(), channelMask));
    if (call.refused() || !call.checkPointer(enable, "enable words"))
        return call.result();
    // The array is indexed by channel number, not packed by the mask: mask 0x4 takes enable[2].
    // Callers therefore pass a full array of kImgMaxChannels words, all of which go into the call
    // text anyway.
    forChannels(call.lib(), channelMask, [&](uint32_t c, ChannelState& s) { s.aeEnable = enable[c]; });
    return call.ok();
}

int img_enable_awb(const uint32_t* enable, uint32_t channelMask)
{
    CallScope call("img_enable_awb", Need::Running,
                   format("enable=%s mask=0x%x", formatWords(enable, kImgMaxChannels).c_str(), channelMask));
    if (call.refused() || !call.checkPointer(enable, "enable words"))
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t c, ChannelState& s) { s.awbEnable = enable[c]; });
    return call.ok();
}

int img_enable_adj(const uint32_t* enable, uint32_t channelMask)
{
    CallScope call("img_enable_adj", Need::Running,
                   format("enable=%s mask=0x%x", formatWords(enable, kImgMaxChannels).c_str(), channelMask));
    if (call.refused() || !call.checkPointer(enable, "enable words"))
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t c, ChannelState& s) { s.adjEnable = enable[c]; });
    return call.ok();
}

// Switches the white-balance mode of the masked channels. The mode value itself is stored
// unchecked.
int img_set_awb_mode(uint32_t mode, uint32_t channelMask)
{
    CallScope call("img_set_awb_mode", Need::Running, format("mode=%u mask=0x%x", mode, channelMask));
    if (call.refused())
        return call.result();
    ImageLibSim& lib = call.lib();
    forChannels(lib, channelMask, [&](uint32_t c, ChannelState& s) {
        s.awbMode = mode;
        // Gains set earlier take effect on entering custom mode. Together with the matching test
        // in img_set_awb_custom_gain, this lets the two calls come in either order with the same
        // outcome.
        if (mode == kImgAwbModeCustom)
            lib.applyCustomGain(c);
    });
    return call.ok();
}

int img_set_awb_method(uint32_t method, uint32_t channelMask)
{
    CallScope call("img_set_awb_method", Need::Running, format("method=%u mask=0x%x", method, channelMask));
    if (call.refused())
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t, ChannelState& s) { s.awbMethod = method; });
    return call.ok();
}

// Remembers the gains whatever the current mode is, so they can be prepared ahead of the switch to
// custom mode.
int img_set_awb_custom_gain(const ImgAwbCustomGain* gain, uint32_t channelMask)
{
    CallScope call("img_set_awb_custom_gain", Need::Running,
                   gain ? format("r=%u g=%u b=%u mask=0x%x", gain->red, gain->green, gain->blue, channelMask)
                        : format("mask=0x%x", channelMask));
    if (call.refused() || !call.checkPointer(gain, "gain record"))
        return call.result();
    ImageLibSim& lib = call.lib();
    forChannels(lib, channelMask, [&](uint32_t c, ChannelState& s) {
        s.customGain[0] = gain->red;
        s.customGain[1] = gain->green;
        s.customGain[2] = gain->blue;
        // In any other mode the gains are stored but not applied, which keeps them from disturbing
        // that mode; img_set_awb_mode applies them later.
        if (s.awbMode == kImgAwbModeCustom)
            lib.applyCustomGain(c);
    });
    return call.ok();
}

int img_set_ae_target_ratio(const uint16_t* ratio, uint32_t channelMask)
{
    CallScope call("img_set_ae_target_ratio", Need::Running,
                   format("ratio=%s mask=0x%x", formatWords(ratio, kImgMaxChannels).c_str(), channelMask));
    if (call.refused() || !call.checkPointer(ratio, "ratios"))
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t c, ChannelState& s) { s.aeTargetRatio = ratio[c]; });
    return call.ok();
}

// Fills kImgMaxChannels entries whatever channel count was configured, so the caller's array must
// have room for all of them. img_get_ae_target writes the same number.
int img_get_ae_target_ratio(uint16_t* ratio)
{
    CallScope call("img_get_ae_target_ratio", Need::Running, std::string());
    if (call.refused() || !call.checkPointer(ratio, "output"))
        return call.result();
    for (uint32_t c = 0; c < kImgMaxChannels; ++c)
        ratio[c] = call.lib().m_channels[c].aeTargetRatio;
    return call.ok();
}

int img_get_ae_target(uint32_t* target)
{
    CallScope call("img_get_ae_target", Need::Running, std::string());
    if (call.refused() || !call.checkPointer(target, "output"))
        return call.result();
    // The ratios scale one base target for all channels.
    const uint32_t baseTarget = 1024;
    // A ratio equal to kImgUnityRatio gives exactly 1024, half of it gives 512, and the integer
    // division drops any remainder. Multiplying first keeps the precision, and with 16-bit ratios
    // the product stays below 2^26, well within 32 bits.
    for (uint32_t c = 0; c < kImgMaxChannels; ++c)
        target[c] = baseTarget * call.lib().m_channels[c].aeTargetRatio / kImgUnityRatio;
    return call.ok();
}

// One value goes to all masked channels, unlike the enable calls above, which take a value per
// channel. Sharpening and the WDR controls below work the same way, and none of them limits the
// value.
int img_set_color_saturation(int32_t saturation, uint32_t channelMask)
{
    CallScope call("img_set_color_saturation", Need::Running,
                   format("saturation=%d mask=0x%x", saturation, channelMask));
    if (call.refused())
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t, ChannelState& s) { s.saturation = saturation; });
    return call.ok();
}

int img_set_sharpening_strength(int32_t strength, uint32_t channelMask)
{
    CallScope call("img_set_sharpening_strength", Need::Running,
                   format("strength=%d mask=0x%x", strength, channelMask));
    if (call.refused())
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t, ChannelState& s) { s.sharpening = strength; });
    return call.ok();
}

int img_set_wdr_enable(int32_t enable, uint32_t channelMask)
{
    CallScope call("img_set_wdr_enable", Need::Running, format("enable=%d mask=0x%x", enable, channelMask));
    if (call.refused())
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t, ChannelState& s) { s.wdrEnable = enable; });
    return call.ok();
}

int img_set_wdr_strength(int32_t strength, uint32_t channelMask)
{
    CallScope call("img_set_wdr_strength", Need::Running, format("strength=%d mask=0x%x", strength, channelMask));
    if (call.refused())
        return call.result();
    forChannels(call.lib(), channelMask, [&](uint32_t, ChannelState& s) { s.wdrStrength = strength; });
    return call.ok();
}

// --- tuning service

int img_get_awb_cntl_status(ImgAwbControlStatus* status)
{
    CallScope call("img_get_awb_cntl_status", Need::Running, std::string());
    if (call.refused() || !call.checkPointer(status, "output"))
        return call.result();
    // The whole record is cleared first, so any member not filled below reads as zero instead of
    // whatever the caller's memory held.
    std::memset(status, 0, sizeof(*status));
    for (uint32_t c = 0; c < kImgMaxChannels; ++c)
        status->enable[c] = call.lib().m_channels[c].awbEnable;
    return call.ok();
}

int img_get_ae_cntl_status(ImgAeControlStatus* status)
{
    CallScope call("img_get_ae_cntl_status", Need::Running, std::string());
    if (call.refused() || !call.checkPointer(status, "output"))
        return call.result();
    std::memset(status, 0, sizeof(*status));
    // The values come from the fields that img_enable_ae and img_set_ae_target_ratio write, so the
    // tuning service sees the effect of the live controls.
    for (uint32_t c = 0; c < kImgMaxChannels; ++c) {
        status->enable[c] = call.lib().m_channels[c].aeEnable;
        status->targetRatio[c] = call.lib().m_channels[c].aeTargetRatio;
    }
    return call.ok();
}

int img_get_adj_cntl_status(ImgAdjControlStatus* status)
{
    CallScope call("img_get_adj_cntl_status", Need::Running, std::string());
    if (call.refused() || !call.checkPointer(status, "output"))
        return call.result();
    std::memset(status, 0, sizeof(*status));
    for (uint32_t c = 0; c < kImgMaxChannels; ++c)
        status->enable[c] = call.lib().m_channels[c].adjEnable;
    return call.ok();
}

int img_get_sensor_shutter(uint32_t channel, uint32_t* shutter)
{
    CallScope call("img_get_sensor_shutter", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(shutter, "output"))
        return call.result();
    *shutter = call.lib().m_channels[channel].sensorShutter;
    return call.ok();
}

// Takes a plain channel number, not a mask as the live controls do. The value is separate from the
// HDR exposure group, which neither this call nor img_set_sensor_agc changes.
int img_set_sensor_shutter(uint32_t channel, uint32_t shutter)
{
    CallScope call("img_set_sensor_shutter", Need::Running, format("channel=%u shutter=%u", channel, shutter));
    if (call.refused() || !call.checkChannel(channel))
        return call.result();
    call.lib().m_channels[channel].sensorShutter = shutter;
    return call.ok();
}

int img_get_sensor_agc(uint32_t channel, uint32_t* agc)
{
    CallScope call("img_get_sensor_agc", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(agc, "output"))
        return call.result();
    *agc = call.lib().m_channels[channel].sensorAgc;
    return call.ok();
}

int img_set_sensor_agc(uint32_t channel, uint32_t agc)
{
    CallScope call("img_set_sensor_agc", Need::Running, format("channel=%u agc=%u", channel, agc));
    if (call.refused() || !call.checkChannel(channel))
        return call.result();
    call.lib().m_channels[channel].sensorAgc = agc;
    return call.ok();
}

int img_get_hdr_enable(uint32_t channel, uint32_t* enable)
{
    CallScope call("img_get_hdr_enable", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(enable, "output"))
        return call.result();
    *enable = call.lib().m_channels[channel].hdrEnable;
    return call.ok();
}

// The arguments come in the opposite order to the getter and the other setters here: enable first,
// then the channel. Both are uint32_t, so the compiler does not notice a swap.
int img_set_hdr_enable(uint32_t enable, uint32_t channel)
{
    CallScope call("img_set_hdr_enable", Need::Running, format("enable=%u channel=%u", enable, channel));
    if (call.refused() || !call.checkChannel(channel))
        return call.result();
    call.lib().m_channels[channel].hdrEnable = enable;
    return call.ok();
}

int img_get_hdr_batch(uint32_t channel, ImgHdrBatch* batch)
{
    CallScope call("img_get_hdr_batch", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(batch, "output"))
        return call.result();
    *batch = call.lib().m_channels[channel].hdrBatch;
    return call.ok();
}

// The record is copied by assignment without checking its content, and the getter hands the same
// values back.
int img_set_hdr_batch(uint32_t channel, const ImgHdrBatch* batch)
{
    CallScope call("img_set_hdr_batch", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(batch, "batch"))
        return call.result();
    call.lib().m_channels[channel].hdrBatch = *batch;
    return call.ok();
}

// Writes kImgMaxExposures words regardless of how many exposures are in use, so the caller's array
// must be that long. The gain getter below has the same rule.
int img_get_hdr_sensor_shutter_group(uint32_t channel, uint32_t* shutter)
{
    CallScope call("img_get_hdr_sensor_shutter_group", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(shutter, "output"))
        return call.result();
    std::memcpy(shutter, call.lib().m_channels[channel].shutterGroup, sizeof(uint32_t) * kImgMaxExposures);
    return call.ok();
}

int img_get_hdr_sensor_agc_group(uint32_t channel, uint32_t* agc)
{
    CallScope call("img_get_hdr_sensor_agc_group", Need::Running, format("channel=%u", channel));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(agc, "output"))
        return call.result();
    std::memcpy(agc, call.lib().m_channels[channel].agcGroup, sizeof(uint32_t) * kImgMaxExposures);
    return call.ok();
}

// Sets shutter times and gains in one call, while reading them back takes two separate getters.
// Both arrays must hold kImgMaxExposures words.
int img_set_hdr_sensor_shutter_agc_group(uint32_t channel, const uint32_t* shutter, const uint32_t* agc)
{
    CallScope call("img_set_hdr_sensor_shutter_agc_group", Need::Running,
                   format("channel=%u shutter=%s agc=%s", channel, formatWords(shutter, kImgMaxExposures).c_str(),
                          formatWords(agc, kImgMaxExposures).c_str()));
    if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(shutter, "shutter group") ||
        !call.checkPointer(agc, "gain group"))
        return call.result();
    // Reached after both pointers have passed, so a missing gain array cannot leave new shutter
    // times beside old gains.
    ChannelState& state = call.lib().m_channels[channel];
    std::memcpy(state.shutterGroup, shutter, sizeof(state.shutterGroup));
    std::memcpy(state.agcGroup, agc, sizeof(state.agcGroup));
    return call.ok();
}

// Generates a getter and a setter for one block. The suffix forms the function names, the names in
// the call text and the map key, so the pair always meets on the same entry. Reading a block that
// was never set succeeds and gives size zero bytes; otherwise the stored copy is returned, which
// has the same size because the setter used the same macro argument.
#define IMG_DEFINE_HDR_BLOCK(suffix, size)                                                            \
    int img_get_##suffix(uint32_t channel, void* block)                                             \
    {                                                                                               \
        CallScope call("img_get_" #suffix, Need::Running, format("channel=%u", channel));           \
        if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(block, "output"))   \
            return call.result();                                                                   \
        const auto& blocks = call.lib().m_channels[channel].blocks;                                 \
        auto found = blocks.find(#suffix);                                                          \
        if (found == blocks.end())                                                                  \
            std::memset(block, 0, size);                                                            \
        else                                                                                        \
            std::memcpy(block, found->second.data(), size);                                         \
        return call.ok();                                                                           \
    }                                                                                               \
    int img_set_##suffix(uint32_t channel, const void* block)                                       \
    {                                                                                               \
        CallScope call("img_set_" #suffix, Need::Running, format("channel=%u", channel));           \
        if (call.refused() || !call.checkChannel(channel) || !call.checkPointer(block, "block"))    \
            return call.result();                                                                   \
        storeChannelBlock(call.lib(), channel, #suffix, block, size);                               \
        return call.ok();                                                                           \
    }
// Each list entry supplies a suffix and a byte size and yields one such pair. The expansion has to
// sit inside the extern "C" block so that these functions get C linkage like the handwritten ones.
IMG_HDR_BLOCK_LIST(IMG_DEFINE_HDR_BLOCK)
#undef IMG_DEFINE_HDR_BLOCK

} // extern "C"
