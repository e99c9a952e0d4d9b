// What a kvmd-sim command tells its user: lines and tables for a person, or (with --json) one
// JSON document holding the same facts. Checks of the run decide the exit status.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvmdsim {

using Json = nlohmann::ordered_json;

// Exit statuses of the command.
enum ExitStatus { kSuccess = 0, kCheckFailed = 1, kBadInput = 2 };

// Bad input (a file, a value): the command stops with this one line and exit status 2.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "12.345 s" for a time in 100-ns units, as the simulated kernel counts time.
std::string Seconds(int64_t time);

struct CommonOptions {
    bool json = false;
    uint64_t seed = 0;   // 0: scheduling in order; otherwise seeded random scheduling
    bool verifier = true;
};

class Report {
public:
    explicit Report(const CommonOptions& options) : json_(options.json) {}

    bool Human() const { return !json_; }
    // A line for a person (nothing in JSON mode).
    template <typename... Args>
    void Say(const char* format, Args... args) const {
        if (json_) return;
        if constexpr (sizeof...(args) == 0) {
            std::fputs(format, stdout);  // a plain line: no conversions to read
        } else {
            std::printf(format, args...);
        }
        std::putchar('\n');
    }
    // Rows of cells printed as an aligned table (nothing in JSON mode).
    void Table(const std::vector<std::vector<std::string>>& rows) const;

    // The JSON document's field `key`.
    Json& operator[](const char* key) { return doc_[key]; }
    const Json& Document() const { return doc_; }

    // A check of the run: a failed one makes the exit status 1.
    void Check(const std::string& name, bool passed, const std::string& detail = {});
    bool Passed() const;

    // Prints the document in JSON mode, and the failed checks in either mode; the exit status.
    int Finish();

private:
    bool json_;
    Json doc_ = Json::object();
    std::vector<std::pair<std::string, std::string>> failures_;
    Json checks_ = Json::array();
};

}  // namespace kvmdsim
