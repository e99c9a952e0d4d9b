// kvmd-sim monitor: the keyboard plays a script (the built-in phrase by default) or seeded
// random traffic on both cables, and capture applications on MidiIn1-1 show what they receive
// as a MIDI monitor does, or count it.
#include "capture_monitor.h"
#include "commands.h"
#include "kvmd_world.h"
#include "kvsim/machine.h"
#include "number_options.h"
#include "session.h"

namespace kvmdsim {
namespace {

constexpr double kDefaultRandomSeconds = 2.0;

// Filled by the option parser, so the values here are the defaults of options not given.
struct MonitorOptions {
    std::string script;
    bool random = false;
    int captures = 1;
    double duration = 0;  // seconds; 0: until the last message
    bool count = false;
};

// Returns the messages with times in 100-ns units and records their source in the report. Throws
// BadInput when the script can't be loaded or parsed.
std::vector<CableMessage> WhatTheKeyboardPlays(const MonitorOptions& options, const CommonOptions& common,
                                               Report& report) {
    std::vector<CableMessage> played;
    if (options.random) {
        // Traffic needs a seed even where scheduling runs in order.
        uint64_t seed = common.seed != 0 ? common.seed : 1;
        // Zero means that no --duration was given, since the option's check starts at 0.001. The
        // factor 1e7 turns seconds into 100-ns units: 2.0 s becomes 20000000.
        double seconds = options.duration > 0 ? options.duration : kDefaultRandomSeconds;
        played = RandomKeyboardTraffic(seed, int64_t(seconds * 1e7));
        report["source"] = {{"random", true}, {"traffic_seed", seed}};
        report.Say("The keyboard plays %.1f s of random traffic (seed %llu): %zu messages.", seconds,
                   static_cast<unsigned long long>(seed), played.size());
        return played;
    }
    std::string error = options.script.empty()
                            ? ParseKeyboardScript(BuiltInKeyboardScript(), "built-in script", played)
                            : LoadKeyboardScript(options.script, played);
    if (!error.empty()) throw BadInput(error);
    // Counted before the cut below, so the report can give both the script's length and the part
    // played.
    const size_t inScript = played.size();
    // A message exactly at the limit is kept: with --duration 2.5, time 25000000 stays and
    // 25000001 goes.
    if (options.duration > 0)
        std::erase_if(played, [&](const CableMessage& m) { return m.time > int64_t(options.duration * 1e7); });
    report["source"] = {{"random", false},
                        {"script", options.script.empty() ? "built-in" : options.script},
                        {"script_messages", inScript},
                        {"messages_played", played.size()}};
    const char* name = options.script.empty() ? "the built-in script" : options.script.c_str();
    // Equal counts mean that --duration removed nothing, so the line doesn't mention it.
    if (played.size() == inScript) {
        report.Say("The keyboard plays %s: %zu messages.", name, inScript);
    } else {
        report.Say("The keyboard plays %s: %zu messages, %zu of them in the first %g s (--duration).", name, inScript,
                   played.size(), options.duration);
    }
    return played;
}

// The traffic is prepared before the session is created, so a bad script stops the command without
// starting one.
void Run(const MonitorOptions& options, const CommonOptions& common, Report& report) {
    std::vector<CableMessage> played = WhatTheKeyboardPlays(options, common, report);
    Session session(common, report);
    report["captures"] = options.captures;

    // The keyboard is looked up and dereferenced only after a successful load. After a failed one,
    // the steps below this block still run.
    if (LoadWithKeyboards(report, 1, true)) {
        report.Say("%d capture application(s) on MidiIn1-1 of unit 1%s.\n", options.captures,
                   options.count ? ", counting" : "; the first one shows what it receives");
        // This passes the option itself and not the default of two seconds used for random
        // traffic, so without --duration the run gets 0, which means until the last message.
        MonitorResult result = RunMonitor(*kvmd::world::Keyboard(1), 0, played, options.captures,
                                          int64_t(options.duration * 1e7));
        ReportMonitor(report, "monitor", result, !options.count);
    }
    report["virtual_time_s"] = double(kvsim::Machine::Now()) / 1e7;
    kvmd::world::Unload();
    session.Finish();
}

}  // namespace

// Registers the options and returns the function that runs the command with them.
CommandRun AddMonitorCommand(CLI::App& app) {
    // The parser writes into these fields after this function has returned. The returned lambda
    // shares ownership, so they stay alive as long as it is kept.
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* command = app.add_subcommand("monitor", "capture applications show what the keyboard plays");
    CLI::Option* script =
        command->add_option("--script", options->script, "timed MIDI messages for the keyboard (see README)");
    // Giving both --random and --script is a usage error; `script` has to be declared first to be
    // named here.
    command->add_flag("--random", options->random, "random traffic from --seed instead of a script")->excludes(script);
    // The driver refuses a fifth capture stream; asking for one is a usage error.
    command->add_option("--captures", options->captures, "capture applications on MidiIn1-1, 1 to 4")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // Comparing the text and not a number also turns away spellings such as "04" or
                // "0x2". An empty result means accepted.
                return text == "1" || text == "2" || text == "3" || text == "4"
                           ? ""
                           : text + " capture applications: MidiIn1-1 takes 1 to 4";
            },
            "1..4"));
    command->add_option("--duration", options->duration, "seconds of virtual time to run (random traffic: 2)")
        ->check(DecimalNumber(0.001, 3600.0, "seconds"));
    command->add_flag("--count", options->count, "count what arrives instead of showing each message");
    // The options are read only when the command runs, by which time parsing has filled them.
    return [options](const CommonOptions& common, Report& report) { Run(*options, common, report); };
}

}  // namespace kvmdsim
