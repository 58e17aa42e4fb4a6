// The image-DSP library: parameter blocks per context, white-balance gains, colour
// matrix and the post-configuration steps.
#include "ImageLibSim.h"

#include <cstring>

using sim::detail::Bytes;
using sim::detail::CallScope;
using sim::detail::ContextState;
using sim::detail::format;
using sim::detail::ImageLibSim;
using sim::detail::Need;

namespace {

// The log text is built before checkContext runs, so a null context has to yield text here.
// Context 1 with configuration 9 gives "ctx=1 cfg=9", space-separated key=value words that
// ImageLibCall::arg can take apart.
std::string contextArgs(const ImgDspContext* context)
{
    if (context == nullptr)
        return "ctx=null";
    // Every frame reads the gains: no printf for so plain a text.
    return "ctx=" + std::to_string(context->contextId) + " cfg=" + std::to_string(context->configId);
}

// Gives each exposure its own entry in the context's block map: "amp_linearization" with exposure
// 2 is kept under "amp_linearization#2". Get and set must both build the key here, or they would
// miss each other's records.
std::string exposureKey(const char* suffix, uint32_t exposure)
{
    return std::string(suffix) + "#" + std::to_string(exposure);
}

// Shared body of the plain getters. A block that was set comes back as stored; otherwise the
// caller gets the default from contextBlock, so reading before any set still succeeds. The
// caller's buffer must hold size bytes.
int getBlock(const char* function, const char* key, size_t size, const ImgDspContext* context, void* block)
{
    CallScope call(function, Need::Initialised, contextArgs(context));
    // The order matters: each check logs its own failure, and the short circuit stops at the first
    // one, so a refused call is logged once. Past this line the context id is within m_contexts.
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(block, "output"))
        return call.result();
    // The gains are read every frame: a stored block is not copied on the way.
    if (const Bytes* stored = call.lib().storedBlock(context->contextId, key)) {
        // The pointer into the map holds because the scope keeps the library lock. The copy relies
        // on the setter having stored the block under this key with the same size.
        std::memcpy(block, stored->data(), size);
        return call.ok();
    }
    Bytes fallback = call.lib().contextBlock(context->contextId, key, size);
    std::memcpy(block, fallback.data(), size);
    return call.ok();
}

// Shared body of the plain setters: size bytes are copied into the context, replacing an earlier
// block of that key, so the caller's block is normally free again on return. The exception is
// colour correction before the ISP is prepared.
int setBlock(const char* function, const char* key, size_t size, const ImgDspContext* context, const void* block)
{
    CallScope call(function, Need::Initialised, contextArgs(context));
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(block, "block"))
        return call.result();
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    ImageLibSim& lib = call.lib();
    ContextState& state = lib.m_contexts[context->contextId];
    state.blocks[key].assign(bytes, bytes + size);
    // The colour correction given during the preparation is taken up by img_prepare_isp.
    const std::string name = key;
    // What is kept here is the caller's pointer, beside the copy made above. Such a block must
    // therefore stay alive and in place until img_prepare_isp has read it; a later set of the same
    // name replaces the pointer.
    if (!lib.m_ispPrepared && (name == "color_correction_reg" || name == "color_correction"))
        state.pendingBlocks[name] = bytes;
    return call.ok();
}

// The tables that two of the per-exposure records point at, and where the caller's last
// record of that kind said its table is.
uint8_t* exposureTable(ContextState& context, const std::string& suffix, uint32_t exposure, size_t* size,
                       const uint8_t*** source = nullptr)
{
    // The exposure indexes fixed arrays without a check here, so callers compare it with
    // kImgMaxExposures first. With source given, the caller also gets the slot that remembers its
    // own table's address.
    if (suffix == "hdr_alpha_calc_alpha") {
        *size = kImgHdrAlphaTableSize;
        if (source != nullptr)
            *source = &context.alphaSources[exposure];
        return context.alphaTables[exposure].data();
    }
    if (suffix == "amp_linearization") {
        *size = kImgAmpLinearizationTableSize;
        if (source != nullptr)
            *source = &context.linSources[exposure];
        return context.linTables[exposure].data();
    }
    *size = 0;
    // Null means that this kind of record carries no table, and the callers then treat it as plain
    // bytes.
    return nullptr;
}

