// Failure injection for the simulated driver: rules of (request, target, error, count).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class IavFailures {
public:
    // count 0: every call until cleared; the first `skip` matching calls still pass.
    void add(unsigned long request, int64_t target, int error, unsigned count, unsigned skip = 0);
    void clear();
    // Adds the items of a DEXMOREL_SIM_IAV_FAIL text; -1 when an item is unreadable.
    int addRules(const std::string& rules);

    // The error to fail this call with, or 0. Takes one from the first matching rule.
    int take(unsigned long request, int64_t target);

private:
    struct Rule {
        unsigned long request;
        int64_t target;
        int error;
        unsigned remaining; // 0: for ever
        unsigned skip;      // matching calls to let through first
    };
    std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::atomic<bool> m_any{false};
};

// Sensor stalls of DEXMOREL_SIM_SENSOR_STALL, "FRAME:MS,FRAME:MS,...": once the sensor
// has made FRAME frames it makes none for MS milliseconds of the platform clock. Used by
// the sensor thread under the driver's state lock.
class SensorStalls {
public:
    // Replaces the stalls by those of `text`; -1 (with a message) when an item is
    // unreadable, the readable ones being kept.
    int set(const std::string& text);
    void clear();
    // The length of the stall due at sensor frame `frame` that has not been taken yet,
    // in milliseconds (0: none); taking it moves on to the next.
    int64_t take(uint64_t frame);

private:
    struct Stall {
        uint64_t frame;
        int64_t milliseconds;
    };
    std::vector<Stall> m_stalls;
    size_t m_next = 0;
};

// Request names as the failure rules name them ("query_buf", "open", "mmap").
std::string iavRequestName(unsigned long request);
bool iavRequestByName(const std::string& name, unsigned long* request);

} // namespace sim
