// How fast frames go through the capture side: the capture loop's decision, the frame
// sink and the frame store (the DMA copy into the ring, then taken out again as the
// transfer thread would), for 1920x1080 YUV 4:2:0 canvases and for 1920x1080 MJPEG
// frames, next to a plain memcpy of the same bytes on this machine.
//
//   capture_benchmark [--tmpdir DIR] [frames]
//
// Descriptors are fed straight to the loops' per-frame work: the simulated sensor's pace
// is not what is measured. Runs in a throw-away camera root made in DIR (default $TMPDIR,
// else /tmp), which goes however the run ends, and in a network namespace of its own, so
// the listeners the device service opens are not reachable from this machine.
#include "ScratchRun.h"
#include "accounts/UserManager.h"
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace frame_desc = platform::frame_desc;
namespace canvas_desc = platform::canvas_desc;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

class BenchService : public AmbaService {
public:
    using AmbaControl::_onBitstreamFrame;
    using AmbaControl::_onCanvas;
};

constexpr const char* kUsage =
    "usage: capture_benchmark [--tmpdir DIR] [frames]\n"
    "  Feeds frames (default 300) of 1920x1080 YUV 4:2:0 and MJPEG through the capture side and\n"
    "  prints the rates next to memcpy. The camera root is made in DIR (default $TMPDIR, else\n"
    "  /tmp) and removed at the end; the run has a network namespace of its own.\n";

// Lays out a camera root in `path`, so nothing the service starts reaches this machine.
void fillRoot(const std::string& path)
{
    for (const char* dir : {"/bin", "/root", "/tmp", "/dev", "/sys", "/sys/class", "/sys/class/net",
                            "/sys/class/net/eth0", "/sys/class/gpio", "/sys/class/gpio/gpio20"})
        ::mkdir((path + dir).c_str(), 0755);
    for (const char* tool : {"/bin/cat", "/bin/echo", "/bin/rm"}) {
        if (::symlink(tool, (path + tool).c_str()) != 0) {
        }
    }
    std::ofstream(path + "/dev/iav") << "";
    std::ofstream(path + "/sys/class/net/eth0/address") << "00:50:00:10:ab:0c\n";
    for (const char* file : {"direction", "value", "edge"})
        std::ofstream(path + "/sys/class/gpio/gpio20/" + file) << "0\n";
    ::setenv("CAMERA_ROOT", path.c_str(), 1);
    platform::reloadCameraRoot();
    // Frames are delivered only while the camera has an account.
    UserManager::addUser("bench", "", 0);
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double memcpyRate(size_t bytes, int frames)
{
    std::vector<uint8_t> from(bytes, 0x5A);
    std::vector<uint8_t> to(bytes);
    std::memcpy(to.data(), from.data(), bytes);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        from[static_cast<size_t>(i) % bytes] = static_cast<uint8_t>(i);
        std::memcpy(to.data(), from.data(), bytes);
    }
    const double elapsed = seconds(start);
    return to[0] == 0xFF ? 0.0 : frames / elapsed;
}

void report(const char* what, size_t bytes, int frames, double elapsed, double copyRate)
{
    const double rate = frames / elapsed;
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-34s %8.1f frames/s %9.1f MB/s   memcpy %8.1f frames/s %9.1f MB/s   ratio %.2f\n",
                what, rate, rate * mb, copyRate, copyRate * mb, rate / copyRate);
}

// Takes every stored frame out of the store, as the transfer thread would.
int drain(FrameStore& store)
{
    FrameInfo frame;
    int taken = 0;
    while (store.peek(frame) >= 0) {
        store.pop();
        ++taken;
    }
    return taken;
}

