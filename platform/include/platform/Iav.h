// The chip vendor's video driver "/dev/iav" as this system calls it.
//
// These are the project's own declarations, written from the calling code: the request
// numbers the daemons pass to ioctl, and the records behind them with the fields the
// daemons read or write at the offsets they use. Bytes that no field names are the
// driver's own business and callers leave them zero.
//
// The daemons reach the driver only through VideoDriver, so a camera build can route the
// calls to the kernel while a host build links the simulated driver (platform/sim/iav).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the driver records are exchanged as little-endian host structs");

namespace platform {

// ---------------------------------------------------------------------------------------
// Request numbers. The driver dispatches on the whole number: several of them encode a
// size that is not the size of the record they carry, so nothing may be derived from the
// size bits.

constexpr unsigned long IAV_IOC_GET_IAV_STATE = 0x80045610UL;               // u32 out
constexpr unsigned long IAV_IOC_AAA_CHANNEL_NOTICE = 0x40025610UL;          // mask by value
constexpr unsigned long IAV_IOC_GET_SYSTEM_RESOURCE = 0xC0085615UL;         // IavSystemResource
constexpr unsigned long IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC = 0xC0015615UL; // IavSystemResourceGeneric
constexpr unsigned long IAV_IOC_QUERY_ENC_MODE_CAP = 0xC0085616UL;          // IavEncodeModeCap
constexpr unsigned long IAV_IOC_QUERY_BUF = 0xC0085618UL;                   // IavQueryBuf
constexpr unsigned long IAV_IOC_QUERY_DESC = 0xC0085619UL;                  // IavDescQuery
constexpr unsigned long IAV_IOC_GDMA_COPY = 0x4008561AUL;                   // IavGdmaCopy
constexpr unsigned long IAV_IOC_QUERY_SUB_BUF = 0xC008561BUL;               // IavSubBufferQuery
constexpr unsigned long IAV_IOC_QUERY_CANVAS_MEMBLOCK = 0xC001561BUL;       // IavCanvasMemBlock
constexpr unsigned long IAV_IOC_ALLOC_ANON_BUF = 0xC004561CUL;              // IavAnonBufAlloc
constexpr unsigned long IAV_IOC_FREE_BUF = 0x4008561DUL;                    // u32 buffer id
constexpr unsigned long IAV_IOC_SET_RAW_ENCODE = 0x40085639UL;              // IavRawEncode
constexpr unsigned long IAV_IOC_GET_STREAM_GOP = 0xC0105640UL;              // IavStreamGop
constexpr unsigned long IAV_IOC_GET_VIDEO_PROC = 0xC0085666UL;              // IavVideoProc
constexpr unsigned long IAV_IOC_CFG_VIDEO_PROC = 0x40085666UL;              // IavVideoProc
constexpr unsigned long IAV_IOC_APPLY_VIDEO_PROC = 0x40015666UL;            // IavVideoProcApply
constexpr unsigned long IAV_IOC_VIN_GET_VIDEOINFO = 0x80087305UL;           // IavVinVideoInfo
constexpr unsigned long IAV_IOC_VIN_GET_AGC = 0x80087307UL;                 // IavVinAgc
constexpr unsigned long IAV_IOC_VIN_REG_READ = 0x8008730CUL;                // IavVinRegister
constexpr unsigned long IAV_IOC_VIN_REG_WRITE = 0x4008730CUL;               // IavVinRegister
constexpr unsigned long IAV_IOC_VIN_GET_AAAINFO = 0x80087313UL;             // IavVinAaaInfo
constexpr unsigned long IAV_IOC_IMG_APPLY_MULTI_CHAN_CFG = 0x40047063UL;    // IavImgMultiChanCfg
constexpr unsigned long IAV_IOC_IMG_READ_STATISTICS = 0x80027080UL;         // IavStatisticsRead

// ---------------------------------------------------------------------------------------
// Buffers

constexpr uint32_t kIavBufferDsp = 0;        // canvases; base of DMA offsets
constexpr uint32_t kIavBufferBitstream = 1;  // encoded frames, a ring; map it twice its size
constexpr uint32_t kIavBufferUser = 2;       // raw images for the encoder
constexpr uint32_t kIavBufferOverlay = 4;
constexpr uint32_t kIavMaxBufferId = 65534;  // anonymous buffer ids lie below this bound too

// Buffer query: the caller sets the id; the driver fills length and the offset to pass to
// mmap.
struct IavQueryBuf {
    uint32_t bufferId;
    uint32_t reserved4;
    uint32_t length;
    uint32_t reserved12;
    uint64_t offset;
};
static_assert(sizeof(IavQueryBuf) == 24, "IavQueryBuf size");
static_assert(offsetof(IavQueryBuf, length) == 8, "IavQueryBuf length");
static_assert(offsetof(IavQueryBuf, offset) == 16, "IavQueryBuf offset");

// Anonymous buffer: the caller sets length and flags (bit 0: allocate); the driver answers
// the new id and the mmap offset. Lengths are rounded up to whole pages and the query of
// the new id reports the rounded length.
constexpr uint32_t kIavAnonAllocate = 0x1;
struct IavAnonBufAlloc {
    uint32_t bufferId; // out
    uint32_t flags;
    uint32_t length;
    uint32_t reserved12;
    uint64_t offset;   // out
};
static_assert(sizeof(IavAnonBufAlloc) == 24, "IavAnonBufAlloc size");
static_assert(offsetof(IavAnonBufAlloc, length) == 8, "IavAnonBufAlloc length");
static_assert(offsetof(IavAnonBufAlloc, offset) == 16, "IavAnonBufAlloc offset");

// DMA copy between two driver buffers, row by row: `height` rows of `width` bytes, rows
// `srcPitch` and `dstPitch` bytes apart. Buffers are named by id (kIavBufferDsp,
// kIavBufferBitstream, an anonymous id); offsets are from the start of each buffer, so a
// caller holding physical addresses passes them minus the DSP buffer's reported offset.
// The copy is done when the request returns; a range outside either buffer is refused.
struct IavGdmaCopy {
    uint32_t srcBuffer;
    uint32_t dstBuffer;
    uint64_t srcOffset;
    uint64_t dstOffset;
    uint32_t srcPitch;
    uint32_t dstPitch;
    uint32_t width;
    uint32_t height;
};
static_assert(sizeof(IavGdmaCopy) == 40, "IavGdmaCopy size");
static_assert(offsetof(IavGdmaCopy, srcOffset) == 8, "IavGdmaCopy srcOffset");
static_assert(offsetof(IavGdmaCopy, srcPitch) == 24, "IavGdmaCopy srcPitch");
static_assert(offsetof(IavGdmaCopy, height) == 36, "IavGdmaCopy height");

// Partitions of the DSP buffer (EFM partitions 0 and 1 are the ones the daemon maps).
// The caller sets the buffer id (0) and the partitions it asks for; the driver clears the
// bits of partitions it does not have and fills length and mmap offset of the others.
constexpr uint32_t kIavMaxPartitions = 8;
struct IavSubBufferQuery {
    uint32_t bufferId;
    uint32_t partitionMap;
    uint32_t length[kIavMaxPartitions];
    uint64_t offset[kIavMaxPartitions];
};
static_assert(sizeof(IavSubBufferQuery) == 104, "IavSubBufferQuery size");
static_assert(offsetof(IavSubBufferQuery, partitionMap) == 4, "IavSubBufferQuery map");
static_assert(offsetof(IavSubBufferQuery, offset) == 40, "IavSubBufferQuery offsets");

// Canvas memory: the caller sets the canvases it asks about (bit i for canvas i); the
// driver answers, for each of them, where its YUV frame slots and its motion-estimation
// buffer lie, as offsets to pass to mmap with their sizes in bytes (size 0: the canvas has
// no such buffer now). A mask that names a canvas the driver does not have is refused.
constexpr uint32_t kIavMaxCanvases = 5;      // ids 0..4; the daemon captures canvas 0
constexpr uint32_t kIavCanvasMaskBits = 15;  // what a mask can name
struct IavCanvasBufferPlace {
    uint64_t offset;
    uint32_t size;
    uint32_t reserved12;
};
struct IavCanvasMemory {
    IavCanvasBufferPlace yuv;
    IavCanvasBufferPlace me;
};
struct IavCanvasMemBlock {
    uint32_t canvasMask;
    uint32_t reserved4;
    IavCanvasMemory canvas[kIavCanvasMaskBits];
};
static_assert(sizeof(IavCanvasBufferPlace) == 16, "IavCanvasBufferPlace size");
static_assert(sizeof(IavCanvasMemory) == 32, "IavCanvasMemory size");
static_assert(offsetof(IavCanvasMemory, me) == 16, "IavCanvasMemory motion estimation");
static_assert(sizeof(IavCanvasMemBlock) == 488, "IavCanvasMemBlock size");
static_assert(offsetof(IavCanvasMemBlock, canvas) == 8, "IavCanvasMemBlock canvases");

// ---------------------------------------------------------------------------------------
// Descriptor query

// The 640-byte record of IAV_IOC_QUERY_DESC: the caller zeroes it and sets the kind (and
// the field that selects what it waits for); the driver writes the descriptor from byte 8.
// The query blocks until a descriptor of that kind is ready and may fail with EAGAIN, so
// capture loops query again.
constexpr uint32_t kIavDescFrame = 0;        // an encoded frame in the bitstream buffer
constexpr uint32_t kIavDescSensorFrame = 2;  // one per sensor frame; only its arrival matters
constexpr uint32_t kIavDescCanvas = 9;       // a canvas frame in the DSP buffer
constexpr size_t kIavDescQuerySize = 640;
constexpr size_t kIavDescOffset = 8;         // the descriptor starts here
constexpr uint32_t kIavAnyStream = 0xFFFFFFFFu;

struct IavDescQuery {
    uint8_t bytes[kIavDescQuerySize];

