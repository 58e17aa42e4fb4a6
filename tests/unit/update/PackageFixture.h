// Firmware packages for the update tests: ZIP archives built byte by byte (so that a test
// can make hostile ones, which no zip tool writes), signed with the project's host tool
// and a key pair made at run time with the openssl command.
#pragma once

#include "support/SandboxRoot.h"
#include "update/PackageCheck.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace package_test {

struct Entry {
    Entry(std::string entryName, std::string entryContent, uint32_t entryMode = S_IFREG | 0644,
          std::string entryLocalName = std::string())
        : name(std::move(entryName)), content(std::move(entryContent)), mode(entryMode),
          localName(std::move(entryLocalName))
    {
    }

    std::string name;
    std::string content;
    // Unix mode in the external attributes; S_IFLNK makes content the link's target.
    uint32_t mode = S_IFREG | 0644;
    // The name in the local header, when it differs from the central directory's.
    std::string localName;
};

inline uint32_t crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

inline void put32(std::string& out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A ZIP archive of stored (uncompressed) entries, made on Unix.
inline std::string zipArchive(const std::vector<Entry>& entries)
{
    std::string archive;
    std::string directory;
    for (const Entry& entry : entries) {
        const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
        const uint32_t offset = static_cast<uint32_t>(archive.size());
        const uint32_t crc = crc32(entry.content);
        const uint32_t size = static_cast<uint32_t>(entry.content.size());
        put32(archive, 0x04034b50);
        put16(archive, 10);
        put16(archive, 0);
        put16(archive, 0);
        put32(archive, 0x00210000); // 1980-01-01 00:00
        put32(archive, crc);
        put32(archive, size);
        put32(archive, size);
        put16(archive, static_cast<uint32_t>(localName.size()));
        put16(archive, 0);
        archive += localName;
        archive += entry.content;

        put32(directory, 0x02014b50);
        put16(directory, (3u << 8) | 30);
        put16(directory, 10);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0x00210000);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, static_cast<uint32_t>(entry.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, entry.mode << 16);
        put32(directory, offset);
        directory += entry.name;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<uint32_t>(entries.size()));
    put16(archive, static_cast<uint32_t>(entries.size()));
    put32(archive, static_cast<uint32_t>(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0);
    return archive;
}

inline std::string sourceDir()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/unit/"));
}

// An Ed25519 key pair in the sandbox's /var/lib/keys/<name>; a trusted one's public half
// is the camera's firmware key.
class Signer {
public:
    Signer(const SandboxRoot& root, const std::string& name, bool trusted) : m_root(root)
    {
        m_dir = root.file("/var/lib/keys/" + name);
        const std::string make = "mkdir -p '" + m_dir + "' && openssl genpkey -algorithm ed25519 -out '" +
                                 m_dir + "/private.pem' 2>/dev/null && openssl pkey -in '" + m_dir +
                                 "/private.pem' -pubout -out '" + m_dir + "/public.pem' 2>/dev/null";
        m_ready = std::system(make.c_str()) == 0;
        if (m_ready && trusted)
            m_ready = std::system(("cp '" + m_dir + "/public.pem' '" +
                                   root.file(firmware::kDefaultKeyPath) + "'").c_str()) == 0;
    }
    bool ready() const { return m_ready; }
    std::string publicKey() const { return m_root.read(relative("/public.pem")); }

    // The package the host tool makes of `archive`; empty when it failed.
    std::string sign(const std::string& archive) const
    {
        m_root.write(relative("/archive.zip"), archive);
        const std::string command = "'" + sourceDir() + "/tools/firmware-sign/sign-firmware' '" + m_dir +
                                    "/private.pem' '" + m_dir + "/archive.zip' '" + m_dir + "/package'";
        if (std::system(command.c_str()) != 0)
            return std::string();
        return m_root.read(relative("/package"));
    }

private:
    std::string relative(const std::string& file) const
    {
        return m_dir.substr(m_root.path().size()) + file;
    }

    const SandboxRoot& m_root;
    std::string m_dir;
    bool m_ready = false;
};

} // namespace package_test
