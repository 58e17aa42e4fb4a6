// The chip vendor's image libraries as this system calls them: the 3A library (`img_`
// functions) and the image-DSP library (`amba_img_dsp_` functions).
//
// These are the project's own declarations, written from the calling code; a camera
// build links the vendor's libraries under these C names, a host build links the
// simulation in platform/sim/imagelib. Every function returns 0 or more on success and a
// negative value on failure.
//
// Records whose fields the daemon reads or writes are spelt out; everything else is an
// opaque block of a fixed size (the k...Size constants), which the tuning service moves
// between the PC tool and the library byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the library records are exchanged as little-endian host structs");

constexpr uint32_t kImgMaxChannels = 4;       // VIN channels the library handles
constexpr uint32_t kImgMaxExposures = 4;      // HDR exposures per channel
constexpr uint32_t kImgAllChannels = 0xFFFF;  // channel mask of the live controls
constexpr uint32_t kImgConfigIdsPerChannel = 9;
constexpr uint32_t kImgUnityGain = 4096;      // white-balance gains: 4096 is 1.0
constexpr uint32_t kImgUnityRatio = 1024;     // AE target ratios: 1024 is 1.0
constexpr uint32_t kImgAwbModeAuto = 0;
constexpr uint32_t kImgAwbModeCustom = 10;    // the DSP takes the custom gains

// ---------------------------------------------------------------------------------------
// Records shared with the daemon

// One VIN channel's pipeline description, filled by AAA preparation from the driver and
// handed to img_config_pipeline, parse_aaa_data and the adjustment set-up.
struct ImgChannelConfig {
    uint32_t ispPipeline;      // 3 bits
    uint32_t hdrExposureCount; // 3 bits, 1..4
    uint32_t hdrPipeline;      // 2 bits
    uint32_t imageMode;
    uint32_t hdrFlag;
    uint8_t reserved20[2];
    uint8_t vinSourceId;
    uint8_t sensorControl;
    uint16_t width;            // rounded up to 16
    uint16_t height;
    uint16_t mainWidth;        // main buffer, rounded up to 16
    uint16_t mainHeight;
    uint32_t rawPitch;         // word 8
    uint32_t vinFormat;
    uint32_t bayerPattern;
    uint32_t ceEnable;
    uint32_t reserved48;
    uint32_t rgbIrMode;
    uint32_t masterChannelId;
    uint32_t yuvInput;
    uint32_t demosaicOff;
    uint32_t ccIndex;          // word 17: colour-correction file number
    uint32_t reserved72[17];
};
constexpr size_t kImgChannelConfigSize = 140;

// The image-DSP context that every amba_img_dsp_ call takes: contextId selects the
// channel whose parameters are read or written, configId the staging configuration.
struct ImgDspContext {
    uint32_t reserved0;
    uint32_t pipelineKind;     // 2: ISP pipeline 4; 1: pipelines 1..3; 0 otherwise
    uint32_t modeWord;         // 16 YUV input, 8 HDR pipeline, 0 otherwise
    uint32_t contextId;        // channel index (byte 12)
    uint32_t pipelineFlags;    // 255 when pipelineKind is set
    uint32_t configId;         // byte 20
};
constexpr size_t kImgDspContextSize = 24;

// {range, 1}: range 32, 64, 128 or 256, the last stored as 0 (it does not fit a byte).
struct ImgVariableRange {
    uint8_t range;
    uint8_t enable;
};

struct ImgWbGain {
    uint32_t red;
    uint32_t green;
    uint32_t blue;
    uint32_t aeGain;           // the "fourth word" the exposure tuning item carries
    uint32_t globalGain;
};
constexpr size_t kImgWbGainSize = 20;

// Rows Y, U, V of three coefficients each (1024 is 1.0), then the three offsets.
struct ImgRgbToYuvMatrix {
    int16_t matrix[9];
    int16_t yOffset;
    int16_t uOffset;
    int16_t vOffset;
};
constexpr size_t kImgRgbToYuvMatrixSize = 24;

struct ImgAwbCustomGain {
    uint32_t red;              // 1024 is 1.0; the DSP gain becomes four times this
    uint32_t green;
    uint32_t blue;
    uint8_t reserved[180];
};
constexpr size_t kImgAwbCustomGainSize = 192;

