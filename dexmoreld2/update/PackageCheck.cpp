// Signature, trailer and archive-entry checks of firmware packages.
#include "update/PackageCheck.h"

#include "platform/Root.h"
#include "platform/Settings.h"
#include "util/ByteOrder.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>

namespace firmware {

namespace {

// Decides whether a firmware package may be unpacked. checkPackage() reads the trailer at the end,
// verifies the signature over the archive with the PEM text its caller passes, and only then has
// checkArchiveEntries() parse the ZIP structure. That parser finds the end record, walks the
// central directory and compares each entry with its local header. The functions share no state:
// they return 0, or -1 with the reason in `fault`.
constexpr uint32_t kEndOfDirectorySignature = 0x06054b50;
constexpr uint32_t kDirectoryEntrySignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kEndOfDirectorySize = 22;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint8_t kMadeOnUnix = 3;

using byteorder::le16;
using byteorder::le32;

// A path that unzip would place inside its target folder and nowhere else.
bool safeEntryName(const std::string& name)
{
    // A NUL would end the name early for C string functions, so the path checked here and the path
    // used later could differ.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // The bound is inclusive so that the empty piece after a trailing slash is a valid position:
    // for "a/" start reaches 2, which compare() still accepts. Whole components are compared, so
    // "a..b" passes while "a/../b" fails at start 2.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Files and folders only: a link could point anywhere, and whatever is unpacked through
// it lands there.
bool plainEntryType(uint16_t madeBy, uint32_t externalAttributes)
{
    // The high byte names the system whose attribute format applies; the upper attribute half is
    // read as a Unix mode for kMadeOnUnix alone.
    if ((madeBy >> 8) != kMadeOnUnix)
        return true;
    const uint32_t type = (externalAttributes >> 16) & S_IFMT;
    // Zero means the archiver recorded no file type. 0x81A40000 gives S_IFREG and passes;
    // 0xA1FF0000 gives a symbolic link and is refused.
    return type == 0 || type == S_IFREG || type == S_IFDIR;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

// Fails only when the file cannot be opened, leaving `pem` untouched. The text is not parsed here:
// an empty or malformed key is reported by verifySignature().
int readTrustedKey(std::string& pem, std::string& fault)
{
    const std::string path = platform::rootPath(platform::textSetting(kKeySetting, kDefaultKeyPath));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fault = "no trusted key";
        return -1;
    }
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return 0;
}

int verifySignature(const uint8_t* data, size_t size, const uint8_t* signature,
                    const std::string& publicKeyPem, std::string& fault)
{
    // The BIO reads the string's own memory without copying it, so `publicKeyPem` must stay
    // unchanged while `bio` lives.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fault = "the trusted key is not an Ed25519 public key";
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so no digest is named and the data goes through the one-shot
    // call. Only 1 means a match: both 0 and negative results are failures.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature, kSignatureSize, data, size) != 1) {
        fault = "bad signature";
        return -1;
    }
    return 0;
}

int checkArchiveEntries(const uint8_t* archive, size_t size, std::string& fault)
{
    // Set up front for the structural returns below; the entry checks replace it with a text
    // naming the entry, and success clears it.
    fault = "not a ZIP archive";
    if (size < kEndOfDirectorySize)
        return -1;
    // The end record is the last thing in the archive, behind its own comment.
    size_t end = size - kEndOfDirectorySize;
    // The comment length is a 16-bit field, which bounds the backward search. For 100000 bytes it
    // runs from 99978 down to 34443.
    const size_t lowest = end > kMaxCommentSize ? end - kMaxCommentSize : 0;
    for (;; --end) {
        // The signature bytes may also occur inside the comment, so a match counts only if its
        // comment length reaches exactly to the end of the archive.
        if (le32(archive + end) == kEndOfDirectorySignature &&
            end + kEndOfDirectorySize + le16(archive + end + 20) == size)
            break;
        // Tested before the decrement: `end` is unsigned and would wrap when `lowest` is 0.
        if (end == lowest)
            return -1;
    }
    const uint8_t* record = archive + end;
    const uint16_t entries = le16(record + 10);
    const uint32_t directorySize = le32(record + 12);
    const uint32_t directoryOffset = le32(record + 16);
    // Only single-disk archives without the ZIP64 marker values pass. The sum is taken in 64 bits
    // so that it cannot wrap, and it keeps the directory in front of the end record.
    if (le16(record + 4) != 0 || le16(record + 6) != 0 || le16(record + 8) != entries ||
        entries == 0xFFFF || directoryOffset == 0xFFFFFFFF ||
        static_cast<uint64_t>(directoryOffset) + directorySize > end)
        return -1;

    size_t at = directoryOffset;
    const size_t directoryEnd = static_cast<size_t>(directoryOffset) + directorySize;
    for (uint32_t i = 0; i < entries; ++i) {
        // The fixed part must fit before any of its fields is read; the variable part is checked
        // separately once its lengths are known.
        if (at + kDirectoryEntrySize > directoryEnd || le32(archive + at) != kDirectoryEntrySignature)
            return -1;
        const uint8_t* entry = archive + at;
        const uint16_t madeBy = le16(entry + 4);
        const uint16_t flags = le16(entry + 8);
        const size_t nameLength = le16(entry + 28);
        const size_t variable = nameLength + le16(entry + 30) + le16(entry + 32);
        const uint32_t localOffset = le32(entry + 42);
        if (at + kDirectoryEntrySize + variable > directoryEnd)
            return -1;
        const std::string name(reinterpret_cast<const char*>(entry + kDirectoryEntrySize), nameLength);
        if (!safeEntryName(name) || !plainEntryType(madeBy, le32(entry + 38))) {
            fault = "unsafe entry \"" + name + "\"";
            return -1;
        }
        if ((flags & kFlagEncrypted) != 0) {
            fault = "encrypted entry \"" + name + "\"";
            return -1;
        }
        // unzip takes a file's data from its local header: it must be the same path.
        if (static_cast<uint64_t>(localOffset) + kLocalHeaderSize + nameLength > directoryOffset ||
            le32(archive + localOffset) != kLocalHeaderSignature ||
            le16(archive + localOffset + 26) != nameLength ||
            std::memcmp(archive + localOffset + kLocalHeaderSize, name.data(), nameLength) != 0) {
            fault = "inconsistent entry \"" + name + "\"";
            return -1;
        }
        at += kDirectoryEntrySize + variable;
    }
    fault.clear();
    return 0;
}

int checkPackage(const uint8_t* package, size_t size, const std::string& publicKeyPem,
                 size_t& archiveSize, std::string& fault)
{
    archiveSize = 0;
    // At least one archive byte is required, which also keeps the size subtractions below from
    // wrapping.
    if (package == nullptr || size <= kPackageOverhead) {
        fault = "package too short";
        return -1;
    }
    PackageTrailer trailer;
    // Copied out because the trailer may start at an address not aligned for its 32-bit fields.
    std::memcpy(&trailer, package + size - sizeof(trailer), sizeof(trailer));
    if (std::memcmp(trailer.magic, kTrailerMagic, sizeof(kTrailerMagic)) != 0 ||
        trailer.signatureSize != kSignatureSize || trailer.archiveSize != size - kPackageOverhead) {
        fault = "no signature trailer";
        return -1;
    }
    const size_t archive = trailer.archiveSize;
    // The size check above ties the layout together: in a 1080-byte package the archive must be
    // 1000 bytes, with the signature at 1000 and the trailer at 1064.
    if (verifySignature(package, archive, package + archive, publicKeyPem, fault) != 0)
        return -1;
    if (checkArchiveEntries(package, archive, fault) != 0)
        return -1;
    // Set only after both checks pass, so a failed call leaves it at 0.
    archiveSize = archive;
    return 0;
}

} // namespace firmware
