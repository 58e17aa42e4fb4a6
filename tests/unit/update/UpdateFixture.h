// A sandboxed camera with a trusted firmware key, for the updater and service tests.
#pragma once

#include "support/CommandRecorder.h"
#include "support/SandboxRoot.h"
#include "update/FirmwareUpdater.h"
#include "update/PackageFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace package_test {

inline std::string fixture(const char* name)
{
    std::ifstream in(sourceDir() + "/tests/unit/update/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool pathExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// True when a command line that unpacks, copies or runs anything of a package was run.
inline bool touchedPackage(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        if (line.find("unzip") != std::string::npos || line.find("/bin/cp") != std::string::npos ||
            line.find(".sh") != std::string::npos)
            return true;
    }
    return false;
}

class UpdateSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ready());
        ASSERT_TRUE(m_signer.ready());
    }

    // The updater holding `package` whole, as after its last piece.
    void load(FirmwareUpdater& updater, const std::string& package)
    {
        ASSERT_EQ(updater.allocate(static_cast<uint32_t>(package.size())), 1);
        ASSERT_TRUE(updater.copyPackage(reinterpret_cast<const uint8_t*>(package.data())));
    }
    std::string signedPackage(const std::vector<Entry>& entries) { return m_signer.sign(zipArchive(entries)); }

    SandboxRoot m_root;
    Signer m_signer{m_root, "trusted", true};
    CommandRecorder m_commands;
};

} // namespace package_test
