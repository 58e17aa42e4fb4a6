// Descriptors of encoded frames waiting for a pipe client to pull them.
#pragma once

#include "log/Log.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

// The video driver's 72-byte description of one encoded frame, kept as the driver wrote
// it; readers take the fields they need by offset.
struct FrameDescriptor {
    uint8_t bytes[72];

    uint32_t u32At(size_t offset) const
    {
        uint32_t value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    }
    uint64_t u64At(size_t offset) const
    {
        uint64_t value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    }
    uint8_t byteAt(size_t offset) const { return bytes[offset]; }

    uint32_t streamId() const { return u32At(0); }
    uint32_t dataOffset() const { return u32At(8); }
    uint32_t streamType() const { return u32At(12); }
    uint8_t pictureType() const { return byteAt(16) & 0x07; }
    bool endFlag() const { return (byteAt(16) & 0x08) != 0; }
    uint32_t frameSize() const { return u32At(44); }
};
static_assert(sizeof(FrameDescriptor) == 72, "the driver's frame descriptor is 72 bytes");

class BitstreamQueue {
public:
    void push(const FrameDescriptor& descriptor)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_descriptors.push_back(descriptor);
        m_bytes += descriptor.frameSize();
    }
    // Appends after dropping the oldest descriptors until the frame data described stays
    // within `limit`. A frame larger than the limit is kept alone: the queue empties
    // first and the next append drops it.
    void append(const FrameDescriptor& descriptor, int64_t limit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_descriptors.empty() && m_bytes + descriptor.frameSize() > limit) {
            dlog::printRepeating("---- buffer full [%d]\n", static_cast<int>(m_bytes));
            m_bytes -= m_descriptors.front().frameSize();
            m_descriptors.pop_front();
        }
        m_descriptors.push_back(descriptor);
        m_bytes += descriptor.frameSize();
    }
    // Takes the oldest descriptor; false when there is none.
    bool pop(FrameDescriptor* descriptor)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_descriptors.empty())
            return false;
        *descriptor = m_descriptors.front();
        m_descriptors.pop_front();
        m_bytes -= descriptor->frameSize();
        return true;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_descriptors.clear();
        m_bytes = 0;
    }
    int64_t bytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_descriptors.size();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<FrameDescriptor> m_descriptors;
    int64_t m_bytes = 0;
};
