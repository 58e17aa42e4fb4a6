// The descriptor of an encoded frame, as the bitstream queue of AmbaControl keeps it for a
// pipe client to pull.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>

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
