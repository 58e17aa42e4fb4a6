// What a piece of code writes to standard output, for tests of the lines the daemons log.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Standard output of `body`, read through a pipe on descriptor 1.
inline std::string captured(const std::function<void()>& body)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "pipe2 failed";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    std::string text;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(ends[0], chunk, sizeof(chunk))) > 0)
            text.append(chunk, static_cast<size_t>(n));
    });
    body();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
    ::close(saved);
    reader.join();
    ::close(ends[0]);
    return text;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}
