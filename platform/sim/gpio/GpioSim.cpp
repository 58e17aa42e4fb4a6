// Simulated GPIO inputs: a regular file never raises POLLPRI, so edges are content
// changes of the value file and edges injected through sim::GpioControl. The files are
// watched with inotify: an input looks at its file when it is written, not on a period.
#include "platform/Clock.h"
#include "platform/Gpio.h"
#include "platform/ThreadName.h"
#include "platform/UniqueFd.h"
#include "sim/GpioControl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// How often GpioControl::waitIdle has the inputs look at their files while it waits.
constexpr int64_t kIdleLookPeriodMs = 5;

class SimGpioInput;

// The thread that turns writes to the value files into a look by every input. It lives
// while an input is open.
class FileWatcher {
public:
    explicit FileWatcher(std::function<void()> written)
        : m_inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          m_written(std::move(written))
    {
        if (m_inotify && m_stop)
            m_thread = std::thread(&FileWatcher::run, this);
    }
    ~FileWatcher()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            if (::write(m_stop.get(), &one, sizeof(one)) != sizeof(one)) {
            }
            m_thread.join();
        }
    }
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // False when the file cannot be watched (its input then cannot see writes).
    bool watch(const std::string& path)
    {
        return m_thread.joinable() &&
               ::inotify_add_watch(m_inotify.get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) >= 0;
    }

private:
    void run()
    {
        platform::nameThisThread("sim-gpio watch");
        pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            alignas(inotify_event) char events[4096];
            bool any = false;
            while (::read(m_inotify.get(), events, sizeof(events)) > 0)
                any = true;
            if (any)
                m_written();
        }
    }

    const platform::UniqueFd m_inotify;
    const platform::UniqueFd m_stop;
    const std::function<void()> m_written;
    std::thread m_thread;
};

// Every open input; one lock and one condition for all of them, which is plenty for a
// handful of lines.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable settled; // an input began to wait or looked at its file
    std::vector<SimGpioInput*> inputs;
    uint64_t looksAsked = 0;         // one more whenever the inputs are to look at their files
    std::unique_ptr<FileWatcher> watcher;

    void askLooks()
    {
        ++looksAsked;
        changed.notify_all();
    }
};

// Never destroyed: a thread that still waits for an edge when the process exits (nobody
// stopped it) would hold up the condition variable's destruction for ever.
Registry& registry()
{
    static Registry* const instance = new Registry();
    return *instance;
}

class SimGpioInput : public platform::GpioInput {
public:
    SimGpioInput(int line, platform::UniqueFd fd, const std::string& path) : m_line(line), m_fd(std::move(fd))
    {
        readContent(&m_content);
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.watcher) {
            r.watcher = std::make_unique<FileWatcher>([&r] {
                std::lock_guard<std::mutex> written(r.mutex);
                r.askLooks();
            });
        }
        if (!r.watcher->watch(path))
            std::fprintf(stderr, "sim gpio: writes to %s go unseen: %s\n", path.c_str(), std::strerror(errno));
        r.inputs.push_back(this);
    }
    ~SimGpioInput() override
    {
        std::unique_ptr<FileWatcher> last;
        {
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.inputs.erase(std::remove(r.inputs.begin(), r.inputs.end(), this), r.inputs.end());
            if (r.inputs.empty())
                last = std::move(r.watcher);
            r.changed.notify_all();
            r.settled.notify_all();
        }
        // The watcher's thread takes the registry's lock: it is ended outside it.
        last.reset();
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
            // Until the file is written, an edge is injected, a wake-up or the time out.
            const uint64_t looked = r.looksAsked;
            const auto news = [&] { return m_woken || !m_injected.empty() || r.looksAsked != looked; };
            if (bounded)
                platform::waitFor(r.changed, lock, deadline.leftNs(), news);
            else
                r.changed.wait(lock, news);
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
    return std::make_unique<SimGpioInput>(line, std::move(fd), valuePath);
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
    const auto idle = [&] {
        bool any = false;
        for (const SimGpioInput* input : r.inputs) {
            if (input->line() != line)
                continue;
            if (!input->idle() || looksSince(input) < 2)
                return false;
            any = true;
        }
        return any;
    };
    // The inputs look at their files when written; here they are asked to look anyway,
    // so that a write the watcher has not reported yet is seen before idle is said.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!idle()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        r.askLooks();
        r.settled.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                     until - now, std::chrono::milliseconds(kIdleLookPeriodMs)), idle);
    }
    return true;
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
