// Reading test_encode / test_encode_generic command lines.
#include "IavEncoderCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace sim {

namespace {

constexpr uint32_t kMaxPictureSide = 8192;

// The whole text must be a decimal number: an empty text, "30x" and "0x10" all fail. On failure
// *value keeps what it had, so callers can leave a setting alone.
bool parseNumber(const std::string& text, uint32_t* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || parsed > 0xFFFFFFFFul)
        return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// "AxB" with the separator given ('x' for sizes and offsets, '/' for frame factors, '~'
// for ranges).
bool parsePair(const std::string& text, char separator, uint32_t* first, uint32_t* second)
{
    const size_t at = text.find(separator);
    if (at == std::string::npos)
        return false;
    return parseNumber(text.substr(0, at), first) && parseNumber(text.substr(at + 1), second);
}

bool parseSize(const std::string& text, uint32_t* width, uint32_t* height)
{
    // Parsed into locals first, so that a size that is refused leaves the caller's values alone.
    uint32_t w = 0;
    uint32_t h = 0;
    if (!parsePair(text, 'x', &w, &h) || w == 0 || h == 0 || w > kMaxPictureSide || h > kMaxPictureSide)
        return false;
    *width = w;
    *height = h;
    return true;
}

// "0~3", "1", "0,2".
std::vector<int> parseStreamList(const std::string& text)
{
    std::vector<int> streams;
    uint32_t first = 0;
    uint32_t last = 0;
    if (parsePair(text, '~', &first, &last)) {
        // The upper end is cut to 3, as the results index the stream array directly: "1~9" gives
        // 1, 2 and 3, and "3~1" gives nothing.
        for (uint32_t s = first; s <= std::min<uint32_t>(last, 3); ++s)
            streams.push_back(static_cast<int>(s));
        return streams;
    }
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        uint32_t s = 0;
        // An item that is unreadable or out of range is skipped and the rest still count, so
        // "0,7,2" gives 0 and 2.
        if (parseNumber(item, &s) && s < 4)
            streams.push_back(static_cast<int>(s));
    }
    return streams;
}

void stopAll(IavEncoderState& state)
{
    for (IavStreamState& stream : state.stream)
        stream.encoding = false;
}

// Maps a buffer's selecting option to its index in state.buffer, or -1 when the word is something
// else.
int bufferOption(const std::string& word)
{
    if (word == "-X")
        return 0;
    if (word == "-Y")
        return 1;
    if (word == "-J")
        return 2;
    if (word == "-K")
        return 3;
    return -1;
}

// "-A" to "-D" give 0 to 3. Case matters: "-B" selects stream 1, while "-b" sets a stream's source
// buffer.
int streamOption(const std::string& word)
{
    if (word.size() == 2 && word[0] == '-' && word[1] >= 'A' && word[1] <= 'D')
        return word[1] - 'A';
    return -1;
}

} // namespace

IavEncoderState emptyEncoderState()
{
    return IavEncoderState();
}

IavEncoderState standaloneEncoderState()
{
    IavEncoderState state;
    state.buffer[0] = {true, 1920, 1080};
    IavStreamState& a = state.stream[0];
    // The codec is the letter of the option that sets it, here that of "-m"; 0 means none has been
    // set.
    a.codec = 'm';
    a.encoding = true;
    a.width = 1920;
    a.height = 1080;
    a.sessionId = 1;
    return state;
}