// Statistics tile layout per channel. The AE grid becomes the grid parse_aaa_data
// reports; at most kImgMaxAeTiles tiles.
struct ImgStatTiles {
    uint16_t awbColumns, awbRows, awbColumnStart, awbRowStart;
    uint16_t awbColumnWidth, awbRowHeight, awbColumnShift, awbRowShift;
    uint16_t aeColumns, aeRows, aeColumnStart, aeRowStart;
    uint16_t aeColumnWidth, aeRowHeight, aeLinearMask, aeLumaThreshold;
    uint16_t afColumns, afRows, afColumnStart, afRowStart;
    uint16_t afColumnWidth, afRowHeight, afColumnShift, afRowShift;
    uint16_t reserved[3];
};
constexpr size_t kImgStatTilesSize = 54;
constexpr uint32_t kImgMaxAeTiles = 96;

struct ImgShutterRatioLimit {
    uint32_t flag;
    uint32_t ratio;
    uint32_t limit;
};

// AE tables: up to 4 tables of up to 32 lines of 24 bytes; the first word of a line is
// its shutter time.
constexpr uint32_t kImgMaxAeTables = 4;
constexpr uint32_t kImgMaxAeLines = 32;
constexpr size_t kImgAeLineSize = 24;
struct ImgAeParam {
    uint32_t tableCount;
    uint32_t lineCount[kImgMaxAeTables];
    uint8_t lines[kImgMaxAeTables][kImgMaxAeLines][kImgAeLineSize];
};

constexpr size_t kImgAwbParamSize = 708;
constexpr size_t kImgSensorConfigSize = 188;
constexpr size_t kImgDigitWdrInfoSize = 256;
constexpr size_t kImgLensParamSize = 128;

// Per channel, the 49 adjustment tables (anti-aliasing, demosaic, tone curve, ...) the
// adjustment library takes over; entries of a channel on ISP pipeline 2 must all be set.
constexpr uint32_t kImgAdjTableCount = 49;
struct ImgAdjPointerTable {
    const void* entry[kImgAdjTableCount];
};

constexpr size_t kImgColorCorrectionRegSize = 18752;
constexpr size_t kImgColorCorrection3dSize = 17536;
constexpr uint32_t kImgColorCorrectionFiles = 4; // 3D tables 1..4 per channel

// The statistics read of the driver fills up to eight areas and reports them here.
constexpr uint32_t kImgStatAreaCount = 8;
struct ImgStatPointers {
    void* area[kImgStatAreaCount];
};

// parse_aaa_data output. Per channel j an area of kImgAaaChannelArea bytes from
// j * kImgAaaChannelArea; at its start the AE grid (columns, rows bytes) and the AE
// tile lumas (u32, 0..255, every kImgAaaTileLumaStride bytes); before its tile
// statistics two 1024-byte blocks, the second holding the luma, red, green and blue
// histograms of 64 u32 bins.
constexpr size_t kImgAaaDataSize = 290992;
constexpr size_t kImgAaaChannelArea = 72744;
constexpr size_t kImgAaaGridColumnsOffset = 0x32;
constexpr size_t kImgAaaGridRowsOffset = 0x33;
constexpr size_t kImgAaaTileLumaOffset = 0x7084;
constexpr size_t kImgAaaTileLumaStride = 8;
constexpr size_t kImgAaaCfaHistogramOffset = 0x7800;  // 30,720: raw R, Gr, Gb, B
constexpr size_t kImgAaaRgbHistogramOffset = 0x7C00;  // 31,744: luma, R, G, B
constexpr size_t kImgAaaTileStatsOffset = 0x8000;     // 32,768
constexpr size_t kImgAaaTileStatsPerExposure = 1536;
constexpr size_t kImgHistogramBins = 64;
constexpr size_t kImgHistogramBlockSize = 1024;

// Control status records of the tuning service's AAA item (64 bytes together).
struct ImgAwbControlStatus {
    uint32_t enable[kImgMaxChannels];
};
struct ImgAeControlStatus {
    uint32_t enable[kImgMaxChannels];
    uint16_t targetRatio[kImgMaxChannels];
    uint32_t reserved[2];
};
struct ImgAdjControlStatus {
    uint32_t enable[kImgMaxChannels];
};

