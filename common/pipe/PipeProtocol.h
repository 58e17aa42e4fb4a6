// The pipe protocol: register access and bitstream pulls between local processes and
// the device-control daemon, over unix datagram sockets.
//
// Every datagram starts with three little-endian words {command, param1, param2}; a
// register write carries param2 data bytes after them and a register read is answered
// with them. Register data below 0xA000 (the GigE Vision bootstrap block) travels in
// wire order (big-endian), everything else in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace pipe_protocol {

constexpr const char* PIPE_LISTENER_PATH = "/tmp/dexmorel_pipe_listener";
constexpr const char* ONVIF_CLIENT_PATH = "/tmp/proxy_onvif";
constexpr const char* DEFAULT_CLIENT_PATH = "/tmp/default_client";
// Where the web proxy listens for the frame notices of the main and the second JPEG
// stream: 2192-byte frame records naming the JPEG bytes in the driver's bitstream buffer.
constexpr const char* WEB_STREAM_JPEG_PATH = "/tmp/proxy_web_stream_jpeg";
constexpr const char* WEB_STREAM_JPEG_B_PATH = "/tmp/proxy_web_stream_jpeg_b";

constexpr size_t PIPE_MAX_DATAGRAM = 1500;
constexpr size_t PIPE_HEADER_SIZE = 12;
constexpr size_t PIPE_MAX_DATA = PIPE_MAX_DATAGRAM - PIPE_HEADER_SIZE;
// The listener answers a read of more bytes with this many, and its reply's count says so.
constexpr uint32_t PIPE_MAX_READ = 1024;
// The listener prints a line for every read of more bytes than this.
constexpr uint32_t PIPE_QUIET_READ_MAX = 511;
// Both sides pass the full sockaddr_un length, whatever the path's length.
constexpr socklen_t PIPE_ADDRESS_LENGTH = sizeof(sockaddr_un);
static_assert(PIPE_ADDRESS_LENGTH == 110, "sockaddr_un is 110 bytes on this platform");

enum PipeCommand : uint32_t {
    PIPE_CMD_READ_REGISTER = 0x10000000,
    PIPE_CMD_WRITE_REGISTER = 0x20000000,
    PIPE_CMD_START_STREAM = 0x00800000,
    PIPE_CMD_STOP_STREAM = 0x00400000,
    PIPE_CMD_GET_BITSTREAM = 0x00001000,
    PIPE_CMD_FLUSH_BITSTREAM = 0x00002000,
};

constexpr uint32_t PIPE_ACK_READ_REGISTER = PIPE_CMD_READ_REGISTER + 1;
constexpr uint32_t PIPE_ACK_WRITE_REGISTER = PIPE_CMD_WRITE_REGISTER + 1;

struct PipeMessage {
    uint32_t command;
    uint32_t param1;
    uint32_t param2;
    uint8_t data[PIPE_MAX_DATA];
};
static_assert(sizeof(PipeMessage) == PIPE_MAX_DATAGRAM, "pipe datagram is 1500 bytes");
static_assert(offsetof(PipeMessage, param1) == 4, "param1 at 4");
static_assert(offsetof(PipeMessage, param2) == 8, "param2 at 8");
static_assert(offsetof(PipeMessage, data) == PIPE_HEADER_SIZE, "data follows the header");

struct PipeHeader {
    uint32_t command;
    uint32_t param1;
    uint32_t param2;
};
static_assert(sizeof(PipeHeader) == PIPE_HEADER_SIZE, "pipe header is 12 bytes");

// Reads the header of a received datagram; false when it is too short to hold one.
inline bool parseHeader(const void* datagram, size_t length, PipeHeader* header)
{
    if (datagram == nullptr || length < PIPE_HEADER_SIZE)
        return false;
    std::memcpy(header, datagram, PIPE_HEADER_SIZE);
    return true;
}

// The answer to PIPE_CMD_GET_BITSTREAM: one encoded frame in the bitstream buffer.
struct BitstreamInfo {
    uint32_t streamId;
    uint32_t dataOffset;
    uint32_t dataSize;
    uint32_t reserved0;
    uint64_t descriptorValue;
    uint32_t reserved1;
    uint32_t descriptorWord;
    uint32_t streamType;
    uint8_t descriptorBitsLow;
    uint8_t descriptorBitsHigh;
    uint16_t frameType;
    uint8_t reserved2[8];
};
static_assert(sizeof(BitstreamInfo) == 48, "BitstreamInfo is 48 bytes");
static_assert(offsetof(BitstreamInfo, descriptorValue) == 16, "descriptorValue at 16");
static_assert(offsetof(BitstreamInfo, descriptorWord) == 28, "descriptorWord at 28");
static_assert(offsetof(BitstreamInfo, streamType) == 32, "streamType at 32");
static_assert(offsetof(BitstreamInfo, descriptorBitsLow) == 36, "descriptorBitsLow at 36");
static_assert(offsetof(BitstreamInfo, descriptorBitsHigh) == 37, "descriptorBitsHigh at 37");
static_assert(offsetof(BitstreamInfo, frameType) == 38, "frameType at 38");
static_assert(offsetof(BitstreamInfo, reserved2) == 40, "tail at 40");

// One registration of PIPE_CMD_START_STREAM.
struct StreamClient {
    sockaddr_un clientAddress;
    uint32_t param1;
    uint32_t param2;
};
static_assert(offsetof(StreamClient, param1) == 112, "param1 follows the aligned address");
static_assert(sizeof(StreamClient) == 120, "a stream-client entry is 120 bytes");

} // namespace pipe_protocol
