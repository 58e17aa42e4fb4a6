// Video driver access: open, buffer maps, sensor-side registers, capture threads.
#include "control/AmbaControl.h"

#include "aaa/AaaSession.h"
#include "debug/DebuggingServer.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Iav.h"
#include "platform/ThreadName.h"
#include "thermal/FalseColour.h"
#include "thermal/ThermalClient.h"
#include "util/StartThread.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

// Opens the video driver, maps its buffers into the process, and runs the capture threads and the
// thermal feed on top of them. openDriver has to come first, since the mappings, the ioctl calls
// and the loops depend on the descriptor it stores. The feed colours each thermal image into a
// slot of the mapped user buffer and then asks the driver to encode that slot. m_driverMutex keeps
// a reopening from unmapping the slot while it is being written, and m_vinAccessMutex keeps a
// sensor register access together with its board switch commands. On destruction the threads are
// stopped before the mappings go.
platform::VideoDriver& driver()
{
    return platform::videoDriver();
}

} // namespace

AmbaControl::AmbaControl()
    : m_statisticsArea(platform::kIavStatisticsArea0Size, 0), m_parseArea(kImgAaaDataSize, 0)
{
    // A pattern of ones is also what setFrameRatePattern falls back to for a ratio it cannot use.
    for (std::atomic<uint8_t>& entry : m_frameRatePattern)
        entry = 1;
    startDebuggingService();
}

// Spreads the wanted share of frames evenly over the pattern by adding the ratio up and marking an
// entry whenever the sum reaches a new whole number. For 15/30 the step is 0.5 and the sums 0.5,
// 1.0, 1.5, 2.0 give 0, 1, 0, 1.
void AmbaControl::setFrameRatePattern(int numerator, int denominator)
{
    // Guards the division below; zero or negative input marks all entries instead.
    if (numerator <= 0 || denominator <= 0) {
        for (std::atomic<uint8_t>& entry : m_frameRatePattern)
            entry = 1;
        return;
    }
    // Rounded up to four decimals so that the sum does not fall just short of a whole number. For
    // 1/3 the step is 0.3334 and the third sum 1.0002 marks an entry, where 0.3333 would give
    // 0.9999 and miss it.
    const float step = std::ceil(float(numerator) / float(denominator) * 10000.0f) / 10000.0f;
    float accumulated = 0.0f;
    int64_t previous = 0;
    // Filled from the highest index down, so the first sum belongs to entry 254.
    for (int index = 254; index >= 0; --index) {
        accumulated += step;
        const int64_t current = static_cast<int64_t>(accumulated);
        m_frameRatePattern[index] = current != previous ? 1 : 0;
        previous = current;
    }
}

void AmbaControl::setTriggerMode(uint32_t mode)
{
    m_triggerMode = mode;
    // The time is renewed on every call, even when the mode stays the same.
    m_dummyCheckMarkMs = platform::monotonicMs();
}

void AmbaControl::setPseudoMultishotFrames(uint32_t frames, bool restartBurst)
{
    m_pseudoMultishotFrames = frames;
    // Without restartBurst the running count is kept, so a burst in progress goes on under the new
    // limit.
    if (restartBurst)
        m_curPseudoMultishotFrameCount = 0;
}

// The frame detector exists from the first openDriver on; before that there is no
// trigger input to act on.
void AmbaControl::softwareTrigger()
{
    if (m_frameDetector)
        m_frameDetector->trigger();
}

void AmbaControl::setTriggerEdge(int edge)
{
    if (m_frameDetector)
        m_frameDetector->setEdge(edge);
}

void AmbaControl::setFrameDetectorDelay(int delayNs)
{
    if (m_frameDetector)
        m_frameDetector->SetDelay(delayNs);
}

int AmbaControl::frameDetectorDelay()
{
    // Before the first openDriver there is no detector to ask, so the default is reported; a delay
    // set that early is dropped by setFrameDetectorDelay.
    return m_frameDetector ? m_frameDetector->GetDelay() : FrameDetector::kDefaultDelayNs;
}

