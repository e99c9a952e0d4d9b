// The seeded soak of KVMD420: four (or fewer) units on the simulated bus, each with a render
// application on MidiOut1-1 and a capture application on MidiIn1-1, driven through random
// steps: writes, reads, keys played on the keyboard, and the faults a caller allows (stalls,
// transaction errors, D3/D0, system wake, KVSP420-style settings writes, surprise removal with
// re-attach). Every message is numbered, and a ledger accounts for each one in both
// directions: it arrives once and in order, or its loss is one the driver's rules allow (the
// OUT ring discarded after a failed OUT transfer, writes taken and discarded while the writer
// is stopped for low power, whatever was pending at a surprise removal).
// Shared by the driver's soak test and `kvmd-sim stress`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvmd::soak {

// The faults a run may inject; traffic (write, read, play, waiting) is always on.
enum class Fault { Stall, TransactionError, Power, Wake, Settings, Removal };

// "stall", "transaction-error", "power", "wake", "settings", "removal".
const char* FaultName(Fault fault);
std::optional<Fault> FaultByName(const std::string& name);
const std::vector<Fault>& AllFaults();

struct Options {
    int units = 4;  // 1 .. 4
    int steps = 300;
    uint32_t seed = 1;  // of the traffic; the machine's scheduling seed is the caller's
    std::set<Fault> faults{AllFaults().begin(), AllFaults().end()};
    // Called after every step with the steps done so far.
    std::function<void(int done, int total)> progress;
};

// Messages are three-byte note-ons; bytes count the MIDI bytes.
struct Direction {
    uint64_t messages = 0;  // promised: taken by the driver (out) or played by the keyboard (in)
    uint64_t bytes = 0;
    uint64_t delivered = 0;  // arrived where they were going, each once and in order
    uint64_t dropped = 0;    // lost as the driver's rules allow
    uint64_t lost = 0;       // lost otherwise
    uint64_t corrupted = 0;  // arrived twice, out of order or never sent
};

struct Result {
    int steps = 0;
    Direction out;  // applications to keyboards
    Direction in;   // keyboards to capture applications
    std::map<Fault, uint64_t> faultsInjected;
    uint64_t restarts = 0;  // pipe resets the keyboards saw: each a restart of a halted engine
    uint64_t surpriseRemovals = 0;
    bool loaded = false;          // the driver's DriverEntry succeeded
    std::vector<std::string> unrecovered;  // units that did not carry traffic again at the end
    std::vector<std::string> leaks;        // what the machine held after the driver's unload
    std::vector<std::string> verifierReports;

    uint64_t Lost() const { return out.lost + in.lost + out.corrupted + in.corrupted; }
    bool Passed() const { return loaded && Lost() == 0 && unrecovered.empty() && leaks.empty() && verifierReports.empty(); }
};

// Runs the soak on the booted machine: loads the driver, attaches the units, runs the steps,
// lets every unit recover and carry its last messages, closes everything, unloads the driver
// and collects the leaks. Verifier reports made meanwhile (unexpected ones) are in the result.
Result Run(const Options& options);

}  // namespace kvmd::soak
