// The user's overrides of the built-in adjustment tables: "/root/image_settings.txt",
// one "key value..." per line, "#" lines and unknown keys skipped.
#pragma once

#include "platform/ImageLib.h"

#include <cstdint>
#include <string>

namespace aaa {

constexpr uint32_t kDefaultColorCorrectionIndex = 2;

// Reads the file at `path` (already resolved) and changes the tables of `table` in place;
// an entry that is not set is left alone. A line that cannot be applied (a key without
// a value, a value that is not a number, more tone-curve points than the table holds) is
// reported and, except for the surplus points, skipped. `ccIndex` gets the colour-
// correction index the file sets and is left as it is otherwise. 1 when the file was
// read, 0 when it does not exist.
int loadImageSettings(const std::string& path, ImgAdjPointerTable* table, uint32_t* ccIndex);

// Whether the first RGB-to-YUV entry weighs red, green and blue alike into luma.
bool hasEqualLumaWeights(const ImgAdjPointerTable& table);

// Helpers of the settings text.
void replaceAll(std::string& text, const std::string& from, const std::string& to);
bool isDecimalNumber(const std::string& text);

} // namespace aaa