// Applies one command line to the state, word by word from left to right. Options act at once on
// the buffer or stream selected before them, so order matters: "-A -h 1280x720 -e" sets up stream
// 0 and starts it, while an "-e" ahead of "-A" starts nothing. A value that cannot be read leaves
// its setting as it was.
void applyEncoderCommand(IavEncoderState& state, const std::string& line, uint32_t& nextSession)
{
    std::vector<std::string> words;
    {
        std::istringstream in(line);
        std::string word;
        while (in >> word)
            words.push_back(word);
    }
    size_t i = 0;
    if (!words.empty() && words[0][0] != '-')
        i = 1; // the program's own name

    int buffer = -1;
    int stream = -1;
    // Every stream named so far, each once, for "-e"; the variable above holds just the latest
    // one, which the per-stream options change.
    std::vector<int> selected;
    // Past the end of the line this gives an empty string, which the number and size parsers
    // refuse, so an option without its value needs no check of its own.
    auto value = [&](size_t at) -> std::string { return at < words.size() ? words[at] : std::string(); };

    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::string next = value(i + 1);
        uint32_t a = 0;
        uint32_t b = 0;

        if (int chosen = bufferOption(word); chosen >= 0) {
            buffer = chosen;
            continue;
        }
        if (int chosen = streamOption(word); chosen >= 0) {
            stream = chosen;
            if (std::find(selected.begin(), selected.end(), chosen) == selected.end())
                selected.push_back(chosen);
            continue;
        }
        if (word == "-i") {
            // A new input mode brings the pipeline up afresh: the main buffer follows the
            // input and no stream encodes until it is started again.
            if (parseSize(next, &a, &b)) {
                state.vinWidth = a;
                state.vinHeight = b;
                state.buffer[0] = {true, a, b};
            }
            stopAll(state);
            // Steps over the value, used or not, so that it is not read as an option; the loop's
            // own increment then moves on. The other options that take a value do the same.
            ++i;
        } else if (word == "-f") {
            if (parseNumber(next, &a) && a > 0 && a <= 240)
                state.vinFps = a;
            ++i;
        } else if (word == "--enc-mode") {
            if (parseNumber(next, &a) && a < 255)
                state.encodeMode = a;
            ++i;
        } else if (word == "--bsize") {
            if (buffer >= 0 && parseSize(next, &a, &b))
                state.buffer[buffer] = {true, a, b};
            ++i;
        } else if (word == "--btype") {
            // Only the enabled flag changes; the buffer keeps its size for when it is turned on
            // again.
            if (buffer >= 0)
                state.buffer[buffer].enabled = next != "off";
            ++i;
        } else if (word == "-h" || word == "-H" || word == "-m") {
            if (stream >= 0 && parseSize(next, &a, &b)) {
                IavStreamState& s = state.stream[stream];
                s.codec = word[1];
                // Sizes are rounded down to even numbers, so 1921x1081 becomes 1920x1080.
                s.width = a & ~1u;
                s.height = b & ~1u;
            }
            ++i;
        } else if (word == "--frame-factor") {
            if (stream >= 0 && parsePair(next, '/', &a, &b) && a > 0 && b > 0) {
                // The factor is held to at most 1, since a stream cannot have more frames than its
                // source: "1/2" stays, "3/2" becomes 2/2.
                state.stream[stream].factorNum = std::min(a, b);
                state.stream[stream].factorDen = b;
            }
            ++i;
        } else if (word == "--quality") {
            if (stream >= 0 && parseNumber(next, &a))
                state.stream[stream].quality = std::clamp<uint32_t>(a, 1, 100);
            ++i;
        } else if (word == "--bitrate") {
            if (stream >= 0 && parseNumber(next, &a))
                state.stream[stream].bitrate = a;
            ++i;
        } else if (word == "--vbr-bitrate") {
            if (stream >= 0 && parsePair(next, '~', &a, &b))
                state.stream[stream].bitrate = b;
            ++i;
        } else if (word == "-b") {
            if (stream >= 0 && parseNumber(next, &a) && a < 8)
                state.stream[stream].sourceBuffer = a;
            ++i;
        } else if (word == "-e") {
            for (int s : selected) {
                IavStreamState& started = state.stream[s];
                // A stream without a codec cannot start, and one already encoding keeps its
                // session. With nextSession at 5, starting streams 0 and 1 gives them 5 and 6 and
                // leaves 7 for the next start, so a restarted stream gets a new id.
                if (started.codec != 0 && !started.encoding) {
                    started.encoding = true;
                    started.sessionId = nextSession++;
                }
            }
        } else if (word == "--stop-multi") {
            // Works on the streams in its own list, whatever "-A" to "-D" have selected.
            for (int s : parseStreamList(next))
                state.stream[s].encoding = false;
            ++i;
        } else if (word == "--idle") {
            stopAll(state);
        } else if (word == "--multi-chan-cfg") {
            // Turns the main buffer on at the input's size only if it is off; a size set earlier
            // for an enabled buffer stays.
            if (!state.buffer[0].enabled)
                state.buffer[0] = {true, state.vinWidth, state.vinHeight};
            ++i;
        } else if (word == "--bmaxsize" || word == "--smaxsize" || word == "--offset" || word == "--hdmi" ||
                   word == "--long-start-code" || word == "--bc" || word == "--osd-mixer" ||
                   word == "--raw-capture" || word == "--enc-raw-yuv") {
            // These options change nothing in the state, but their value still has to be skipped.
            // A word that no branch knows is passed over alone.
            ++i;
        }
    }
}

} // namespace sim
