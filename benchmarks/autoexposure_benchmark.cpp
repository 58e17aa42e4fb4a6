// How many statistics frames the automatic exposure takes to settle (brightness within 10%
// of the target for ten frames in a row) against a plant whose brightness is exposure x
// gain x light, clipped at white: from the shortest exposure in a dim scene, after the
// light rises four times, and after it falls back to a quarter, for each damping setting
// and AE period 0 and 1. The factory loop otherwise: target 100, exposure 20..10000,
// gain 100..1000, both automatics on.
//
//   autoexposure_benchmark [--tmpdir DIR] [light]
//
// Runs the loop on the register actions alone (a recording capture side, no driver), in
// a throw-away camera root made in DIR (default $TMPDIR, else /tmp) that goes however the
// run ends, in a network namespace of its own.
#include "ScratchRun.h"
#include "log/Log.h"
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/AutoExposure.h"
#include "service/areas/RegisterActionsFixture.h"
#include "support/ExposurePlant.h"
#include "support/TempRoot.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxFrames = 20000;

struct Settling {
    int dark;
    int brighter;
    int dimmer;
};

Settling settle(uint32_t damping, uint32_t period, double light)
{
    RegisterActionsFixture registers('P');
    AutoExposure loop(registers.actions.area<TriggerArea>(), registers.actions.area<ImageArea>(),
                      registers.actions.area<LensArea>());
    RegisterMap& map = registers.map();
    useDarkStart(map, damping, period);

    auto ignore = [](uint32_t, uint32_t, double) {};
    ExposurePlant plant{light};
    Settling result{};
    result.dark = framesToSettle(loop, map, plant, kMaxFrames, ignore);
    plant.light = light * 4;
    result.brighter = framesToSettle(loop, map, plant, kMaxFrames, ignore);
    plant.light = light;
    result.dimmer = framesToSettle(loop, map, plant, kMaxFrames, ignore);
    return result;
}

void printFrames(int frames)
{
    if (frames < 0)
        std::printf("  >%6d", kMaxFrames);
    else
        std::printf("  %7d", frames);
}

constexpr const char* kUsage =
    "usage: autoexposure_benchmark [--tmpdir DIR] [light]\n"
    "  Frames the automatic exposure takes to settle against a simulated scene of the given\n"
    "  light (default 8), for each damping and AE period. The camera root is made in DIR\n"
    "  (default $TMPDIR, else /tmp) and removed at the end.\n";

int runBenchmark(const std::string& folder, double light)
{
    // Its own camera root, so nothing the loop touches reaches this machine.
    TempRoot root(folder);
    if (platform::cameraRoot().empty()) {
        std::fprintf(stderr, "no scratch camera root\n");
        return 1;
    }
    root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
    // The loop's own lines (one or two a frame) would bury the table.
    dlog::configure("*:warning");

    // Measured first, printed after: setting up the register actions prints lines of its own.
    Settling results[4][2];
    for (uint32_t damping = 0; damping <= 3; ++damping) {
        for (uint32_t period = 0; period <= 1; ++period)
            results[damping][period] = settle(damping, period, light);
    }

    std::printf("frames to settle within 10%% of target 100; light %.2f, then x4, then /4\n", light);
    std::printf("damping  period     dark  light x4  light /4\n");
    for (uint32_t damping = 0; damping <= 3; ++damping) {
        for (uint32_t period = 0; period <= 1; ++period) {
            const Settling& s = results[damping][period];
            std::printf("%7u  %6u", damping, period);
            printFrames(s.dark);
            std::printf(" ");
            printFrames(s.brighter);
            std::printf(" ");
            printFrames(s.dimmer);
            std::printf("\n");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return bench::benchmarkMain(argc, argv, kUsage, "autoexposure-bench", 8.0, runBenchmark);
}
