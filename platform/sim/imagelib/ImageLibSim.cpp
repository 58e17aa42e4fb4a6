// Library state, call log, failure injection and the control interface.
#include "ImageLibSim.h"

#include "sim/SceneLight.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace detail {

namespace {

const char* outcomeName(ImageLibOutcome outcome)
{
    switch (outcome) {
    case ImageLibOutcome::Ok:
        return "ok";
    case ImageLibOutcome::Failed:
        return "failed";
    case ImageLibOutcome::Misuse:
        return "MISUSE";
    case ImageLibOutcome::Injected:
        return "injected";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "?";
}

// A plain success reads "#12 name(ctx=0 cfg=0) = 0". A failure adds its outcome and note, as in
// "#13 name(ctx=0 cfg=0) = -1 [failed: no gain]".
std::string formatCall(const LoggedCall& call)
{
    std::string line = format("#%llu %s(%s) = %d", static_cast<unsigned long long>(call.sequence),
                              call.function->name.c_str(), call.arguments.c_str(), call.result);
    // A success with a note gets the brackets too, so the destructor's "no result recorded" shows
    // up in the log.
    if (call.outcome != ImageLibOutcome::Ok || !call.note.empty()) {
        line += " [";
        line += outcomeName(call.outcome);
        if (!call.note.empty()) {
            line += ": ";
            line += call.note;
        }
        line += "]";
    }
    return line;
}

// Formats into a stack buffer first and allocates a larger text only when that is too short. A
// formatting error gives an empty string.
std::string vformat(const char* fmt, va_list args)
{
    char buffer[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try works on a copy and leaves args for
    // the second.
    va_copy(copy, args);
    int length = std::vsnprintf(buffer, sizeof(buffer), fmt, copy);
    va_end(copy);
    if (length < 0)
        return std::string();
    // The length excludes the closing zero: 511 characters still fit the buffer, 512 take the
    // second pass.
    if (static_cast<size_t>(length) < sizeof(buffer))
        return std::string(buffer, static_cast<size_t>(length));
    // One character more than the text, as vsnprintf also writes a closing zero; the resize below
    // cuts it off again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Null gives "null" and a count of zero gives "[]", so the two stay distinct in the log; 1, 2 and
// 3 give "[1,2,3]".
template <typename T>
std::string joinWords(const T* words, size_t count)
{
    if (words == nullptr)
        return "null";
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i != 0)
            text += ",";
        text += std::to_string(words[i]);
    }
    return text + "]";
}

} // namespace

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

std::string formatWords(const uint32_t* words, size_t count)
{
    return joinWords(words, count);
}

std::string formatWords(const uint16_t* words, size_t count)
{
    return joinWords(words, count);
}

ImageLibSim& ImageLibSim::instance()
{
    // Never destroyed: a capture thread may still call the library while the process exits.
    static ImageLibSim* const lib = new ImageLibSim();
    return *lib;
}

ImageLibSim::ImageLibSim()
{
    resetLibrary();
}

// Takes no lock itself: past construction, the caller must hold m_mutex. The number of input
// channels, the frame count and the scene source are left alone too; ImageLibControl::reset puts
// those back.
void ImageLibSim::resetLibrary()
{
    m_initialised = false;
    m_pipelineConfigured = false;
    m_ispPrepared = false;
    m_running = false;
    m_workMode = -1;
    std::memset(m_channelConfig, 0, sizeof(m_channelConfig));
    for (ChannelState& channel : m_channels)
        channel = ChannelState();
    // SceneLight keeps its own copy of context 0's gains, so it must return to unity together with
    // the blocks cleared below.
    SceneLight::setWhiteBalanceGains(kImgUnityGain, kImgUnityGain, kImgUnityGain);
    for (ContextState& context : m_contexts) {
        context.blocks.clear();
        // The tables are zeroed in place, because addresses handed out by the per-exposure getters
        // still point at them.
        for (auto& table : context.alphaTables)
            table.fill(0);
        for (auto& table : context.linTables)
            table.fill(0);
        // Forgetting the callers' addresses keeps a later executed configuration from reading
        // tables that belonged to the time before the reset.
        context.alphaSources.fill(nullptr);
        context.linSources.fill(nullptr);
        context.pendingBlocks.clear();
    }
}

// Copies the name and texts, so the result no longer depends on the log and can be used after the
// lock is released, even once the entry has been overwritten.
ImageLibCall LoggedCall::call() const
{
    ImageLibCall call;
    call.sequence = sequence;
    call.function = function->name;
    call.arguments = arguments;
    call.result = result;
    call.outcome = outcome;
    call.note = note;
    return call;
}

// Looks the name up by address first and by text only when that address is new. An address must
// therefore keep the same text for good, as a string literal does. The returned reference stays
// valid, because a map does not move its elements when others are added.
LoggedFunction& ImageLibSim::function(const char* name)
{
    auto known = m_functionsByAddress.find(name);
    if (known != m_functionsByAddress.end())
        return *known->second;
    // Another literal of a name already seen shares its record.
    auto found = m_functions.find(name);
    if (found == m_functions.end()) {
        found = m_functions.emplace(name, LoggedFunction()).first;
        found->second.name = name;
    }
    // From the next call on, this address is found without comparing any text. Two literals with
    // equal text have two entries here but share one count.
    m_functionsByAddress.emplace(name, &found->second);
    return found->second;
}

void ImageLibSim::record(LoggedCall&& call)
{
    // Numbering starts at 1 and goes on through clearLog, so a gap in front of the oldest entry
    // shows that earlier calls are gone.
    call.sequence = ++m_sequence;
    ++call.function->count;
    if (call.outcome == ImageLibOutcome::Misuse)
        ++m_misuses;
    // Has to happen before the call is moved into the log, which would leave its texts empty. The
    // flush after each line keeps the trace current if the process dies.
    if (m_trace != nullptr) {
        std::string line = formatCall(call);
        std::fprintf(m_trace, "[imagelib] %s\n", line.c_str());
        std::fflush(m_trace);
    }
    if (m_log.size() < m_logCapacity) {
        m_log.push_back(std::move(call));
        return;
    }
    // Full: the oldest entry takes the call, its strings' room reused.
    LoggedCall& oldest = m_log[m_logFirst];
    oldest.sequence = call.sequence;
    oldest.function = call.function;
    oldest.arguments.assign(call.arguments);
    oldest.result = call.result;
    oldest.outcome = call.outcome;
    oldest.note.assign(call.note);
    // The next entry is now the oldest, wrapping at the end: in a log of three, position 2 is
    // followed by 0. The capacity is at least 1, so the division is defined.
    m_logFirst = (m_logFirst + 1) % m_log.size();
}

void ImageLibSim::clearLog()
{
    m_log.clear();
    m_logFirst = 0;
    // Only the counts go back to zero. The records themselves must stay, as m_functionsByAddress
    // and any call still open point at them.
    for (auto& entry : m_functions)
        entry.second.count = 0;
    m_misuses = 0;
}

// A lasting failure wins over queued ones and leaves their queue untouched, so they are still due
// if only the lasting one goes away. The result is written only when true is returned.
bool ImageLibSim::takeInjected(const std::string& function, int* result)
{
    auto always = m_failAlways.find(function);
    if (always != m_failAlways.end()) {
        *result = always->second;
        return true;
    }
    auto next = m_failNext.find(function);
    if (next == m_failNext.end() || next->second.empty())
        return false;
    *result = next->second.front();
    // Queued results are used up in the order given: -5 twice and then -7 once makes three calls
    // return -5, -5 and -7, and the fourth runs normally.
    next->second.pop_front();
    if (next->second.empty())
        m_failNext.erase(next);
    return true;
}

// The size counts only for a default block; a stored one comes back with the size it was set with.
// Reading a default does not store it, so storedBlock still reports the block as never set.
Bytes ImageLibSim::contextBlock(uint32_t context, const std::string& key, size_t size) const
{
    const auto& blocks = m_contexts[context].blocks;
    auto found = blocks.find(key);
    if (found != blocks.end())
        return found->second;
    Bytes block(size, 0);
    if (key == "wb_gain") {
        const ImgWbGain unity = {kImgUnityGain, kImgUnityGain, kImgUnityGain, kImgUnityGain, kImgUnityGain};
        std::memcpy(block.data(), &unity, sizeof(unity));
    } else if (key == "rgb_to_yuv_matrix") {
        // Full-range BT.601, the matrix the colour-matrix scale starts from.
        const ImgRgbToYuvMatrix bt601 = {{306, 601, 117, -173, -339, 512, 512, -429, -83}, 0, 128, 128};
        // The coefficients are scaled by 1024. The luma row adds up to 306 + 601 + 117 = 1024, so
        // white keeps its full level, and each chroma row adds up to zero, as in -173 - 339 + 512,
        // so grey gets no colour.
        std::memcpy(block.data(), &bt601, sizeof(bt601));
    }
    return block;
}

// The pointer leads into the context's map and is good only while the lock is held and the block
// is neither replaced nor cleared.
const Bytes* ImageLibSim::storedBlock(uint32_t context, const std::string& key) const
{
    const auto& blocks = m_contexts[context].blocks;
    auto found = blocks.find(key);
    return found == blocks.end() ? nullptr : &found->second;
}

ImgWbGain ImageLibSim::wbGain(uint32_t context) const
{
    // Read with every frame: the stored block as it is, not a copy of it.
    ImgWbGain gain;
    if (const Bytes* stored = storedBlock(context, "wb_gain")) {
        std::memcpy(&gain, stored->data(), sizeof(gain));
        return gain;
    }
    // Never set: the default is unity in every field.
    Bytes block = contextBlock(context, "wb_gain", sizeof(gain));
    std::memcpy(&gain, block.data(), sizeof(gain));
    return gain;
}

void ImageLibSim::setWbGain(uint32_t context, const ImgWbGain& gain)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&gain);
    // Stored under the key that the generic getter reads, with exactly the structure's size.
    // Setting the gains again reuses the block's memory.
    m_contexts[context].blocks["wb_gain"].assign(bytes, bytes + sizeof(gain));
    // Context 0 processes the main channel: its gains colour the driver's pictures.
    if (context == 0)
        SceneLight::setWhiteBalanceGains(gain.red, gain.green, gain.blue);
}

