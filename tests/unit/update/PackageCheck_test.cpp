/*
 * Checks which packages and keys are accepted, by calling the firmware functions directly without
 * a server. Archives are built in memory, then cut or changed and passed to checkArchiveEntries,
 * or signed by a Signer and passed to checkPackage; the last test loads the trusted key from the
 * sandbox. Refusal is expected as -1 with a reason in `fault`, acceptance as 0 with `fault` left
 * empty.
 */
#include "update/PackageCheck.h"

#include "update/PackageFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using package_test::Entry;
using package_test::Signer;
using package_test::zipArchive;

// Points into the string without copying, so the string must outlive the pointer and stay
// unchanged.
const uint8_t* bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(PackageEntries, OnlyPathsThatStayInsideTheFolderPass)
{
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool safe;
    };
    // The dots in "a..b/..c" belong to longer names, so it passes, while a path part that is
    // exactly ".." is refused at the start or further in. The link and the device have harmless
    // names and are refused for their mode. An archive without entries passes here.
    const std::vector<Case> cases = {
        {"files and folders", {{"update.sh", "#!/bin/sh\n"}, {"bin/", "", S_IFDIR | 0755}, {"bin/tool", "x"}}, true},
        {"a name with dots that is no parent", {{"a..b/..c", "x"}}, true},
        {"no entries", {}, true},
        {"parent folder", {{"../update.sh", "x"}}, false},
        {"parent folder further in", {{"bin/../../root/x", "x"}}, false},
        {"just the parent", {{"..", "x"}}, false},
        {"absolute path", {{"/root/update.sh", "x"}}, false},
        {"backslash", {{"..\\update.sh", "x"}}, false},
        {"empty name", {{"", "x"}}, false},
        {"link", {{"update.sh", "/bin/sh", S_IFLNK | 0777}}, false},
        {"device", {{"disk", "", S_IFBLK | 0600}}, false},
        {"local header names another path", {{"update.sh", "x", S_IFREG | 0644, "../update.sh"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = zipArchive(c.entries);
        std::string fault;
        EXPECT_EQ(firmware::checkArchiveEntries(bytes(archive), archive.size(), fault), c.safe ? 0 : -1);
        EXPECT_EQ(fault.empty(), c.safe) << fault;
    }
}

TEST(PackageEntries, BrokenArchivesAreRefused)
{
    const std::string good = zipArchive({{"a", "x"}, {"b", "y"}});
    struct Case {
        const char* what;
        std::string archive;
    };
    std::string badDirectory = good;
    // Without a comment, a zip's end record is its last 22 bytes, and the directory offset is the
    // little-endian field at 16 within it. Only the lowest byte of that offset is replaced.
    badDirectory[good.size() - 22 + 16] = '\x7f'; // central directory offset past its end
    std::string encrypted = good;
    // The flags of a central directory entry start 8 bytes after its signature, and bit 0 marks
    // encryption. find() stops at the first entry, so one encrypted entry is enough to refuse the
    // archive.
    encrypted[good.find(std::string("PK\x01\x02", 4)) + 8] = 1;
    // The archive cut into its directory keeps its first 40 bytes and an intact end record, so the
    // record is found but describes a directory that is no longer there.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not a zip", std::string(100, 'x')},
        {"cut before its end record", good.substr(0, good.size() - 1)},
        {"cut into the central directory", good.substr(0, 40) + good.substr(good.size() - 22)},
        {"directory offset out of range", badDirectory},
        {"encrypted entry", encrypted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string fault;
        EXPECT_EQ(firmware::checkArchiveEntries(bytes(c.archive), c.archive.size(), fault), -1);
        EXPECT_FALSE(fault.empty());
    }
}

class PackageSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ready());
        ASSERT_TRUE(m_trusted.ready());
        ASSERT_TRUE(m_stranger.ready());
    }

    // Also checks the size output on every call: the package without its overhead on success,
    // still 0 on refusal. It uses EXPECT because gtest's ASSERT macros need a function returning
    // void.
    int check(const std::string& package, const std::string& key, std::string& fault)
    {
        size_t archiveSize = 0;
        const int result = firmware::checkPackage(bytes(package), package.size(), key, archiveSize, fault);
        EXPECT_EQ(archiveSize, result == 0 ? package.size() - firmware::kPackageOverhead : 0u);
        return result;
    }

    // Declared before the signers, which are constructed from it in declaration order.
    SandboxRoot m_root;
    Signer m_trusted{m_root, "trusted", true};
    Signer m_stranger{m_root, "stranger", false};
};