    uint32_t u32At(size_t at) const { uint32_t v; std::memcpy(&v, bytes + at, 4); return v; }
    uint16_t u16At(size_t at) const { uint16_t v; std::memcpy(&v, bytes + at, 2); return v; }
    uint64_t u64At(size_t at) const { uint64_t v; std::memcpy(&v, bytes + at, 8); return v; }
    void setU32(size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); }
    void setU16(size_t at, uint16_t v) { std::memcpy(bytes + at, &v, 2); }
    void setU64(size_t at, uint64_t v) { std::memcpy(bytes + at, &v, 8); }

    uint32_t kind() const { return u32At(0); }
    void setKind(uint32_t kind) { setU32(0, kind); }
};
static_assert(sizeof(IavDescQuery) == kIavDescQuerySize, "IavDescQuery size");

// Kind 0, the 72-byte frame descriptor. Offsets are from the descriptor's start (the
// record's byte 8). In the query the stream id selects the stream (kIavAnyStream: any).
constexpr size_t kIavFrameDescSize = 72;
namespace frame_desc {
constexpr size_t kStreamId = 0;      // u32, encoder stream index 0..3 (A..D)
constexpr size_t kDataOffset = 8;    // u32, offset in the bitstream buffer
constexpr size_t kStreamType = 12;   // u32, kIavStreamH264 / Mjpeg / H265
constexpr size_t kPictureFlags = 16; // byte: bits 0-2 picture type, bit 3 stream end
constexpr size_t kFrameNumber = 20;  // u32, per-stream count; 0xFFFFFFFF marks a null frame
constexpr size_t kPts = 24;          // u64, 90 kHz presentation time
constexpr size_t kWidth = 32;        // u16, encoded size
constexpr size_t kHeight = 34;       // u16
constexpr size_t kSessionId = 36;    // u32, changes with every start of the stream
constexpr size_t kSize = 44;         // u32, bytes; 0 marks a null frame
constexpr size_t kSensorFrame = 52;  // u32, the sensor frame the picture was taken from
constexpr size_t kStreamFlags = 58;  // byte, passed on to pipe clients
constexpr size_t kCaptureTimeUs = 64; // u64, CLOCK_MONOTONIC of the sensor frame, in us
} // namespace frame_desc