AmbaControl::~AmbaControl()
{
    // The order matters: the service and the threads that may use the driver are stopped first,
    // and only then does _releaseDriver unmap the memory and close the descriptor.
    stopDebuggingService();
    stopCapture();
    stopFeed();
    _releaseDriver();
    // The driver need not ever end the session: the thread is told to stop.
    aaa::stopAaaThread(m_aaaThread);
}

// Fills in size and offset only; the map stays as it was until the caller has mapped the buffer.
// On failure the record is untouched and errno is left for the caller to report.
int AmbaControl::_queryBuffer(uint32_t id, MappedBuffer& buffer)
{
    platform::IavQueryBuf query{};
    query.bufferId = id;
    if (driver().ioctl(m_iavFd, platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query)) < 0)
        return -1;
    buffer.size = query.length;
    buffer.offset = query.offset;
    return 0;
}

void AmbaControl::_mapBuffer(uint32_t id, MappedBuffer& buffer, size_t length, int protection,
                             const char* name, const char* queryError)
{
    if (_queryBuffer(id, buffer) < 0) {
        dlog::print("%s: %s", queryError, std::strerror(errno));
        dlog::print("[ERROR] map %s failed", name);
        return;
    }
    if (length == 0)
        length = buffer.size;
    void* map = driver().mmap(nullptr, length, protection, MAP_SHARED, m_iavFd,
                              static_cast<off_t>(buffer.offset));
    if (map == MAP_FAILED) {
        // Saved at once, because the logging calls may change errno.
        const int error = errno;
        dlog::level('C', "mmap (%d) failed: %s\n", error, std::strerror(error));
        dlog::print("[ERROR] map %s failed", name);
        return;
    }
    buffer.map = static_cast<uint8_t*>(map);
    // Kept apart from size because munmap needs the length that was really mapped, which for the
    // bit stream buffer is twice its size.
    buffer.mappedLength = length;
}

// Returns -1 only when the device cannot be opened. A buffer that fails to map is logged and left
// null, and the result is still 0, so code that uses a mapping has to check it.
int AmbaControl::openDriver()
{
    const std::lock_guard<std::mutex> driverLock(m_driverMutex);
    const int triggerInput = (modelCode() == 'R' || modelCode() == 'S' || modelCode() == 'U' ||
                              modelCode() == 'V')
                                 ? -1
                                 : 20;
    dlog::level('I', "Pseudo trigger IO = %d", triggerInput);
    // A second start opens the driver again: give back what the first one mapped.
    _releaseDriver();
    // Made before the device is opened, so trigger calls have an object even if the open fails. A
    // second start replaces it, and edge or delay settings of the former one are not copied here.
    m_frameDetector = std::make_unique<FrameDetector>(triggerInput);

    // The driver resolves its own device node (a sandbox has a stand-in for it).
    m_iavFd = driver().open("/dev/iav", O_RDWR);
    if (m_iavFd < 0) {
        dlog::print("failed to open /dev/iav");
        return -1;
    }

    aaa::startAaaThread(m_aaaThread, modelCode());

    {
        // Twice the size: a frame that wraps the end of the ring reads as one piece.
        MappedBuffer bsb;
        if (_queryBuffer(1, bsb) < 0) {
            dlog::print("IAV_IOC_QUERY_BUF: %s", std::strerror(errno));
            dlog::print("[ERROR] map bsb failed");
        } else {
            // With a ring of 4,000,000 bytes, a 3,000 byte frame starting at 3,999,000 can be read
            // straight on up to offset 4,002,000 without being joined from two parts.
            void* map = driver().mmap(nullptr, size_t(bsb.size) * 2, PROT_READ, MAP_SHARED,
                                      m_iavFd, static_cast<off_t>(bsb.offset));
            if (map == MAP_FAILED) {
                const int error = errno;
                dlog::level('C', "mmap (%d) failed: %s\n", error, std::strerror(error));
                dlog::print("[ERROR] map bsb failed");
            } else {
                bsb.map = static_cast<uint8_t*>(map);
                bsb.mappedLength = size_t(bsb.size) * 2;
                // Copied into the member only once the mapping has succeeded, so a failure leaves
                // m_bsb wholly empty.
                m_bsb = bsb;
                dlog::print("bsb_mem = 0x%p, size = 0x%x\n", map, bsb.size);
            }
        }
    }

    _mapBuffer(0, m_dsp, 0, PROT_READ | PROT_WRITE, "dsp", "IAV_IOC_QUERY_BUF");
    if (m_dsp.map != nullptr)
        dlog::print("dsp_mem = 0x%p, size = 0x%x\n", static_cast<void*>(m_dsp.map), m_dsp.size);

    _mapBuffer(4, m_overlay, 0, PROT_WRITE, "overlay", "IAV_IOC_QUERY_BUF");
    if (m_overlay.map != nullptr) {
        dlog::print("overlay: map_overlay, start = 0x%p, total size = 0x%x\n",
                    static_cast<void*>(m_overlay.map), m_overlay.size);
        // The comparison keeps a buffer of 16384 bytes or less from giving a negative or wrapped
        // difference. A size of 81920 gives 65536 / 8 = 8192.
        m_overlayAreaCount = m_overlay.size > 16384 ? (m_overlay.size - 16384) / 8 : 0;
    }

    _mapUserBuffer();
    return 0;
}

