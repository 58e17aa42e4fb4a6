// The built-in tuning data of the supported sensors: the adjustment tables the image
// library takes over (49 per channel), the AE tables, and the AWB, sensor, statistics-tile,
// WDR and lens blocks of the 3A set-up.
//
// The values are the sensor maker's tuning, which this build does not carry: the tables
// have the sizes the library and the image settings expect and are zero except for the
// few values the daemon itself relies on (the RGB-to-YUV matrix, the AE grid, the longest
// shutter of the AE table). Image settings change the adjustment tables in place.
#pragma once

#include "platform/ImageLib.h"

#include <cstddef>
#include <cstdint>

namespace aaa {

constexpr uint32_t kSensorImx226 = 12306;

// Where the tables that the image settings change sit in a channel's pointer table.
enum AdjustmentEntry : uint32_t {
    kAdjAntiAliasing = 0,
    kAdjDemosaic,
    kAdjToneCurve,
    kAdjRgbToYuv,
    kAdjChromaScale,
    kAdjChromaMedian,
    kAdjMctf,
    kAdjChromaFilter,
    kAdjFinalSharpen,
    kAdjNamedEntries,
};

// Layouts as the image settings address them: a header of 22 words, then 16 levels of
// a few words each (4, 8 or 256).
constexpr size_t kAdjHeaderWords = 22;
constexpr uint32_t kAdjLevels = 16;
constexpr size_t levelTableSize(size_t wordsPerLevel, size_t lastWordOfLevel)
{
    return (kAdjHeaderWords + wordsPerLevel * (kAdjLevels - 1) + lastWordOfLevel + 1) * 4;
}
constexpr size_t kAntiAliasingTableSize = levelTableSize(4, 0);
constexpr size_t kDemosaicTableSize = levelTableSize(8, 3);
constexpr size_t kLevelTableSize = levelTableSize(8, 0);  // chroma scale, median, filter, sharpening
constexpr size_t kMctfTableSize = levelTableSize(256, 0);

// The tone curve: 4,096 u16 points per colour.
constexpr size_t kToneCurvePoints = 4096;
constexpr size_t kToneCurveRedAt = 88;
constexpr size_t kToneCurveGreenAt = kToneCurveRedAt + kToneCurvePoints * 2;
constexpr size_t kToneCurveBlueAt = kToneCurveGreenAt + kToneCurvePoints * 2;
constexpr size_t kToneCurveTableSize = kToneCurveBlueAt + kToneCurvePoints * 2;
static_assert(kToneCurveGreenAt == 8280 && kToneCurveBlueAt == 16472, "tone-curve colours");

// Three entries 512 bytes apart, each with its nine coefficients at byte 344.
constexpr size_t kRgbToYuvEntries = 3;
constexpr size_t kRgbToYuvEntryStride = 512;
constexpr size_t kRgbToYuvMatrixAt = 344;
constexpr size_t kRgbToYuvTableSize = kRgbToYuvEntries * kRgbToYuvEntryStride;
static_assert(kRgbToYuvMatrixAt + 9 * 2 <= kRgbToYuvEntryStride, "matrix fits its entry");

// The tables every other entry of the pointer table shares.
constexpr size_t kOtherAdjustmentSize = 4096;

constexpr uint32_t kAeLinesPerTable = kImgMaxAeLines;
struct AeTable {
    uint32_t lineCount;
    uint8_t lines[kAeLinesPerTable][kImgAeLineSize]; // word 0 of a line: shutter time
};

// One sensor's 3A set-up.
struct SensorTuning {
    const char* name;              // in the colour-correction file names
    uint32_t aeTableCount;
    const AeTable* aeTables;
    const uint8_t* awbParam;       // kImgAwbParamSize
    const uint8_t* sensorConfig;   // kImgSensorConfigSize
    const ImgStatTiles* statTiles; // one per channel
    const uint8_t* digitWdrInfo;   // kImgDigitWdrInfoSize; none for YUV input
    const uint8_t* lensParam;      // kImgLensParamSize
};

// Shutter times count 1/512,000,000 s, as the driver's frame periods do.
constexpr uint32_t kShutterUnitsPerSecond = 512000000;
constexpr uint32_t kLongestShutter = kShutterUnitsPerSecond / 30;

const SensorTuning& imx226Tuning();
const SensorTuning& yuvInputTuning();

// Rebuilds every built-in table as shipped, undoing what image settings changed.
void resetTuningTables();

// A channel's adjustment tables. The IMX226 set has model variants: the tone curve for
// 'R', the RGB-to-YUV matrix for 'S', the final sharpening for 'R' and 'S'. A YUV-input
// channel on an HDR pipeline takes its own tone curve and MCTF.
void fillImx226Tables(int modelCode, ImgAdjPointerTable* table);
void fillYuvInputTables(bool hdrPipeline, ImgAdjPointerTable* table);

// The model code the tables follow: the daemon's, or, when it knows none, the second
// octet of the MAC address; 0 (the tables of all other models) when neither is known.
int tuningModelCode(int daemonModelCode);

} // namespace aaa
