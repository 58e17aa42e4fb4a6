// parse_aaa_data: turns one statistics frame into the layout the DSP capture loop reads,
// and lets the automatic white balance follow the scene.
//
// The scene of a channel comes from the simulated driver's statistics record when it
// wrote one, otherwise from the scene source (mid-grey by default). The histograms are
// a normal distribution around the scene's brightness, so the loop's mean comes out at
// the scene luma and a spread of 0 gives the one-bin histograms of a uniform image.
#include "ImageLibSim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

using sim::SceneQuery;
using sim::SceneSample;
using sim::SimStatisticsRecord;
using sim::detail::CallScope;
using sim::detail::ChannelState;
using sim::detail::format;
using sim::detail::ImageLibSim;
using sim::detail::Need;

namespace {

constexpr uint32_t kHistogramSamples = 32768;
constexpr size_t kTileStatsEntry = 16;  // u16 red, green, blue, luma (x16); u32 pixels; u32 0

struct ChannelScene {
    SceneSample sample;
    uint32_t columns = 12;
    uint32_t rows = 8;
    bool driverTiles = false;
    uint8_t tileLuma[kImgMaxAeTiles] = {};
};

void putU32(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof(value));
}

void putU16(uint8_t* at, uint16_t value)
{
    std::memcpy(at, &value, sizeof(value));
}

double clampLuma(double value)
{
    return std::min(255.0, std::max(0.0, value));
}

// 64 bins over 0..255; bin b holds values 4b..4b+3. The distribution is centred so that
// the bin-weighted mean (4 x bin) equals `value`; near black and white it narrows so
// that it still does, as a clipped image's histogram crowds into its end bins.
void computeHistogram(uint32_t (&bins)[kImgHistogramBins], double value, double spread)
{
    const double centre = clampLuma(value) / 4.0 + 0.5;
    const double room = std::min(centre, static_cast<double>(kImgHistogramBins) - centre);
    spread = std::min(spread, std::max(0.0, room) / 3.0);
    if (spread <= 0.0) {
        size_t bin = std::min<size_t>(kImgHistogramBins - 1, static_cast<size_t>(centre));
        bins[bin] = kHistogramSamples;
    } else {
        auto below = [&](double x) { return 0.5 * std::erfc((centre - x) / (spread * std::sqrt(2.0))); };
        for (size_t b = 0; b < kImgHistogramBins; ++b) {
            double low = b == 0 ? 0.0 : below(static_cast<double>(b));
            double high = b == kImgHistogramBins - 1 ? 1.0 : below(static_cast<double>(b + 1));
            bins[b] = static_cast<uint32_t>(std::lround((high - low) * kHistogramSamples));
        }
    }
}

// A steady scene gives every frame the histograms of the one before, and the error
// function is most of a frame's parse: the last few are kept by what they were made of.
// Used under the library's lock (every entry point holds it).
struct KeptHistogram {
    bool used = false;
    double value = 0;
    double spread = 0;
    uint32_t bins[kImgHistogramBins] = {};
};
KeptHistogram s_keptHistograms[16];
size_t s_nextKept = 0;

void fillHistogram(uint8_t* at, double value, double spread)
{
    for (const KeptHistogram& kept : s_keptHistograms) {
        if (kept.used && kept.value == value && kept.spread == spread) {
            std::memcpy(at, kept.bins, sizeof(kept.bins));
            return;
        }
    }
    KeptHistogram& kept = s_keptHistograms[s_nextKept];
    s_nextKept = (s_nextKept + 1) % std::size(s_keptHistograms);
    std::memset(kept.bins, 0, sizeof(kept.bins));
    computeHistogram(kept.bins, value, spread);
    kept.used = true;
    kept.value = value;
    kept.spread = spread;
    std::memcpy(at, kept.bins, sizeof(kept.bins));
}