constexpr uint32_t kIavStreamH264 = 1;
constexpr uint32_t kIavStreamMjpeg = 2;
constexpr uint32_t kIavStreamH265 = 3;
constexpr uint8_t kIavPictureIdr = 1;
constexpr uint8_t kIavPictureI = 2;
constexpr uint8_t kIavPictureP = 3;
constexpr uint8_t kIavPictureB = 4;
constexpr uint8_t kIavPictureJpeg = 5;
constexpr uint8_t kIavPictureTypeMask = 0x07;
constexpr uint8_t kIavStreamEnd = 0x08;
constexpr uint32_t kIavNullFrameNumber = 0xFFFFFFFFu;

// Kind 9, canvas descriptor; offsets from the start of the query record. The query sets
// the canvas id (shifted left by one); the answer keeps it there, so canvas 0 reads as
// stream 0 to code that looks at the word at 8.
namespace canvas_desc {
constexpr size_t kCanvasIdShifted = 8;  // u16, canvas id << 1
constexpr size_t kLumaOffset = 16;      // u32, in the DSP buffer
constexpr size_t kChromaOffset = 20;    // u32, in the DSP buffer: interleaved Cb, Cr
constexpr size_t kWidth = 24;           // u16
constexpr size_t kHeight = 26;          // u16
constexpr size_t kPitch = 28;           // u16, bytes per row of both planes
constexpr size_t kSensorFrame = 32;     // u32
constexpr size_t kCaptureTimeUs = 40;   // u64, CLOCK_MONOTONIC, in us
} // namespace canvas_desc

