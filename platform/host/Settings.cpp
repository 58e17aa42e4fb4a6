// Environment overrides of built-in settings.
#include "platform/Settings.h"

#include <cstdlib>

namespace platform {

int portSetting(const char* name, int defaultPort)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return defaultPort;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    // Trailing text refuses the whole value: "80x" gives the default, as do "0" and "65536".
    if (*end != '\0' || port < 1 || port > 65535)
        return defaultPort;
    return static_cast<int>(port);
}

std::string textSetting(const char* name, const char* defaultValue)
{
    const char* text = std::getenv(name);
    // Unlike in portSetting(), a variable set to nothing counts: the result is then empty, not the
    // default.
    return text != nullptr ? std::string(text) : std::string(defaultValue);
}

} // namespace platform
