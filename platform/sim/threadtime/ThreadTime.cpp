// The platform's time on its callers' threads, in memfds that a benchmark reads.
#include "sim/ThreadTime.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <new>

namespace sim {
namespace {

std::atomic<uint64_t> g_nextSerial{1};

// The calling thread's open call scopes and pauses.
struct CallClock {
    uint32_t depth = 0;
    uint32_t paused = 0;
    uint64_t startNs = 0;
    uint64_t pauseStartNs = 0;
    uint64_t pausedNs = 0;
};
thread_local CallClock t_clock;

ThreadTime& callTime()
{
    // Never destroyed: threads still call into the simulation while the process exits.
    static ThreadTime* const time = new ThreadTime("sim-call-time");
    return *time;
}

} // namespace

ThreadTime::ThreadTime(const char* memfdName)
    : m_memfdName(memfdName), m_serial(g_nextSerial.fetch_add(1, std::memory_order_relaxed))
{
}

ThreadTime::~ThreadTime()
{
    if (m_records != nullptr)
        ::munmap(m_records, kRecords * sizeof(ThreadTimeRecord));
}

uint64_t ThreadTime::clockNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

ThreadTimeRecord* ThreadTime::recordOf(int32_t tid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_records == nullptr && !m_failed) {
        const size_t length = kRecords * sizeof(ThreadTimeRecord);
        m_memfd.reset(::memfd_create(m_memfdName, MFD_CLOEXEC));
        void* map = MAP_FAILED;
        if (m_memfd && ::ftruncate(m_memfd.get(), static_cast<off_t>(length)) == 0)
            map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_memfd.get(), 0);
        if (map == MAP_FAILED) {
            m_failed = true;
            return nullptr;
        }
        // The file starts zeroed: every record free.
        m_records = new (map) ThreadTimeRecord[kRecords];
    }
    if (m_records == nullptr)
        return nullptr;
    for (size_t i = 0; i < kRecords; ++i) {
        ThreadTimeRecord& record = m_records[i];
        const int32_t held = record.tid.load(std::memory_order_relaxed);
        if (held == tid)
            return &record;
        if (held == 0) {
            record.tid.store(tid, std::memory_order_relaxed);
            return &record;
        }
    }
    return nullptr;
}

void ThreadTime::add(uint64_t ns)
{
    // A thread finds its record in each memfd once; a thread id the system hands out again
    // carries on the record of the thread that had it.
    struct Cached {
        uint64_t serial;
        ThreadTimeRecord* record;
    };
    thread_local Cached cached[4] = {};
    thread_local size_t replace = 0;
    ThreadTimeRecord* record = nullptr;
    bool found = false;
    for (const Cached& entry : cached) {
        if (entry.serial == m_serial) {
            record = entry.record;
            found = true;
            break;
        }
    }
    if (!found) {
        record = recordOf(static_cast<int32_t>(::syscall(SYS_gettid)));
        cached[replace] = {m_serial, record};
        replace = (replace + 1) % 4;
    }
    if (record == nullptr)
        return;
    record->ns.fetch_add(ns, std::memory_order_relaxed);
    record->spans.fetch_add(1, std::memory_order_relaxed);
}

SimCallScope::SimCallScope()
{
    if (t_clock.depth++ == 0) {
        t_clock.pausedNs = 0;
        t_clock.startNs = ThreadTime::clockNs();
    }
}

SimCallScope::~SimCallScope()
{
    if (--t_clock.depth != 0)
        return;
    const uint64_t spent = ThreadTime::clockNs() - t_clock.startNs;
    callTime().add(spent > t_clock.pausedNs ? spent - t_clock.pausedNs : 0);
}

SimCallPause::SimCallPause() : m_active(t_clock.depth > 0)
{
    if (m_active && t_clock.paused++ == 0)
        t_clock.pauseStartNs = ThreadTime::clockNs();
}

SimCallPause::~SimCallPause()
{
    if (m_active && --t_clock.paused == 0)
        t_clock.pausedNs += ThreadTime::clockNs() - t_clock.pauseStartNs;
}

} // namespace sim
