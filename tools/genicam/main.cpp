// Writes the GenICam description archives that the camera's file system ships:
//   genicam_gen <output directory> [archive stem ...]
// Without stems it writes all of them. Each archive <stem>.zip holds <stem>.xml; the XML is
// also written beside it for inspection.
#include "GenApiXml.h"
#include "ZipWriter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns 0 only if the whole buffer was written and the close succeeded. The directory in the
// path must already exist, because fopen does not create it.
int writeFile(const std::string& path, const void* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "genicam_gen: cannot create %s\n", path.c_str());
        return -1;
    }
    // An empty buffer skips fwrite, since its data pointer may be null, and still leaves an empty
    // file.
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // Close even after a failed write so the handle is released. Buffered bytes may reach the disk
    // only here, so a full disk can first show up as a close error.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "genicam_gen: cannot write %s\n", path.c_str());
        return -1;
    }
    return 0;
}

// Builds the XML and the zip in memory before opening a file, so a failure in either step leaves
// earlier output untouched. The XML is written first; if the zip then fails, the new XML stays.
int writeArchive(const ArchiveInfo& archive, const std::string& directory)
{
    std::string xml;
    std::string error;
    if (buildGenApiXml(archive, xml, error) != 0) {
        std::fprintf(stderr, "genicam_gen: %s: %s\n", archive.fileStem, error.c_str());
        return -1;
    }
    const std::string xmlName = std::string(archive.fileStem) + ".xml";
    std::vector<uint8_t> zip;
    if (buildZipArchive(xmlName, xml, zip) != 0) {
        std::fprintf(stderr, "genicam_gen: %s: compression failed\n", archive.fileStem);
        return -1;
    }
    if (writeFile(directory + "/" + xmlName, xml.data(), xml.size()) != 0) {
        return -1;
    }
    return writeFile(directory + "/" + archive.fileStem + ".zip", zip.data(), zip.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: genicam_gen <output directory> [archive stem ...]\n");
        return 2;
    }
    const std::string directory = argv[1];
    int failures = 0;
    if (argc == 2) {
        for (int i = 0; i < kArchiveCount; ++i) {
            // The comparison turns a -1 result into 1, so failures counts upwards and the
            // remaining archives are still written.
            failures += writeArchive(kArchives[i], directory) != 0;
        }
        return failures == 0 ? 0 : 1;
    }
    for (int arg = 2; arg < argc; ++arg) {
        const ArchiveInfo* archive = nullptr;
        for (int i = 0; i < kArchiveCount; ++i) {
            // Stems must match exactly, including case and without an extension.
            if (std::strcmp(kArchives[i].fileStem, argv[arg]) == 0) {
                archive = &kArchives[i];
            }
        }
        if (archive == nullptr) {
            std::fprintf(stderr, "genicam_gen: unknown archive %s\n", argv[arg]);
            // An unknown stem does not stop the run: with one unknown and one good stem, the good
            // archive is written and the exit code is 1.
            ++failures;
            continue;
        }
        failures += writeArchive(*archive, directory) != 0;
    }
    return failures == 0 ? 0 : 1;
}