// The record must have room for kIavSystemResourceSize bytes. It goes to the driver with its first
// byte set to 0xFF and the rest zero.
int AmbaControl::_readSystemResource(uint8_t* record)
{
    std::memset(record, 0, platform::kIavSystemResourceSize);
    record[0] = 0xFF;
    return driver().ioctl(m_iavFd, platform::IAV_IOC_GET_SYSTEM_RESOURCE,
                          reinterpret_cast<uintptr_t>(record));
}

void AmbaControl::_mapUserBuffer()
{
    uint8_t resource[platform::kIavSystemResourceSize];
    // The result is not needed here: if the driver fills nothing in, byte 183 stays 0 and the code
    // goes on to map the user buffer.
    _readSystemResource(resource);
    m_rawEncodeFromFrameBuffer = (resource[183] & 0x10) != 0 ? 1 : 0;
    if (m_rawEncodeFromFrameBuffer) {
        dlog::print("\t\tenc_raw_use_frm_buf");
        // No user buffer is mapped in this mode, so _feedThermalImage finds a null map and returns
        // 1 without asking the driver for anything.
        return;
    }
    dlog::print("\t\tusr_buf");
    if (_queryBuffer(2, m_userBuffer) < 0) {
        dlog::print("IAV_IOC_QUERY_BUF: %s", std::strerror(errno));
        dlog::print("[ERROR] map ufm failed");
        return;
    }
    dlog::print("\tuser buffer size = %d\n", static_cast<int>(m_userBuffer.size));
    void* map = driver().mmap(nullptr, m_userBuffer.size, PROT_READ | PROT_WRITE, MAP_SHARED,
                              m_iavFd, static_cast<off_t>(m_userBuffer.offset));
    if (map == MAP_FAILED) {
        dlog::print("[ERROR] map ufm failed");
        return;
    }
    m_userBuffer.map = static_cast<uint8_t*>(map);
    m_userBuffer.mappedLength = m_userBuffer.size;
}

