// The fixed-layout records that travel with every delivered frame: the frame record
// itself (also the datagram of the JPEG frame notices, so its bytes are an interface),
// the chunk list of capture-command hits, and one capture command.
//
// Plain little-endian structs: build them zeroed (`FrameInfo info{};`), copy them with
// memcpy, and never add a field without moving a reserved one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the frame records are sent and stored as little-endian host structs");

// FrameInfo::format codes. Only JPEG, YUV 4:2:0 and Mono8 frames are ever delivered.
constexpr uint32_t kFrameFormatNone = 0;
constexpr uint32_t kFrameFormatH264 = 1;
constexpr uint32_t kFrameFormatH265 = 2;
constexpr uint32_t kFrameFormatJpeg = 4;
constexpr uint32_t kFrameFormatYuv420 = 8;      // luma plane, then interleaved chroma
constexpr uint32_t kFrameFormatDescriptor2 = 16; // a frame descriptor of kind 2
constexpr uint32_t kFrameFormatMono8 = 32;

constexpr uint32_t kMaxCaptureChunks = 10;
constexpr uint32_t kCaptureCommandLength = 156;
constexpr uint32_t kChunkListLength = 1564;
constexpr uint32_t kFrameInfoLength = 2192;

// One capture command, as its slot holds it and as a chunk-list entry carries it.
struct CaptureCommandRecord {
    uint32_t id;          // non-zero: the slot is active
    uint32_t captureBits; // bit k: fire on the (k+1)-th frame after the command came
    uint32_t parameter;
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t frameCount;  // frames seen since the command came
    uint32_t emitCount;   // frames the command fired on
    uint8_t parameters[128];
};

// The capture commands that fired on one frame, packed first; the rest stay zero.
struct CaptureChunkList {
    uint32_t count;
    CaptureCommandRecord entries[kMaxCaptureChunks];
};

struct FrameInfo {
    uint32_t format;
    uint32_t pitch;       // canvas frames: row pitch of the source canvas
    uint32_t height;      // canvas frames: rows of the source canvas
    uint32_t reserved0;
    uint64_t sequence;
    uint64_t monotonicUs;
    uint32_t offset;      // source offset from the sink; ring slot offset after the push
    uint32_t length;      // JPEG size or chroma offset; bytes stored after the push
    uint32_t slotSize;
    uint32_t reserved1;
    uint64_t wallClockUs;
    uint32_t inUse;
    uint32_t rx;          // canvas region sent: offset x, offset y, width, height
    uint32_t ry;
    uint32_t rw;
    uint32_t rh;
    uint8_t reserved2[64];
    uint32_t chunkLength; // 0, or kChunkListLength when `chunks` is meaningful
    CaptureChunkList chunks;
    uint8_t reserved3[484];
};

static_assert(sizeof(CaptureCommandRecord) == kCaptureCommandLength, "CaptureCommandRecord size");
static_assert(offsetof(CaptureCommandRecord, id) == 0, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, captureBits) == 4, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, parameter) == 8, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, reserved0) == 12, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, reserved1) == 16, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, frameCount) == 20, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, emitCount) == 24, "CaptureCommandRecord layout");
static_assert(offsetof(CaptureCommandRecord, parameters) == 28, "CaptureCommandRecord layout");

static_assert(sizeof(CaptureChunkList) == kChunkListLength, "CaptureChunkList size");
static_assert(offsetof(CaptureChunkList, count) == 0, "CaptureChunkList layout");
static_assert(offsetof(CaptureChunkList, entries) == 4, "CaptureChunkList layout");

static_assert(sizeof(FrameInfo) == kFrameInfoLength, "FrameInfo size");
static_assert(offsetof(FrameInfo, format) == 0x000, "FrameInfo layout");
static_assert(offsetof(FrameInfo, pitch) == 0x004, "FrameInfo layout");
static_assert(offsetof(FrameInfo, height) == 0x008, "FrameInfo layout");
static_assert(offsetof(FrameInfo, reserved0) == 0x00C, "FrameInfo layout");
static_assert(offsetof(FrameInfo, sequence) == 0x010, "FrameInfo layout");
static_assert(offsetof(FrameInfo, monotonicUs) == 0x018, "FrameInfo layout");
static_assert(offsetof(FrameInfo, offset) == 0x020, "FrameInfo layout");
static_assert(offsetof(FrameInfo, length) == 0x024, "FrameInfo layout");
static_assert(offsetof(FrameInfo, slotSize) == 0x028, "FrameInfo layout");
static_assert(offsetof(FrameInfo, reserved1) == 0x02C, "FrameInfo layout");
static_assert(offsetof(FrameInfo, wallClockUs) == 0x030, "FrameInfo layout");
static_assert(offsetof(FrameInfo, inUse) == 0x038, "FrameInfo layout");
static_assert(offsetof(FrameInfo, rx) == 0x03C, "FrameInfo layout");
static_assert(offsetof(FrameInfo, ry) == 0x040, "FrameInfo layout");
static_assert(offsetof(FrameInfo, rw) == 0x044, "FrameInfo layout");
static_assert(offsetof(FrameInfo, rh) == 0x048, "FrameInfo layout");
static_assert(offsetof(FrameInfo, reserved2) == 0x04C, "FrameInfo layout");
static_assert(offsetof(FrameInfo, chunkLength) == 0x08C, "FrameInfo layout");
static_assert(offsetof(FrameInfo, chunks) == 0x090, "FrameInfo layout");
static_assert(offsetof(FrameInfo, reserved3) == 0x6AC, "FrameInfo layout");

static_assert(std::is_trivially_copyable<FrameInfo>::value &&
                  std::is_standard_layout<FrameInfo>::value,
              "FrameInfo travels as raw bytes");
static_assert(std::is_trivially_copyable<CaptureChunkList>::value &&
                  std::is_standard_layout<CaptureChunkList>::value,
              "CaptureChunkList travels as raw bytes");
static_assert(std::is_trivially_copyable<CaptureCommandRecord>::value &&
                  std::is_standard_layout<CaptureCommandRecord>::value,
              "CaptureCommandRecord travels as raw bytes");
