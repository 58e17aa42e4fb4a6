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
    // count 0: every call until cleared.
    void add(unsigned long request, int64_t target, int error, unsigned count);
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
    };
    std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::atomic<bool> m_any{false};
};

// Request names as the failure rules name them ("query_buf", "open", "mmap").
std::string iavRequestName(unsigned long request);
bool iavRequestByName(const std::string& name, unsigned long* request);

} // namespace sim
