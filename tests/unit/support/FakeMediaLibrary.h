// A media library that records every call, for the RTSP streaming thread's tests.
//
// Calls are kept as one line each, in order: the library's ("gfAmbaDSPGetMode",
// "gfSetLogLevel 4", "CreateLWMDEngine") and the engine's by table position and arguments
// ("8 17 1", "3 3 AMBA", "11 <pipeline> stream1"). The streaming thread calls from its own
// thread, so everything is under a lock.
#pragma once

#include "platform/Media.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Stands in for the real library by writing down what it is asked and answering from fields the
// test sets. The engines it hands out hold a reference back to it and write into the same call
// list, so library and engine calls share one order, and the library must outlive its engines. A
// test sets the answers, installs the object with ScopedMediaLibrary, lets the code under test
// run, then waits on or reads the list from its own thread. The mutex guards the list and the
// engine count, and is held while the answers are read.
class FakeMediaLibrary : public platform::MediaLibrary {
public:
    // What the library answers.
    platform::EECode dspResult = platform::EECode_OK;
    // Plain public fields take no lock when a test writes them, so set them before another thread
    // can ask; setDspMode() is the way to change the mode later.
    uint32_t dspMode = platform::kDspModeEncoding;
    uint32_t streams = 2;
    bool engineFails = false;       // CreateLWMDEngine answers null
    // Compared with the position number in Engine::call(), so -1 matches none. Delete ("0") and
    // Destroy ("17") return nothing and never look at it.
    int failingPosition = -1;       // this engine operation answers EECode_Error

    FakeMediaLibrary() { setOutputs(nullptr); }

    // The facility's switches and files, as the reports are to find them.
    void setOutputs(FILE* logFile, FILE* snapshotFile = nullptr)
    {
        // Written without the lock, and logFacility() hands out a plain reference, so call this
        // before other threads use the facility. The files stay the caller's to close.
        m_facility.logFile = logFile;
        m_facility.snapshotFile = snapshotFile;
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy, so the test can walk it while another thread goes on appending.
        return m_calls;
    }
    // Waits until a call `line` was made.
    bool waitForCall(const std::string& line, int timeoutMs = 3000) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before the first wait and searches the list from its start, so
        // a call made earlier counts at once. Waiting for a second identical line therefore
        // returns on the first one.
        return m_called.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& call : m_calls) {
                if (call == line)
                    return true;
            }
            return false;
        });
    }
    int liveEngines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_liveEngines;
    }

    platform::EECode gfAmbaDSPGetMode(uint32_t* mode) override
    {
        // record() takes the same non-recursive mutex, so it has to finish before the lock below;
        // the other way round would deadlock. The mode is written even when dspResult is an error.
        record("gfAmbaDSPGetMode");
        std::lock_guard<std::mutex> lock(m_mutex);
        *mode = dspMode;
        return dspResult;
    }
    void gfSetLogLevel(uint32_t level) override { record("gfSetLogLevel " + std::to_string(level)); }
    void gfPreSetAllLogLevel(uint32_t level) override { record("gfPreSetAllLogLevel " + std::to_string(level)); }
    platform::EECode gfOpenLogFile(const char* name) override
    {
        record(std::string("gfOpenLogFile ") + name);
        return platform::EECode_OK;
    }
    void gfCloseLogFile() override { record("gfCloseLogFile"); }
    platform::MediaEngine* CreateLWMDEngine() override
    {
        record("CreateLWMDEngine");
        std::lock_guard<std::mutex> lock(m_mutex);
        if (engineFails)
            return nullptr;
        // Counted only when an engine is really handed out; a refused request leaves its line in
        // the list but not in the count.
        ++m_liveEngines;
        return new Engine(*this);
    }
    uint32_t gfGetMaxEncodingStreamNumber() override
    {
        record("gfGetMaxEncodingStreamNumber");
        std::lock_guard<std::mutex> lock(m_mutex);
        return streams;
    }
    platform::MediaLogFacility& logFacility() override { return m_facility; }

    // Changes an answer while the streaming thread may be asking.
    void setDspMode(uint32_t mode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dspMode = mode;
    }

