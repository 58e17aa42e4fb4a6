// The register entries of the device service with everything wired: the writes and
// reads that reach the register areas through AmbaService::writeRegister and _readReg,
// the bootstrap copy below the camera block, the device lock, and a resync request that
// only the running sync checker serves.
#include "platform/Clock.h"
#include "platform/Root.h"
#include "registers/Registers.h"
#include "service/AmbaService.h"
#include "support/CapturedStdout.h"
#include "support/CommandRecorder.h"
#include "support/Eventually.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kEncoder = "/usr/local/bin/test_encode";

// A service built in a throw-away camera root; the tests that need the register map
// start it.
class AmbaServiceRegisters : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writes run commands: never without a sandbox to catch them.
        ASSERT_FALSE(platform::cameraRoot().empty());
        m_root.write("/sys/class/net/eth0/address", "00:50:00:10:ab:0c\n");
        m_service = std::make_unique<AmbaService>();
    }
    void start()
    {
        ASSERT_EQ(m_service->start('P', 0, 0), 0);
        m_recorder.clear();
    }

    int write(uint32_t address, uint32_t value)
    {
        return m_service->writeRegister(address, &value, sizeof(value));
    }
    uint32_t word(uint32_t address) { return m_service->registerMap()->getValue(address); }
    std::vector<std::string> lines() { return m_recorder.lines(); }
    size_t count(const std::string& part)
    {
        const std::vector<std::string> all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    bool ran(const std::string& line)
    {
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    TempRoot m_root;
    CommandRecorder m_recorder;
    std::unique_ptr<AmbaService> m_service;
};

TEST_F(AmbaServiceRegisters, StreamFormatWaitsForAcquisitionStart)
{
    start();
    write(streamRegister(REG_STREAM_FRAME_FACTOR_NUM, 2), 15);
    write(REG_STREAM_RESOLUTION, 512);
    EXPECT_EQ(count("test_encode"), 0u) << "nothing reaches the encoder yet";
    // Readers already see the new geometry.
    EXPECT_EQ(word(REG_STREAM_DECIMATION), 2u);
    EXPECT_EQ(word(REG_STREAM_WIDTH), 1920u);
    EXPECT_EQ(word(REG_STREAM3_RESOLUTION_MASK), 0x2FEu);

    write(REG_ACQUISITION_START, 1);
    const std::vector<std::string> first = lines();
    const auto setUp = std::find_if(first.begin(), first.end(), [](const std::string& l) {
        return l.rfind(kEncoder + " -X --bmaxsize 2048x1080", 0) == 0;
    });
    ASSERT_NE(setUp, first.end());
    EXPECT_NE(setUp->find("-B --smaxsize 720x480 --frame-factor 15/30"), std::string::npos);
    EXPECT_EQ(count(" -X --bmaxsize"), 1u);
    const auto started = std::find(first.begin(), first.end(), kEncoder + " -A -e");
    EXPECT_TRUE(started > setUp && started != first.end()) << "the streams start after the set-up";
    EXPECT_EQ(word(REG_ACQUISITION_STATUS), 1u);

    m_recorder.clear();
    write(REG_ACQUISITION_START, 1);
    EXPECT_EQ(count("--stop-multi"), 0u) << "a second start only starts the streams";
    EXPECT_TRUE(ran(kEncoder + " -A -e"));

    write(REG_ACQUISITION_STOP, 1);
    EXPECT_EQ(word(REG_ACQUISITION_STATUS), 0u);
}

TEST_F(AmbaServiceRegisters, LengthsBeyondInt32AreRefusedBeforeAnythingIsStored)
{
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t length;
    };
    const Case cases[] = {
        {"negative length to a handled word", REG_PIXEL_FORMAT, 0xFFFFFFFF},
        {"negative length to a plain register", 0x11050, 0x80000000},
    };
    start();
    RegisterMap* map = m_service->registerMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        map->writeBytes(c.address, Bytes(8, 0xAA).data(), 8);
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_EQ(m_service->writeRegister(c.address, data, c.length), -1);
        EXPECT_EQ(m_service->_writeReg(c.address, data, c.length), -1);
        Bytes stored(8);
        map->readBytes(c.address, stored.data(), 8);
        EXPECT_EQ(stored, Bytes(8, 0xAA));
    }
}