// Turns a physical address into an offset in the DSP mapping and checks that the whole rectangle
// lies inside it. The offset is written only on success. A zero row count is refused first, since
// rows - 1 would wrap round.
bool AmbaControl::_dspRows(uint64_t physical, uint32_t pitch, uint32_t width, uint32_t rows,
                           uint64_t* offset) const
{
    if (m_dsp.map == nullptr || physical < m_dsp.offset || width == 0 || rows == 0 || width > pitch)
        return false;
    const uint64_t start = physical - m_dsp.offset;
    // The last row counts with its width and not its pitch, so a picture may end flush with the
    // buffer. Start 1000, pitch 100, width 80 and 3 rows end at 1000 + 200 + 80 = 1280. The 64-bit
    // product cannot overflow.
    const uint64_t end = start + uint64_t{rows - 1} * pitch + width;
    if (start >= m_dsp.size || end > m_dsp.size)
        return false;
    *offset = start;
    return true;
}

// Source and destination are both offsets in the one DSP buffer. A rectangle that does not fit
// gives -1 before the driver is asked, and otherwise the driver's own result is returned.
int AmbaControl::dmaCopyPhysical(uint64_t source, uint32_t sourcePitch, uint64_t destination,
                                 uint32_t destinationPitch, uint32_t width, uint32_t height)
{
    platform::IavGdmaCopy copy{};
    if (!_dspRows(source, sourcePitch, width, height, &copy.srcOffset) ||
        !_dspRows(destination, destinationPitch, width, height, &copy.dstOffset)) {
        dlog::print("DMA copy outside the DSP buffer refused");
        return -1;
    }
    copy.srcBuffer = platform::kIavBufferDsp;
    copy.dstBuffer = platform::kIavBufferDsp;
    copy.srcPitch = sourcePitch;
    copy.dstPitch = destinationPitch;
    copy.width = width;
    copy.height = height;
    return driver().ioctl(m_iavFd, platform::IAV_IOC_GDMA_COPY, reinterpret_cast<uintptr_t>(&copy));
}

int AmbaControl::copyCanvasToDsp(uint64_t lumaSource, uint64_t chromaSource, uint32_t sourcePitch,
                                 uint64_t lumaDestination, uint64_t chromaDestination,
                                 uint32_t destinationPitch, uint32_t width, uint32_t height)
{
    // Chroma has half as many rows as luma, so a height of 1080 gives 540. A height of 1 gives 0
    // rows, which _dspRows refuses.
    const uint32_t chromaRows = height / 2;
    uint64_t fill = 0;
    uint64_t unused = 0;
    // Everything is checked before anything is written; the fill covers whole rows of the
    // destination pitch and is written by the processor.
    if (!_dspRows(chromaDestination, destinationPitch, destinationPitch, chromaRows, &fill) ||
        !_dspRows(lumaSource, sourcePitch, width, height, &unused) ||
        !_dspRows(lumaDestination, destinationPitch, width, height, &unused) ||
        !_dspRows(chromaSource, sourcePitch, width, chromaRows, &unused)) {
        dlog::print("DMA copy outside the DSP buffer refused");
        return -1;
    }
    // 128 is the neutral chroma value, so columns beyond the copied width show no colour. The fill
    // must come before the chroma copy or it would wipe it out.
    std::memset(m_dsp.map + fill, 128, uint64_t{chromaRows} * destinationPitch);
    if (dmaCopyPhysical(lumaSource, sourcePitch, lumaDestination, destinationPitch, width, height) < 0)
        return -1;
    return dmaCopyPhysical(chromaSource, sourcePitch, chromaDestination, destinationPitch, width, chromaRows);
}