void ImageLibSim::applyCustomGain(uint32_t channel)
{
    const ChannelState& state = m_channels[channel];
    // Starting from the current gains keeps the fields that the custom gain does not cover; only
    // red, green and blue are replaced.
    ImgWbGain gain = wbGain(channel);
    // The custom gain is on a scale four times coarser than the DSP's: the default of 1024 becomes
    // 4096.
    gain.red = state.customGain[0] * 4;
    gain.green = state.customGain[1] * 4;
    gain.blue = state.customGain[2] * 4;
    setWbGain(channel, gain);
}

// The lock is taken before any library state is touched and is held until the scope ends. The
// mutex is not recursive, so a thread with an open scope must not open another or call
// ImageLibControl.
CallScope::CallScope(const char* function, Need need, std::string arguments)
    : m_lib(ImageLibSim::instance()), m_lock(m_lib.m_mutex)
{
    m_call.function = &m_lib.function(function);
    m_call.arguments = std::move(arguments);
    // The life cycle comes before the injected failures: a call refused here returns early and
    // does not use up a queued result.
    if (need != Need::Nothing && !m_lib.m_initialised) {
        misuse("library not initialised");
        return;
    }
    if (need == Need::Running && !m_lib.m_running) {
        misuse("3A not running");
        return;
    }
    int injected = 0;
    // An injected result ends the call even when it is 0. The caller tells by refused(), not by
    // the value, that it must skip its work.
    if (m_lib.takeInjected(m_call.function->name, &injected))
        finish(injected, ImageLibOutcome::Injected, std::string());
}

