// GigE Vision Streaming Protocol (GVSP) wire format as this device sends it: the 20-byte
// extended-ID packet header (64-bit block id, 32-bit packet id) and the leader and
// trailer of the two payload types the camera streams, JPEG and Image.
//
// Every multi-byte field is big-endian on the wire. The records are the packets' exact
// byte layouts, filled by the builders below and copied out with memcpy.
#pragma once

#include "gev/GvcpProtocol.h"

#include "registers/Registers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>


constexpr uint32_t bitsPerPixel(uint32_t pixelFormat)
{
    return (pixelFormat >> 16) & 0xFF;
}

// One frame as the stream channel sends it: one GVSP block.
struct StreamBlock {
    uint32_t width = 0, height = 0, pixelFormat = 0;
    uint64_t blockId = 0, timestamp = 0;
    // JPEG: the JPEG bytes. Raw: the bytes stored at `data` (the frame's stored length),
    // which bounds what the block may read.
    uint32_t dataLength = 0;
    uint32_t chunkLength = 0;
    const uint8_t* chunkData = nullptr;
    // Raw: where the region lies in the sensor's picture (the stream's OffsetX/OffsetY).
    uint32_t offsetX = 0, offsetY = 0;
    // Header flags of the leader (kFlagPreviousBlockDropped).
    uint16_t leaderFlags = 0;
    // In the frame store's ring; at least 2560 writable bytes lie in front of it.
    uint8_t* data = nullptr;
};

