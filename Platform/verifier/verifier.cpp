/*
 * Turns the report of a broken rule into a stored finding and, unless a test announced it, into a
 * call of the failure hook. ReportViolation drops the report while checks are off; otherwise
 * Record builds the finding, adds the device's history, matches it against what Expect left open
 * and stores it. One mutex guards the findings, the expectations and both callbacks, and neither
 * callback runs while it is held.
 */
#include "kvsim/verifier.h"

#include <cstdio>

namespace kvsim {

Verifier& Verifier::Get() {
    static Verifier instance;
    return instance;
}

std::string Verifier::FormatSite(const Site& site) {
    std::string file = site.file_name();
    auto slash = file.find_last_of('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
    return file + ":" + std::to_string(site.line()) + " (" + site.function_name() + ")";
}

bool ReportViolation(const char* rule, const Site& site, std::string detail, const void* device) {
    if (!Verifier::Enabled()) return false;
    Verifier::Get().Record(rule, site, std::move(detail), device);
    return true;
}

void Verifier::Record(const char* rule, const Site& site, std::string detail, const void* device) {
    Finding finding;
    finding.rule = rule;
    finding.site = FormatSite(site);
    finding.detail = std::move(detail);
    FailureHook hook;
    HistoryProvider history;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        history = historyProvider_;
    }
    // Called on a copy and outside the lock: the mutex is not recursive, so a provider that asked
    // the verifier for anything, such as Count, would otherwise deadlock.
    if (history) finding.history = history(device);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A report uses up one unit of the first matching entry that has any left: after
        // Expect(rule, 2) two reports pass as expected and the third goes to the hook.
        for (auto& [name, count] : expected_) {
            if (name == finding.rule && count > 0) {
                --count;
                finding.expected = true;
                break;
            }
        }
        // Stored before the hook runs, so the finding is counted even when the hook throws.
        findings_.push_back(finding);
        if (!finding.expected) hook = failureHook_;
    }
    if (finding.expected) return;
    if (hook) {
        hook(finding);
    } else {
        std::fprintf(stderr, "verifier: %s at %s: %s\n%s", finding.rule.c_str(), finding.site.c_str(),
                     finding.detail.c_str(), finding.history.c_str());
    }
}

void Verifier::Expect(const std::string& rule, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_.emplace_back(rule, count);
}

int Verifier::Count(const std::string& rule) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& f : findings_) n += f.rule == rule;
    return n;
}

std::vector<Finding> Verifier::Findings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findings_;
}

std::vector<std::string> Verifier::UnmetExpectations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> unmet;
    for (const auto& [name, count] : expected_)
        if (count > 0) unmet.push_back(name + " x" + std::to_string(count));
    return unmet;
}

// The failure hook and history provider stay installed.
void Verifier::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    findings_.clear();
    expected_.clear();
}

void Verifier::SetFailureHook(FailureHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    failureHook_ = std::move(hook);
}

void Verifier::SetHistoryProvider(HistoryProvider provider) {
    std::lock_guard<std::mutex> lock(mutex_);
    historyProvider_ = std::move(provider);
}

}  // namespace kvsim
