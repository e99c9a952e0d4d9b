// Lines that test drivers append from any thread (dispatch routines, DPCs, system threads) and
// a test reads back in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kvsim::test {

class EventLog {
public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kvsim::test
