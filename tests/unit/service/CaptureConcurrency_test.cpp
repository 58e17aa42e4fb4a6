// Both capture threads deliver into the sink while register writers change its mode and
// its capture commands and a consumer drains the store as the transfer thread does: the
// stored frames must carry unique, consecutive sequence numbers. Meant for
// ThreadSanitizer as much as for its own checks.
#include "accounts/UserManager.h"
#include "frame/FrameInfo.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "sim/IavControl.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

TEST(CaptureConcurrency, SequenceNumbersStayUniqueAndConsecutive)
{
    ::setenv("DEXMOREL_SIM_FPS", "120", 1);
    TempRoot root;
    root.write("/dev/iav", "");
    ASSERT_EQ(UserManager::addUser("unit", "", 0), 0);
    root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
    sim::IavControl::reset();
    {
        AmbaService service;
        ASSERT_EQ(service.start('P', 0, 0), 0);
        // A small main buffer, a JPEG main stream and a JPEG second stream.
        for (const char* line : {"test_encode -i 1280x720 -f 30", "test_encode -X --bsize 640x360",
                                 "test_encode -A -m 640x360 -B -m 320x180", "test_encode -A -B -e"})
            sim::IavControl::runEncoderCommand(line);
        RegisterMap& map = *service.registerMap();
        map.setValue(REG_STREAM_OFFSET_X, 0);
        map.setValue(REG_STREAM_OFFSET_Y, 0);
        map.setValue(REG_STREAM_WIDTH, 640);
        map.setValue(REG_STREAM_HEIGHT, 360);

        std::atomic<bool> running{true};
        std::atomic<size_t> delivered{0};
        std::atomic<uint32_t> rounds{0};
        std::vector<uint64_t> sequences;
        std::thread consumer([&] {
            FrameStore& store = service.frameStore();
            FrameInfo frame;
            while (running) {
                if (store.peek(frame) < 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                sequences.push_back(frame.sequence);
                ++delivered;
                store.pop();
            }
        });
        // Canvases and JPEGs by turns, capture commands coming and going.
        std::thread writer([&] {
            uint32_t round = 0;
            while (running) {
                const uint32_t payload = round % 2;
                service.writeRegister(REG_GVSP_PAYLOAD, &payload, sizeof(payload));
                const uint32_t chunks = (round / 2) % 2;
                service.writeRegister(REG_CHUNK_ENABLE, &chunks, sizeof(chunks));
                CaptureCommandRecord command{};
                command.id = round + 1;
                command.captureBits = 0x3FF;
                service.writeRegister(REG_CAPTURE_COMMAND, &command, sizeof(command));
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                rounds = ++round;
            }
        });
        // Until every combination of payload mode and chunk mode came four times, with
        // frames delivered meanwhile.
        const bool ran = eventually([&] { return rounds >= 16 && delivered > 100; },
                                    std::chrono::seconds(20));
        running = false;
        writer.join();
        consumer.join();
        service.stop();

        EXPECT_TRUE(ran) << rounds << " rounds, " << delivered << " frames";
        ASSERT_GT(sequences.size(), 20u) << "frames were delivered";
        for (size_t i = 1; i < sequences.size(); ++i)
            ASSERT_EQ(sequences[i], sequences[i - 1] + 1) << "at frame " << i;
    }
    sim::IavControl::reset();
    ::unsetenv("DEXMOREL_SIM_FPS");
}

} // namespace
