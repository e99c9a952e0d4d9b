// kvmd-sim: boots the simulated Windows, loads KVMD420, attaches virtual Tarsel Keyboards and
// shows the driver at work. Exit status 0 on success, 1 when a check of the run failed, 2 for
// usage errors and bad input (one line on standard error).
#include <CLI/CLI.hpp>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "commands.h"
#include "number_options.h"
#include "quoted.h"
#include "report.h"

namespace {

using namespace kvmdsim;

int Fail(const std::string& line) {
    std::fprintf(stderr, "kvmd-sim: %s\n", ShortenLongWords(line).c_str());
    return kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
    // Large blocks (a long file's events, the recording) are mapped and given back when freed.
    // glibc would otherwise raise its mapping threshold after the first such free and serve the
    // next ones from the heap, where a play's freed readers stay resident to its end.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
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
    // A command's --help lists its own options; the common ones follow it there too.
    std::string common_help = "Options every command takes, before or after its name:\n";
    for (const char* name : {"--json", "--seed", "--verifier"}) {
        const CLI::Option* option = app.get_option(name);
        std::string left = name + (option->get_type_name().empty() ? "" : " " + option->get_type_name());
        common_help += "  " + left + std::string(left.size() < 28 ? 28 - left.size() : 1, ' ') +
                       option->get_description() + "\n";
    }
    for (CLI::App* command : app.get_subcommands({})) command->footer(common_help);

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