TEST_F(AmbaServiceRegisters, BootstrapWritesAreSavedOnlyForPersistentRegisters)
{
    // Bytes in the order given; the link-local bit (wire bit 2) is set, as that register
    // always keeps it.
    const uint32_t value = 0x15223344;
    const std::string expected(reinterpret_cast<const char*>(&value), 4);
    write(GEVRegisterSpace::kNetworkInterfaceConfiguration, value);
    write(0x0018, value);
    const std::string saved = m_root.read("/root/bootstrap.dat");
    ASSERT_EQ(saved.size(), 40960u);
    EXPECT_EQ(saved.substr(0x0014, 4), expected);
    EXPECT_NE(saved.substr(0x0018, 4), expected);
    uint8_t read[4] = {};
    m_service->_readReg(0x0018, read, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), 4), expected) << "stored, not saved";
}

TEST_F(AmbaServiceRegisters, PersistentRegisterThatCannotBeSavedKeepsItsOldValue)
{
    // A full disk: the new bootstrap file cannot be written.
    ASSERT_EQ(::mkdir(m_root.file("/root/bootstrap.dat.tmp").c_str(), 0755), 0);
    uint8_t before[4] = {};
    m_service->_readReg(GEVRegisterSpace::kPersistentIpAddress, before, 4);
    EXPECT_EQ(write(GEVRegisterSpace::kPersistentIpAddress, 0x0500000A), RegisterAccess::kNotSaved);
    uint8_t after[4] = {};
    m_service->_readReg(GEVRegisterSpace::kPersistentIpAddress, after, 4);
    EXPECT_EQ(std::memcmp(before, after, 4), 0);
    EXPECT_EQ(write(0x0018, 7), 0) << "a register that is not saved is stored as before";
}