struct ImgHdrExposure {
    uint32_t shutter;
    uint32_t agc;
    uint32_t digitalGain;
};
struct ImgHdrBatch {
    ImgHdrExposure exposure[kImgMaxExposures];
    uint32_t active[kImgMaxExposures];
};
constexpr size_t kImgHdrBatchSize = 64;

constexpr size_t kImgHdrBlendConfigSize = 4;
constexpr size_t kImgHdrAlphaValueSize = 16;
constexpr size_t kImgHdrThresholdSize = 16;
constexpr size_t kImgDynamicShutterRatioSize = 12;
constexpr size_t kImgPwConfigSize = 20;
constexpr size_t kImgHdrDrcStrengthSize = 64;

// Image-DSP filter blocks of the tuning service (get and set pairs on the context).
constexpr size_t kImgStaticBlackLevelSize = 8;
constexpr size_t kImgDeferredBlackLevelSize = 2;
constexpr size_t kImgToneCurveSize = 1536;
constexpr size_t kImgDgainSaturationLevelSize = 16;
constexpr size_t kImgLocalExposureSize = 518;
constexpr size_t kImgChromaScaleSize = 260;
constexpr size_t kImgDynamicBadPixelCorrectionSize = 4;
constexpr size_t kImgCfaLeakageFilterSize = 12;
constexpr size_t kImgAntiAliasingSize = 8;
constexpr size_t kImgCfaNoiseFilterSize = 36;
constexpr size_t kImgChromaMedianFilterSize = 16;
constexpr size_t kImgLumaProcessingModeSize = 4;
constexpr size_t kImgAdvanceSpatialFilterSize = 512;
// One sharpening stage (first or final), eight records.
constexpr size_t kImgSharpenBothSize = 8;
constexpr size_t kImgSharpenNoiseSize = 168;
constexpr size_t kImgSharpenCoringSize = 256;
constexpr size_t kImgSharpenFirSize = 300;
constexpr size_t kImgSharpenMinCoringResultSize = 12;
constexpr size_t kImgSharpenMaxCoringResultSize = 12;
constexpr size_t kImgSharpenCoringIndexScaleSize = 302;
constexpr size_t kImgSharpenScaleCoringSize = 302;
constexpr size_t kImgVideoMctfSize = 364;
constexpr size_t kImgVideoMctfTemporalAdjustSize = 16;
constexpr size_t kImgVideoMctfTemporalAdjustChannelSize = 32; // each of Y, Cb, Cr
constexpr size_t kImgMotionDetectSize = 24;
constexpr size_t kImgVideoMctfBSize = 40;
constexpr size_t kImgVideoMctfBLevelSize = 20;
constexpr size_t kImgChromaFilterSize = 14;
constexpr size_t kImgDemosaicSize = 8;
constexpr size_t kImgGbGrMismatchSize = 6;
constexpr size_t kImgContrastEnhanceSize = 606;
constexpr size_t kImgRgbIrSize = 4;
constexpr size_t kImgHdrRawOffsetSize = 32;
// Per exposure (HDR).
constexpr size_t kImgHdrAlphaCalcConfigSize = 8;
constexpr size_t kImgHdrAlphaCalcThreshSize = 8;
constexpr size_t kImgHdrAlphaCalcAlphaSize = 24;      // pointer word at 8: alpha table
constexpr size_t kImgHdrAlphaTableSize = 128;
constexpr size_t kImgAmpLinearizationBlendSize = 4;
constexpr size_t kImgHdrDgainSaturationLevelSize = 32;
constexpr size_t kImgAmpLinearizationSize = 16;       // pointer word at 8: its table
constexpr size_t kImgAmpLinearizationTableSize = 706;
constexpr size_t kImgFrontEndWbGainSize = 12;
constexpr size_t kImgTablePointerOffset = 8;           // 64-bit address in the record

constexpr size_t kImgSharpenStageSize =
    kImgSharpenBothSize + kImgSharpenNoiseSize + kImgSharpenCoringSize + kImgSharpenFirSize +
    kImgSharpenMinCoringResultSize + kImgSharpenMaxCoringResultSize +
    kImgSharpenCoringIndexScaleSize + kImgSharpenScaleCoringSize;