CallScope::~CallScope()
{
    // An entry point that left without ok, fail or misuse is still logged. The lock is a member
    // and is released only after this body, so recording here is still covered by it.
    if (!m_finished)
        finish(0, ImageLibOutcome::Ok, "no result recorded");
}

// Every outcome passes through here, and it should happen once per scope: a second time would log
// and count the call again.
int CallScope::finish(int result, ImageLibOutcome outcome, std::string note)
{
    m_call.result = result;
    m_call.outcome = outcome;
    m_call.note = std::move(note);
    m_finished = true;
    // The log takes the call over; only its result is read from here on.
    m_lib.record(std::move(m_call));
    return result;
}

int CallScope::ok(int result, std::string note)
{
    return finish(result, ImageLibOutcome::Ok, std::move(note));
}

// Returns -1 with the note in the log, so an entry point can end with "return call.fail(...)".
int CallScope::fail(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string note = vformat(fmt, args);
    va_end(args);
    return finish(-1, ImageLibOutcome::Failed, std::move(note));
}

// Gives the caller the same -1 as fail; the difference is the outcome in the log and the separate
// count of misuses.
int CallScope::misuse(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string note = vformat(fmt, args);
    va_end(args);
    return finish(-1, ImageLibOutcome::Misuse, std::move(note));
}