// An executed configuration reads the caller's tables again, as the DSP does.
void rereadExposureTables(ContextState& context)
{
    // An exposure whose record was never set, or was cleared by resetLibrary, has a null source
    // and keeps its table as it is. For the others, a change the caller made in its table since
    // the last set becomes visible here.
    for (uint32_t exposure = 0; exposure < kImgMaxExposures; ++exposure) {
        if (const uint8_t* alpha = context.alphaSources[exposure])
            std::memcpy(context.alphaTables[exposure].data(), alpha, kImgHdrAlphaTableSize);
        if (const uint8_t* linearization = context.linSources[exposure])
            std::memcpy(context.linTables[exposure].data(), linearization, kImgAmpLinearizationTableSize);
    }
}

// Shared body of the per-exposure getters. It works on a copy of the record, because the table
// address in it may have to be replaced before the caller sees it.
int getExposureBlock(const char* function, const char* suffix, size_t size, const ImgDspContext* context,
                     uint32_t exposure, void* block)
{
    CallScope call(function, Need::Initialised, contextArgs(context) + format(" exposure=%u", exposure));
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(block, "output"))
        return call.result();
    // Has to come before exposureTable, which indexes by exposure. With kImgMaxExposures at 4, for
    // instance, 3 would be the last one accepted.
    if (exposure >= kImgMaxExposures)
        return call.fail("exposure %u out of range", exposure);
    ContextState& state = call.lib().m_contexts[context->contextId];
    Bytes stored = call.lib().contextBlock(context->contextId, exposureKey(suffix, exposure), size);
    size_t tableSize = 0;
    if (uint8_t* table = exposureTable(state, suffix, exposure, &tableSize)) {
        uint64_t address = reinterpret_cast<uintptr_t>(table);
        // The caller is pointed at the library's own table, not at the one it passed to the
        // setter. Only the copy is patched, so the stored record keeps the address it came with. A
        // record that was never set is all zero apart from this address.
        std::memcpy(stored.data() + kImgTablePointerOffset, &address, sizeof(address));
    }
    std::memcpy(block, stored.data(), size);
    return call.ok();
}

// Shared body of the per-exposure setters. For the two kinds with a table, the table's contents
// are copied now and its address is remembered, so that amba_img_dsp_post_exe_cfg can read it
// again; the caller's table has to outlive this call.
int setExposureBlock(const char* function, const char* suffix, size_t size, const ImgDspContext* context,
                     uint32_t exposure, const void* block)
{
    CallScope call(function, Need::Initialised, contextArgs(context) + format(" exposure=%u", exposure));
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(block, "block"))
        return call.result();
    if (exposure >= kImgMaxExposures)
        return call.fail("exposure %u out of range", exposure);
    ContextState& state = call.lib().m_contexts[context->contextId];
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    size_t tableSize = 0;
    const uint8_t** source = nullptr;
    if (uint8_t* table = exposureTable(state, suffix, exposure, &tableSize, &source)) {
        uint64_t address = 0;
        // The address is copied out bytewise, since the record arrives as plain bytes with no
        // promise of alignment for a 64-bit read.
        std::memcpy(&address, bytes + kImgTablePointerOffset, sizeof(address));
        // Refused before anything is changed: the previous source, table and record of this
        // exposure stay in force.
        if (address == 0)
            return call.fail("record without its table");
        *source = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
        // Reads tableSize bytes at the caller's address, so the table must have the full size for
        // its kind, however little of it was filled in.
        std::memcpy(table, *source, tableSize);
    }
    state.blocks[exposureKey(suffix, exposure)].assign(bytes, bytes + size);
    return call.ok();
}