static_assert(kImgSharpenStageSize == 1360, "a sharpening stage fills the final-sharpen block");
static_assert(kImgLumaProcessingModeSize + kImgAdvanceSpatialFilterSize + kImgSharpenStageSize == 1876,
              "mode, spatial filter and first sharpening fill the SharpeningA block");
static_assert(kImgVideoMctfSize + kImgVideoMctfTemporalAdjustSize +
                      3 * kImgVideoMctfTemporalAdjustChannelSize + kImgMotionDetectSize +
                      kImgVideoMctfBSize + kImgVideoMctfBLevelSize == 560,
              "the MCTF sets of the richest pipeline fill the MCTF block");
static_assert(kImgStaticBlackLevelSize + kImgDeferredBlackLevelSize == 10, "black-level block");

// The context-wide DSP filter blocks: X(suffix, size).
#define IMG_DSP_BLOCK_LIST(X)                                                               \
    X(static_black_level, kImgStaticBlackLevelSize)                                         \
    X(deferred_black_level, kImgDeferredBlackLevelSize)                                     \
    X(color_correction_reg, kImgColorCorrectionRegSize)                                     \
    X(color_correction, kImgColorCorrection3dSize)                                          \
    X(tone_curve, kImgToneCurveSize)                                                        \
    X(dgain_saturation_level, kImgDgainSaturationLevelSize)                                 \
    X(local_exposure, kImgLocalExposureSize)                                                \
    X(chroma_scale, kImgChromaScaleSize)                                                    \
    X(dynamic_bad_pixel_correction, kImgDynamicBadPixelCorrectionSize)                      \
    X(cfa_leakage_filter, kImgCfaLeakageFilterSize)                                         \
    X(anti_aliasing, kImgAntiAliasingSize)                                                  \
    X(cfa_noise_filter, kImgCfaNoiseFilterSize)                                             \
    X(chroma_median_filter, kImgChromaMedianFilterSize)                                     \
    X(luma_processing_mode, kImgLumaProcessingModeSize)                                     \
    X(advance_spatial_filter, kImgAdvanceSpatialFilterSize)                                 \
    X(1st_sharpen_noise_both, kImgSharpenBothSize)                                          \
    X(1st_sharpen_noise_noise, kImgSharpenNoiseSize)                                        \
    X(1st_sharpen_noise_sharpen_coring, kImgSharpenCoringSize)                              \
    X(1st_sharpen_noise_sharpen_fir, kImgSharpenFirSize)                                    \
    X(1st_sharpen_noise_sharpen_min_coring_result, kImgSharpenMinCoringResultSize)          \
    X(1st_sharpen_noise_sharpen_max_coring_result, kImgSharpenMaxCoringResultSize)          \
    X(1st_sharpen_noise_sharpen_coring_index_scale, kImgSharpenCoringIndexScaleSize)        \
    X(1st_sharpen_noise_sharpen_scale_coring, kImgSharpenScaleCoringSize)                   \
    X(final_sharpen_noise_both, kImgSharpenBothSize)                                        \
    X(final_sharpen_noise_noise, kImgSharpenNoiseSize)                                      \
    X(final_sharpen_noise_sharpen_coring, kImgSharpenCoringSize)                            \
    X(final_sharpen_noise_sharpen_fir, kImgSharpenFirSize)                                  \
    X(final_sharpen_noise_sharpen_min_coring_result, kImgSharpenMinCoringResultSize)        \
    X(final_sharpen_noise_sharpen_max_coring_result, kImgSharpenMaxCoringResultSize)        \
    X(final_sharpen_noise_sharpen_coring_index_scale, kImgSharpenCoringIndexScaleSize)      \
    X(final_sharpen_noise_sharpen_scale_coring, kImgSharpenScaleCoringSize)                 \
    X(video_mctf, kImgVideoMctfSize)                                                        \
    X(video_mctf_temporal_adjust, kImgVideoMctfTemporalAdjustSize)                          \
    X(video_mctf_temporal_adjust_y, kImgVideoMctfTemporalAdjustChannelSize)                 \
    X(video_mctf_temporal_adjust_cb, kImgVideoMctfTemporalAdjustChannelSize)                \
    X(video_mctf_temporal_adjust_cr, kImgVideoMctfTemporalAdjustChannelSize)                \
    X(motion_detect, kImgMotionDetectSize)                                                  \
    X(video_mctf_b, kImgVideoMctfBSize)                                                     \
    X(video_mctf_b_level, kImgVideoMctfBLevelSize)                                          \
    X(chroma_filter, kImgChromaFilterSize)                                                  \
    X(demosaic, kImgDemosaicSize)                                                           \
    X(gbgr_mismatch, kImgGbGrMismatchSize)                                                  \
    X(contrast_enhance, kImgContrastEnhanceSize)                                            \
    X(rgb_ir, kImgRgbIrSize)                                                                \
    X(hdr_raw_offset, kImgHdrRawOffsetSize)

