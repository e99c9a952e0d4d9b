// kvmd-sim: boots the simulated Windows, loads KVMD420, attaches virtual Tarsel Keyboards and
// shows the driver at work. Exit status 0 on success, 1 when a check of the run failed, 2 for
// usage errors and bad input (one line on standard error).
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "commands.h"
#include "number_options.h"
#include "report.h"

namespace {

using namespace kvmdsim;

int Fail(const std::string& line) {
    std::fprintf(stderr, "kvmd-sim: %s\n", line.c_str());
    return kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kvmd-sim: the KVMD420 driver and KVSP420 on a simulated Windows with virtual Tarsel Keyboards"};
    app.require_subcommand(0, 1);

    CommonOptions common;
    std::string verifier = "on";
    app.add_flag("--json", common.json, "print one JSON document instead of text");
    app.add_option("--seed", common.seed, "seed of the random scheduling and traffic (0: none)")
        ->check(WholeNumber(0, UINT64_MAX).description("0 to 2^64-1"));
    app.add_option("--verifier", verifier, "rule checks of the simulated kernel")->check(CLI::IsMember({"on", "off"}));
    // The common options may come after the subcommand too.
    app.fallthrough();

    std::map<CLI::App*, CommandRun> commands;
    auto add = [&](CommandRun run) { commands[app.get_subcommands({}).back()] = std::move(run); };
    add(AddDemoCommand(app));
    add(AddSettingsCommand(app));
    add(AddPlayCommand(app));
    add(AddMonitorCommand(app));
    add(AddStressCommand(app));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Fail(e.what());
    }
    common.verifier = verifier == "on";

    // No subcommand: the demo.
    CLI::App* chosen = app.get_subcommands().empty() ? app.get_subcommand("demo") : app.get_subcommands().front();
    Report report(common);
    report["seed"] = common.seed;
    report["verifier"] = verifier;
    try {
        commands.at(chosen)(common, report);
    } catch (const BadInput& e) {
        return Fail(e.what());
    }
    return report.Finish();
}
