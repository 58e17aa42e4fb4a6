// Settings that the environment may override: listening ports, so that tests can run
// systems side by side, and values that must not be built into the binary.
#pragma once

#include <string>

namespace platform {

// The port named by environment variable `name`, or `defaultPort` when it is unset or
// not a number from 1 to 65535.
int portSetting(const char* name, int defaultPort);

// The text of environment variable `name`, or `defaultValue` when it is unset.
std::string textSetting(const char* name, const char* defaultValue);

} // namespace platform