// The per-exposure DSP blocks: X(suffix, size); they take the exposure index 0..3.
// hdr_alpha_calc_alpha and amp_linearization carry a table address at
// kImgTablePointerOffset: set reads the table there, get points it at the library's copy.
#define IMG_DSP_EXPOSURE_BLOCK_LIST(X)                                                      \
    X(hdr_alpha_calc_cfg, kImgHdrAlphaCalcConfigSize)                                       \
    X(hdr_alpha_calc_thresh, kImgHdrAlphaCalcThreshSize)                                    \
    X(hdr_alpha_calc_alpha, kImgHdrAlphaCalcAlphaSize)                                      \
    X(amp_linearization_blend, kImgAmpLinearizationBlendSize)                               \
    X(hdr_dgain_saturation_level, kImgHdrDgainSaturationLevelSize)                          \
    X(amp_linearization, kImgAmpLinearizationSize)                                          \
    X(front_end_wb_gain, kImgFrontEndWbGainSize)

// The 3A library's per-channel HDR blocks: X(suffix, size).
#define IMG_HDR_BLOCK_LIST(X)                                                               \
    X(hdr_blend_config, kImgHdrBlendConfigSize)                                             \
    X(hdr_alpha_value, kImgHdrAlphaValueSize)                                               \
    X(hdr_threshold, kImgHdrThresholdSize)                                                  \
    X(dynamic_shutter_ratio, kImgDynamicShutterRatioSize)                                   \
    X(pw_cfg, kImgPwConfigSize)                                                             \
    X(hdr_drc_strength, kImgHdrDrcStrengthSize)

