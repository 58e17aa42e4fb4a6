// The last three records of the thermal stream as they arrived, for the feed to take the
// newest whole one from. The receive thread writes while the feed thread copies, so both
// go through one lock; a copy may still be of a record that is only partly renewed.
#pragma once

#include "thermal/ThermalImage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace thermal {

class ThermalRing {
public:
    ThermalRing();

    // Appends a received chunk at the write position, wrapping at the end. Of a chunk
    // larger than the ring its last THERMAL_RING_SIZE bytes are kept, each where it would
    // have landed, so the record boundaries stay where they were.
    void write(const uint8_t* data, size_t length);
    // A new connection: the stream starts again with a record at the ring's start.
    void restart();
    int writePosition() const;
    // The image of the newest complete record (kImageSize bytes): the one before the
    // write position's record, record 2 while the first is still arriving.
    void copyLatestFrame(uint8_t* destination) const;
    // The whole ring (tests).
    std::vector<uint8_t> contents() const;

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<uint8_t[]> m_ring;
    int m_writePosition = 0;
};

} // namespace thermal
