// The built-in tuning tables, generated at start and rebuilt before each preparation.
#include "aaa/TuningTables.h"

#include "platform/Files.h"

#include <array>
#include <cstring>

namespace aaa {

namespace {

template <size_t Size>
using Table = std::array<uint8_t, Size>;

// Storage of every table: written by resetTuningTables and the image settings on the AAA
// thread, read by the image library.
struct Imx226Tables {
    Table<kAntiAliasingTableSize> antiAliasing;
    Table<kDemosaicTableSize> demosaic;
    Table<kToneCurveTableSize> toneCurve[2];      // all other models, 'R'
    Table<kRgbToYuvTableSize> rgbToYuv[2];        // all other models, 'S'
    Table<kLevelTableSize> chromaScale;
    Table<kLevelTableSize> chromaMedian;
    Table<kMctfTableSize> mctf;
    Table<kLevelTableSize> chromaFilter;
    Table<kLevelTableSize> finalSharpen[2];       // all other models, 'R' and 'S'
    Table<kOtherAdjustmentSize> other;
};

struct YuvInputTables {
    Table<kAntiAliasingTableSize> antiAliasing;
    Table<kDemosaicTableSize> demosaic;
    Table<kToneCurveTableSize> toneCurve[2];      // linear, HDR pipeline
    Table<kRgbToYuvTableSize> rgbToYuv;
    Table<kLevelTableSize> chromaScale;
    Table<kLevelTableSize> chromaMedian;
    Table<kMctfTableSize> mctf[2];                // linear, HDR pipeline
    Table<kLevelTableSize> chromaFilter;
    Table<kLevelTableSize> finalSharpen;
    Table<kOtherAdjustmentSize> other;
};

struct SetupBlocks {
    AeTable aeTables[1];
    Table<kImgAwbParamSize> awbParam;
    Table<kImgSensorConfigSize> sensorConfig;
    ImgStatTiles statTiles[kImgMaxChannels];
    Table<kImgDigitWdrInfoSize> digitWdrInfo;
    Table<kImgLensParamSize> lensParam;
};

Imx226Tables s_imx226;
YuvInputTables s_yuvInput;
SetupBlocks s_imx226Setup;
SetupBlocks s_yuvInputSetup;

// The studio-swing BT.601 conversion, 1024 = 1.0: the DSP's own default, not tuning.
constexpr int16_t kBt601[9] = {306, 601, 117, -173, -339, 512, 512, -429, -83};

void resetRgbToYuv(uint8_t* table)
{
    std::memset(table, 0, kRgbToYuvTableSize);
    for (size_t entry = 0; entry < kRgbToYuvEntries; ++entry)
        std::memcpy(table + entry * kRgbToYuvEntryStride + kRgbToYuvMatrixAt, kBt601, sizeof(kBt601));
}

void resetSetup(SetupBlocks& setup)
{
    std::memset(&setup, 0, sizeof(setup));
    // One AE line is enough to tell the library the longest shutter the sensor may use.
    setup.aeTables[0].lineCount = 1;
    std::memcpy(setup.aeTables[0].lines[0], &kLongestShutter, sizeof(kLongestShutter));
    // The AE grid the DSP loop hands on: 12 x 8 tiles.
    for (ImgStatTiles& tiles : setup.statTiles) {
        tiles.aeColumns = 12;
        tiles.aeRows = 8;
    }
}

template <typename Tables>
void zero(Tables& tables)
{
    std::memset(&tables, 0, sizeof(tables));
}

// Every entry a table; the named ones are set by the caller afterwards.
void fillOther(const uint8_t* other, ImgAdjPointerTable* table)
{
    for (const void*& entry : table->entry)
        entry = other;
}

struct TablesInit {
    TablesInit() { resetTuningTables(); }
};
const TablesInit s_init;

} // namespace

void resetTuningTables()
{
    zero(s_imx226);
    zero(s_yuvInput);
    for (auto& table : s_imx226.rgbToYuv)
        resetRgbToYuv(table.data());
    resetRgbToYuv(s_yuvInput.rgbToYuv.data());
    resetSetup(s_imx226Setup);
    resetSetup(s_yuvInputSetup);
}

const SensorTuning& imx226Tuning()
{
    static const SensorTuning tuning = {
        "imx226", 1, s_imx226Setup.aeTables, s_imx226Setup.awbParam.data(), s_imx226Setup.sensorConfig.data(),
        s_imx226Setup.statTiles, s_imx226Setup.digitWdrInfo.data(), s_imx226Setup.lensParam.data(),
    };
    return tuning;
}

const SensorTuning& yuvInputTuning()
{
    static const SensorTuning tuning = {
        "yuv_input", 1, s_yuvInputSetup.aeTables, s_yuvInputSetup.awbParam.data(),
        s_yuvInputSetup.sensorConfig.data(), s_yuvInputSetup.statTiles, nullptr, s_yuvInputSetup.lensParam.data(),
    };
    return tuning;
}

void fillImx226Tables(int modelCode, ImgAdjPointerTable* table)
{
    Imx226Tables& t = s_imx226;
    fillOther(t.other.data(), table);
    table->entry[kAdjAntiAliasing] = t.antiAliasing.data();
    table->entry[kAdjDemosaic] = t.demosaic.data();
    table->entry[kAdjToneCurve] = t.toneCurve[modelCode == 'R' ? 1 : 0].data();
    table->entry[kAdjRgbToYuv] = t.rgbToYuv[modelCode == 'S' ? 1 : 0].data();
    table->entry[kAdjChromaScale] = t.chromaScale.data();
    table->entry[kAdjChromaMedian] = t.chromaMedian.data();
    table->entry[kAdjMctf] = t.mctf.data();
    table->entry[kAdjChromaFilter] = t.chromaFilter.data();
    table->entry[kAdjFinalSharpen] = t.finalSharpen[modelCode == 'R' || modelCode == 'S' ? 1 : 0].data();
}

void fillYuvInputTables(bool hdrPipeline, ImgAdjPointerTable* table)
{
    YuvInputTables& t = s_yuvInput;
    fillOther(t.other.data(), table);
    table->entry[kAdjAntiAliasing] = t.antiAliasing.data();
    table->entry[kAdjDemosaic] = t.demosaic.data();
    table->entry[kAdjToneCurve] = t.toneCurve[hdrPipeline ? 1 : 0].data();
    table->entry[kAdjRgbToYuv] = t.rgbToYuv.data();
    table->entry[kAdjChromaScale] = t.chromaScale.data();
    table->entry[kAdjChromaMedian] = t.chromaMedian.data();
    table->entry[kAdjMctf] = t.mctf[hdrPipeline ? 1 : 0].data();
    table->entry[kAdjChromaFilter] = t.chromaFilter.data();
    table->entry[kAdjFinalSharpen] = t.finalSharpen.data();
}

int tuningModelCode(int daemonModelCode)
{
    if (daemonModelCode != 0)
        return daemonModelCode;
    uint8_t mac[platform::kMacAddressSize];
    if (platform::readMacAddressFile("/sys/class/net/eth0/address", mac) < 0)
        return 0;
    return mac[1];
}

} // namespace aaa
