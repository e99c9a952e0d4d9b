// The verifier: the simulated kernel's rule checks report here.
//
// A report names the rule (a short stable identifier such as "IRQL_NOT_LESS_OR_EQUAL" or
// "SPINLOCK_HELD_ACROSS_CALL"), the call site in the code that broke it, and a detail line.
// An expected report (see Expect) is recorded and counted; any other report is passed to the
// failure hook, which the test harness sets to fail the running test. The routine that
// detected the violation then returns the Windows status (or does nothing) and never
// crashes the process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

namespace kvsim {

using Site = std::source_location;

struct Finding {
    std::string rule;
    std::string site;     // "file:line (function)"
    std::string detail;
    std::string history;  // recent IRPs of the device involved, when the I/O manager knows it
    bool expected = false;
};

class Verifier {
public:
    static Verifier& Get();

    // Checks are on by default; benchmarks switch them off to measure the bare routines.
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

    // Reports a violation. `device` (optional) lets the history provider add its last IRPs.
    void Report(const char* rule, const Site& site, std::string detail, const void* device = nullptr);

    // The next `count` reports of `rule` are expected: they are recorded, not failures.
    void Expect(const std::string& rule, int count = 1);
    // Number of reports of `rule` seen since the last Reset (expected or not).
    int Count(const std::string& rule) const;
    std::vector<Finding> Findings() const;
    // Expectations that were never met, as "RULE xN" lines; empty when all were met.
    std::vector<std::string> UnmetExpectations() const;
    void Reset();

    using FailureHook = std::function<void(const Finding&)>;
    void SetFailureHook(FailureHook hook);
    using HistoryProvider = std::function<std::string(const void* device)>;
    void SetHistoryProvider(HistoryProvider provider);

    static std::string FormatSite(const Site& site);

private:
    Verifier() = default;
    mutable std::mutex mutex_;
    std::atomic<bool> enabled_{true};
    std::vector<Finding> findings_;
    std::vector<std::pair<std::string, int>> expected_;
    FailureHook failureHook_;
    HistoryProvider historyProvider_;
};

// Shorthand used by the simulated kernel: `if (KV_VERIFY(cond, "RULE", site, detail)) ...`
// evaluates to true when the rule was broken (and reported).
inline bool VerifyFailed(bool ok, const char* rule, const Site& site, const char* detail,
                         const void* device = nullptr) {
    if (ok || !Verifier::Get().Enabled()) return false;
    Verifier::Get().Report(rule, site, detail, device);
    return true;
}

}  // namespace kvsim