// The log's note of where a channel's scene came from ("0:scene/128"): the same every frame
// of a steady scene, so it is formatted again only when its source or brightness moved.
// Under the library's lock, as the histograms above.
struct KeptSourceNote {
    bool used = false;
    bool driverTiles = false;
    double luma = 0;
    std::string text;
};
KeptSourceNote s_keptSourceNotes[kImgMaxChannels];

const std::string& sourceNote(uint32_t channel, const ChannelScene& scene)
{
    KeptSourceNote& kept = s_keptSourceNotes[channel];
    if (!kept.used || kept.driverTiles != scene.driverTiles || !(kept.luma == scene.sample.luma)) {
        kept.text = format("%s%u:%s/%.0f", channel == 0 ? "" : ",", channel, scene.driverTiles ? "driver" : "scene",
                           scene.sample.luma);
        kept.used = true;
        kept.driverTiles = scene.driverTiles;
        kept.luma = scene.sample.luma;
    }
    return kept.text;
}

ChannelScene sceneOf(ImageLibSim& lib, uint32_t channel, const ImgStatPointers* statistics)
{
    const ChannelState& state = lib.m_channels[channel];
    ChannelScene scene;
    scene.columns = state.aeColumns;
    scene.rows = state.aeRows;

    SimStatisticsRecord record{};
    if (statistics != nullptr && statistics->area[0] != nullptr)
        std::memcpy(&record, static_cast<const uint8_t*>(statistics->area[0]) + channel * sizeof(record),
                    sizeof(record));
    if (record.magic == sim::kSimStatisticsMagic) {
        if (record.columns != 0 && record.rows != 0 &&
            static_cast<uint32_t>(record.columns) * record.rows <= kImgMaxAeTiles) {
            scene.columns = record.columns;
            scene.rows = record.rows;
        }
        uint32_t count = scene.columns * scene.rows;
        double sum = 0;
        for (uint32_t k = 0; k < count; ++k)
            sum += record.tileLuma[k];
        std::memcpy(scene.tileLuma, record.tileLuma, sizeof(scene.tileLuma));
        scene.driverTiles = true;
        scene.sample.luma = sum / count;
        double green = std::max<double>(1.0, record.meanGreen);
        scene.sample.redRatio = record.meanRed / green;
        scene.sample.blueRatio = record.meanBlue / green;
        return scene;
    }

    if (lib.m_scene) {
        SceneQuery query;
        query.channel = channel;
        query.frame = lib.m_frames;
        query.sensorShutter = state.sensorShutter;
        query.sensorAgc = state.sensorAgc;
        scene.sample = lib.m_scene(query);
    }
    // Brighter in the middle than at the corners, averaging to the scene luma.
    const uint32_t count = scene.columns * scene.rows;
    double factors[kImgMaxAeTiles];
    double factorSum = 0;
    for (uint32_t r = 0; r < scene.rows; ++r) {
        for (uint32_t c = 0; c < scene.columns; ++c) {
            double x = (c + 0.5) / scene.columns - 0.5;
            double y = (r + 0.5) / scene.rows - 0.5;
            double factor = 1.0 - scene.sample.vignetting * 2.0 * (x * x + y * y);
            factors[r * scene.columns + c] = factor;
            factorSum += factor;
        }
    }
    for (uint32_t k = 0; k < count; ++k) {
        double luma = scene.sample.luma * factors[k] * count / factorSum;
        scene.tileLuma[k] = static_cast<uint8_t>(std::lround(clampLuma(luma)));
    }
    return scene;
}

