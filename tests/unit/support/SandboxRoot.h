// A sandbox laid out by the project's own make-sandbox (stand-ins, the real tools it
// links, the boot flash as a file), for tests that run the daemon's shell commands.
// CAMERA_ROOT points at it while it lives.
#pragma once

#include "platform/Root.h"
#include "support/RootFiles.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

class SandboxRoot : public RootFiles {
public:
    SandboxRoot()
    {
        char pattern[] = "/tmp/camroot.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        m_path = pattern;
        const std::string source = __FILE__;
        const std::string tool =
            source.substr(0, source.rfind("/tests/unit/")) + "/sandbox/make-sandbox";
        const std::string command = "'" + tool + "' '" + m_path + "' > /dev/null";
        m_ready = std::system(command.c_str()) == 0;
        enter();
    }
    ~SandboxRoot()
    {
        leave();
        if (!m_path.empty() && std::system(("rm -rf '" + m_path + "'").c_str()) != 0) {
        }
    }
    SandboxRoot(const SandboxRoot&) = delete;
    SandboxRoot& operator=(const SandboxRoot&) = delete;

    bool ready() const { return m_ready; }

private:
    bool m_ready = false;
};