namespace gvsp {

constexpr size_t kHeaderSize = 20;
// What a payload packet spends of the packet size besides its data: the UDP header and
// the GVSP header. The packet size itself starts after the IP header.
constexpr int kUdpHeaderSize = 8;
constexpr int kPayloadOverhead = kUdpHeaderSize + static_cast<int>(kHeaderSize);
// The largest packet size whose datagrams fit in one UDP datagram.
constexpr int kMaxPacketSize = 65507 + kUdpHeaderSize;

// Byte 4 of the header: the extended-ID flag and the packet format.
constexpr uint8_t kExtendedIdFlag = 0x80;
constexpr uint8_t kFormatLeader = kExtendedIdFlag | 0x01;
constexpr uint8_t kFormatTrailer = kExtendedIdFlag | 0x02;
constexpr uint8_t kFormatPayload = kExtendedIdFlag | 0x03;

constexpr uint16_t kPayloadTypeImage = 0x0001;
constexpr uint16_t kPayloadTypeJpeg = 0x0006;
// The chunk-data bit of the payload type.
constexpr uint16_t kPayloadTypeChunkFlag = 0x4000;
// Last word of a JPEG trailer that carries chunk data.
constexpr uint32_t kChunkTrailerTag = 0x00001326;
// The flags word of the extended-ID header (bytes 2-3): a packet sent again on request,
// and a block whose predecessor the camera dropped without sending it.
constexpr uint16_t kFlagPacketResend = 0x0001;
constexpr uint16_t kFlagPreviousBlockDropped = 0x0002;
// Header status of the packet that answers a resend request for a block this device no
// longer holds: hosts then stop asking for that block.
constexpr uint16_t kStatusPacketRemovedFromMemory = 0x8012;

using byteorder::putBe64;

struct HeaderWire {
    uint8_t status[2];
    uint8_t flags[2];
    uint8_t format;
    uint8_t reserved[3];
    uint8_t blockId[8];
    uint8_t packetId[4];
};
static_assert(sizeof(HeaderWire) == kHeaderSize, "GVSP extended-ID header is 20 bytes");
static_assert(offsetof(HeaderWire, format) == 4, "packet format at byte 4");
static_assert(offsetof(HeaderWire, blockId) == 8, "64-bit block id at byte 8");
static_assert(offsetof(HeaderWire, packetId) == 16, "32-bit packet id at byte 16");

struct JpegLeaderWire {
    HeaderWire header;
    uint8_t fieldInfo;
    uint8_t reserved21;
    uint8_t payloadType[2];
    uint8_t timestamp[8];
    uint8_t payloadDataSize[8];
    uint8_t tickFrequency[8]; // sent as 0
    uint8_t dataFormat[4];
};
static_assert(sizeof(JpegLeaderWire) == 52, "JPEG leader is 52 bytes");
static_assert(offsetof(JpegLeaderWire, payloadType) == 22, "payload type at byte 22");
static_assert(offsetof(JpegLeaderWire, timestamp) == 24, "timestamp at byte 24");
static_assert(offsetof(JpegLeaderWire, payloadDataSize) == 32, "payload data size at byte 32");
static_assert(offsetof(JpegLeaderWire, tickFrequency) == 40, "tick frequency at byte 40");
static_assert(offsetof(JpegLeaderWire, dataFormat) == 48, "data format at byte 48");

// Without chunk data only the first 24 bytes are sent.
struct JpegTrailerWire {
    HeaderWire header;
    uint8_t reserved20[2];
    uint8_t payloadType[2];
    uint8_t chunkLength[4];
    uint8_t chunkTag[4];
};
static_assert(sizeof(JpegTrailerWire) == 32, "JPEG trailer with chunk data is 32 bytes");
static_assert(offsetof(JpegTrailerWire, payloadType) == 22, "payload type at byte 22");
static_assert(offsetof(JpegTrailerWire, chunkLength) == 24, "chunk length at byte 24");
static_assert(offsetof(JpegTrailerWire, chunkTag) == 28, "chunk tag at byte 28");
constexpr size_t kJpegTrailerSize = offsetof(JpegTrailerWire, chunkLength);
constexpr size_t kJpegChunkTrailerSize = sizeof(JpegTrailerWire);

struct ImageLeaderWire {
    HeaderWire header;
    uint8_t fieldInfo;
    uint8_t reserved21;
    uint8_t payloadType[2];
    uint8_t timestamp[8];
    uint8_t pixelFormat[4];
    uint8_t sizeX[4];
    uint8_t sizeY[4];
    uint8_t offsetX[4];
    uint8_t offsetY[4];
    uint8_t paddingX[2];
    uint8_t paddingY[2];
};
static_assert(sizeof(ImageLeaderWire) == 56, "Image leader is 56 bytes");
static_assert(offsetof(ImageLeaderWire, timestamp) == 24, "timestamp at byte 24");
static_assert(offsetof(ImageLeaderWire, pixelFormat) == 32, "pixel format at byte 32");
static_assert(offsetof(ImageLeaderWire, sizeX) == 36, "size x at byte 36");
static_assert(offsetof(ImageLeaderWire, sizeY) == 40, "size y at byte 40");
static_assert(offsetof(ImageLeaderWire, offsetX) == 44, "offset x at byte 44");
static_assert(offsetof(ImageLeaderWire, paddingX) == 52, "padding x at byte 52");
static_assert(offsetof(ImageLeaderWire, paddingY) == 54, "padding y at byte 54");

struct ImageTrailerWire {
    HeaderWire header;
    uint8_t reserved20[2];
    uint8_t payloadType[2];
    uint8_t sizeY[4];
};
static_assert(sizeof(ImageTrailerWire) == 28, "Image trailer is 28 bytes");
static_assert(offsetof(ImageTrailerWire, sizeY) == 24, "size y at byte 24");

// The largest leader or trailer.
constexpr size_t kMaxControlPacketSize = sizeof(ImageLeaderWire);
static_assert(sizeof(JpegLeaderWire) <= kMaxControlPacketSize &&
                  sizeof(JpegTrailerWire) <= kMaxControlPacketSize &&
                  sizeof(ImageTrailerWire) <= kMaxControlPacketSize,
              "every leader and trailer fits the largest");

inline HeaderWire makeHeader(uint8_t format, uint64_t blockId, uint32_t packetId)
{
    HeaderWire wire{};
    wire.format = format;
    putBe64(wire.blockId, blockId);
    gvcp::putBe32(wire.packetId, packetId);
    return wire;
}

inline HeaderWire makeErrorHeader(uint16_t status, uint64_t blockId, uint32_t packetId)
{
    HeaderWire wire = makeHeader(kFormatPayload, blockId, packetId);
    gvcp::putBe16(wire.status, status);
    return wire;
}

// Adds `flags` to the flags word of a packet's header (its first bytes).
inline void addFlags(void* packet, uint16_t flags)
{
    auto* header = static_cast<HeaderWire*>(packet);
    gvcp::putBe16(header->flags, static_cast<uint16_t>(gvcp::be16(header->flags) | flags));
}

inline uint16_t jpegPayloadType(uint32_t chunkLength)
{
    return chunkLength > 0 ? static_cast<uint16_t>(kPayloadTypeJpeg | kPayloadTypeChunkFlag)
                           : kPayloadTypeJpeg;
}

inline JpegLeaderWire makeJpegLeader(const StreamBlock& block)
{
    JpegLeaderWire wire{};
    wire.header = makeHeader(kFormatLeader, block.blockId, 0);
    gvcp::putBe16(wire.header.flags, block.leaderFlags);
    gvcp::putBe16(wire.payloadType, jpegPayloadType(block.chunkLength));
    putBe64(wire.timestamp, block.timestamp);
    putBe64(wire.payloadDataSize, block.dataLength);
    gvcp::putBe32(wire.dataFormat, block.pixelFormat);
    return wire;
}

// Send kJpegTrailerSize bytes of it without chunk data, all of it with.
inline JpegTrailerWire makeJpegTrailer(const StreamBlock& block, uint32_t packetId)
{
    JpegTrailerWire wire{};
    wire.header = makeHeader(kFormatTrailer, block.blockId, packetId);
    gvcp::putBe16(wire.payloadType, jpegPayloadType(block.chunkLength));
    if (block.chunkLength > 0) {
        gvcp::putBe32(wire.chunkLength, block.chunkLength);
        gvcp::putBe32(wire.chunkTag, kChunkTrailerTag);
    }
    return wire;
}

inline ImageLeaderWire makeImageLeader(const StreamBlock& block)
{
    ImageLeaderWire wire{};
    wire.header = makeHeader(kFormatLeader, block.blockId, 0);
    gvcp::putBe16(wire.header.flags, block.leaderFlags);
    gvcp::putBe16(wire.payloadType, kPayloadTypeImage);
    putBe64(wire.timestamp, block.timestamp);
    gvcp::putBe32(wire.pixelFormat, block.pixelFormat);
    gvcp::putBe32(wire.sizeX, block.width);
    gvcp::putBe32(wire.sizeY, block.height);
    gvcp::putBe32(wire.offsetX, block.offsetX);
    gvcp::putBe32(wire.offsetY, block.offsetY);
    return wire;
}

inline ImageTrailerWire makeImageTrailer(const StreamBlock& block, uint32_t packetId)
{
    ImageTrailerWire wire{};
    wire.header = makeHeader(kFormatTrailer, block.blockId, packetId);
    gvcp::putBe16(wire.payloadType, kPayloadTypeImage);
    gvcp::putBe32(wire.sizeY, block.height);
    return wire;
}

} // namespace gvsp
