// A fresh simulated driver with one open handle, and the small helpers the driver tests
// share: buffer queries, mappings that are undone at the end, descriptor waits.
#pragma once

#include "platform/Iav.h"
#include "sim/IavControl.h"
#include "support/RootSetting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

class IavFixture : public ::testing::Test {
protected:
    // The driver alone, outside a sandbox, whatever root the run has: its own streams and
    // scene, and no stand-ins' logs to read. A case that wants a sandbox makes its own.
    RootSetting m_alone{nullptr};

    void SetUp() override
    {
        sim::IavControl::reset();
        m_fd = driver().open("/dev/iav", O_RDWR);
        ASSERT_GE(m_fd, 0) << std::strerror(errno);
        // A small canvas and no stream: tests set up what they look at, and the sensor
        // stays cheap under the sanitizers and on a loaded machine.
        sim::IavControl::runEncoderCommand("test_encode --stop-multi 0~3 -X --bsize 320x240");
    }
    void TearDown() override
    {
        for (const Mapping& m : m_mappings)
            driver().munmap(m.address, m.length);
        sim::IavControl::reset();
    }

    static platform::VideoDriver& driver() { return platform::videoDriver(); }

    template <typename T>
    int request(unsigned long number, T* record)
    {
        return driver().ioctl(m_fd, number, reinterpret_cast<uintptr_t>(record));
    }

    platform::IavQueryBuf queryBuffer(uint32_t id)
    {
        platform::IavQueryBuf query{};
        query.bufferId = id;
        EXPECT_EQ(request(platform::IAV_IOC_QUERY_BUF, &query), 0) << "buffer " << id;
        return query;
    }

    // Maps `length` bytes of the driver at `offset`; unmapped at the end of the test.
    uint8_t* map(size_t length, uint64_t offset, int prot = PROT_READ | PROT_WRITE)
    {
        void* at = driver().mmap(nullptr, length, prot, MAP_SHARED, m_fd, static_cast<off_t>(offset));
        if (at == MAP_FAILED)
            return nullptr;
        m_mappings.push_back({at, length});
        return static_cast<uint8_t*>(at);
    }

    uint8_t* mapBuffer(uint32_t id, size_t times = 1)
    {
        const platform::IavQueryBuf query = queryBuffer(id);
        return map(times * query.length, query.offset);
    }

    // Waits up to `timeoutMs` for a descriptor of `kind`, querying again on EAGAIN as the
    // capture loops do. `select` is the stream id (kind 0) or canvas id (kind 9).
    bool nextDescriptor(platform::IavDescQuery* query, uint32_t kind, uint32_t select, int timeoutMs = 2000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::memset(query->bytes, 0, sizeof(query->bytes));
            query->setKind(kind);
            if (kind == platform::kIavDescFrame)
                query->setU32(platform::kIavDescOffset + platform::frame_desc::kStreamId, select);
            if (kind == platform::kIavDescCanvas)
                query->setU16(platform::canvas_desc::kCanvasIdShifted, static_cast<uint16_t>(select << 1));
            if (request(platform::IAV_IOC_QUERY_DESC, query) == 0)
                return true;
            if (errno != EAGAIN)
                return false;
        }
        return false;
    }

    // The next real (non-null) frame of `stream` from its current session, so that frames
    // of an earlier set-up still in the log are passed over.
    bool nextFrame(platform::IavDescQuery* query, uint32_t stream, int timeoutMs = 3000)
    {
        const uint32_t session = sim::IavControl::encoderState().stream[stream].sessionId;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!nextDescriptor(query, platform::kIavDescFrame, stream, timeoutMs))
                return false;
            if (frameField(*query, platform::frame_desc::kSize) != 0 &&
                frameField(*query, platform::frame_desc::kSessionId) == session)
                return true;
        }
        return false;
    }

    // A canvas painted wholly after the caller's last change: the newest one may have
    // been under way when the change came, the one after it may have started before too.
    bool canvasAfterChange(platform::IavDescQuery* query)
    {
        for (int i = 0; i < 3; ++i) {
            if (!nextDescriptor(query, platform::kIavDescCanvas, 0))
                return false;
        }
        return true;
    }

    static uint32_t frameField(const platform::IavDescQuery& query, size_t field)
    {
        return query.u32At(platform::kIavDescOffset + field);
    }

    int m_fd = -1;

private:
    struct Mapping {
        void* address;
        size_t length;
    };
    std::vector<Mapping> m_mappings;
};