void writeChannel(uint8_t* area, const ChannelScene& scene, const ImgWbGain& gain, uint32_t exposures)
{
    const SceneSample& s = scene.sample;
    area[kImgAaaGridColumnsOffset] = static_cast<uint8_t>(scene.columns);
    area[kImgAaaGridRowsOffset] = static_cast<uint8_t>(scene.rows);
    const uint32_t count = scene.columns * scene.rows;
    for (uint32_t k = 0; k < count; ++k)
        putU32(area + kImgAaaTileLumaOffset + k * kImgAaaTileLumaStride, scene.tileLuma[k]);

    // Raw sensor histograms, then the histograms after the white balance.
    const double red = s.luma * s.redRatio;
    const double blue = s.luma * s.blueRatio;
    const size_t histogram = kImgHistogramBins * sizeof(uint32_t);
    uint8_t* cfa = area + kImgAaaCfaHistogramOffset;
    fillHistogram(cfa, red, s.spread);
    fillHistogram(cfa + histogram, s.luma, s.spread);
    fillHistogram(cfa + 2 * histogram, s.luma, s.spread);
    fillHistogram(cfa + 3 * histogram, blue, s.spread);
    uint8_t* rgb = area + kImgAaaRgbHistogramOffset;
    fillHistogram(rgb, s.luma, s.spread);
    fillHistogram(rgb + histogram, red * gain.red / kImgUnityGain, s.spread);
    fillHistogram(rgb + 2 * histogram, s.luma * gain.green / kImgUnityGain, s.spread);
    fillHistogram(rgb + 3 * histogram, blue * gain.blue / kImgUnityGain, s.spread);

    // Tile statistics per exposure; each shorter HDR exposure sees an eighth of the light.
    for (uint32_t e = 0; e < exposures; ++e) {
        uint8_t* tiles = area + kImgAaaTileStatsOffset + e * kImgAaaTileStatsPerExposure;
        const double scale = 16.0 / std::pow(8.0, e);
        for (uint32_t k = 0; k < count; ++k) {
            double luma = scene.tileLuma[k];
            uint8_t* entry = tiles + k * kTileStatsEntry;
            putU16(entry, static_cast<uint16_t>(luma * s.redRatio * scale));
            putU16(entry + 2, static_cast<uint16_t>(luma * scale));
            putU16(entry + 4, static_cast<uint16_t>(luma * s.blueRatio * scale));
            putU16(entry + 6, static_cast<uint16_t>(luma * scale));
            putU32(entry + 8, kHistogramSamples / count);
            putU32(entry + 12, 0);
        }
    }
}

} // namespace

extern "C" int parse_aaa_data(const ImgStatPointers* statistics, const ImgChannelConfig* channels, void* output)
{
    ImageLibSim& lib = ImageLibSim::instance();
    CallScope call("parse_aaa_data", Need::Initialised,
                   statistics == nullptr ? std::string("stats=null") : std::string("stats=driver"));
    if (call.refused() || !call.checkPointer(channels, "channel table") || !call.checkPointer(output, "output"))
        return call.result();

    // Like the vendor's parse, only the fields of the configured channels are written:
    // whatever else the caller's area holds stays, so a caller that needs the rest clear
    // clears it itself.
    uint8_t* out = static_cast<uint8_t*>(output);
    std::string sources;
    for (uint32_t j = 0; j < lib.m_vinChannels; ++j) {
        ChannelScene scene = sceneOf(lib, j, statistics);
        ChannelState& state = lib.m_channels[j];
        // The simulated AWB settles at once on the gains that make the scene neutral.
        if (lib.m_running && state.awbEnable != 0 && state.awbMode != kImgAwbModeCustom) {
            ImgWbGain gain = lib.wbGain(j);
            gain.red = static_cast<uint32_t>(std::lround(kImgUnityGain / std::max(0.05, scene.sample.redRatio)));
            gain.green = kImgUnityGain;
            gain.blue = static_cast<uint32_t>(std::lround(kImgUnityGain / std::max(0.05, scene.sample.blueRatio)));
            lib.setWbGain(j, gain);
        }
        uint32_t exposures = std::min(kImgMaxExposures, std::max(1u, channels[j].hdrExposureCount & 7));
        writeChannel(out + j * kImgAaaChannelArea, scene, lib.wbGain(j), exposures);
        sources += sourceNote(j, scene);
    }
    ++lib.m_frames;
    return call.ok(0, sources);
}