extern "C" {

// --- life cycle: init, channel count and pipeline, ISP, then start ... stop, deinit
int img_lib_init(void);
int img_lib_deinit(void);
int img_config_vin_channel_num(uint32_t channelCount);
int img_config_pipeline(int iavFd, const ImgChannelConfig* channels);
int img_set_dsp_variable_range(const ImgDspContext* context, int range);
int amba_img_dsp_set_variable_range(const ImgDspContext* context, const ImgVariableRange* range);
int img_prepare_isp(int iavFd);
int img_start_aaa(int iavFd);
int img_set_work_mode(int mode);
int img_stop_aaa(void);

// --- 3A set-up, per channel
int img_get_sensor_shutter_width(uint32_t channel, uint32_t shutterTime, uint32_t* width);
int img_format_ae_line(void* lines, uint32_t lineCount, uint32_t aeFactor);
int img_config_shutter_ratio_limitation(uint32_t channel, const ImgShutterRatioLimit* limit);
int img_config_digit_wdr_info(uint32_t channel, const void* wdrInfo);   // kImgDigitWdrInfoSize
int img_config_sensor_info(uint32_t channel, const void* sensorConfig); // kImgSensorConfigSize
int img_config_stat_tiles(uint32_t channel, const ImgStatTiles* tiles);
int img_config_ae_param(uint32_t channel, const ImgAeParam* param);
int img_config_awb_param(uint32_t channel, const void* awbParam);       // kImgAwbParamSize
int img_config_lens_info(uint32_t channel, uint32_t lensId);
int img_load_lens_param(uint32_t channel, const void* lensParam);       // kImgLensParamSize
int img_lens_init(uint32_t channel);
// One pointer table per configured channel; the tables stay the caller's.
int img_adj_init_containers_liso(const ImgAdjPointerTable* tables, uint32_t ccIndex,
                                 const ImgChannelConfig* channels);
// The four 3D tables of a channel, copied.
int img_adj_load_cc_binary(uint32_t channel, const void* const tables[kImgColorCorrectionFiles]);

// --- colour and demosaic
int amba_img_dsp_set_demosaic_internal(const ImgDspContext* context, uint32_t enable);
int amba_img_dsp_get_rgb_ir_bayer_pattern(uint32_t vinBayerPattern, uint32_t* bayerPattern,
                                          uint32_t* rgbIrMode);

// --- statistics
int amba_img_dsp_get_wb_gain(const ImgDspContext* context, ImgWbGain* gain);
int amba_img_dsp_set_wb_gain(const ImgDspContext* context, const ImgWbGain* gain);
// `output` is kImgAaaDataSize bytes; the channels are those of img_config_vin_channel_num.
int parse_aaa_data(const ImgStatPointers* statistics, const ImgChannelConfig* channels, void* output);

// --- live controls; per-channel arrays hold kImgMaxChannels entries
int img_enable_ae(const uint32_t* enable, uint32_t channelMask);
int img_enable_awb(const uint32_t* enable, uint32_t channelMask);
int img_enable_adj(const uint32_t* enable, uint32_t channelMask);
int img_set_awb_mode(uint32_t mode, uint32_t channelMask);
int img_set_awb_method(uint32_t method, uint32_t channelMask);
int img_set_awb_custom_gain(const ImgAwbCustomGain* gain, uint32_t channelMask);
int img_set_ae_target_ratio(const uint16_t* ratio, uint32_t channelMask);
int img_get_ae_target_ratio(uint16_t* ratio);
int img_get_ae_target(uint32_t* target);   // the targets the ratios give
int img_set_color_saturation(int32_t saturation, uint32_t channelMask);
int img_set_sharpening_strength(int32_t strength, uint32_t channelMask);
int img_set_wdr_enable(int32_t enable, uint32_t channelMask);
int img_set_wdr_strength(int32_t strength, uint32_t channelMask);
int amba_img_dsp_get_rgb_to_yuv_matrix(const ImgDspContext* context, ImgRgbToYuvMatrix* matrix);
int amba_img_dsp_set_rgb_to_yuv_matrix(const ImgDspContext* context, const ImgRgbToYuvMatrix* matrix);

// --- tuning service
int img_get_awb_cntl_status(ImgAwbControlStatus* status);
int img_get_ae_cntl_status(ImgAeControlStatus* status);
int img_get_adj_cntl_status(ImgAdjControlStatus* status);
int img_get_sensor_shutter(uint32_t channel, uint32_t* shutter);
int img_set_sensor_shutter(uint32_t channel, uint32_t shutter);
int img_get_sensor_agc(uint32_t channel, uint32_t* agc);
int img_set_sensor_agc(uint32_t channel, uint32_t agc);
int img_get_hdr_enable(uint32_t channel, uint32_t* enable);
int img_set_hdr_enable(uint32_t enable, uint32_t channel);
int img_get_hdr_batch(uint32_t channel, ImgHdrBatch* batch);
int img_set_hdr_batch(uint32_t channel, const ImgHdrBatch* batch);
int img_get_hdr_sensor_shutter_group(uint32_t channel, uint32_t* shutter); // kImgMaxExposures
int img_get_hdr_sensor_agc_group(uint32_t channel, uint32_t* agc);         // kImgMaxExposures
int img_set_hdr_sensor_shutter_agc_group(uint32_t channel, const uint32_t* shutter,
                                         const uint32_t* agc);

#define IMG_DECLARE_HDR_BLOCK(suffix, size)                                                 \
    int img_get_##suffix(uint32_t channel, void* block);                                    \
    int img_set_##suffix(uint32_t channel, const void* block);
IMG_HDR_BLOCK_LIST(IMG_DECLARE_HDR_BLOCK)
#undef IMG_DECLARE_HDR_BLOCK

#define IMG_DECLARE_DSP_BLOCK(suffix, size)                                                 \
    int amba_img_dsp_get_##suffix(const ImgDspContext* context, void* block);               \
    int amba_img_dsp_set_##suffix(const ImgDspContext* context, const void* block);
IMG_DSP_BLOCK_LIST(IMG_DECLARE_DSP_BLOCK)
#undef IMG_DECLARE_DSP_BLOCK

#define IMG_DECLARE_DSP_EXPOSURE_BLOCK(suffix, size)                                        \
    int amba_img_dsp_get_##suffix(const ImgDspContext* context, uint32_t exposure, void* block); \
    int amba_img_dsp_set_##suffix(const ImgDspContext* context, uint32_t exposure,         \
                                  const void* block);
