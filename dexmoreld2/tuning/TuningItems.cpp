// The tuning items: which library records each one reads on Load and writes on Apply,
// in which order, and where they sit in the item's block.
#define DLOG_CATEGORY dlog::Category::Control
#include "tuning/TuningServer.h"

#include "log/Log.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tuning {

namespace {

// Item 34's last applied block (see process_apply); only the tuning thread touches it.
std::vector<uint8_t>& appliedHdrDspBlock()
{
    // Given its size once and not resized: applyHdrDsp writes addresses of tables inside this
    // storage into its records, and a reallocation would leave them pointing at freed memory.
    static std::vector<uint8_t>* const block = new std::vector<uint8_t>(hdr_dsp::kBlockSize);
    return *block;
}


using DspGet = int (*)(const ImgDspContext*, void*);
using DspSet = int (*)(const ImgDspContext*, const void*);

// One image-DSP record of a block, and the line that reports its failed set (0: none).
struct DspBlock {
    const char* name;
    DspGet get;
    DspSet set;
    // Also the step to the next record in the block, so a wrong size shifts every record behind
    // it.
    size_t size;
    int errorLine;
};

// The suffix becomes both the printed name and the pair of library calls: tone_curve gives
// "tone_curve", amba_img_dsp_get_tone_curve and amba_img_dsp_set_tone_curve. Only calls with the
// DspGet and DspSet signatures fit.
#define DSP_BLOCK(suffix, size, line)                                                               \
    DspBlock { #suffix, &amba_img_dsp_get_##suffix, &amba_img_dsp_set_##suffix, size, line }

// The library call takes a typed matrix, which does not match DspGet. Going through a local matrix
// also avoids treating a position in a byte block as an aligned structure.
int getRgbToYuv(const ImgDspContext* context, void* block)
{
    ImgRgbToYuvMatrix matrix;
    const int rc = amba_img_dsp_get_rgb_to_yuv_matrix(context, &matrix);
    std::memcpy(block, &matrix, sizeof(matrix));
    return rc;
}

int setRgbToYuv(const ImgDspContext* context, const void* block)
{
    ImgRgbToYuvMatrix matrix;
    std::memcpy(&matrix, block, sizeof(matrix));
    return amba_img_dsp_set_rgb_to_yuv_matrix(context, &matrix);
}

// The blocks that are their records back to back, read and written in one order.
struct PlainItem {
    uint32_t item;
    // The order is at once the layout of the block and the sequence of library calls, so
    // reordering the entries changes what the tool has to send.
    std::vector<DspBlock> blocks;
    bool chunked;     // each record in pieces of at most kSendChunk bytes, then "!"
};

const std::vector<DspBlock>& sharpenStage(bool first)
{
    // This order is the layout inside item 15's block, and kSharpeningAApplyOrder refers to the
    // entries by index. Moving or inserting one means adjusting that list too.
    static const std::vector<DspBlock> firstStage = {
        DSP_BLOCK(1st_sharpen_noise_both, kImgSharpenBothSize, 0),
        DSP_BLOCK(1st_sharpen_noise_noise, kImgSharpenNoiseSize, 0),
        DSP_BLOCK(1st_sharpen_noise_sharpen_coring, kImgSharpenCoringSize, 0),
        DSP_BLOCK(1st_sharpen_noise_sharpen_fir, kImgSharpenFirSize, 0),
        DSP_BLOCK(1st_sharpen_noise_sharpen_min_coring_result, kImgSharpenMinCoringResultSize, 0),
        DSP_BLOCK(1st_sharpen_noise_sharpen_max_coring_result, kImgSharpenMaxCoringResultSize, 0),
        DSP_BLOCK(1st_sharpen_noise_sharpen_coring_index_scale, kImgSharpenCoringIndexScaleSize, 0),
        DSP_BLOCK(1st_sharpen_noise_sharpen_scale_coring, kImgSharpenScaleCoringSize, 0),
    };
    static const std::vector<DspBlock> finalStage = {
        DSP_BLOCK(final_sharpen_noise_both, kImgSharpenBothSize, 0),
        DSP_BLOCK(final_sharpen_noise_noise, kImgSharpenNoiseSize, 0),
        DSP_BLOCK(final_sharpen_noise_sharpen_coring, kImgSharpenCoringSize, 0),
        DSP_BLOCK(final_sharpen_noise_sharpen_fir, kImgSharpenFirSize, 0),
        DSP_BLOCK(final_sharpen_noise_sharpen_min_coring_result, kImgSharpenMinCoringResultSize, 0),
        DSP_BLOCK(final_sharpen_noise_sharpen_max_coring_result, kImgSharpenMaxCoringResultSize, 0),
        DSP_BLOCK(final_sharpen_noise_sharpen_coring_index_scale, kImgSharpenCoringIndexScaleSize, 0),
        DSP_BLOCK(final_sharpen_noise_sharpen_scale_coring, kImgSharpenScaleCoringSize, 0),
    };
    return first ? firstStage : finalStage;
}

const std::vector<PlainItem>& plainItems()
{
    // load, applySize and process_apply look here before they reach their switches, so an item
    // listed here is read, sized and written by the shared helpers without a case of its own.
    static const std::vector<PlainItem> items = {
        {kItemBlackLevel,
         {DSP_BLOCK(static_black_level, kImgStaticBlackLevelSize, 0),
          DSP_BLOCK(deferred_black_level, kImgDeferredBlackLevelSize, 0)},
         false},
        {kItemColorCorrection,
         {DSP_BLOCK(color_correction_reg, kImgColorCorrectionRegSize, 843),
          DSP_BLOCK(color_correction, kImgColorCorrection3dSize, 845)},
         true},
        {kItemToneCurve, {DSP_BLOCK(tone_curve, kImgToneCurveSize, 852)}, false},
        {kItemRgbToYuv, {DspBlock{"rgb_to_yuv_matrix", &getRgbToYuv, &setRgbToYuv, kImgRgbToYuvMatrixSize, 860}},
         false},
        {kItemDgainSaturation, {DSP_BLOCK(dgain_saturation_level, kImgDgainSaturationLevelSize, 878)}, false},
        {kItemLocalExposure, {DSP_BLOCK(local_exposure, kImgLocalExposureSize, 885)}, false},
        {kItemChromaScale, {DSP_BLOCK(chroma_scale, kImgChromaScaleSize, 892)}, false},
        {kItemBadPixel, {DSP_BLOCK(dynamic_bad_pixel_correction, kImgDynamicBadPixelCorrectionSize, 0)}, false},
        {kItemCfaLeakage, {DSP_BLOCK(cfa_leakage_filter, kImgCfaLeakageFilterSize, 0)}, false},
        {kItemAntiAliasing, {DSP_BLOCK(anti_aliasing, kImgAntiAliasingSize, 0)}, false},
        {kItemCfaNoise, {DSP_BLOCK(cfa_noise_filter, kImgCfaNoiseFilterSize, 0)}, false},
        {kItemChromaMedian, {DSP_BLOCK(chroma_median_filter, kImgChromaMedianFilterSize, 0)}, false},
        {kItemSharpeningB, sharpenStage(false), false},
        {kItemChromaNoise, {DSP_BLOCK(chroma_filter, kImgChromaFilterSize, 0)}, false},
        {kItemDemosaic, {DSP_BLOCK(demosaic, kImgDemosaicSize, 0)}, false},
        {kItemGbGrMismatch, {DSP_BLOCK(gbgr_mismatch, kImgGbGrMismatchSize, 0)}, false},
        {kItemContrastEnhance, {DSP_BLOCK(contrast_enhance, kImgContrastEnhanceSize, 0)}, false},
        {kItemRgbIr, {DSP_BLOCK(rgb_ir, kImgRgbIrSize, 0)}, false},
    };
    return items;
}

const PlainItem* plainItem(uint32_t item)
{
    for (const PlainItem& plain : plainItems())
        if (plain.item == item)
            return &plain;
    // Null is the normal result for items with special handling and sends the callers on to their
    // switches.
    return nullptr;
}

// Item 15: the luma mode, the spatial filter, then the first sharpening stage.
const std::vector<DspBlock>& sharpeningA()
{
    // Built once on first use: index 0 is the luma mode, index 1 the spatial filter, and 2 to 9
    // are the eight first-stage sharpening records.
    static const std::vector<DspBlock> blocks = [] {
        std::vector<DspBlock> list = {DSP_BLOCK(luma_processing_mode, kImgLumaProcessingModeSize, 0),
                                      DSP_BLOCK(advance_spatial_filter, kImgAdvanceSpatialFilterSize, 0)};
        for (const DspBlock& block : sharpenStage(true))
            list.push_back(block);
        return list;
    }();
    return blocks;
}
// A fixed number, unlike the sums used for plain items. getBlocks writes the ten records by their
// own sizes and does not check this bound, so they must fit in it.
constexpr size_t kSharpeningASize = 1876;
// The first-sharpening sets of an "SA" Apply, as indices into sharpeningA(): FIR before
// coring.
constexpr size_t kSharpeningAApplyOrder[] = {2, 3, 5, 4, 6, 7, 8, 9};

// Item 16: the MCTF sets; the ISP pipeline decides how many of them.
const std::vector<DspBlock>& mctfBlocks()
{
    // A pipeline uses the first 1, 5 or 8 entries, so the order matters: a record inserted near
    // the front would change what the smaller pipelines exchange.
    static const std::vector<DspBlock> blocks = {
        DSP_BLOCK(video_mctf, kImgVideoMctfSize, 0),
        DSP_BLOCK(video_mctf_temporal_adjust, kImgVideoMctfTemporalAdjustSize, 0),
        DSP_BLOCK(video_mctf_temporal_adjust_y, kImgVideoMctfTemporalAdjustChannelSize, 0),
        DSP_BLOCK(video_mctf_temporal_adjust_cb, kImgVideoMctfTemporalAdjustChannelSize, 0),
        DSP_BLOCK(video_mctf_temporal_adjust_cr, kImgVideoMctfTemporalAdjustChannelSize, 0),
        DSP_BLOCK(motion_detect, kImgMotionDetectSize, 0),
        DSP_BLOCK(video_mctf_b, kImgVideoMctfBSize, 0),
        DSP_BLOCK(video_mctf_b_level, kImgVideoMctfBLevelSize, 0),
    };
    return blocks;
}

// How many MCTF records pipeline `ispPipeline` has, and the block they fill.
size_t mctfRecords(uint32_t ispPipeline, size_t* blockSize)
{
    switch (ispPipeline) {
    case 0:
        *blockSize = kMctfBlockSizePipeline0;
        return 1;
    case 1:
    case 2:
        *blockSize = kMctfBlockSize;
        // The block is as large as pipeline 3's although only five records are used. load leaves
        // the remainder zero, and process_apply does not read it.
        return 5;
    case 3:
        *blockSize = kMctfBlockSize;
        return 8;
    default:
        *blockSize = 0;
        // An unknown pipeline has no records: load refuses the item, applySize reports 0 and
        // process_apply makes no library call for it.
        return 0;
    }
}

// The records sit back to back: the size of the first `count` is where the next starts.
size_t totalSize(const std::vector<DspBlock>& blocks, size_t count)
{
    size_t size = 0;
    // For sharpeningA(), a count of 0 gives offset 0 for the luma mode, and a count of 2 adds the
    // first two sizes, which is where the first sharpening record starts.
    for (size_t i = 0; i < count; ++i)
        size += blocks[i].size;
    return size;
}

// True when the call succeeded; prints what failed otherwise.
bool succeeded(int rc, const char* what)
{
    // Only negative results count as failures; a positive one passes.
    if (rc >= 0)
        return true;
    dlog::print("%s failed: %d", what, rc);
    return false;
}

bool getBlocks(const ImgDspContext& context, const std::vector<DspBlock>& blocks, size_t count, uint8_t* out)
{
    // Stops at the first failing record and leaves the rest of the buffer as it was. The callers
    // then return false, so a partly filled block is not reported as a success.
    for (size_t i = 0; i < count; ++i) {
        if (!succeeded(blocks[i].get(&context, out), blocks[i].name))
            return false;
        out += blocks[i].size;
    }
    return true;
}

bool setBlock(const ImgDspContext& context, const DspBlock& block, const uint8_t* bytes)
{
    const int rc = block.set(&context, bytes);
    if (rc >= 0)
        return true;
    // Records with a line number are reported by that number under the name process_apply, the
    // others by their name and the result code.
    if (block.errorLine != 0)
        dlog::print("error: %s:%d\n", "process_apply", block.errorLine);
    else
        dlog::print("%s failed: %d", block.name, rc);
    return false;
}

bool setBlocks(const ImgDspContext& context, const std::vector<DspBlock>& blocks, size_t count, const uint8_t* in)
{
    // Records set before a failure stay in effect; nothing is rolled back, and the records after
    // it are not sent.
    for (size_t i = 0; i < count; ++i) {
        if (!setBlock(context, blocks[i], in))
            return false;
        in += blocks[i].size;
    }
    return true;
}

void readPointer(const uint8_t* record, uint64_t* address)
{
    // Copied bytewise because the record lies in a plain byte block, where the word need not be
    // aligned for a 64-bit read.
    std::memcpy(address, record + kImgTablePointerOffset, sizeof(*address));
}

// Points a record's table word at this process's own copy of the table.
void writePointer(uint8_t* record, const uint8_t* table)
{
    // Widened to 64 bits through uintptr_t, so the word has the same size in the block whatever
    // the width of a pointer.
    const uint64_t address = reinterpret_cast<uintptr_t>(table);
    std::memcpy(record + kImgTablePointerOffset, &address, sizeof(address));
}

// The table a record the library filled points at, into `table`.
bool copyTable(const uint8_t* record, uint8_t* table, size_t size, const char* what)
{
    uint64_t address = 0;
    readPointer(record, &address);
    // A zero address would make the copy below read from null, so the whole load is given up
    // instead.
    if (address == 0) {
        dlog::print("%s without its table", what);
        return false;
    }
    // The record holds only an address in this process, which means nothing to the receiver of the
    // block. The table's contents must therefore travel with it.
    std::memcpy(table, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size);
    return true;
}

void setAnswer(std::vector<uint8_t>& bytes, const void* data, size_t size)
{
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    bytes.assign(begin, begin + size);
}

} // namespace

bool TuningServer::load(uint32_t item, uint32_t option, Answer& answer)
{
    if (const PlainItem* plain = plainItem(item)) {
        // Given its full size before the reads, because getBlocks writes through a bare pointer
        // and cannot grow the vector.
        answer.bytes.assign(totalSize(plain->blocks, plain->blocks.size()), 0);
        if (!getBlocks(m_context, plain->blocks, plain->blocks.size(), answer.bytes.data()))
            return false;
        answer.chunked = plain->chunked;
        answer.endMark = plain->chunked;
        // A chunked item gets one segment per record, any other a single one for the whole block:
        // colour correction yields two segments, the tone curve one.
        if (plain->chunked)
            for (const DspBlock& block : plain->blocks)
                answer.segments.push_back(block.size);
        else
            answer.segments.push_back(answer.bytes.size());
        return true;
    }
    switch (item) {
    case kItemWbGain:
        // Read into the member rather than a local: a later Apply of this item replaces four of
        // its fields and sends the remaining one, aeGain, as it was kept here.
        if (!succeeded(amba_img_dsp_get_wb_gain(&m_context, &m_wbGain), "amba_img_dsp_get_wb_gain"))
            return false;
        setAnswer(answer.bytes, &m_wbGain, sizeof(m_wbGain));
        break;
    case kItemSharpeningA:
        answer.bytes.assign(kSharpeningASize, 0);
        if (!getBlocks(m_context, sharpeningA(), sharpeningA().size(), answer.bytes.data()))
            return false;
        answer.endMark = true;
        break;
    case kItemMctf: {
        size_t size = 0;
        // The pipeline of the selected channel decides how many records are read and how large the
        // answer is.
        const size_t records = mctfRecords(channelConfig().ispPipeline, &size);
        if (records == 0)
            return false;
        answer.bytes.assign(size, 0);
        if (!getBlocks(m_context, mctfBlocks(), records, answer.bytes.data()))
            return false;
        break;
    }
    case kItemAaaControl: {
        AaaControlBlock block{};
        if (!succeeded(img_get_awb_cntl_status(&block.awb), "img_get_awb_cntl_status") ||
            !succeeded(img_get_ae_cntl_status(&block.ae), "img_get_ae_cntl_status") ||
            !succeeded(img_get_adj_cntl_status(&block.adj), "img_get_adj_cntl_status"))
            return false;
        // Reached only when all three states were read, so the answer does not mix real values
        // with zeros from a failed call.
        setAnswer(answer.bytes, &block, sizeof(block));
        break;
    }
    case kItemExposureControl:
        return loadExposure(answer);
    case kItemChannelConfig:
        setAnswer(answer.bytes, &channelConfig(), sizeof(ImgChannelConfig));
        break;
    case kItemGetRawData: {
        // Only the low byte of the option counts, read as a letter: 0x0172 gives 0x72, which is
        // 'r'.
        const char kind = static_cast<char>(option & 0xFF);
        if (kind == 'R' || kind == 'm' || kind == 'r' || kind == 'y')
            dlog::print("get capture fail");
        else
            dlog::print("unknown option %c\n", kind);
        return false;
    }
    case kItemHdrBatch:
        return loadHdrBatch(answer);
    case kItemHdrDsp:
        return loadHdrDsp(answer);
    case kItemVinCount:
        setAnswer(answer.bytes, &m_channelCount, sizeof(m_channelCount));
        break;
    default:
        return false;
    }
    // Shared by the cases that leave the switch with break: their whole block is one segment. The
    // load helpers that return directly add their own segment.
    answer.segments.push_back(answer.bytes.size());
    return true;
}

// Tells how many bytes an Apply of the item carries. process_apply reads its block without
// checking the length, so the block passed there must have at least this size. The channel indexes
// m_channels directly and must be a valid one.
size_t TuningServer::applySize(uint32_t item, uint32_t channel) const
{
    if (const PlainItem* plain = plainItem(item))
        return totalSize(plain->blocks, plain->blocks.size());
    switch (item) {
    case kItemWbGain:
        return sizeof(ImgWbGain);
    case kItemSharpeningA:
        return kSharpeningASize;
    case kItemMctf: {
        size_t size = 0;
        mctfRecords(m_channels[channel].ispPipeline, &size);
        return size;
    }
    case kItemAaaControl:
        return sizeof(AaaControlBlock);
    case kItemExposureControl:
        return sizeof(ExposureControlBlock);
    case kItemHdrBatch:
        return sizeof(HdrBatchBlock);
    case kItemHdrDsp:
        return hdr_dsp::kBlockSize;
    default:
        // Also the result for items that process_apply handles without reading a block, such as
        // kItemPostConfig.
        return 0;
    }
}

void TuningServer::process_apply(uint32_t item, std::vector<uint8_t>& block)
{
    // Plain items are written record by record in table order and finish here. There is no return
    // value, so a failure shows only in the log.
    if (const PlainItem* plain = plainItem(item)) {
        // The final sharpening is always applied with byte 3 of its first record clear.
        if (item == kItemSharpeningB)
            block[3] = 0;
        if (!setBlocks(m_context, plain->blocks, plain->blocks.size(), block.data()))
            return;
        // Reached only when both black level records were accepted. A channel with an HDR pipeline
        // needs the post-processing call as well, after the new levels are set.
        if (item == kItemBlackLevel && channelConfig().hdrPipeline != 0)
            succeeded(amba_img_dsp_set_hdr_video_post_proc(m_iavFd, &m_context),
                      "amba_img_dsp_set_hdr_video_post_proc");
        return;
    }
    switch (item) {
    case kItemPostConfig:
        apply_post_cfg(m_iavFd, m_context, true);
        break;
    case kItemWbGain: {
        ImgWbGain received;
        // Taken into a local first, since copying the block straight over m_wbGain would also
        // overwrite aeGain.
        std::memcpy(&received, block.data(), sizeof(received));
        // The exposure item owns the fourth word.
        m_wbGain.red = received.red;
        m_wbGain.green = received.green;
        m_wbGain.blue = received.blue;
        m_wbGain.globalGain = received.globalGain;
        // Sends the whole structure, so the aeGain last loaded or applied goes out together with
        // the new colour gains.
        if (amba_img_dsp_set_wb_gain(&m_context, &m_wbGain) < 0)
            dlog::print("error: %s:%d\n", "process_apply", 871);
        break;
    }
    case kItemSharpeningA: {
        const std::vector<DspBlock>& blocks = sharpeningA();
        // The mode is set first in every case; the filter records that follow depend on it.
        if (!setBlock(m_context, blocks[0], block.data()))
            return;
        // The first byte of the luma mode record selects what follows: 1 sets the eight sharpening
        // records, 0 only the spatial filter. With any other value nothing but the mode is set.
        if (block[0] == 1) {
            dlog::print("SA");
            for (size_t index : kSharpeningAApplyOrder)
                if (!setBlock(m_context, blocks[index], block.data() + totalSize(blocks, index)))
                    return;
        } else if (block[0] == 0) {
            dlog::print("ASF");
            setBlock(m_context, blocks[1], block.data() + totalSize(blocks, 1));
        }
        break;
    }
    case kItemMctf: {
        size_t size = 0;
        const size_t records = mctfRecords(channelConfig().ispPipeline, &size);
        // With an unknown pipeline the record count is 0, and the loop in setBlocks does nothing.
        setBlocks(m_context, mctfBlocks(), records, block.data());
        break;
    }
    case kItemAaaControl: {
        AaaControlBlock control;
        std::memcpy(&control, block.data(), sizeof(control));
        // Only the enable fields of the block are used, and they apply to all channels, not just
        // the selected one. The chain stops at the first failure, so AWB and ADJ keep their state
        // when AE fails.
        if (succeeded(img_enable_ae(control.ae.enable, kImgAllChannels), "img_enable_ae") &&
            succeeded(img_enable_awb(control.awb.enable, kImgAllChannels), "img_enable_awb"))
            succeeded(img_enable_adj(control.adj.enable, kImgAllChannels), "img_enable_adj");
        break;
    }
    case kItemExposureControl:
        applyExposure(block);
        break;
    case kItemHdrBatch:
        applyHdrBatch(block);
        break;
    case kItemHdrDsp: {
        // The records carry the addresses of tables inside the block, and the library
        // reads those tables again whenever a configuration is executed: the block is
        // applied from storage that outlives every server, filled in place each time.
        std::vector<uint8_t>& kept = appliedHdrDspBlock();
        // Copies into the existing storage without growing it, so the block must not be longer
        // than kBlockSize, the size applySize gives for this item.
        std::copy(block.begin(), block.end(), kept.begin());
        applyHdrDsp(kept);
        break;
    }
    default:
        break;
    }
}

bool TuningServer::loadExposure(Answer& answer)
{
    const uint32_t c = channel();
    // The gain and shutter go straight into m_exposure, so a failure further along the chain can
    // leave that member partly renewed although nothing is answered.
    if (!succeeded(img_get_sensor_agc(c, &m_exposure.sensorGain), "img_get_sensor_agc") ||
        !succeeded(img_get_sensor_shutter(c, &m_exposure.shutter), "img_get_sensor_shutter") ||
        !succeeded(amba_img_dsp_get_wb_gain(&m_context, &m_wbGain), "amba_img_dsp_get_wb_gain"))
        return false;
    // Keeps the low 16 bits only: 0x12345 would become 0x2345.
    m_exposure.aeGain = static_cast<uint16_t>(m_wbGain.aeGain);
    const uint8_t* info = reinterpret_cast<const uint8_t*>(&m_aaaInfo[c]);
    // The two words are picked by byte offset from the channel's AAA information and copied
    // bytewise, so they depend on the layout of that structure.
    std::memcpy(&m_exposure.aaaInfoWord17, info + kAaaInfoWord17At, sizeof(uint32_t));
    std::memcpy(&m_exposure.aaaInfoWord5, info + kAaaInfoWord5At, sizeof(uint32_t));
    setAnswer(answer.bytes, &m_exposure, sizeof(m_exposure));
    answer.segments.push_back(answer.bytes.size());
    return true;
}

void TuningServer::applyExposure(const std::vector<uint8_t>& block)
{
    const uint32_t c = channel();
    // Replaces the whole member, including the two AAA information words, which are not passed on
    // to any library call here.
    std::memcpy(&m_exposure, block.data(), sizeof(m_exposure));
    // The shutter is set before the gain. If either call fails, the aeGain from the block does not
    // reach m_wbGain.
    if (!succeeded(img_set_sensor_shutter(c, m_exposure.shutter), "img_set_sensor_shutter") ||
        !succeeded(img_set_sensor_agc(c, m_exposure.sensorGain), "img_set_sensor_agc"))
        return;
    // The counterpart of the white balance item: only aeGain changes here, and the colour gains go
    // out again as last loaded or applied.
    m_wbGain.aeGain = m_exposure.aeGain;
    succeeded(amba_img_dsp_set_wb_gain(&m_context, &m_wbGain), "amba_img_dsp_set_wb_gain");
}

bool TuningServer::loadHdrBatch(Answer& answer)
{
    // With a single channel, index 0 is used whatever channel is selected; applyHdrBatch does the
    // same, so both address the same one.
    const uint32_t c = m_channelCount == 1 ? 0 : channel();
    HdrBatchBlock block{};
    ImgHdrBatch batch{};
    uint32_t targets[kImgMaxChannels] = {};
    // Most groups are read directly into the block, but the batch goes into a local because only
    // its exposure entries are wanted. One failure anywhere rejects the whole answer.
    if (!succeeded(img_get_hdr_batch(c, &batch), "img_get_hdr_batch") ||
        !succeeded(img_get_hdr_sensor_shutter_group(c, block.shutterGroup), "img_get_hdr_sensor_shutter_group") ||
        !succeeded(img_get_hdr_sensor_agc_group(c, block.agcGroup), "img_get_hdr_sensor_agc_group") ||
        !succeeded(img_get_hdr_blend_config(c, block.blendConfig), "img_get_hdr_blend_config") ||
        !succeeded(img_get_hdr_alpha_value(c, block.alphaValue), "img_get_hdr_alpha_value") ||
        !succeeded(img_get_hdr_threshold(c, block.threshold), "img_get_hdr_threshold") ||
        !succeeded(img_get_dynamic_shutter_ratio(c, block.dynamicShutterRatio), "img_get_dynamic_shutter_ratio") ||
        !succeeded(img_get_pw_cfg(c, block.pwConfig), "img_get_pw_cfg") ||
        !succeeded(img_get_hdr_drc_strength(c, block.drcStrength), "img_get_hdr_drc_strength") ||
        !succeeded(img_get_hdr_enable(c, &block.hdrEnable), "img_get_hdr_enable"))
        return false;
    // Only the channel's own exposures are copied; entries beyond them stay zero from the
    // initialisation of the block.
    std::memcpy(block.exposure, batch.exposure, exposureCount(c) * sizeof(ImgHdrExposure));
    if (!succeeded(img_get_ae_target(targets), "img_get_ae_target"))
        return false;
    // The library call fills the targets for all channels, of which the block carries one.
    block.aeTarget = targets[c];
    setAnswer(answer.bytes, &block, sizeof(block));
    answer.segments.push_back(answer.bytes.size());
    return true;
}

void TuningServer::applyHdrBatch(const std::vector<uint8_t>& bytes)
{
    const uint32_t c = m_channelCount == 1 ? 0 : channel();
    const uint32_t exposures = exposureCount(c);
    HdrBatchBlock block;
    std::memcpy(&block, bytes.data(), sizeof(block));
    ImgHdrBatch batch{};
    // The current batch is read before it is changed, so that fields the tool does not send keep
    // their values when the batch is written back.
    if (!succeeded(img_set_hdr_enable(block.hdrEnable, c), "img_set_hdr_enable") ||
        !succeeded(img_get_hdr_batch(c, &batch), "img_get_hdr_batch"))
        return;
    // With two exposures, entries 0 and 1 are replaced and marked active below, while later
    // entries go back as the library gave them.
    std::memcpy(batch.exposure, block.exposure, exposures * sizeof(ImgHdrExposure));
    for (uint32_t i = 0; i < exposures; ++i)
        batch.active[i] = 1;
    if (!succeeded(img_set_hdr_batch(c, &batch), "img_set_hdr_batch") ||
        !succeeded(img_set_hdr_alpha_value(c, block.alphaValue), "img_set_hdr_alpha_value") ||
        !succeeded(img_set_hdr_threshold(c, block.threshold), "img_set_hdr_threshold"))
        return;
    // Image mode 8 runs its shutters and gains from the sensor's own HDR control.
    if (m_channels[c].imageMode != 8 &&
        !succeeded(img_set_hdr_sensor_shutter_agc_group(c, block.shutterGroup, block.agcGroup),
                   "img_set_hdr_sensor_shutter_agc_group"))
        return;
    // The target and ratio are arrays over all channels because the calls below work on all of
    // them; only entry c is changed.
    uint32_t targets[kImgMaxChannels] = {};
    uint16_t ratios[kImgMaxChannels] = {};
    if (!succeeded(img_set_hdr_blend_config(c, block.blendConfig), "img_set_hdr_blend_config") ||
        !succeeded(img_set_dynamic_shutter_ratio(c, block.dynamicShutterRatio), "img_set_dynamic_shutter_ratio") ||
        !succeeded(img_set_pw_cfg(c, block.pwConfig), "img_set_pw_cfg") ||
        !succeeded(img_set_hdr_drc_strength(c, block.drcStrength), "img_set_hdr_drc_strength") ||
        !succeeded(img_get_ae_target(targets), "img_get_ae_target") ||
        !succeeded(img_get_ae_target_ratio(ratios), "img_get_ae_target_ratio"))
        return;
    // The target at ratio 1.0, then the ratio that gives the block's target.
    const uint32_t ratio = ratios[c];
    // If the target is 200 at twice the unity ratio, the target at unity is 100. A requested
    // target of 150 then gives 1.5 times the unity ratio in the next statement. A ratio of 0 gives
    // 0 here, and that in turn gives ratio 0, so neither division has a zero divisor.
    const uint32_t unityTarget = ratio == 0 ? 0 : ((targets[c] * kImgUnityRatio / ratio) & 0xFFFF);
    ratios[c] = static_cast<uint16_t>(unityTarget == 0 ? 0 : block.aeTarget * kImgUnityRatio / unityTarget);
    // The mask has only the bit of this channel, for example 4 for channel 2, as the array also
    // holds the ratios of the others.
    succeeded(img_set_ae_target_ratio(ratios, 1u << c), "img_set_ae_target_ratio");
}

bool TuningServer::loadHdrDsp(Answer& answer)
{
    using namespace hdr_dsp;
    std::vector<uint8_t>& block = answer.bytes;
    // Zeroed first, so the slots of exposures the channel does not have are sent as zeros and not
    // as leftover bytes.
    block.assign(kBlockSize, 0);
    uint8_t* b = block.data();
    ImgWbGain gain{};
    if (!succeeded(amba_img_dsp_get_hdr_raw_offset(&m_context, b + kRawOffsetAt), "hdr_raw_offset") ||
        !succeeded(amba_img_dsp_get_dgain_saturation_level(&m_context, b + kDgainSaturationLevelAt),
                   "dgain_saturation_level") ||
        !succeeded(amba_img_dsp_get_wb_gain(&m_context, &gain), "wb_gain"))
        return false;
    std::memcpy(b + kWbGainAt, &gain, sizeof(gain));
    const uint32_t exposures = exposureCount(channel());
    for (uint32_t i = 0; i < exposures; ++i) {
        // These records belong to a pair of neighbouring exposures, so there is one set fewer than
        // exposures: three exposures fill slots 0 and 1, a single exposure none.
        if (i + 1 < exposures) {
            // The alpha record must be fetched before its table is copied, because copyTable takes
            // the address from the record that the library has just filled.
            if (!succeeded(amba_img_dsp_get_hdr_alpha_calc_cfg(&m_context, i, b + alphaConfigAt(i)),
                           "hdr_alpha_calc_cfg") ||
                !succeeded(amba_img_dsp_get_hdr_alpha_calc_thresh(&m_context, i, b + alphaThresholdAt(i)),
                           "hdr_alpha_calc_thresh") ||
                !succeeded(amba_img_dsp_get_hdr_alpha_calc_alpha(&m_context, i, b + alphaRecordAt(i)),
                           "hdr_alpha_calc_alpha") ||
                !copyTable(b + alphaRecordAt(i), b + alphaTableAt(i), kImgHdrAlphaTableSize, "alpha record") ||
                !succeeded(amba_img_dsp_get_amp_linearization_blend(&m_context, i, b + linearizationBlendAt(i)),
                           "amp_linearization_blend"))
                return false;
        }
        // These records exist for every exposure, the last one included. The linearisation record
        // is followed by its table in the same way as the alpha record above.
        if (!succeeded(amba_img_dsp_get_hdr_dgain_saturation_level(&m_context, i, b + dgainSaturationAt(i)),
                       "hdr_dgain_saturation_level") ||
            !succeeded(amba_img_dsp_get_amp_linearization(&m_context, i, b + linearizationRecordAt(i)),
                       "amp_linearization") ||
            !copyTable(b + linearizationRecordAt(i), b + linearizationTableAt(i), kImgAmpLinearizationTableSize,
                       "linearisation record") ||
            !succeeded(amba_img_dsp_get_front_end_wb_gain(&m_context, i, b + frontEndWbGainAt(i)),
                       "front_end_wb_gain"))
            return false;
    }
    answer.chunked = true;
    answer.endMark = true;
    // The block goes out as a single segment although it is chunked, unlike the chunked plain
    // items with one segment per record.
    answer.segments.push_back(block.size());
    return true;
}

// The block must be storage that stays in place after the call, since its records are given
// addresses inside it. process_apply therefore passes the kept block and not the received one.
void TuningServer::applyHdrDsp(std::vector<uint8_t>& block)
{
    using namespace hdr_dsp;
    uint8_t* b = block.data();
    ImgWbGain gain;
    std::memcpy(&gain, b + kWbGainAt, sizeof(gain));
    // These three settings hold for the channel as a whole and come before the loop over the
    // exposures; if one fails, no exposure is touched.
    if (!succeeded(amba_img_dsp_set_hdr_raw_offset(&m_context, b + kRawOffsetAt), "hdr_raw_offset") ||
        !succeeded(amba_img_dsp_set_dgain_saturation_level(&m_context, b + kDgainSaturationLevelAt),
                   "dgain_saturation_level") ||
        !succeeded(amba_img_dsp_set_wb_gain(&m_context, &gain), "wb_gain"))
        return;
    const uint32_t exposures = exposureCount(channel());
    for (uint32_t i = 0; i < exposures; ++i) {
        if (i + 1 < exposures) {
            // Whatever address the tool sent is replaced by the table that came with it.
            writePointer(b + alphaRecordAt(i), b + alphaTableAt(i));
            // The pointer has to be in the record by now, as the alpha call receives the record
            // with the address in it. A failure leaves the records set so far in effect.
            if (!succeeded(amba_img_dsp_set_hdr_alpha_calc_cfg(&m_context, i, b + alphaConfigAt(i)),
                           "hdr_alpha_calc_cfg") ||
                !succeeded(amba_img_dsp_set_hdr_alpha_calc_thresh(&m_context, i, b + alphaThresholdAt(i)),
                           "hdr_alpha_calc_thresh") ||
                !succeeded(amba_img_dsp_set_hdr_alpha_calc_alpha(&m_context, i, b + alphaRecordAt(i)),
                           "hdr_alpha_calc_alpha") ||
                !succeeded(amba_img_dsp_set_amp_linearization_blend(&m_context, i, b + linearizationBlendAt(i)),
                           "amp_linearization_blend"))
                return;
        }
        // Done before the call that takes the linearisation record, so the library does not see an
        // address from the tool's side.
        writePointer(b + linearizationRecordAt(i), b + linearizationTableAt(i));
        if (!succeeded(amba_img_dsp_set_hdr_dgain_saturation_level(&m_context, i, b + dgainSaturationAt(i)),
                       "hdr_dgain_saturation_level") ||
            !succeeded(amba_img_dsp_set_amp_linearization(&m_context, i, b + linearizationRecordAt(i)),
                       "amp_linearization"))
            return;
        writePointer(b + secondTableRecordAt(i), b + secondTableAreaAt(i));
        if (!succeeded(amba_img_dsp_set_front_end_wb_gain(&m_context, i, b + frontEndWbGainAt(i)),
                       "front_end_wb_gain"))
            return;
    }
    // Runs once, after every exposure has been set, and is left out for a single exposure, which
    // has nothing to blend.
    if (exposures > 1)
        succeeded(amba_img_dsp_set_hdr_video_post_proc(m_iavFd, &m_context), "amba_img_dsp_set_hdr_video_post_proc");
}

} // namespace tuning
