// A throw-away camera root for tests that touch files: CAMERA_ROOT points at a fresh
// directory for the life of the object, with the folders the daemon expects.
#pragma once

#include "platform/Root.h"
#include "support/RootFiles.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

class TempRoot : public RootFiles {
public:
    // Made in `parent` (a folder that exists).
    explicit TempRoot(const std::string& parent = "/tmp")
    {
        std::string pattern = parent + "/camroot.XXXXXX";
        // Without a root of its own the code under test would act on this machine's files.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_path = pattern;
        for (const char* dir : {"/root", "/tmp", "/etc", "/etc/nginx", "/dev", "/sys",
                                "/sys/class", "/sys/class/net", "/sys/class/net/eth0", "/bin"})
            ::mkdir((m_path + dir).c_str(), 0755);
        // The daemon reads and writes some files through the shell ("/bin/cat ...",
        // "/bin/echo in > ..."): give it the tools.
        for (const char* tool : {"/bin/cat", "/bin/echo"}) {
            if (::symlink(tool, (m_path + tool).c_str()) != 0) {
            }
        }
        // The trigger inputs, already exported, as the board brings them up.
        ::mkdir((m_path + "/sys/class/gpio").c_str(), 0755);
        for (const char* line : {"20", "40"}) {
            const std::string gpio = m_path + "/sys/class/gpio/gpio" + line;
            ::mkdir(gpio.c_str(), 0755);
            std::ofstream(gpio + "/direction") << "in\n";
            std::ofstream(gpio + "/value") << "0\n";
            std::ofstream(gpio + "/edge") << "none\n";
        }
        enter();
    }
    ~TempRoot()
    {
        leave();
        const std::string command = "rm -rf '" + m_path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
};