// Needs an open driver. Returns 0 both when the partitions are mapped and when the driver reports
// none, so success alone does not mean that m_efm holds a mapping.
int AmbaControl::map_efm()
{
    dlog::level('I', "map_efm()");
    uint8_t resource[platform::kIavSystemResourceSize];
    if (_readSystemResource(resource) < 0) {
        dlog::level('C', "IAV_IOC_GET_SYSTEM_RESOURCE error");
        return -1;
    }
    uint32_t partitionMap;
    // Copied byte by byte because the record is a plain byte array with no promise of alignment
    // for a 32-bit read.
    std::memcpy(&partitionMap, resource + 188, sizeof(partitionMap));
    if (partitionMap == 0) {
        dlog::level('I', "map_efm() done");
        return 0;
    }
    dlog::level('I', "dsp_partition_map = %08x", partitionMap);
    // Both low bits are required: 0x1 or 0x2 alone is refused, while 0x3 or 0x7 passes.
    if ((partitionMap & 0x3) != 0x3) {
        dlog::print("Please enable EFM partition for dsp partition!");
        return -1;
    }
    platform::IavSubBufferQuery query{};
    query.bufferId = platform::kIavBufferDsp;
    query.partitionMap = partitionMap;
    if (driver().ioctl(m_iavFd, platform::IAV_IOC_QUERY_SUB_BUF, reinterpret_cast<uintptr_t>(&query)) < 0)
        return -1;
    for (int partition = 0; partition < 2; ++partition) {
        // Tests the map in the query record, which the driver may have changed, and not the one
        // that was sent.
        if ((query.partitionMap & (1u << partition)) == 0)
            continue;
        MappedBuffer& efm = m_efm[partition];
        efm.size = query.length[partition];
        efm.offset = query.offset[partition];
        void* map = driver().mmap(nullptr, efm.size, PROT_READ | PROT_WRITE, MAP_SHARED, m_iavFd,
                                  static_cast<off_t>(efm.offset));
        if (map == MAP_FAILED) {
            const int error = errno;
            dlog::level('C', "mmap (%d) failed: %s\n", error, std::strerror(error));
            // If the second partition fails, the first stays mapped and recorded in m_efm, and
            // _releaseDriver unmaps it later.
            return -1;
        }
        efm.map = static_cast<uint8_t*>(map);
        efm.mappedLength = efm.size;
    }
    dlog::level('I', "map_efm() done");
    return 0;
}

void AmbaControl::_releaseDriver()
{
    // An already closed driver is left alone, so this can be called before the first open and
    // again after a release.
    if (m_iavFd < 0)
        return;
    // Unmapped records are reset to empty, which is what makes the null checks in _dspRows and
    // _feedThermalImage refuse work after a release.
    for (MappedBuffer* buffer : {&m_bsb, &m_dsp, &m_overlay, &m_userBuffer, &m_efm[0], &m_efm[1]}) {
        if (buffer->map != nullptr)
            driver().munmap(buffer->map, buffer->mappedLength);
        *buffer = MappedBuffer{};
    }
    m_frameStore.freeAnonBuffer();
    driver().close(m_iavFd);
    m_iavFd = -1;
}

int AmbaControl::startCapture()
{
    // Without the driver every query of the loops fails at once: they would only spin.
    if (m_iavFd < 0) {
        dlog::print("capture not started: the video driver is not open");
        return -1;
    }
    // exchange returns the former value, so of two callers only the one that changed the flag
    // starts threads; the other gets -1.
    if (m_captureRunning.exchange(true))
        return -1;
    m_bsbThread = std::thread(&AmbaControl::doCaptureLoopBSB, this);
    m_dspThread = std::thread(&AmbaControl::doCaptureLoopDSP, this);
    if (multiChannelMode())
        m_vcapThread = std::thread(&AmbaControl::doVcapSyncLoop, this);
    if (m_frameDetector)
        m_frameDetector->start();
    return 0;
}

int AmbaControl::stopCapture()
{
    // The flag is cleared before the joins because they wait for the loops to end. A call while
    // nothing runs returns -1.
    if (!m_captureRunning.exchange(false))
        return -1;
    for (std::thread* thread : {&m_bsbThread, &m_dspThread, &m_vcapThread}) {
        // The VCAP thread is started only in multi-channel mode, and joining a thread that was
        // never started would throw.
        if (thread->joinable())
            thread->join();
    }
    if (m_frameDetector)
        m_frameDetector->stop();
    return 0;
}

