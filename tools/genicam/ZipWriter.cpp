/*
 * Packs one named byte string into a zip archive built in memory. buildZipArchive checks the
 * sizes, has deflateRaw compress the content in a single call, then appends the local header, the
 * data, one central directory entry and the end record. The order of the appends matters, because
 * the directory's offset and size are taken from the archive's length as it grows.
 */
#include "ZipWriter.h"

#define ZLIB_CONST
#include <zlib.h>

#include <limits>

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054B50;
constexpr uint16_t kVersionNeededDeflate = 20;
// The high byte, 3, names Unix as the host system, which tells readers to take the upper half of
// the external attributes as a file mode.
constexpr uint16_t kVersionMadeByUnix = (3u << 8) | 20u;
constexpr uint16_t kMethodDeflate = 8;
// MS-DOS time fields: 1980-01-01 00:00:00, the earliest a zip can express.
constexpr uint16_t kDosTime = 0;
// Month and day count from 1, so the earliest date is 0x0021 and not zero.
constexpr uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;
constexpr uint32_t kExternalAttributes = 0100644u << 16;  // regular file, rw-r--r--
constexpr int kDeflateLevel = 9;
constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib header, as zip wants
constexpr int kDeflateMemLevel = 8;

void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Low half first, so 0x04034B50 comes out as the bytes 50 4B 03 04 whatever the host's byte order.
void put32(std::vector<uint8_t>& out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value));
    put16(out, static_cast<uint16_t>(value >> 16));
}

void putBytes(std::vector<uint8_t>& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

int deflateRaw(const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    z_stream stream{};
    if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return -1;
    }
    // The bound covers the worst case for the settings given to deflateInit2, so the one Z_FINISH
    // call below has room to complete, even when the data does not shrink.
    output.resize(deflateBound(&stream, static_cast<uLong>(input.size())));
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? 0 : -1;
}

}  // namespace

int buildZipArchive(const std::string& entryName, const std::string& content, std::vector<uint8_t>& archive)
{
    archive.clear();
    // The name length must fit a 16-bit field. A 32-bit size of 0xFFFFFFFF is the zip64 marker,
    // hence >= for the content. A failure here leaves the archive empty.
    if (entryName.empty() || entryName.size() > std::numeric_limits<uint16_t>::max() ||
        content.size() >= std::numeric_limits<uint32_t>::max() ||
        content.size() > std::numeric_limits<uInt>::max()) {
        return -1;
    }
    const std::vector<uint8_t> raw(content.begin(), content.end());
    std::vector<uint8_t> compressed;
    // Staying below half the 32-bit range leaves room for the headers and both copies of the name,
    // so the directory offset cannot overflow.
    if (deflateRaw(raw, compressed) != 0 || compressed.size() >= std::numeric_limits<uint32_t>::max() / 2) {
        return -1;
    }
    // Zip wants the checksum of the uncompressed bytes.
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, raw.data(), static_cast<uInt>(raw.size())));
    const uint32_t compressedSize = static_cast<uint32_t>(compressed.size());
    const uint32_t size = static_cast<uint32_t>(raw.size());
    const uint16_t nameLength = static_cast<uint16_t>(entryName.size());

    put32(archive, kLocalHeaderSignature);
    put16(archive, kVersionNeededDeflate);
    put16(archive, 0);  // flags: sizes are known, no data descriptor
    put16(archive, kMethodDeflate);
    put16(archive, kDosTime);
    put16(archive, kDosDate);
    put32(archive, crc);
    put32(archive, compressedSize);
    put32(archive, size);
    put16(archive, nameLength);
    put16(archive, 0);  // extra field length
    putBytes(archive, entryName);
    archive.insert(archive.end(), compressed.begin(), compressed.end());

    // Equals 30 header bytes plus name and data: an 8-character name with 100 compressed bytes
    // gives 138.
    const uint32_t centralDirectoryOffset = static_cast<uint32_t>(archive.size());
    put32(archive, kCentralHeaderSignature);
    put16(archive, kVersionMadeByUnix);
    put16(archive, kVersionNeededDeflate);
    put16(archive, 0);
    put16(archive, kMethodDeflate);
    put16(archive, kDosTime);
    put16(archive, kDosDate);
    put32(archive, crc);
    put32(archive, compressedSize);
    put32(archive, size);
    put16(archive, nameLength);
    put16(archive, 0);  // extra field length
    put16(archive, 0);  // comment length
    put16(archive, 0);  // disk number start
    put16(archive, 0);  // internal attributes
    put32(archive, kExternalAttributes);
    put32(archive, 0);  // offset of the local header
    putBytes(archive, entryName);
    // Must be taken before the end record is appended; the 8-character name gives 46 + 8 = 54.
    const uint32_t centralDirectorySize = static_cast<uint32_t>(archive.size()) - centralDirectoryOffset;

    put32(archive, kEndOfCentralDirectorySignature);
    put16(archive, 0);  // this disk
    put16(archive, 0);  // disk with the central directory
    put16(archive, 1);  // entries on this disk
    put16(archive, 1);  // entries in all
    put32(archive, centralDirectorySize);
    put32(archive, centralDirectoryOffset);
    put16(archive, 0);  // comment length
    return 0;
}
