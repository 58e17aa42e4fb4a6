// The wire records of the image-tuning service (TCP port 10007) and the statistics
// service (TCP port 10009) as the PC tuning tool exchanges them: host byte order
// (little-endian), fixed sizes.
//
// The tuning tool sends one 32-byte request per connection; a Load is answered with the
// item's block, an Apply is followed by it. Blocks are the library's records back to back
// in the order of the library calls, except the few composed here.
#pragma once

#include "platform/ImageLib.h"

#include <cstddef>
#include <cstdint>

namespace tuning {

constexpr int kTuningPort = 10007;
constexpr int kStatisticsPort = 10009;

constexpr uint32_t kRequestLoad = 0;
constexpr uint32_t kRequestApply = 1;

struct TuningRequest {
    uint32_t requestId;   // kRequestLoad or kRequestApply
    uint32_t tabId;       // 0: the items below
    uint32_t itemId;
    uint32_t option;      // low byte: the raw-data kind of kItemGetRawData
    uint8_t unused16[12];
    uint8_t channelId;    // selects the channel of the library calls
    uint8_t unused29[3];
};
constexpr size_t kTuningRequestSize = 32;
static_assert(sizeof(TuningRequest) == kTuningRequestSize, "TuningRequest size");
static_assert(offsetof(TuningRequest, itemId) == 8, "TuningRequest layout");
static_assert(offsetof(TuningRequest, option) == 12, "TuningRequest layout");
static_assert(offsetof(TuningRequest, channelId) == 28, "TuningRequest layout");

// Item numbers.
enum TuningItem : uint32_t {
    kItemPostConfig = 0,
    kItemBlackLevel = 1,
    kItemColorCorrection = 2,
    kItemToneCurve = 3,
    kItemRgbToYuv = 4,
    kItemWbGain = 5,
    kItemDgainSaturation = 6,
    kItemLocalExposure = 7,
    kItemChromaScale = 8,
    kItemBadPixel = 10,
    kItemCfaLeakage = 11,
    kItemAntiAliasing = 12,
    kItemCfaNoise = 13,
    kItemChromaMedian = 14,
    kItemSharpeningA = 15,
    kItemMctf = 16,
    kItemSharpeningB = 17,
    kItemChromaNoise = 18,
    kItemAaaControl = 19,
    kItemExposureControl = 20,
    kItemDemosaic = 21,
    kItemGbGrMismatch = 22,
    kItemChannelConfig = 23,
    kItemCheckIp = 24,
    kItemGetRawData = 25,
    kItemHdrBatch = 31,
    kItemContrastEnhance = 33,
    kItemHdrDsp = 34,
    kItemRgbIr = 36,
    kItemVinCount = 37,
};

// A chunked block goes out in sends of at most this many bytes.
constexpr size_t kSendChunk = 2000;
// The byte that ends some Load answers, and with which a statistics client asks for the
// next block.
constexpr uint8_t kEndMark = '!';

// Item 16: the MCTF sets of the channel's ISP pipeline.
constexpr size_t kMctfBlockSizePipeline0 = kImgVideoMctfSize;
constexpr size_t kMctfBlockSize = 560;

// Item 19.
struct AaaControlBlock {
    ImgAwbControlStatus awb;
    ImgAeControlStatus ae;
    ImgAdjControlStatus adj;
};
static_assert(sizeof(AaaControlBlock) == 64, "AaaControlBlock size");
static_assert(offsetof(AaaControlBlock, ae) == 16 && offsetof(AaaControlBlock, adj) == 48,
              "AaaControlBlock layout");

// Item 20.
struct ExposureControlBlock {
    uint32_t sensorGain;
    uint32_t shutter;
    uint8_t unused8[4];
    uint16_t aeGain;          // word 3 of the white-balance gain record
    uint8_t unused14[2];
    uint32_t aaaInfoWord17;   // of the channel's AAA info record
    uint32_t aaaInfoWord5;
};
static_assert(sizeof(ExposureControlBlock) == 24, "ExposureControlBlock size");
static_assert(offsetof(ExposureControlBlock, aeGain) == 12, "ExposureControlBlock layout");
static_assert(offsetof(ExposureControlBlock, aaaInfoWord17) == 16, "ExposureControlBlock layout");
constexpr size_t kAaaInfoWord17At = 0x44;
constexpr size_t kAaaInfoWord5At = 0x14;

// Item 31.
struct HdrBatchBlock {
    uint32_t hdrEnable;
    ImgHdrExposure exposure[kImgMaxExposures];
    uint32_t aeTarget;
    uint32_t shutterGroup[kImgMaxExposures];
    uint32_t agcGroup[kImgMaxExposures];
    uint8_t alphaValue[kImgHdrAlphaValueSize];
    uint8_t threshold[kImgHdrThresholdSize];
    uint8_t blendConfig[kImgHdrBlendConfigSize];
    uint8_t dynamicShutterRatio[kImgDynamicShutterRatioSize];
    uint8_t pwConfig[kImgPwConfigSize];
    uint8_t drcStrength[kImgHdrDrcStrengthSize];
};
static_assert(sizeof(HdrBatchBlock) == 220, "HdrBatchBlock size");
static_assert(offsetof(HdrBatchBlock, aeTarget) == 52, "HdrBatchBlock layout");
static_assert(offsetof(HdrBatchBlock, shutterGroup) == 56, "HdrBatchBlock layout");
static_assert(offsetof(HdrBatchBlock, alphaValue) == 88, "HdrBatchBlock layout");
static_assert(offsetof(HdrBatchBlock, blendConfig) == 120, "HdrBatchBlock layout");
static_assert(offsetof(HdrBatchBlock, pwConfig) == 136, "HdrBatchBlock layout");
static_assert(offsetof(HdrBatchBlock, drcStrength) == 156, "HdrBatchBlock layout");

// Item 34: where each record of exposure i sits. The blended exposures (those that get
// an alpha calculation) are all but the last, so at most three.
namespace hdr_dsp {
constexpr size_t kBlockSize = 6536;
constexpr uint32_t kMaxBlended = kImgMaxExposures - 1;
constexpr size_t kRawOffsetAt = 0;
constexpr size_t alphaConfigAt(uint32_t i) { return 32 + 8 * i; }
constexpr size_t alphaThresholdAt(uint32_t i) { return 56 + 8 * i; }
constexpr size_t alphaRecordAt(uint32_t i) { return 80 + 24 * i; }
constexpr size_t dgainSaturationAt(uint32_t i) { return 152 + 32 * i; }
constexpr size_t secondTableRecordAt(uint32_t i) { return 280 + 16 * i; }
constexpr size_t linearizationRecordAt(uint32_t i) { return 344 + 16 * i; }
constexpr size_t frontEndWbGainAt(uint32_t i) { return 408 + 12 * i; }
constexpr size_t kDgainSaturationLevelAt = 456;
constexpr size_t kWbGainAt = 472;
constexpr size_t linearizationTableAt(uint32_t i) { return 492 + 706 * i; }
constexpr size_t secondTableAreaAt(uint32_t i) { return 3316 + 706 * i; }
constexpr size_t alphaTableAt(uint32_t i) { return 6140 + 128 * i; }
constexpr size_t linearizationBlendAt(uint32_t i) { return 6524 + 4 * i; }
constexpr size_t kSecondTableRecordSize = 16;

static_assert(alphaConfigAt(kMaxBlended) == alphaThresholdAt(0), "alpha configurations");
static_assert(alphaThresholdAt(kMaxBlended) == alphaRecordAt(0), "alpha thresholds");
static_assert(alphaRecordAt(kMaxBlended) == dgainSaturationAt(0), "alpha records");
static_assert(dgainSaturationAt(kImgMaxExposures) == secondTableRecordAt(0), "saturation levels");
static_assert(secondTableRecordAt(kImgMaxExposures) == linearizationRecordAt(0), "second table records");
static_assert(linearizationRecordAt(kImgMaxExposures) == frontEndWbGainAt(0), "linearisation records");
static_assert(frontEndWbGainAt(kImgMaxExposures) == kDgainSaturationLevelAt, "front-end gains");
static_assert(kWbGainAt + kImgWbGainSize == linearizationTableAt(0), "white-balance gains");
static_assert(linearizationTableAt(kImgMaxExposures) == secondTableAreaAt(0), "linearisation tables");
static_assert(secondTableAreaAt(kImgMaxExposures) == alphaTableAt(0), "second table areas");
static_assert(alphaTableAt(kMaxBlended) == linearizationBlendAt(0), "alpha tables");
static_assert(linearizationBlendAt(kMaxBlended) == kBlockSize, "the block ends with the blends");
} // namespace hdr_dsp

// One statistics block: the channel's tile statistics (1536 bytes per exposure) from 0,
// then the two 1024-byte blocks of its statistics area.
constexpr size_t kStatisticsBlockSize = 8192;
constexpr size_t kStatisticsCfaBlockAt = 6144;
constexpr size_t kStatisticsRgbBlockAt = 7168;
static_assert(kImgMaxExposures * kImgAaaTileStatsPerExposure <= kStatisticsCfaBlockAt,
              "the tile statistics end before the histogram blocks");
static_assert(kStatisticsRgbBlockAt + kImgHistogramBlockSize == kStatisticsBlockSize,
              "the histogram blocks fill the statistics block");

} // namespace tuning