bool CallScope::checkContext(const ImgDspContext* context)
{
    if (context == nullptr) {
        fail("no context");
        return false;
    }
    if (context->contextId >= kImgMaxChannels) {
        fail("context id %u out of range", context->contextId);
        return false;
    }
    // The bound covers the ids of all channels together. It does not test that the id belongs to
    // this context's channel.
    if (context->configId >= kImgMaxChannels * kImgConfigIdsPerChannel) {
        fail("config id %u out of range", context->configId);
        return false;
    }
    return true;
}

bool CallScope::checkChannel(uint32_t channel)
{
    if (channel >= kImgMaxChannels) {
        fail("channel %u out of range", channel);
        return false;
    }
    return true;
}

// The word given names the missing thing in the note: "gain" is logged as "no gain".
bool CallScope::checkPointer(const void* pointer, const char* what)
{
    if (pointer == nullptr) {
        fail("no %s", what);
        return false;
    }
    return true;
}

} // namespace detail

using detail::ImageLibSim;

// Walks the words of the argument text and returns the value of the first one with this key. In
// "ctx=0 cfg=3", the key "cfg" is found at position 6 and yields "3". An absent key and an empty
// value both give an empty string.
std::string ImageLibCall::arg(const std::string& key) const
{
    size_t position = 0;
    while (position < arguments.size()) {
        size_t end = arguments.find(' ', position);
        if (end == std::string::npos)
            end = arguments.size();
        size_t equals = arguments.find('=', position);
        // The equals sign must lie inside the current word, since the search may run on into the
        // next one. The length test rejects a key that is only the beginning or a longer form of
        // the word's name.
        if (equals != std::string::npos && equals < end && arguments.compare(position, equals - position, key) == 0 &&
            equals - position == key.size())
            return arguments.substr(equals + 1, end - equals - 1);
        position = end + 1;
    }
    return std::string();
}

// Goes further than resetLibrary, taking in the log, the failures and the scene as well. The trace
// stream, the log's capacity and the running call number survive it.
void ImageLibControl::reset()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    lib.resetLibrary();
    lib.m_vinChannels = 1;
    lib.m_frames = 0;
    lib.m_scene = nullptr;
    lib.clearLog();
    lib.m_failNext.clear();
    lib.m_failAlways.clear();
}

void ImageLibControl::failNext(const std::string& function, int result, int times)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    // Repeated calls add to the queue and do not replace it; zero or fewer times adds nothing.
    for (int i = 0; i < times; ++i)
        lib.m_failNext[function].push_back(result);
}

void ImageLibControl::failAlways(const std::string& function, int result)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    // Stays in force until clearFailures or reset; a second call for the same function replaces
    // the result.
    lib.m_failAlways[function] = result;
}

void ImageLibControl::clearFailures()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    lib.m_failNext.clear();
    lib.m_failAlways.clear();
}

std::vector<ImageLibCall> ImageLibControl::calls()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    std::vector<ImageLibCall> all;
    all.reserve(lib.m_log.size());
    for (size_t k = 0; k < lib.m_log.size(); ++k)
        all.push_back(lib.logged(k).call());
    return all;
}

// Searches only the calls still retained, so it may return fewer than callCount reports once the
// ring has overwritten old entries.
std::vector<ImageLibCall> ImageLibControl::calls(const std::string& function)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    std::vector<ImageLibCall> matching;
    for (size_t k = 0; k < lib.m_log.size(); ++k)
        if (lib.logged(k).function->name == function)
            matching.push_back(lib.logged(k).call());
    return matching;
}

