// The managing service's wire format: one 1032-byte message in both directions, fields
// in host (little-endian) byte order, as the maintenance tool sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <type_traits>

namespace managing {

constexpr size_t kDataSize = 1024;

struct Message {
    uint32_t command;
    // Requests: the meaningful data bytes; answers: the length of the text in data.
    uint32_t length;
    uint8_t data[kDataSize];
};
static_assert(sizeof(Message) == 1032, "Message size");
static_assert(offsetof(Message, command) == 0, "Message layout");
static_assert(offsetof(Message, length) == 4, "Message layout");
static_assert(offsetof(Message, data) == 8, "Message layout");
static_assert(std::is_trivially_copyable<Message>::value && std::is_standard_layout<Message>::value,
              "Message travels as raw bytes");

constexpr size_t kMessageSize = sizeof(Message);

enum Code : uint32_t {
    kBegin = 0x80000001,
    kBeginAnswer = 0x80000002,
    kCancel = 0x80000003,
    kCancelAnswer = 0x80000004,
    kSize = 0x80000005,
    kSizeAnswer = 0x80000006,
    kPiece = 0x80000007,
    kPieceAnswer = 0x80000008,
    kInstall = 0x8000000B,
    // The end of an installation: "Firmware update is done." or what went wrong.
    kInstallAnswer = 0x8000000C,
    kProgress = 0x8000000E,
};

// An answer: `code`, the text NUL-terminated in data (cut to fit), the rest zero.
inline Message makeAnswer(uint32_t code, const char* text)
{
    Message answer{};
    answer.command = code;
    const size_t length = std::min(std::strlen(text), kDataSize - 1);
    std::memcpy(answer.data, text, length);
    answer.length = static_cast<uint32_t>(length);
    return answer;
}

inline Message parse(const uint8_t* bytes)
{
    Message message;
    std::memcpy(&message, bytes, sizeof(message));
    return message;
}

} // namespace managing
