// The DMA engine's time in a memfd that a benchmark reads.
#include "DmaTime.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <new>

namespace sim {

DmaTime::~DmaTime()
{
    if (m_records != nullptr)
        ::munmap(m_records, kRecords * sizeof(DmaTimeRecord));
}

uint64_t DmaTime::threadNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

DmaTimeRecord* DmaTime::recordOf(int32_t tid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_records == nullptr && !m_failed) {
        const size_t length = kRecords * sizeof(DmaTimeRecord);
        m_memfd.reset(::memfd_create("sim-dma-time", MFD_CLOEXEC));
        void* map = MAP_FAILED;
        if (m_memfd && ::ftruncate(m_memfd.get(), static_cast<off_t>(length)) == 0)
            map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_memfd.get(), 0);
        if (map == MAP_FAILED) {
            m_failed = true;
            return nullptr;
        }
        // The file starts zeroed: every record free.
        m_records = new (map) DmaTimeRecord[kRecords];
    }
    if (m_records == nullptr)
        return nullptr;
    for (size_t i = 0; i < kRecords; ++i) {
        DmaTimeRecord& record = m_records[i];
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

void DmaTime::add(uint64_t ns)
{
    // A thread finds its record once; a thread id the system hands out again carries on
    // the record of the thread that had it.
    thread_local const DmaTime* owner = nullptr;
    thread_local DmaTimeRecord* record = nullptr;
    if (owner != this) {
        record = recordOf(static_cast<int32_t>(::syscall(SYS_gettid)));
        owner = this;
    }
    if (record == nullptr)
        return;
    record->ns.fetch_add(ns, std::memory_order_relaxed);
    record->copies.fetch_add(1, std::memory_order_relaxed);
}

} // namespace sim
