// Image settings: the parser and the table writes behind each key.
#define DLOG_CATEGORY dlog::Category::Control
#include "aaa/ImageSettings.h"

#include "aaa/TuningTables.h"
#include "log/Log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace aaa {

namespace {

using Tokens = std::vector<std::string>;

// The table of `entry`, writable: the tables are the program's own, the library only
// reads them. nullptr when the channel has none (not on ISP pipeline 2).
uint8_t* tableOf(ImgAdjPointerTable* table, uint32_t entry)
{
    return static_cast<uint8_t*>(const_cast<void*>(table->entry[entry]));
}

// `word` counts 32-bit words, not bytes. The copy goes through memcpy because the tables are plain
// byte arrays with no promised alignment for an int32_t.
void putWord(uint8_t* table, size_t word, int32_t value)
{
    std::memcpy(table + word * 4, &value, sizeof(value));
}

// A word of each of the 16 levels: `firstWord` + `stride` x level.
struct LevelKey {
    const char* key;
    uint32_t entry;
    size_t firstWord;
    // Counted in words, like `firstWord`: li_demosaic.grad_clip_thresh at level 3 is word 24 + 8 x
    // 3 = 48, which putWord turns into byte 192.
    size_t stride;
};
constexpr LevelKey kLevelKeys[] = {
    {"li_anti_aliasing.enable", kAdjAntiAliasing, 22, 4},
    {"li_demosaic.activity_thresh", kAdjDemosaic, 22, 8},
    {"li_demosaic.activity_difference_thresh", kAdjDemosaic, 23, 8},
    {"li_demosaic.grad_clip_thresh", kAdjDemosaic, 24, 8},
    {"li_demosaic.grad_noise_thresh", kAdjDemosaic, 25, 8},
    {"chroma_scale.enable", kAdjChromaScale, 22, 8},
    {"li_chroma_median_filter.enable", kAdjChromaMedian, 22, 8},
    {"li_chroma_filter.enable", kAdjChromaFilter, 22, 8},
    {"final_sharpen_noise_filter_both.enable", kAdjFinalSharpen, 22, 8},
    {"video_mctf.enable", kAdjMctf, 22, 256},
};

struct CurveKey {
    const char* key;
    // A byte offset into the tone-curve table, unlike the word positions of LevelKey.
    size_t at;
};
constexpr CurveKey kCurveKeys[] = {
    {"tone_curve.curve_red", kToneCurveRedAt},
    {"tone_curve.curve_green", kToneCurveGreenAt},
    {"tone_curve.curve_blue", kToneCurveBlueAt},
};

// The order is row by row and must stay so: the position found here is the coefficient number
// applyMatrix writes to, so m21, at position 3, lands 6 bytes into the matrix.
constexpr const char* kMatrixKeys[9] = {
    "rgb_to_yuv_matrix.m11", "rgb_to_yuv_matrix.m12", "rgb_to_yuv_matrix.m13",
    "rgb_to_yuv_matrix.m21", "rgb_to_yuv_matrix.m22", "rgb_to_yuv_matrix.m23",
    "rgb_to_yuv_matrix.m31", "rgb_to_yuv_matrix.m32", "rgb_to_yuv_matrix.m33",
};

// Tokens at single spaces; runs of spaces give no empty tokens.
Tokens splitLine(const std::string& line)
{
    Tokens tokens;
    size_t start = 0;
    // `start` moves past `end` on each round, so it reaches size + 1 after the last token and the
    // loop ends, with or without a trailing space.
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            tokens.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

bool parseValue(const std::string& token, long* value)
{
    // strtol sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good number.
    errno = 0;
    char* end = nullptr;
    *value = std::strtol(token.c_str(), &end, 10);
    // Rejects a token without digits, one with something behind the number ("12x"), and a value
    // that would not survive the cast to int32_t where long is wider.
    return errno == 0 && end != token.c_str() && *end == '\0' && *value >= INT32_MIN && *value <= INT32_MAX;
}

void applyLevels(const LevelKey& key, ImgAdjPointerTable* table, long value)
{
    uint8_t* bytes = tableOf(table, key.entry);
    if (bytes == nullptr)
        return;
    for (uint32_t level = 0; level < kAdjLevels; ++level)
        putWord(bytes, key.firstWord + key.stride * level, static_cast<int32_t>(value));
}

void applyCurve(const CurveKey& key, ImgAdjPointerTable* table, const std::vector<long>& points)
{
    uint8_t* bytes = tableOf(table, kAdjToneCurve);
    if (bytes == nullptr)
        return;
    // A curve with fewer points than the table holds changes only its first ones; the others keep
    // their values.
    for (size_t i = 0; i < points.size() && i < kToneCurvePoints; ++i) {
        const uint16_t point = static_cast<uint16_t>(points[i]);
        std::memcpy(bytes + key.at + 2 * i, &point, sizeof(point));
    }
}

void applyMatrix(size_t coefficient, ImgAdjPointerTable* table, long value)
{
    uint8_t* bytes = tableOf(table, kAdjRgbToYuv);
    if (bytes == nullptr)
        return;
    const int16_t word = static_cast<int16_t>(value);
    // Each entry gets the same coefficient, in the scale of the default matrix, where 1024 is 1.0:
    // a value of 512 means 0.5.
    for (size_t entry = 0; entry < kRgbToYuvEntries; ++entry)
        std::memcpy(bytes + entry * kRgbToYuvEntryStride + kRgbToYuvMatrixAt + 2 * coefficient, &word, sizeof(word));
}

bool isComment(const std::string& token)
{
    // splitLine gives no empty tokens, so there is a first character to read.
    return token[0] == '#';
}

void applyLine(const std::string& path, size_t lineNumber, const Tokens& tokens, ImgAdjPointerTable* table,
               uint32_t* ccIndex)
{
    const std::string& key = tokens[0];
    // A key has one value and what follows it is the writer's own (a remark, say); only a
    // tone curve takes every number up to the end of the line or to a remark.
    size_t valueEnd = 2;
    for (const CurveKey& curve : kCurveKeys)
        if (key == curve.key)
            valueEnd = tokens.size();
    // Lowering `valueEnd` to the remark also ends the loop. "tone_curve.curve_red 10 20 # old" has
    // five tokens; `valueEnd` drops from 5 to 3, leaving 10 and 20.
    for (size_t i = 1; i < valueEnd && i < tokens.size(); ++i)
        if (isComment(tokens[i]))
            valueEnd = i;
    // Both tests are needed: `valueEnd` is still 2 for a plain key standing alone, and it is 1
    // when a remark follows the key directly.
    if (tokens.size() < 2 || valueEnd < 2) {
        dlog::print("%s:%zu: %s has no value", path.c_str(), lineNumber, key.c_str());
        return;
    }
    // All values are parsed before anything is written, so a bad number late in a curve leaves the
    // table untouched. This comes before the key is looked up, so an unknown key with a bad value
    // is reported too, while one with a number passes silently.
    std::vector<long> values;
    for (size_t i = 1; i < valueEnd; ++i) {
        long value = 0;
        if (!parseValue(tokens[i], &value)) {
            dlog::print("%s:%zu: %s: \"%s\" is not a number", path.c_str(), lineNumber, key.c_str(),
                        tokens[i].c_str());
            return;
        }
        values.push_back(value);
    }

    for (const CurveKey& curve : kCurveKeys) {
        if (key != curve.key)
            continue;
        if (values.size() > kToneCurvePoints)
            dlog::print("%s:%zu: %s has %zu points, the curve holds %zu; the rest is ignored", path.c_str(),
                        lineNumber, key.c_str(), values.size(), kToneCurvePoints);
        applyCurve(curve, table, values);
        return;
    }
    for (const LevelKey& level : kLevelKeys) {
        if (key == level.key) {
            applyLevels(level, table, values[0]);
            return;
        }
    }
    for (size_t n = 0; n < 9; ++n) {
        if (key == kMatrixKeys[n]) {
            applyMatrix(n, table, values[0]);
            return;
        }
    }
    if (key == "color_correction.three_d_idx") {
        // An index outside the range leaves `ccIndex` as it was, be it the caller's value or one
        // from an earlier line.
        if (values[0] < 1 || values[0] > long(kImgColorCorrectionFiles)) {
            dlog::print("%s:%zu: %s %ld: the 3D tables are numbered 1 to %u", path.c_str(), lineNumber,
                        key.c_str(), values[0], kImgColorCorrectionFiles);
            return;
        }
        *ccIndex = static_cast<uint32_t>(values[0]);
    }
}

} // namespace

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // An empty `from` matches at every position, so the loop below would never end.
    if (from.empty())
        return;
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Digits only: a sign, a space or an empty text gives false. The length is not limited, so a true
// result may still overflow an integer.
bool isDecimalNumber(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Lines apply in file order, so the last one for a key wins. The writes go to the storage the
// entries point at; for the built-in tables that is shared by every pointer table filled from it
// and lasts until resetTuningTables.
int loadImageSettings(const std::string& path, ImgAdjPointerTable* table, uint32_t* ccIndex)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With CRLF line ends the last token would keep its "\r", and parseValue would refuse it as
    // trailing text.
    replaceAll(text, "\r", "");

    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Counted before any line is skipped, so blank lines and remarks count and the messages
        // give the line's real place in the file.
        ++lineNumber;
        const Tokens tokens = splitLine(text.substr(start, end - start));
        start = end + 1;
        // The value of color_correction.reg_path is passed over here because applyLine would try
        // to parse it as a number.
        if (tokens.empty() || isComment(tokens[0]) || tokens[0] == "color_correction.reg_path")
            continue;
        applyLine(path, lineNumber, tokens, table, ccIndex);
    }
    return 1;
}

bool hasEqualLumaWeights(const ImgAdjPointerTable& table)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(table.entry[kAdjRgbToYuv]);
    if (bytes == nullptr)
        return false;
    // The first matrix row, m11 to m13. The default 306, 601, 117 gives false; a settings file
    // that sets all three to one value gives true.
    int16_t weights[3];
    std::memcpy(weights, bytes + kRgbToYuvMatrixAt, sizeof(weights));
    return weights[0] == weights[1] && weights[1] == weights[2];
}

} // namespace aaa