TEST_F(PackageSignature, OnlyAnIntactPackageSignedByTheTrustedKeyPasses)
{
    const std::string archive = zipArchive({{"update.sh", "#!/bin/sh\nexit 0\n"}});
    const std::string package = m_trusted.sign(archive);
    ASSERT_EQ(package.size(), archive.size() + firmware::kPackageOverhead);
    const std::string key = m_trusted.publicKey();

    std::string ecKey;
    // Makes a well-formed public key of another type, so that the refusal is about the algorithm
    // and not the PEM format. Needs the openssl tool.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
                           "openssl pkey -pubout -out '" + m_root.file("/var/lib/keys/ec.pem") + "' 2>/dev/null").c_str()),
              0);
    ecKey = m_root.read("/var/lib/keys/ec.pem");

    // Returns a changed copy, so each case starts from the same intact package.
    auto flipped = [&](size_t at) {
        std::string copy = package;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    struct Case {
        const char* what;
        std::string package;
        std::string key;
        const char* fault; // nullptr: passes
    };
    // A package is the archive, then the signature, then this trailer. Offset archive.size() + 5
    // is therefore in the signature, and cutting one byte at the front leaves the trailer whole
    // but its archive size off by one. The last kPackageOverhead bytes alone have a trailer but no
    // archive, hence "package too short".
    const size_t trailer = package.size() - sizeof(firmware::PackageTrailer);
    const std::vector<Case> cases = {
        {"as signed", package, key, nullptr},
        {"one archive bit changed", flipped(10), key, "bad signature"},
        {"one signature bit changed", flipped(archive.size() + 5), key, "bad signature"},
        {"signed by another key", m_stranger.sign(archive), key, "bad signature"},
        {"the key is no Ed25519 key", package, ecKey, "the trusted key is not an Ed25519 public key"},
        {"the key is garbage", package, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "the trusted key is not an Ed25519 public key"},
        {"no trailer", archive, key, "no signature trailer"},
        {"trailer magic changed", flipped(trailer), key, "no signature trailer"},
        {"archive size in the trailer changed", flipped(trailer + 8), key, "no signature trailer"},
        {"cut short", package.substr(0, package.size() - 1), key, "no signature trailer"},
        {"cut at the front", package.substr(1), key, "no signature trailer"},
        {"only a trailer's worth", package.substr(package.size() - firmware::kPackageOverhead), key,
         "package too short"},
        {"signed but unsafe", m_trusted.sign(zipArchive({{"../update.sh", "x"}})), key,
         "unsafe entry \"../update.sh\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string fault;
        EXPECT_EQ(check(c.package, c.key, fault), c.fault == nullptr ? 0 : -1);
        EXPECT_EQ(fault, c.fault == nullptr ? "" : c.fault);
    }
}

// Without the setting the default file is read, which holds the trusted signer's key. The
// setting's path is taken inside the sandbox root. It is an environment variable shared by the
// whole process, so it is removed at the end for the tests that follow.
TEST_F(PackageSignature, TheTrustedKeyIsTheCameraFileTheSettingNames)
{
    std::string pem;
    std::string fault;
    ASSERT_EQ(firmware::readTrustedKey(pem, fault), 0);
    EXPECT_EQ(pem, m_trusted.publicKey());

    ::setenv(firmware::kKeySetting, "/var/lib/keys/stranger/public.pem", 1);
    EXPECT_EQ(firmware::readTrustedKey(pem, fault), 0);
    EXPECT_EQ(pem, m_stranger.publicKey());
    ::setenv(firmware::kKeySetting, "/var/lib/keys/none.pem", 1);
    EXPECT_EQ(firmware::readTrustedKey(pem, fault), -1);
    EXPECT_EQ(fault, "no trusted key");
    ::unsetenv(firmware::kKeySetting);
}

} // namespace