std::vector<uint8_t> sceneJpeg()
{
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                rgb[(size_t(y) * kWidth + x) * 3 + c] = static_cast<uint8_t>((x + 3 * y + 40 * c) & 0xFF);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

int runBenchmark(int frames)
{
    BenchService service;
    if (service.start('P', 0, 0) != 0) {
        std::fprintf(stderr, "capture_benchmark: the device service did not start\n");
        return 1;
    }
    service.stopCapture();
    RegisterMap& map = *service.registerMap();
    map.setValue(REG_USER_ACCOUNT, 1);
    map.setValue(REG_STREAM_OFFSET_X, 0);
    map.setValue(REG_STREAM_OFFSET_Y, 0);
    map.setValue(REG_STREAM_WIDTH, kWidth);
    map.setValue(REG_STREAM_HEIGHT, kHeight);
    map.setValue(REG_PIXEL_FORMAT, kPixelFormatYuv420);
    FrameStore& store = service.frameStore();
    drain(store);
    std::fflush(stdout);

    std::printf("\n%d frames of %ux%u each; descriptors fed to the loops, frames taken out of the store\n",
                frames, kWidth, kHeight);

    // YUV 4:2:0 canvases.
    {
        const uint32_t zero = 0;
        service.writeRegister(REG_GVSP_PAYLOAD, &zero, sizeof(zero));
        platform::IavDescQuery canvas{};
        canvas.setKind(platform::kIavDescCanvas);
        canvas.setU32(canvas_desc::kLumaOffset, 0);
        canvas.setU32(canvas_desc::kChromaOffset, kWidth * kHeight);
        canvas.setU16(canvas_desc::kWidth, kWidth);
        canvas.setU16(canvas_desc::kHeight, kHeight);
        canvas.setU16(canvas_desc::kPitch, kWidth);
        const size_t bytes = size_t(kWidth) * kHeight * 3 / 2;
        int stored = 0;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            service._onCanvas(canvas, service.captureEpoch());
            stored += drain(store);
        }
        const double elapsed = seconds(start);
        if (stored != frames)
            std::printf("(only %d of %d canvases were stored)\n", stored, frames);
        report("YUV 4:2:0 capture+sink+store", bytes, frames, elapsed, memcpyRate(bytes, frames));
    }

    // MJPEG frames, laid into the driver's bitstream buffer.
    {
        const std::vector<uint8_t> jpeg = sceneJpeg();
        platform::VideoDriver& driver = platform::videoDriver();
        platform::IavQueryBuf query{};
        query.bufferId = platform::kIavBufferBitstream;
        driver.ioctl(service.iavFd(), platform::IAV_IOC_QUERY_BUF, reinterpret_cast<uintptr_t>(&query));
        void* ring = driver.mmap(nullptr, query.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                 service.iavFd(), static_cast<off_t>(query.offset));
        if (ring == MAP_FAILED) {
            std::fprintf(stderr, "capture_benchmark: the bitstream buffer does not map\n");
            return 1;
        }
        std::memcpy(ring, jpeg.data(), jpeg.size());
        const uint32_t one = 1;
        service.writeRegister(REG_GVSP_PAYLOAD, &one, sizeof(one));
        platform::IavDescQuery frame{};
        constexpr size_t at = platform::kIavDescOffset;
        frame.setU32(at + frame_desc::kStreamType, platform::kIavStreamMjpeg);
        frame.setU32(at + frame_desc::kSize, static_cast<uint32_t>(jpeg.size()));
        int stored = 0;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            frame.setU32(at + frame_desc::kFrameNumber, static_cast<uint32_t>(i));
            service._onBitstreamFrame(frame);
            stored += drain(store);
        }
        const double elapsed = seconds(start);
        if (stored != frames)
            std::printf("(only %d of %d JPEG frames were stored)\n", stored, frames);
        char what[64];
        std::snprintf(what, sizeof(what), "MJPEG (%zu KB) capture+sink+store", jpeg.size() / 1000);
        report(what, jpeg.size(), frames, elapsed, memcpyRate(jpeg.size(), frames));
        driver.munmap(ring, query.length);
    }
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return bench::benchmarkMain(argc, argv, kUsage, "capture-bench", 300,
                                [](const std::string& root, double frames) {
                                    fillRoot(root);
                                    return runBenchmark(static_cast<int>(frames));
                                });
}