TEST_F(AmbaServiceRegisters, GigEVisionWordsComeFromTheBootstrapCopy)
{
    struct Case {
        const char* what;
        uint32_t address;
        Bytes expected;
    };
    const Case cases[] = {
        {"bootstrap version in wire order", 0x0000, {0x00, 0x02, 0x00, 0x00}},
        {"device id, 4-byte read", REG_DEVICE_ID, {20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes read(4, 0xEE);
        EXPECT_EQ(m_service->_readReg(c.address, read.data(), 4), 0);
        EXPECT_EQ(read, c.expected);
    }
}

TEST_F(AmbaServiceRegisters, ReadsNeverPassTheDestination)
{
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t length;
        size_t capacity;
        size_t written; // bytes changed at the front of the destination
    };
    start();
    const Case cases[] = {
        {"GigE Vision word into 1 byte", REG_GEV_MIRROR_10004, 1, 1, 1},
        {"4-byte device id word into 4 bytes", REG_DEVICE_ID, 4, 4, 4},
        {"longer than the destination", REG_GEV_MIRROR_10004, 4, 2, 0},
        {"64-byte text into 32", REG_DEVICE_ID, 64, 32, 0},
        {"bootstrap range past the end of the space", 0x9FFC, 0x20000, 0x20000, 0},
        {"address + length wraps 32 bits", 0x9FFC, 0xFFFFFFF0, 0xFFFFFFF0, 0},
        {"camera range wraps 32 bits", 0xA000, 0xFFFFF000, 0xFFFFF000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Guard bytes beyond what the read may touch: a wrong bound shows in them (and
        // under AddressSanitizer as an overflow of this buffer).
        Bytes buffer(64, 0xEE);
        m_service->_readReg(c.address, buffer.data(), c.length, c.capacity);
        size_t changed = 0;
        for (size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] != 0xEE)
                changed = i + 1;
        }
        EXPECT_LE(changed, c.written);
    }
}

TEST_F(AmbaServiceRegisters, ResyncRequestRunsTheScriptOnce)
{
    platform::SteppedClock clock;
    platform::ScopedClock useClock(clock);
    start();
    write(REG_RESYNC_REQUEST, 1);
    write(REG_RESYNC_REQUEST, 1);
    // Every pass of the sync checker asks for both sync words: step its pauses until it
    // has made two passes after the one that took the request.
    EXPECT_TRUE(eventually([&] {
        clock.advanceMs(1000);
        return count("test_vin -r 0x64") >= 3;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(count("/root/resync.sh"), 1u);
    // Stopped while the stepped clock is still in place.
    m_service.reset();
}

// A resync script that hangs holds up no register access, and is ended at its limit;
// the streams start again all the same.
TEST_F(AmbaServiceRegisters, AHangingResyncScriptBlocksNothingAndIsEnded)
{
    // Notes that it runs, then waits for a file only the test makes.
    m_root.write("/root/resync.sh", "#!/bin/sh\nd=${0%/*}\n: > \"$d/resync.ran\"\n"
                                    "while [ ! -e \"$d/resync.go\" ]; do /bin/sleep 0.05; done\n");
    ::chmod(m_root.file("/root/resync.sh").c_str(), 0755);
    const auto running = [&] { return ::access(m_root.file("/root/resync.ran").c_str(), F_OK) == 0; };
    // Far longer than the register access may take: within it, only the test ends the script.
    m_service->setResyncTimeLimitMs(30000);
    start();
    write(REG_RESYNC_REQUEST, 1);
    ASSERT_TRUE(eventually(running, std::chrono::seconds(20)));
    // While the script runs: a write and a read through the device mutex.
    auto access = std::async(std::launch::async, [&] {
        write(0x11050, 4321);
        uint32_t value = 0;
        m_service->readRegister(0x11050, &value, sizeof(value));
        return value;
    });
    const bool accessed = access.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The streams start again only once the script has ended.
    const size_t restartsMeanwhile = count(kEncoder + " -A -e");
    m_root.write("/root/resync.go", "");
    EXPECT_TRUE(accessed) << "the register access waited for the script";
    EXPECT_EQ(restartsMeanwhile, 0u) << "the script had ended before the register access";
    EXPECT_EQ(access.get(), 4321u);
    EXPECT_TRUE(eventually([&] { return count(kEncoder + " -A -e") >= 1; }, std::chrono::seconds(20)))
        << "the streams start once the script has ended";

    // One that is never let go is ended at its limit, and the streams start all the same.
    ::unlink(m_root.file("/root/resync.go").c_str());
    m_service->setResyncTimeLimitMs(1500);
    m_recorder.clear();
    CapturedStdout capture;
    write(REG_RESYNC_REQUEST, 1);
    EXPECT_TRUE(eventually([&] { return count(kEncoder + " -A -e") >= 1; }, std::chrono::seconds(20)))
        << "the streams start once the script has been ended";
    const std::string output = capture.take();
    EXPECT_NE(output.find("/root/resync.sh did not end within 1500 ms: ended"), std::string::npos) << output;
    EXPECT_EQ(output.find("could not be started"), std::string::npos) << output;
}

TEST_F(AmbaServiceRegisters, ConcurrentReadsAndWritesDoNotInterleave)
{
    start();
    // A write loads the stream registers into the encoder configuration, a hooked read
    // stores that configuration back. Interleaved, the read can put the old value over
    // the register between the write's store and its load, and the write is lost.
    const uint32_t encodeType = streamRegister(REG_STREAM_ENCODE_TYPE, 2);
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing) {
            uint32_t value;
            m_service->_readReg(encodeType, &value, 4);
        }
    });
    int lost = 0;
    for (uint32_t i = 1; i <= 200; ++i) {
        write(encodeType, 1000000 + i);
        uint32_t value = 0;
        m_service->_readReg(encodeType, &value, 4);
        lost += value != 1000000 + i;
    }
    writing = false;
    reader.join();
    EXPECT_EQ(lost, 0);
}

} // namespace
