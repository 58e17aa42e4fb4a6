// pipe_roundtrip COUNT: times COUNT register reads of the ONVIF daemon's kind against the
// running device-control daemon and prints the mean round trip in microseconds: the block
// of stream registers that every profile answer comes from, as a request reads it.
// The benchmark of the ONVIF services uses it to tell how much of a request's time the
// pipe takes.
#include "driver/SystemVideoDriver.h"
#include "model/LiveRegisters.h"
#include "pipe/AmbaProxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: pipe_roundtrip COUNT\n");
        return 2;
    }
    SystemVideoDriver driver;
    AmbaProxy proxy("/tmp/proxy_roundtrip", &driver);
    uint8_t block[LiveRegisters::kProfileBlockSize];
    const uint32_t size = sizeof(block);
    if (proxy.Read(LiveRegisters::kProfileBlockFirst, block, size) != 0) {
        std::fprintf(stderr, "no answer from the device-control daemon\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        if (proxy.Read(LiveRegisters::kProfileBlockFirst, block, size) != 0)
            ++failed;
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    std::printf("round_trip_us %.2f\nfailed %ld\n", spent.count() / static_cast<double>(count), failed);
    return failed == 0 ? 0 : 1;
}
