// Simulated GPIO inputs: a regular file never raises POLLPRI, so edges are content
// changes of the value file and edges injected through sim::GpioControl.
#include "platform/Clock.h"
#include "platform/Gpio.h"
#include "platform/UniqueFd.h"
#include "sim/GpioControl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kFileCheckPeriodNs = 5000000;

class SimGpioInput;

// Every open input; one lock and one condition for all of them, which is plenty for a
// handful of lines.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable settled; // an input began to wait or looked at its file
    std::vector<SimGpioInput*> inputs;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

class SimGpioInput : public platform::GpioInput {
public:
    SimGpioInput(int line, platform::UniqueFd fd) : m_line(line), m_fd(std::move(fd))
    {
        readContent(&m_content);
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.inputs.push_back(this);
    }
    ~SimGpioInput() override
    {
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.inputs.erase(std::remove(r.inputs.begin(), r.inputs.end(), this), r.inputs.end());
            r.changed.notify_all();
            r.settled.notify_all();
        }
    }
    SimGpioInput(const SimGpioInput&) = delete;
    SimGpioInput& operator=(const SimGpioInput&) = delete;

    platform::GpioWait waitEdge(int timeoutMs, int* level) override
    {
        const bool bounded = timeoutMs >= 0;
        const platform::Deadline deadline = platform::Deadline::fromMs(bounded ? timeoutMs : 0);
        Registry& r = registry();
        std::unique_lock<std::mutex> lock(r.mutex);
        m_waiting = true;
        r.settled.notify_all();
        for (;;) {
            if (m_woken) {
                m_woken = false;
                return leave(platform::GpioWait::Woken);
            }
            if (!m_injected.empty()) {
                setLevel(level, m_injected.front());
                m_injected.pop_front();
                return leave(platform::GpioWait::Edge);
            }
            lock.unlock();
            std::string content;
            const bool readable = readContent(&content);
            lock.lock();
            if (!readable)
                return leave(platform::GpioWait::Failed);
            ++m_looks;
            r.settled.notify_all();
            // An empty file is one being rewritten: its new content decides.
            if (!content.empty() && content != m_content) {
                m_content = content;
                setLevel(level, std::atoi(content.c_str()));
                return leave(platform::GpioWait::Edge);
            }
            if (bounded && deadline.passed()) {
                ++m_timeouts;
                return leave(platform::GpioWait::TimedOut);
            }
            const int64_t pieceNs =
                bounded ? std::min(deadline.leftNs(), kFileCheckPeriodNs) : kFileCheckPeriodNs;
            r.changed.wait_for(lock, std::chrono::nanoseconds(pieceNs));
        }
    }

    void wake() override
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        m_woken = true;
        r.changed.notify_all();
    }

    // Under the registry's lock.
    int line() const { return m_line; }
    void inject(int level) { m_injected.push_back(level); }
    bool idle() const { return m_waiting && m_injected.empty() && !m_woken; }
    uint64_t looks() const { return m_looks; }
    uint64_t timeouts() const { return m_timeouts; }

private:
    platform::GpioWait leave(platform::GpioWait result)
    {
        m_waiting = false;
        return result;
    }
    static void setLevel(int* level, int value)
    {
        if (level != nullptr)
            *level = value;
    }
    bool readContent(std::string* content) const
    {
        char text[8];
        const ssize_t got = ::pread(m_fd.get(), text, sizeof(text), 0);
        if (got < 0)
            return false;
        content->assign(text, static_cast<size_t>(got));
        return true;
    }

    const int m_line;
    const platform::UniqueFd m_fd;
    std::string m_content;      // only the waiting thread (and the constructor) use it
    // Under the registry's lock:
    std::deque<int> m_injected;
    bool m_woken = false;
    bool m_waiting = false;
    uint64_t m_looks = 0; // at the value file
    uint64_t m_timeouts = 0;
};

} // namespace

namespace platform {

std::unique_ptr<GpioInput> openGpioInput(int line, const std::string& valuePath)
{
    platform::UniqueFd fd(::open(valuePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return nullptr;
    return std::make_unique<SimGpioInput>(line, std::move(fd));
}

} // namespace platform

namespace sim {

void GpioControl::pulse(int line, int level)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (SimGpioInput* input : r.inputs) {
        if (input->line() == line)
            input->inject(level);
    }
    r.changed.notify_all();
}

int GpioControl::openInputs(int line)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(std::count_if(r.inputs.begin(), r.inputs.end(),
                                          [line](const SimGpioInput* input) { return input->line() == line; }));
}

bool GpioControl::waitIdle(int line, int timeoutMs)
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    // A look at the file under way now may have read it just before the caller changed
    // it: only the second look from now on surely sees the change.
    std::vector<std::pair<const SimGpioInput*, uint64_t>> looksNow;
    for (const SimGpioInput* input : r.inputs)
        looksNow.emplace_back(input, input->looks());
    const auto looksSince = [&looksNow](const SimGpioInput* input) {
        for (const auto& entry : looksNow) {
            if (entry.first == input)
                return input->looks() - entry.second;
        }
        return input->looks();
    };
    return r.settled.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        bool any = false;
        for (const SimGpioInput* input : r.inputs) {
            if (input->line() != line)
                continue;
            if (!input->idle() || looksSince(input) < 2)
                return false;
            any = true;
        }
        return any;
    });
}

unsigned GpioControl::timeouts(int line)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    uint64_t count = 0;
    for (const SimGpioInput* input : r.inputs) {
        if (input->line() == line)
            count += input->timeouts();
    }
    return static_cast<unsigned>(count);
}

} // namespace sim