// Kind 2, sensor frame descriptor; offsets from the start of the query record.
namespace sensor_desc {
constexpr size_t kVinChannel = 8;       // u32
constexpr size_t kSensorFrame = 12;     // u32
constexpr size_t kCaptureTimeUs = 16;   // u64
} // namespace sensor_desc

// The group of pictures an encoder stream codes with: the caller sets the stream (0..3,
// A..D); the driver answers the frames per GOP and how many GOPs run from one IDR to the
// next, so an IDR comes every n x idrInterval frames.
constexpr uint32_t kIavMaxStreams = 4;
struct IavStreamGop {
    uint32_t streamId;
    uint32_t n;
    uint32_t idrInterval;
    uint32_t reserved12;
};
static_assert(sizeof(IavStreamGop) == 16, "IavStreamGop size");
static_assert(offsetof(IavStreamGop, n) == 4, "IavStreamGop n");
static_assert(offsetof(IavStreamGop, idrInterval) == 8, "IavStreamGop idr interval");

// ---------------------------------------------------------------------------------------
// Resources and modes

// The caller zeroes the record and sets byte 0 to 0xFF (the current encode mode).
constexpr size_t kIavSystemResourceSize = 260;
constexpr uint8_t kIavCurrentEncodeMode = 0xFF;
constexpr uint8_t kIavRawEncodeFromFrameBuffer = 0x10; // bit of rawEncodeFlags
struct IavSystemResource {
    uint8_t encodeMode;
    uint8_t reserved1[182];
    uint8_t rawEncodeFlags;     // 183
    uint8_t reserved184[4];
    uint32_t dspPartitionMap;   // 188: bit n = DSP partition n is mapped separately
    uint8_t reserved192[68];
};
static_assert(sizeof(IavSystemResource) == kIavSystemResourceSize, "IavSystemResource size");
static_assert(offsetof(IavSystemResource, rawEncodeFlags) == 183, "raw-encode flags");
static_assert(offsetof(IavSystemResource, dspPartitionMap) == 188, "partition map");

// The VIN channel set-up. The caller zeroes the record and sets the encode mode byte at
// 1080 to 0xFF.
constexpr uint32_t kIavMaxVinChannels = 4;
struct IavChannelResource {
    uint8_t sourceId;
    uint8_t sensorControl;
    uint8_t hdrExposureCount;
    uint8_t hdrPipeline;
    uint8_t ispPipeline;
    uint8_t ceEnable;
    uint8_t masterChannelId;
    uint8_t reserved7;
    uint32_t rawPitch;
    uint16_t maxWidth;
    uint16_t maxHeight;
    uint8_t reserved16[16];
};
static_assert(sizeof(IavChannelResource) == 32, "IavChannelResource size");
static_assert(offsetof(IavChannelResource, rawPitch) == 8, "IavChannelResource raw pitch");

