// Installs the sandbox's stand-ins from sandbox/stubs into a test's camera root, as
// make-sandbox does: the root written in, the shared part beside them.
#pragma once

#include "support/TempRoot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

// Each program goes to <root>/<name>; true when all were installed.
inline bool installStandIns(const TempRoot& root, std::initializer_list<const char*> programs)
{
    for (const char* dir : {"/usr", "/usr/lib", "/usr/lib/sim", "/var", "/var/log", "/var/lib", "/var/lib/sim"})
        ::mkdir(root.file(dir).c_str(), 0755);
    const std::string here = __FILE__;
    const std::string source = here.substr(0, here.rfind("/tests/unit/")) + "/sandbox/stubs/";
    const std::string install = "sed 's|@ROOT@|" + root.path() + "|g' " + source;
    if (std::system((install + "stub-lib.sh > " + root.file("/usr/lib/sim/stub-lib.sh")).c_str()) != 0)
        return false;
    for (const char* program : programs) {
        const std::string target = root.file(std::string("/") + program);
        if (std::system((install + program + " > " + target + " && chmod 755 " + target).c_str()) != 0)
            return false;
    }
    return true;
}