int AmbaControl::startFeed()
{
    // Set before the thread exists, because doFeedImageLoop tests the flag first and would
    // otherwise leave at once.
    if (m_feedRunning.exchange(true))
        return -1;
    std::string why;
    if (!startThread(m_feedThread, why, &AmbaControl::doFeedImageLoop, this)) {
        // A user-set load or a stream-format change asks for the feed again: one of them
        // starts it once threads can be had.
        m_feedRunning = false;
        dlog::print("thermal feed | no worker thread (%s), refused", why.c_str());
        return -1;
    }
    return 0;
}

int AmbaControl::stopFeed()
{
    // Cleared before the signal is posted, so that the woken loop finds it false and leaves before
    // it copies another image.
    if (!m_feedRunning.exchange(false))
        return -1;
    // Wakes the feed from its wait for the next sensor frame.
    m_vcapSignal.post();
    if (m_feedThread.joinable())
        m_feedThread.join();
    return 0;
}

// Runs on m_feedThread until stopFeed clears the flag. The client and the image buffer belong to
// this thread and are reused for every frame.
int AmbaControl::doFeedImageLoop()
{
    platform::nameThisThread("thermal feed");
    dlog::print("                     ------ doFeedImageLoop() start-----");
    thermal::ThermalClient client;
    client.connect();
    std::vector<uint8_t> image(thermal::kImageSize);
    bool reportedNoBuffer = false;
    uint32_t slot = 0;
    while (m_feedRunning) {
        // One image per sensor frame of the main camera; without the VCAP sync thread
        // (outside picture-in-picture) one a second.
        m_vcapSignal.wait(std::chrono::milliseconds(kFeedFrameWaitMs));
        if (!m_feedRunning)
            break;
        client.copyLatestFrame(image.data());
        const int result = _feedThermalImage(slot, image.data());
        if (result < 0) {
            // Read before the log call, which may overwrite it.
            const int error = errno;
            dlog::print("IAV_IOC_SET_RAW_ENCODE error - %d, %s\n", error, std::strerror(error));
            const platform::Deadline pause = platform::Deadline::fromMs(kFeedRefusedPauseMs);
            // Waits in steps of 10 ms so that stopFeed is not held up for the whole pause.
            while (m_feedRunning && !pause.passed())
                platform::sleepForMs(10);
        } else if (result > 0 && !reportedNoBuffer) {
            dlog::print("[ERROR] thermal feed: no user buffer slot %u to write to", slot);
            // Without a usable slot each round would fail in the same way, so the message is
            // logged once per run of the loop.
            reportedNoBuffer = true;
        }
        // Moves on even after a failure, and wraps to 0 after the last slot.
        slot = (slot + 1) % thermal::kSlotCount;
    }
    client.stop();
    return kThermalFeedExitCode;
}

// Returns 0 when the driver took the request, 1 when there is no room for the slot and -1 when the
// driver refused. Only in the last case is errno meaningful to the caller.
int AmbaControl::_feedThermalImage(uint32_t slot, const uint8_t* image)
{
    // Held from the check of the mapping to the request, because openDriver unmaps and remaps the
    // user buffer under the same mutex.
    const std::lock_guard<std::mutex> lock(m_driverMutex);
    const uint64_t offset = uint64_t(slot) * thermal::kSlotSize;
    // The end of the image is checked and not just its start, since falseColour writes straight
    // into the mapping.
    if (m_userBuffer.map == nullptr || offset + thermal::kOutputSize > m_userBuffer.size)
        return 1;
    thermal::falseColour(image, thermalRange(), m_userBuffer.map + offset);
    platform::IavRawEncode request{};
    request.userOffset = static_cast<uint32_t>(offset);
    request.size = thermal::kOutputSize;
    request.pitch = thermal::kOutputWidth;
    request.format = 1;
    request.flags |= 1;
    return driver().ioctl(m_iavFd, platform::IAV_IOC_SET_RAW_ENCODE, reinterpret_cast<uintptr_t>(&request)) < 0
               ? -1
               : 0;
}