constexpr size_t kIavSystemResourceGenericSize = 1132;
struct IavSystemResourceGeneric {
    IavChannelResource channel[kIavMaxVinChannels];
    uint8_t reserved128[952];
    uint8_t encodeMode;         // 1080
    uint8_t reserved1081[2];
    uint8_t vinChannelCount;    // 1083
    uint8_t reserved1084[48];
};
static_assert(sizeof(IavSystemResourceGeneric) == kIavSystemResourceGenericSize,
              "IavSystemResourceGeneric size");
static_assert(offsetof(IavSystemResourceGeneric, encodeMode) == 1080, "generic encode mode");
static_assert(offsetof(IavSystemResourceGeneric, vinChannelCount) == 1083, "VIN channel count");

// The caller sets encodeMode 0xFF; the answer holds the mode in force and the code of the
// DSP's variable range in byte 2 (range = 1 << ((code & 3) + 5)).
struct IavEncodeModeCap {
    uint8_t encodeMode;
    uint8_t reserved1;
    uint8_t variableRangeCode;
    uint8_t reserved3;
    uint16_t maxMainWidth;
    uint16_t maxMainHeight;
    uint32_t maxStreams;
    uint32_t reserved12;
};
static_assert(sizeof(IavEncodeModeCap) == 16, "IavEncodeModeCap size");
static_assert(offsetof(IavEncodeModeCap, variableRangeCode) == 2, "variable range code");

// Encode one raw YUV image (luma plane, then Cb/Cr pairs on every row) from the user
// buffer.
struct IavRawEncode {
    uint32_t userOffset;        // 0: image offset in the user buffer
    uint32_t reserved4[2];
    uint32_t size;              // 12: image bytes
    uint32_t reserved16[2];
    uint16_t pitch;             // 24
    uint8_t reserved26[4];
    uint8_t format;             // 30: 1
    uint8_t flags;              // 31: bit 0 set
    uint32_t reserved32;
};
static_assert(sizeof(IavRawEncode) == 36, "IavRawEncode size");
static_assert(offsetof(IavRawEncode, size) == 12, "IavRawEncode size field");
static_assert(offsetof(IavRawEncode, pitch) == 24, "IavRawEncode pitch");
static_assert(offsetof(IavRawEncode, format) == 30, "IavRawEncode format");

// Video processing. Kind 1 asks for a VIN channel's main buffer size; kind 2 is the
// multi-channel DPTZ of one buffer of a channel (input window cut from the channel, output
// window in the buffer). The daemon gets, changes the windows, configures, then applies.
constexpr uint32_t kIavVideoProcMainBuffer = 1;
constexpr uint32_t kIavVideoProcMultiChanDptz = 2;
struct IavWindow {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};
struct IavVideoProc {
    uint32_t kind;
    uint32_t channel;
    uint32_t buffer;
    uint32_t mainWidth;         // kind 1 answer
    uint32_t mainHeight;
    IavWindow input;            // kind 2
    IavWindow output;
};
static_assert(sizeof(IavVideoProc) == 52, "IavVideoProc size");
static_assert(offsetof(IavVideoProc, input) == 20, "IavVideoProc input");
static_assert(offsetof(IavVideoProc, output) == 36, "IavVideoProc output");

struct IavVideoProcApply {
    uint32_t kind;              // kIavVideoProcMultiChanDptz
    uint32_t channel;
};
static_assert(sizeof(IavVideoProcApply) == 8, "IavVideoProcApply size");

struct IavImgMultiChanCfg {
    uint32_t channelMask;
    uint32_t reserved4;
};
static_assert(sizeof(IavImgMultiChanCfg) == 8, "IavImgMultiChanCfg size");

// ---------------------------------------------------------------------------------------
// Video input

