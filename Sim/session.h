// One run of the simulated machine for a kvmd-sim command: boots it with the command's
// options, collects what the verifier reports while the command runs, and at the end checks
// that nothing is left behind (leaks, pool) before it shuts the machine down.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "report.h"

namespace kvmdsim {

class Session {
public:
    Session(const CommonOptions& options, Report& report);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    size_t VerifierReports() const;

    struct End {
        size_t verifierReports = 0;
        size_t leaks = 0;
        size_t poolBlocksLeft = 0;
    };
    // After the command has unloaded the driver: settles the machine, adds the checks
    // "no verifier reports", "nothing left behind" and "pool left 0" with their JSON fields,
    // and shuts down.
    End Finish();

private:
    Report& report_;
    mutable std::mutex mutex_;
    std::vector<std::string> findings_;
    bool finished_ = false;
};

// Loads KVMD420 through its DriverEntry, with USB transfers taking frames, and plugs `units`
// keyboards into hub ports 1 to `units`; each step is a check of the run. False when one failed.
bool LoadWithKeyboards(Report& report, int units, bool highSpeed);

}  // namespace kvmdsim