bool configIdOfChannel(uint32_t configId, uint32_t channel)
{
    // Each channel owns a run of consecutive ids, lower bound included and upper bound excluded.
    // If a channel had 8 ids, channel 1 would own 8 to 15, and 16 would belong to channel 2.
    return configId >= kImgConfigIdsPerChannel * channel && configId < kImgConfigIdsPerChannel * (channel + 1);
}

} // namespace

extern "C" {

// Each entry of the block list becomes a getter and a setter. The suffix serves both as the end of
// the logged function name and as the storage key, and both functions receive the same size, which
// the copy in getBlock depends on.
#define IMG_DEFINE_DSP_BLOCK(suffix, size)                                                            \
    int amba_img_dsp_get_##suffix(const ImgDspContext* context, void* block)                        \
    {                                                                                               \
        return getBlock("amba_img_dsp_get_" #suffix, #suffix, size, context, block);                \
    }                                                                                               \
    int amba_img_dsp_set_##suffix(const ImgDspContext* context, const void* block)                  \
    {                                                                                               \
        return setBlock("amba_img_dsp_set_" #suffix, #suffix, size, context, block);                \
    }
IMG_DSP_BLOCK_LIST(IMG_DEFINE_DSP_BLOCK)
#undef IMG_DEFINE_DSP_BLOCK

#define IMG_DEFINE_DSP_EXPOSURE_BLOCK(suffix, size)                                                   \
    int amba_img_dsp_get_##suffix(const ImgDspContext* context, uint32_t exposure, void* block)     \
    {                                                                                               \
        return getExposureBlock("amba_img_dsp_get_" #suffix, #suffix, size, context, exposure, block); \
    }                                                                                               \
    int amba_img_dsp_set_##suffix(const ImgDspContext* context, uint32_t exposure, const void* block) \
    {                                                                                               \
        return setExposureBlock("amba_img_dsp_set_" #suffix, #suffix, size, context, exposure, block); \
    }
IMG_DSP_EXPOSURE_BLOCK_LIST(IMG_DEFINE_DSP_EXPOSURE_BLOCK)
#undef IMG_DEFINE_DSP_EXPOSURE_BLOCK

int amba_img_dsp_get_wb_gain(const ImgDspContext* context, ImgWbGain* gain)
{
    // Uses the same key as ImageLibSim::wbGain and setWbGain, so gains applied from a channel's
    // custom gain are read back here too. Before any set, the answer is unity.
    return getBlock("amba_img_dsp_get_wb_gain", "wb_gain", sizeof(ImgWbGain), context, gain);
}

int amba_img_dsp_set_wb_gain(const ImgDspContext* context, const ImgWbGain* gain)
{
    // The gains are put in the log only when there is a pointer to read them from; a null gain is
    // refused further down, with the call still logged.
    CallScope call("amba_img_dsp_set_wb_gain", Need::Initialised,
                   contextArgs(context) +
                       (gain ? format(" r=%u g=%u b=%u", gain->red, gain->green, gain->blue) : std::string()));
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(gain, "gain"))
        return call.result();
    // Goes through setWbGain and not setBlock, because the gains of context 0 must also reach
    // SceneLight.
    call.lib().setWbGain(context->contextId, *gain);
    return call.ok();
}

int amba_img_dsp_get_rgb_to_yuv_matrix(const ImgDspContext* context, ImgRgbToYuvMatrix* matrix)
{
    return getBlock("amba_img_dsp_get_rgb_to_yuv_matrix", "rgb_to_yuv_matrix", sizeof(ImgRgbToYuvMatrix),
                    context, matrix);
}

int amba_img_dsp_set_rgb_to_yuv_matrix(const ImgDspContext* context, const ImgRgbToYuvMatrix* matrix)
{
    // The text must be complete before the scope opens, as the scope takes it over. It shows the
    // nine coefficients by rows, while the whole structure, with its remaining fields, is what
    // gets stored.
    std::string args = contextArgs(context);
    if (matrix != nullptr)
        args += format(" y=[%d,%d,%d] u=[%d,%d,%d] v=[%d,%d,%d]", matrix->matrix[0], matrix->matrix[1],
                       matrix->matrix[2], matrix->matrix[3], matrix->matrix[4], matrix->matrix[5],
                       matrix->matrix[6], matrix->matrix[7], matrix->matrix[8]);
    CallScope call("amba_img_dsp_set_rgb_to_yuv_matrix", Need::Initialised, std::move(args));
    if (call.refused() || !call.checkContext(context) || !call.checkPointer(matrix, "matrix"))
        return call.result();
    Bytes block(sizeof(*matrix));
    std::memcpy(block.data(), matrix, sizeof(*matrix));
    call.lib().m_contexts[context->contextId].blocks["rgb_to_yuv_matrix"] = std::move(block);
    return call.ok();
}

int amba_img_dsp_set_demosaic_internal(const ImgDspContext* context, uint32_t enable)
{
    CallScope call("amba_img_dsp_set_demosaic_internal", Need::Initialised,
                   contextArgs(context) + format(" enable=%u", enable));
    if (call.refused() || !call.checkContext(context))
        return call.result();
    // The flag is stored as a block of its four bytes, whatever its value, so it is cleared by
    // resetLibrary along with the other blocks.
    Bytes block(sizeof(enable));
    std::memcpy(block.data(), &enable, sizeof(enable));
    call.lib().m_contexts[context->contextId].blocks["demosaic_internal"] = std::move(block);
    return call.ok();
}

int amba_img_dsp_set_hdr_video_post_proc(int iavFd, const ImgDspContext* context)
{
    CallScope call("amba_img_dsp_set_hdr_video_post_proc", Need::Initialised,
                   format("fd=%d ", iavFd) + contextArgs(context));
    if (call.refused() || !call.checkContext(context))
        return call.result();
    // The descriptor is only tested for its sign and is not used for any driver call. On success
    // this step changes nothing but the log.
    if (iavFd < 0)
        return call.fail("no driver descriptor");
    return call.ok();
}

int amba_img_dsp_post_exe_cfg(int iavFd, const ImgDspContext* context, uint32_t configId)
{
    CallScope call("amba_img_dsp_post_exe_cfg", Need::Initialised,
                   format("fd=%d ", iavFd) + contextArgs(context) + format(" id=%u", configId));
    if (call.refused() || !call.checkContext(context))
        return call.result();
    if (iavFd < 0)
        return call.fail("no driver descriptor");
    // The id is passed apart from the context, and checkContext looks only at the context's own
    // fields. An id from another channel's run is refused here before any table is read.
    if (!configIdOfChannel(configId, context->contextId))
        return call.fail("config id %u is not one of channel %u", configId, context->contextId);
    // Reads through the addresses given to the per-exposure setters, so those tables must still
    // exist at every call of this function.
    rereadExposureTables(call.lib().m_contexts[context->contextId]);
    return call.ok();
}

int amba_img_dsp_clone_iso_cfg(const ImgDspContext* context, uint32_t fromConfigId, uint32_t toConfigId)
{
    CallScope call("amba_img_dsp_clone_iso_cfg", Need::Initialised,
                   contextArgs(context) + format(" from=%u to=%u", fromConfigId, toConfigId));
    if (call.refused() || !call.checkContext(context))
        return call.result();
    // Both ids must lie in the run of the context's channel. Blocks are kept per context and not
    // per configuration id, so a valid clone has nothing to copy and is only logged.
    if (!configIdOfChannel(fromConfigId, context->contextId) || !configIdOfChannel(toConfigId, context->contextId))
        return call.fail("config ids %u, %u are not both of channel %u", fromConfigId, toConfigId,
                         context->contextId);
    return call.ok();
}

} // extern "C"
