#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Builds a zip archive holding a single file. The bytes depend only on the entry's name and
// content (fixed timestamp, fixed attributes, no extra fields, deflate at a fixed level), so
// a rebuild of the firmware image gives byte-identical archives.
// Returns 0 on success, -1 when compression fails or a size does not fit a classic zip.
int buildZipArchive(const std::string& entryName, const std::string& content, std::vector<uint8_t>& archive);
