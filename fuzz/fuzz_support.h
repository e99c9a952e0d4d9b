// What every libFuzzer target here shares: a check that aborts (libFuzzer then keeps the input
// as a crash artifact), a verifier report turned into such an abort, and a count of what a
// target exercised that it prints at exit for the campaign figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "kvsim/machine.h"
#include "kvsim/verifier.h"

#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace kvfuzz {

// Any verifier report ends the run with the rule, its site and the device's last IRPs.
inline void AbortOnVerifierReport() {
    kvsim::Verifier::Get().SetFailureHook([](const kvsim::Finding& f) {
        std::fprintf(stderr, "verifier: %s at %s: %s\n%s\n", f.rule.c_str(), f.site.c_str(), f.detail.c_str(),
                     f.history.c_str());
        std::abort();
    });
}

// What the machine holds now, as Machine::CheckLeaks lists it, sorted, with addresses and due
// times left out (a block freed and allocated again may move; a periodic timer's due time
// moves on). A target takes it once its standing state is set up and compares it again later:
// anything added is a leak.
inline std::vector<std::string> Holdings() {
    static const std::regex kMoving("0x[0-9A-Fa-f]+|due at [0-9]+");
    std::vector<std::string> lines = kvsim::Machine::CheckLeaks(false);
    for (std::string& line : lines) line = std::regex_replace(line, kMoving, "#");
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline void CheckNothingAdded(const std::vector<std::string>& baseline, const char* when) {
    const std::vector<std::string> now = Holdings();
    if (now == baseline) return;
    std::fprintf(stderr, "leak %s: the machine held %zu objects, now %zu\n", when, baseline.size(), now.size());
    for (const std::string& line : kvsim::Machine::CheckLeaks(false)) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
}

// After the driver's unload: the machine holds nothing at all.
inline void CheckNothingLeft() {
    kvsim::Machine::Settle();
    const std::vector<std::string> leaks = kvsim::Machine::CheckLeaks(false);
    for (const std::string& line : leaks) std::fprintf(stderr, "leak at unload: %s\n", line.c_str());
    FUZZ_CHECK(leaks.empty());
}

// "<name>: <count> <what>" on stderr; scripts/soak reads these lines.
inline void PrintFigure(const char* name, uint64_t count, const char* what) {
    std::fprintf(stderr, "%s: %llu %s\n", name, static_cast<unsigned long long>(count), what);
}

// One figure of PrintFigure: the count and what it counts.
struct Figure {
    uint64_t count;
    const char* what;
};

// A driver campaign's end at exit: the driver unloaded, nothing left behind, the figures
// printed and the machine shut down. The campaign's machine object may go after this.
template <class DriverMachine>
void EndCampaign(DriverMachine& machine, const char* name, std::initializer_list<Figure> figures) {
    machine.Unload();
    CheckNothingLeft();
    for (const Figure& f : figures) PrintFigure(name, f.count, f.what);
    kvsim::Machine::Shutdown();
}

}  // namespace kvfuzz
