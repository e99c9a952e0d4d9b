// kvmd-sim stress: the driver's seeded soak (Sim/machine/soak.h) as a command. Units with a
// render and a capture application each take random traffic and the faults the user allows;
// every message is accounted for both ways, and the run ends with the driver unloaded and the
// machine checked for leaks and verifier reports.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "number_options.h"
#include "quoted.h"
#include "progress_bar.h"
#include "session.h"
#include "soak.h"

namespace kvmdsim {
namespace {

namespace soak = kvmd::soak;

struct StressOptions {
    int units = 4;
    int steps = 300;
    std::vector<std::string> faults;  // names; empty: every fault
};

// Turns the names into a set, so a name given twice counts once. A list it cannot accept ends in
// BadInput, not in a partial set.
std::set<soak::Fault> ParseFaults(const std::vector<std::string>& names) {
    std::set<soak::Fault> faults;
    if (names.empty()) return {soak::AllFaults().begin(), soak::AllFaults().end()};
    for (const std::string& name : names) {
        // "all" and "none" say the whole list: with anything else they contradict it or repeat it.
        if ((name == "all" || name == "none") && names.size() > 1)
            throw BadInput("--faults: '" + name + "' stands alone, not in a list with other faults");
        // It can only stand alone here, so the set stays empty and the soak runs without faults.
        // That differs from an empty list of names, which means every fault.
        if (name == "none") continue;
        if (name == "all") {
            faults.insert(soak::AllFaults().begin(), soak::AllFaults().end());
            continue;
        }
        // Names are checked here because the option itself has no check attached, so a misspelt
        // one is reported when the command runs, not during parsing.
        std::optional<soak::Fault> fault = soak::FaultByName(name);
        if (!fault) throw BadInput("--faults: unknown fault " + Quoted(name) + " (stall, transaction-error, power, wake, settings, removal, all, none)");
        faults.insert(*fault);
    }
    return faults;
}

// Both directions use the same keys, so the "out" and "in" objects of the report can be compared
// field by field.
Json DirectionJson(const soak::Direction& d) {
    return {{"messages", d.messages}, {"bytes", d.bytes},         {"delivered", d.delivered},
            {"dropped", d.dropped},   {"lost", d.lost},           {"corrupted", d.corrupted}};
}

// The fault list is parsed before the Session is made, so a bad list ends the command before the
// machine boots. The soak then does the work, and what follows only reads its result.
void Run(const StressOptions& options, const CommonOptions& common, Report& report) {
    soak::Options soakOptions;
    soakOptions.units = options.units;
    soakOptions.steps = options.steps;
    // Seed 0 stands for no choice and becomes 1. The report line below prints the value in use, so
    // that a run can be repeated with it.
    soakOptions.seed = static_cast<uint32_t>(common.seed != 0 ? common.seed : 1);
    soakOptions.faults = ParseFaults(options.faults);

    Session session(common, report);
    soak::Result result;
    {
        ProgressBar bar("stress", options.steps);
        // The callback holds the bar by reference, so it may only be called inside this block.
        // `result` is declared outside because the report needs it after the bar is gone.
        soakOptions.progress = [&bar](int done, int total) {
            bar.Update(done, std::to_string(done) + " / " + std::to_string(total) + " steps");
        };
        result = soak::Run(soakOptions);
        bar.Finish();
    }

    Json faults = Json::array();
    for (soak::Fault fault : soakOptions.faults) faults.push_back(soak::FaultName(fault));
    Json injected = Json::object();
    uint64_t injectedTotal = 0;
    // The JSON object lists each allowed fault, also one that never occurred, with 0. The total
    // adds up the counts of all faults, allowed or not, so a fault injected against the user's
    // choice would show as a total above the sum of the listed ones.
    for (soak::Fault fault : soak::AllFaults()) {
        // A fault without an entry in the result counts as 0, and looking it up with find adds
        // none.
        const auto it = result.faultsInjected.find(fault);
        const uint64_t n = it != result.faultsInjected.end() ? it->second : 0;
        if (soakOptions.faults.count(fault) != 0) injected[soak::FaultName(fault)] = n;
        injectedTotal += n;
    }
    report["units"] = options.units;
    // The count comes from the result, not from the options, so it tells what the soak reports as
    // done.
    report["steps"] = result.steps;
    report["faults"] = faults;
    report["out"] = DirectionJson(result.out);
    report["in"] = DirectionJson(result.in);
    report["faults_injected"] = injected;
    report["restarts"] = result.restarts;
    report["surprise_removals"] = result.surpriseRemovals;
    report["lost"] = result.Lost();
    report["unrecovered"] = result.unrecovered;

    report.Say("Stress: %d unit(s), %d step(s), traffic seed %u", options.units, result.steps, soakOptions.seed);
    auto n = [](uint64_t v) { return std::to_string(v); };
    // The leaks and verifier reports in the last rows are the soak's own. The session adds its
    // checks for both in Finish.
    report.Table({{"steps", n(static_cast<uint64_t>(result.steps))},
                  {"messages out", n(result.out.messages)},
                  {"  delivered to the keyboards", n(result.out.delivered)},
                  {"  dropped as the driver's rules allow", n(result.out.dropped)},
                  {"messages in", n(result.in.messages)},
                  {"  delivered to the captures", n(result.in.delivered)},
                  {"  dropped as the driver's rules allow", n(result.in.dropped)},
                  {"bytes out", n(result.out.bytes)},
                  {"bytes in", n(result.in.bytes)},
                  {"faults injected", n(injectedTotal)},
                  {"restarts", n(result.restarts)},
                  {"surprise removals", n(result.surpriseRemovals)},
                  {"lost", n(result.Lost())},
                  {"leaks", n(result.leaks.size())},
                  {"verifier reports", n(result.verifierReports.size())}});

    report.Check("driver loaded", result.loaded);
    // The condition takes the total over both directions, and the detail splits it so that a
    // failure shows which way the messages went missing.
    report.Check("nothing lost", result.Lost() == 0,
                 n(result.out.lost) + " out and " + n(result.in.lost) + " in lost, " +
                     n(result.out.corrupted + result.in.corrupted) + " corrupted");
    // The check names just the first unit that stayed down, while the JSON field holds the whole
    // list. The test for empty also guards front(), which needs an element.
    report.Check("every unit recovered", result.unrecovered.empty(),
                 result.unrecovered.empty() ? "" : result.unrecovered.front());
    // Comes last because it shuts the machine down, and because leaks and pool can only be judged
    // once the soak is over.
    session.Finish();
}

}  // namespace

// The parser writes into the options after this function has returned, and the returned command
// reads them later still. The shared pointer captured by the lambda keeps them alive that long.
CommandRun AddStressCommand(CLI::App& app) {
    auto options = std::make_shared<StressOptions>();
    CLI::App* command = app.add_subcommand("stress", "the seeded soak: random traffic and faults over several units");
    command->add_option("--units", options->units, "keyboards attached (1 to 4)")->check(WholeNumber(1, 4));
    command->add_option("--steps", options->steps, "random steps")->check(WholeNumber(1, 10000000));
    // The delimiter splits one argument into several names: "stall,power" arrives as two entries.
    // Without the option the list stays empty, which ParseFaults reads as every fault.
    command->add_option("--faults", options->faults,
                        "faults allowed, comma-separated: stall, transaction-error, power, wake, settings, removal; "
                        "all (the default) or none")
        ->delimiter(',');
    return [options](const CommonOptions& common, Report& report) { Run(*options, common, report); };
}

}  // namespace kvmdsim