// VIN video info: the caller sets the source id.
constexpr uint8_t kIavVinFormatRaw = 0;     // formats 1, 2 and 6 are YUV sensors
struct IavVinVideoInfo {
    uint32_t sourceId;
    uint32_t mode;
    uint16_t width;
    uint16_t height;
    uint8_t format;
    uint8_t bits;
    uint8_t reserved14[2];
    uint32_t framePeriod;       // in units of 1/512,000,000 s
    uint32_t reserved20;
};
static_assert(sizeof(IavVinVideoInfo) == 24, "IavVinVideoInfo size");
static_assert(offsetof(IavVinVideoInfo, width) == 8, "IavVinVideoInfo width");
static_assert(offsetof(IavVinVideoInfo, format) == 12, "IavVinVideoInfo format");

// AAA info and AGC fill one 144-byte table of 36 words per channel: the AAA info words 0
// to 25, the AGC words 26 to 35 (the AGC request is given the address of word 26). The
// callers name words: 0 source id (in), 1 sensor id, 2 bayer pattern, 10 format, 16 HDR
// mode, 19 HDR flag, 20 to 22 shutter limits written by the 3A set-up, 31 AE factor.
constexpr size_t kIavAaaTableSize = 144;
struct IavVinAaaInfo {
    uint32_t sourceId;          // word 0
    uint32_t sensorId;          // word 1
    uint32_t bayerPattern;      // word 2
    uint32_t reserved3[7];
    uint32_t format;            // word 10
    uint32_t reserved11[5];
    uint32_t hdrMode;           // word 16
    uint32_t reserved17[2];
    uint32_t hdrFlag;           // word 19
    uint32_t shutterLimits[3];  // words 20-22, the caller's
    uint32_t reserved23[3];
};
static_assert(sizeof(IavVinAaaInfo) == 104, "IavVinAaaInfo size");
static_assert(offsetof(IavVinAaaInfo, format) == 40, "AAA info format word");
static_assert(offsetof(IavVinAaaInfo, hdrMode) == 64, "AAA info HDR mode word");
static_assert(offsetof(IavVinAaaInfo, hdrFlag) == 76, "AAA info HDR flag word");

struct IavVinAgc {
    uint32_t sourceId;          // word 26 (in)
    int32_t minGainDb;          // 24.8 fixed point
    int32_t maxGainDb;
    int32_t stepDb;
    uint32_t reserved16;
    uint32_t aeFactor;          // word 31
    uint32_t reserved24[4];
};
static_assert(sizeof(IavVinAgc) == 40, "IavVinAgc size");
static_assert(offsetof(IavVinAgc, aeFactor) == 20, "AGC AE factor is word 31 of the table");
static_assert(sizeof(IavVinAaaInfo) + sizeof(IavVinAgc) == kIavAaaTableSize,
              "AAA info and AGC share the 36-word table");

// Sensor-side register access through the VIN (sensor and FPGA alike: the driver does not
// know which device the board has switched to). The first word is 0 in every call.
struct IavVinRegister {
    uint32_t sourceId;
    uint32_t address;
    uint32_t value;
};
static_assert(sizeof(IavVinRegister) == 12, "IavVinRegister size");
static_assert(offsetof(IavVinRegister, value) == 8, "IavVinRegister value");

// Statistics read: the driver fills the areas the caller's pointers name. Area 0 must
// hold kIavStatisticsArea0Size bytes; a null pointer leaves that area out.
constexpr uint32_t kIavStatisticsAreas = 8;
constexpr size_t kIavStatisticsArea0Size = 448;
struct IavStatisticsRead {
    void* area[kIavStatisticsAreas];
};
static_assert(sizeof(IavStatisticsRead) == kIavStatisticsAreas * sizeof(void*), "IavStatisticsRead size");

// ---------------------------------------------------------------------------------------
// The driver as the daemons call it: the system calls on "/dev/iav", one to one.

class VideoDriver {
public:
    virtual ~VideoDriver() = default;
    // -1 with errno on failure.
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // `arg` is the record's address, or the value itself for IAV_IOC_AAA_CHANNEL_NOTICE.
    // 0 on success (or the request's result), -1 with errno on failure; ENOTTY for a
    // request the driver does not know.
    virtual int ioctl(int fd, unsigned long request, uintptr_t arg) = 0;
    // MAP_FAILED with errno on failure.
    virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
};

// The implementation the build links (the simulated driver on a host build).
VideoDriver& videoDriver();

} // namespace platform