std::vector<ImageLibCall> ImageLibControl::misuses()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    std::vector<ImageLibCall> matching;
    for (size_t k = 0; k < lib.m_log.size(); ++k)
        if (lib.logged(k).outcome == ImageLibOutcome::Misuse)
            matching.push_back(lib.logged(k).call());
    return matching;
}

uint64_t ImageLibControl::callCount(const std::string& function)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    // Uses find so that asking about a function never called does not create a record for it.
    // Refused and injected calls are in the count too, as record counts whatever is logged.
    auto found = lib.m_functions.find(function);
    return found == lib.m_functions.end() ? 0 : found->second.count;
}

uint64_t ImageLibControl::misuseCount()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    return lib.m_misuses;
}

void ImageLibControl::clearLog()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    lib.clearLog();
}

void ImageLibControl::setLogCapacity(size_t entries)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    // At least one entry has to remain, because record overwrites an existing one when the log is
    // full.
    lib.m_logCapacity = entries == 0 ? 1 : entries;
    // Oldest first again, so that the log may grow up to its new size.
    std::rotate(lib.m_log.begin(), lib.m_log.begin() + static_cast<std::ptrdiff_t>(lib.m_logFirst), lib.m_log.end());
    lib.m_logFirst = 0;
    // Drops the oldest calls first. A ring holding calls 4, 5, 3 with the oldest at 2 was turned
    // to 3, 4, 5 above; with a capacity of 2, call 3 goes.
    if (lib.m_log.size() > lib.m_logCapacity)
        lib.m_log.erase(lib.m_log.begin(),
                        lib.m_log.begin() + static_cast<std::ptrdiff_t>(lib.m_log.size() - lib.m_logCapacity));
}

std::string ImageLibControl::formatLog(size_t lastEntries)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    size_t skip = 0;
    // Zero asks for the whole log. With ten entries and lastEntries at 3, the first seven are
    // skipped.
    if (lastEntries != 0 && lib.m_log.size() > lastEntries)
        skip = lib.m_log.size() - lastEntries;
    std::string text;
    for (size_t i = skip; i < lib.m_log.size(); ++i) {
        text += detail::formatCall(lib.logged(i));
        text += '\n';
    }
    return text;
}

void ImageLibControl::printLog(FILE* out, size_t lastEntries)
{
    // formatLog takes and releases the lock itself, so this function must not hold it, and a slow
    // stream does not hold up the library's callers.
    std::string text = formatLog(lastEntries);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void ImageLibControl::setTrace(FILE* out)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    // Null turns the trace off. The stream is not closed here and must stay open for as long as it
    // is set, as record writes to it with every call.
    lib.m_trace = out;
}

ImageLibLiveState ImageLibControl::liveState()
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    ImageLibLiveState state;
    state.initialised = lib.m_initialised;
    state.running = lib.m_running;
    state.vinChannels = lib.m_vinChannels;
    state.workMode = lib.m_workMode;
    // Fills the slots of all kImgMaxChannels channels, whatever number of input channels is set.
    // One lock covers the whole copy, so the values belong to the same moment.
    for (uint32_t c = 0; c < kImgMaxChannels; ++c) {
        const detail::ChannelState& channel = lib.m_channels[c];
        state.aeEnable[c] = channel.aeEnable;
        state.awbEnable[c] = channel.awbEnable;
        state.adjEnable[c] = channel.adjEnable;
        state.aeTargetRatio[c] = channel.aeTargetRatio;
        state.awbMode[c] = channel.awbMode;
        state.awbMethod[c] = channel.awbMethod;
        for (int i = 0; i < 3; ++i)
            state.customGain[c][i] = channel.customGain[i];
        state.saturation[c] = channel.saturation;
        state.sharpening[c] = channel.sharpening;
        state.wdrEnable[c] = channel.wdrEnable;
        state.wdrStrength[c] = channel.wdrStrength;
    }
    return state;
}

void ImageLibControl::setSceneSource(SceneSource source)
{
    ImageLibSim& lib = ImageLibSim::instance();
    std::lock_guard<std::mutex> lock(lib.m_mutex);
    // Replaces the earlier source under the lock; reset removes it again, so it has to be set anew
    // after a reset.
    lib.m_scene = std::move(source);
}

} // namespace sim
