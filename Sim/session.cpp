/*
 * Wraps one boot and shutdown of the simulated machine and turns its verifier findings, leaks and
 * leftover pool blocks into checks. The verifier's hook fills the findings under a mutex from
 * construction until destruction, and Finish reads them after the shutdown.
 */
#include "session.h"

#include <cstdio>

#include "kvmd_world.h"
#include "kvsim/machine.h"
#include "kvsim/pool.h"
#include "kvsim/user.h"
#include "kvsim/verifier.h"

namespace kvmdsim {

Session::Session(const CommonOptions& options, Report& report) : report_(report) {
    kvsim::BootOptions boot;
    boot.verifier = options.verifier;
    boot.randomSeed = options.seed;
    kvsim::Verifier::Get().Reset();
    // The hook is installed before Boot so that findings made while booting are kept too.
    kvsim::Verifier::Get().SetFailureHook([this, human = report.Human()](const kvsim::Finding& f) {
        std::string line = f.rule + " at " + f.site + ": " + f.detail;
        if (human) std::fprintf(stderr, "verifier: %s\n", line.c_str());
        std::lock_guard lock(mutex_);
        findings_.push_back(std::move(line));
    });
    kvsim::Machine::Boot(boot);
    kvsim::user::ResetUserMode();
}

Session::~Session() {
    // Reached without Finish when a command throws; the machine must still be shut down.
    if (!finished_) kvsim::Machine::Shutdown();
    // The hook holds a pointer to this object and must not outlive it.
    kvsim::Verifier::Get().SetFailureHook({});
}

size_t Session::VerifierReports() const {
    std::lock_guard lock(mutex_);
    return findings_.size();
}

Session::End Session::Finish() {
    kvsim::Machine::Settle();
    std::vector<std::string> leaks = kvsim::Machine::CheckLeaks(false);
    // Leaks and pool blocks are counted while the machine is still up.
    size_t poolLeft = kvsim::pool::OutstandingBlocks();
    kvsim::Machine::Shutdown();
    finished_ = true;

    // Locked only after Shutdown, because a finding reported during it needs the same mutex.
    std::lock_guard lock(mutex_);
    report_["verifier_reports"] = findings_;
    report_["leaks"] = leaks;
    report_["pool_blocks_left"] = poolLeft;
    report_.Check("no verifier reports", findings_.empty(),
                  findings_.empty() ? "" : std::to_string(findings_.size()) + " report(s), first: " + findings_[0]);
    report_.Check("nothing left behind", leaks.empty(), leaks.empty() ? "" : leaks[0]);
    report_.Check("pool left 0", poolLeft == 0, std::to_string(poolLeft) + " block(s)");
    return {findings_.size(), leaks.size(), poolLeft};
}

bool LoadWithKeyboards(Report& report, int units, bool highSpeed) {
    bool ok = kvmd::world::Load(true);
    report.Check("KVMD420 loaded through DriverEntry", ok);
    // The first failure ends the loop, so later keyboards get no check at all.
    for (int port = 1; ok && port <= units; ++port) {
        ok = kvmd::world::Plug(port, highSpeed);
        report.Check("keyboard " + std::to_string(port) + " attached", ok);
    }
    return ok;
}

}  // namespace kvmdsim
