// What makes a firmware package trusted before any byte of it reaches the file system.
//
// A package is a ZIP archive followed by an Ed25519 signature over the archive's bytes
// and a fixed trailer:
//
//   archive (N bytes) | signature (64 bytes) | PackageTrailer (16 bytes)
//
// The public key that signatures are checked against is a PEM file in the camera root
// (DEXMOREL_FIRMWARE_KEY, default "/root/firmware_key.pem"); without it no package is
// taken. tools/firmware-sign makes packages from a ZIP and a private key.
//
// A signed archive must still not reach outside the folder it is unpacked in: every
// entry is a plain relative path to a file or a folder (no "..", no absolute path, no
// link, no device), and the local headers name the same paths as the central directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace firmware {

constexpr size_t kSignatureSize = 64;
constexpr char kTrailerMagic[8] = {'V', 'K', 'F', 'W', 'S', 'I', 'G', '1'};

// Little-endian, the last 16 bytes of a package.
struct PackageTrailer {
    char magic[8];          // kTrailerMagic
    uint32_t archiveSize;   // N
    uint32_t signatureSize; // kSignatureSize
};
static_assert(sizeof(PackageTrailer) == 16, "PackageTrailer size");
static_assert(offsetof(PackageTrailer, archiveSize) == 8, "PackageTrailer layout");
static_assert(offsetof(PackageTrailer, signatureSize) == 12, "PackageTrailer layout");
static_assert(std::is_trivially_copyable<PackageTrailer>::value, "PackageTrailer travels as raw bytes");

constexpr size_t kPackageOverhead = kSignatureSize + sizeof(PackageTrailer);

constexpr const char* kKeySetting = "DEXMOREL_FIRMWARE_KEY";
constexpr const char* kDefaultKeyPath = "/root/firmware_key.pem";

// The trusted public key's PEM text from the camera root; -1 (and `fault`) when there is
// none.
int readTrustedKey(std::string& pem, std::string& fault);

// 0 when `package` ends in a well-formed trailer and a signature by `publicKeyPem` over
// the archive before it, and the archive's entries are all safe to unpack; `archiveSize`
// is then N. -1 with a short `fault` text otherwise.
int checkPackage(const uint8_t* package, size_t size, const std::string& publicKeyPem,
                 size_t& archiveSize, std::string& fault);

// The signature part alone: 0 when `signature` (64 bytes) is `publicKeyPem`'s Ed25519
// signature over `data`.
int verifySignature(const uint8_t* data, size_t size, const uint8_t* signature,
                    const std::string& publicKeyPem, std::string& fault);

// The archive part alone: 0 when it is a ZIP archive whose every entry stays inside the
// folder it is unpacked in.
int checkArchiveEntries(const uint8_t* archive, size_t size, std::string& fault);

} // namespace firmware