// The value goes in for a write and comes back through the same pointer for both directions, so a
// reader should also initialise it.
int AmbaControl::_accessVinRegister(bool write, int chipSelect, uint32_t address, uint32_t* value)
{
    // The image sensor of the single-sensor boards sits behind a board switch.
    const bool switched = chipSelect == 0 && modelCode() != 'R' && modelCode() != 'S' &&
                          modelCode() != 'U' && modelCode() != 'V';
    // Covers the switch, the access and the switching back; without it another thread could flip
    // the switch in the middle of this access.
    const std::lock_guard<std::mutex> lock(m_vinAccessMutex);
    if (switched)
        execute("/usr/local/bin/test_vin -x 21 -v 0x00");
    platform::IavVinRegister record{};
    record.address = address;
    record.value = *value;
    const int result = driver().ioctl(m_iavFd, write ? platform::IAV_IOC_VIN_REG_WRITE
                                                     : platform::IAV_IOC_VIN_REG_READ,
                                      reinterpret_cast<uintptr_t>(&record));
    // Runs whether or not the access succeeded, so a failed call does not leave the board switch
    // at 0x00.
    if (switched)
        execute("/usr/local/bin/test_vin -x 21 -v 0x01");
    *value = record.value;
    return result;
}

int AmbaControl::SPIRead(int chipSelect, uint32_t address, uint32_t* value)
{
    return _accessVinRegister(false, chipSelect, address, value);
}

int AmbaControl::SPIWrite(int chipSelect, uint32_t address, uint32_t value)
{
    dlog::stamped("SPIWrite cs : %d, addr : %x, val : %x", chipSelect, address, value);
    // Works on the local copy of the value, so anything the driver writes back does not reach the
    // caller.
    _accessVinRegister(true, chipSelect, address, &value);
    return 0;
}

// The index order must match thermalRange below. The feed reads the range anew for each image, so
// a change shows from a following image on.
void AmbaControl::setThermalRange(const ThermalRange& range)
{
    m_thermalRange[0] = range.manualRange;
    m_thermalRange[1] = range.spanMode;
    m_thermalRange[2] = range.rangeMin;
    m_thermalRange[3] = range.rangeMax;
    m_thermalRange[4] = range.rangeSpan;
}

ThermalRange AmbaControl::thermalRange() const
{
    ThermalRange range;
    range.manualRange = m_thermalRange[0];
    range.spanMode = m_thermalRange[1];
    range.rangeMin = m_thermalRange[2];
    range.rangeMax = m_thermalRange[3];
    range.rangeSpan = m_thermalRange[4];
    return range;
}

// Like the three wrappers below, it passes the caller's record straight to the driver without
// taking m_driverMutex. The driver has to be open, and a negative result leaves the reason in
// errno.
int AmbaControl::getVideoProc(platform::IavVideoProc& record)
{
    return driver().ioctl(m_iavFd, platform::IAV_IOC_GET_VIDEO_PROC, reinterpret_cast<uintptr_t>(&record));
}

int AmbaControl::configureVideoProc(const platform::IavVideoProc& record)
{
    return driver().ioctl(m_iavFd, platform::IAV_IOC_CFG_VIDEO_PROC, reinterpret_cast<uintptr_t>(&record));
}

int AmbaControl::applyVideoProc(const platform::IavVideoProcApply& apply)
{
    return driver().ioctl(m_iavFd, platform::IAV_IOC_APPLY_VIDEO_PROC, reinterpret_cast<uintptr_t>(&apply));
}

// The record is not cleared here, so whatever the caller has put in it reaches the driver as
// input.
int AmbaControl::queryStreamGop(platform::IavStreamGop& record)
{
    return driver().ioctl(m_iavFd, platform::IAV_IOC_GET_STREAM_GOP, reinterpret_cast<uintptr_t>(&record));
}
