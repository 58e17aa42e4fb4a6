// What a piece of code writes to standard output, for tests of the lines the daemons log.
#pragma once

#include "support/CapturedStdout.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

// Standard output of `body`.
inline std::string captured(const std::function<void()>& body)
{
    CapturedStdout capture;
    body();
    return capture.take();
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// How many of the lines of `text` hold `part`.
inline long linesWith(const std::string& text, const char* part)
{
    const std::vector<std::string> all = lines(text);
    return std::count_if(all.begin(), all.end(),
                         [part](const std::string& line) { return line.find(part) != std::string::npos; });
}
