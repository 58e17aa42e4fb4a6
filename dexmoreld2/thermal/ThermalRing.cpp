// Ring of the received thermal records.
#include "thermal/ThermalRing.h"

#include <cstring>

namespace thermal {

// Keeps the received byte stream in a fixed ring of three records and hands out the image of the
// latest finished one. write moves the write position on, restart sets it back to 0, and
// copyLatestFrame derives the record from it, all under one mutex.
ThermalRing::ThermalRing()
    : m_ring(new uint8_t[THERMAL_RING_SIZE]())
{
}

void ThermalRing::write(const uint8_t* data, size_t length)
{
    constexpr size_t size = THERMAL_RING_SIZE;
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t position = static_cast<size_t>(m_writePosition);
    if (length > size) {
        // The receive buffer is larger than the ring: only its tail can be kept.
        const size_t skipped = length - size;
        data += skipped;
        // At position 100, a chunk of 115,234 bytes exceeds the ring by 10: writing starts at 110,
        // fills the ring once and ends at 110 again.
        position = (position + skipped) % size;
        length = size;
    }
    const size_t toEnd = size - position;
    if (length > toEnd) {
        std::memcpy(m_ring.get() + position, data, toEnd);
        std::memcpy(m_ring.get(), data + toEnd, length - toEnd);
    } else {
        std::memcpy(m_ring.get() + position, data, length);
    }
    position += length;
    if (position >= size)
        position -= size;
    m_writePosition = static_cast<int>(position);
}

void ThermalRing::restart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writePosition = 0;
}

int ThermalRing::writePosition() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writePosition;
}

void ThermalRing::copyLatestFrame(uint8_t* destination) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Position 40,000 lies in record 1, so record 0 is copied; position 0 gives -1 and thus record
    // 2.
    int record = m_writePosition / THERMAL_RECORD_SIZE - 1;
    if (record < 0)
        record = 2;
    std::memcpy(destination, m_ring.get() + record * THERMAL_RECORD_SIZE + kRecordHeaderSize, kImageSize);
}

std::vector<uint8_t> ThermalRing::contents() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<uint8_t>(m_ring.get(), m_ring.get() + THERMAL_RING_SIZE);
}

} // namespace thermal
