#pragma once
#include <cstdint>
#include <string>

// Feature areas that only some camera models have.
enum : uint32_t {
    kAreaMotorisedLens = 1u << 0,
    kAreaPictureInPicture = 1u << 1,  // the window registers and the thermal colouring range
};

struct ArchiveInfo
{
    const char* fileStem;   // the archive is <stem>.zip and holds <stem>.xml
    const char* modelName;  // ModelName of the description
    const char* toolTip;
    uint32_t areas;
};

extern const ArchiveInfo kArchives[];
extern const int kArchiveCount;

// Builds the GenApi description of one archive from the register table. Returns 0, or -1
// with a message in `error` when a register cannot be placed (an address no category
// covers, a feature name used twice), so that a register added without a place here
// breaks the build instead of silently missing from the description.
int buildGenApiXml(const ArchiveInfo& archive, std::string& xml, std::string& error);

// `text` as XML character data or a quoted attribute value: the five markup characters
// replaced by their entity references.
std::string xmlEscape(const std::string& text);