IMG_DSP_EXPOSURE_BLOCK_LIST(IMG_DECLARE_DSP_EXPOSURE_BLOCK)
#undef IMG_DECLARE_DSP_EXPOSURE_BLOCK

int amba_img_dsp_set_hdr_video_post_proc(int iavFd, const ImgDspContext* context);
int amba_img_dsp_post_exe_cfg(int iavFd, const ImgDspContext* context, uint32_t configId);
int amba_img_dsp_clone_iso_cfg(const ImgDspContext* context, uint32_t fromConfigId,
                               uint32_t toConfigId);

} // extern "C"

static_assert(sizeof(ImgChannelConfig) == kImgChannelConfigSize, "ImgChannelConfig size");
static_assert(offsetof(ImgChannelConfig, imageMode) == 12, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, vinSourceId) == 22, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, sensorControl) == 23, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, width) == 24, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, mainHeight) == 30, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, rawPitch) == 8 * 4, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, rgbIrMode) == 13 * 4, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, masterChannelId) == 14 * 4, "ImgChannelConfig layout");
static_assert(offsetof(ImgChannelConfig, ccIndex) == 17 * 4, "ImgChannelConfig layout");
static_assert(sizeof(ImgDspContext) == kImgDspContextSize, "ImgDspContext size");
static_assert(offsetof(ImgDspContext, contextId) == 12, "ImgDspContext layout");
static_assert(offsetof(ImgDspContext, configId) == 20, "ImgDspContext layout");
static_assert(sizeof(ImgVariableRange) == 2, "ImgVariableRange size");
static_assert(sizeof(ImgWbGain) == kImgWbGainSize, "ImgWbGain size");
static_assert(offsetof(ImgWbGain, aeGain) == 12, "ImgWbGain layout");
static_assert(sizeof(ImgRgbToYuvMatrix) == kImgRgbToYuvMatrixSize, "ImgRgbToYuvMatrix size");
static_assert(sizeof(ImgAwbCustomGain) == kImgAwbCustomGainSize, "ImgAwbCustomGain size");
static_assert(sizeof(ImgStatTiles) == kImgStatTilesSize, "ImgStatTiles size");
static_assert(offsetof(ImgStatTiles, aeColumns) == 16, "ImgStatTiles layout");
static_assert(sizeof(ImgShutterRatioLimit) == 12, "ImgShutterRatioLimit size");
static_assert(sizeof(ImgAwbControlStatus) + sizeof(ImgAeControlStatus) + sizeof(ImgAdjControlStatus) == 64,
              "the AAA control item is 64 bytes");
static_assert(sizeof(ImgAeControlStatus) == 32, "ImgAeControlStatus size");
static_assert(sizeof(ImgHdrBatch) == kImgHdrBatchSize, "ImgHdrBatch size");
static_assert(sizeof(ImgHdrExposure) == 12, "ImgHdrExposure size");
static_assert(kImgMaxChannels * kImgAaaChannelArea <= kImgAaaDataSize, "parse output holds four channels");
static_assert(kImgAaaTileLumaOffset + kImgMaxAeTiles * kImgAaaTileLumaStride <= kImgAaaCfaHistogramOffset,
              "tile lumas end before the histograms");
static_assert(kImgAaaCfaHistogramOffset + kImgHistogramBlockSize == kImgAaaRgbHistogramOffset &&
                  kImgAaaRgbHistogramOffset + kImgHistogramBlockSize == kImgAaaTileStatsOffset,
              "the two histogram blocks sit just before the tile statistics");
static_assert(kImgAaaTileStatsOffset + kImgMaxExposures * kImgAaaTileStatsPerExposure <= kImgAaaChannelArea,
              "tile statistics fit the channel area");