private:
    class Engine final : public platform::MediaEngine {
    public:
        explicit Engine(FakeMediaLibrary& library) : m_library(library) {}
        // Only leaves a line: the engine stays alive and counted until Destroy().
        void Delete() override { m_library.record("0"); }
        platform::EECode Initialize(uint32_t mode) override { return call(1, std::to_string(mode)); }
        platform::EECode FinalizeConfigProcessPipeline() override { return call(2, ""); }
        platform::EECode CreateComponent(uint32_t kind, uint32_t* id, const char* name) override
        {
            *id = next();
            // The new id is stored even if this call is set to fail, and the line leaves it out,
            // unlike those of positions 4 and 7, which end in "-> id".
            return call(3, std::to_string(kind) + " " + name);
        }
        platform::EECode ConnectComponent(uint32_t* connection, uint32_t upstream, uint32_t downstream,
                                          uint32_t flags) override
        {
            *connection = next();
            return call(4, std::to_string(upstream) + " " + std::to_string(downstream) + " " + std::to_string(flags) +
                               " -> " + std::to_string(*connection));
        }
        platform::EECode SetupStreamingPipeline(uint32_t* pipeline, uint32_t transmitter, uint32_t server,
                                                uint32_t videoSource, uint32_t audioSource,
                                                uint32_t videoConnection, uint32_t audioConnection) override
        {
            *pipeline = next();
            return call(7, std::to_string(transmitter) + " " + std::to_string(server) + " " +
                               std::to_string(videoSource) + " " + std::to_string(audioSource) + " " +
                               std::to_string(videoConnection) + " " + std::to_string(audioConnection) + " -> " +
                               std::to_string(*pipeline));
        }
        platform::EECode GenericControl(uint32_t id, void* parameter) override
        {
            // The parameter is read as a uint32_t, so it must point to one: id 17 with a value of
            // 1 gives "8 17 1".
            return call(8, std::to_string(id) + " " + std::to_string(*static_cast<uint32_t*>(parameter)));
        }
        platform::EECode SetStreamingUrl(uint32_t pipeline, const char* url) override
        {
            return call(11, std::to_string(pipeline) + " " + url);
        }
        platform::EECode RunProcessing() override { return call(13, ""); }
        platform::EECode ExitProcessing() override { return call(14, ""); }
        platform::EECode Start() override { return call(15, ""); }
        platform::EECode Stop() override { return call(16, ""); }
        void Destroy() override
        {
            // The line is written before the count drops, so a test woken by "17" may for a moment
            // still read the old liveEngines().
            m_library.record("17");
            {
                std::lock_guard<std::mutex> lock(m_library.m_mutex);
                --m_library.m_liveEngines;
            }
            delete this;
        }

    private:
        // Private, so that an engine can end only through Destroy().
        ~Engine() = default;
        // Components, connections and pipelines draw from one sequence per engine, starting at
        // 101: two components get 101 and 102, and connecting them with flags 0 gives "4 101 102 0
        // -> 103".
        uint32_t next() { return ++m_lastId; }
        platform::EECode call(int position, const std::string& arguments)
        {
            // Without arguments the line is the bare number, "13" and not "13 ", because
            // waitForCall() compares whole lines.
            m_library.record(arguments.empty() ? std::to_string(position)
                                               : std::to_string(position) + " " + arguments);
            std::lock_guard<std::mutex> lock(m_library.m_mutex);
            return position == m_library.failingPosition ? platform::EECode_Error : platform::EECode_OK;
        }

        FakeMediaLibrary& m_library;
        uint32_t m_lastId = 100;
    };

    void record(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(line);
        // Wakes all waiters, as each may be looking for a different line.
        m_called.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_called;
    std::vector<std::string> m_calls;
    int m_liveEngines = 0;
    platform::MediaLogFacility m_facility;
};

// Installs a library for the life of a scope, then puts back the one installed before.
class ScopedMediaLibrary {
public:
    // The previous library is read before the body replaces it. Nested scopes must end in reverse
    // order, and the library, which is not owned here, must outlive the scope.
    explicit ScopedMediaLibrary(platform::MediaLibrary& library)
        : m_previous(platform::detail::installedMediaLibrary().load())
    {
        platform::setMediaLibrary(&library);
    }
    ~ScopedMediaLibrary() { platform::setMediaLibrary(m_previous); }
    ScopedMediaLibrary(const ScopedMediaLibrary&) = delete;
    ScopedMediaLibrary& operator=(const ScopedMediaLibrary&) = delete;

private:
    platform::MediaLibrary* m_previous;
};
