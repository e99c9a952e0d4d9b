// kvmd-sim settings: KVSP420's own code, headless, against KVMD420 in the simulated machine.
// A scripted user looks at the dialog, sets "Light Load" as asked and presses OK (or, with no
// choice given, looks and presses Cancel); the command prints the dialog's texts in the chosen
// language, the message boxes and the registry value afterwards. With --gui the program shows
// real windows instead (see window_desk.h).
#include <memory>
#include <optional>

#include "commands.h"
#include "kvmd_world.h"
#include "kvsim/registry_hive.h"
#include "kvsp420_run.h"
#include "number_options.h"
#include "session.h"
#include "window_desk.h"

namespace kvmdsim {
namespace {

struct SettingsOptions {
    std::string lightLoad;  // "on", "off" or empty: leave it
    std::string lang = "en-US";
    int units = 1;
    bool gui = false;
    std::string pictures;
    bool inUseMessage = false;
};

void Run(const SettingsOptions& options, const CommonOptions& common, Report& report) {
    if (!options.gui && (!options.pictures.empty() || options.inUseMessage))
        throw BadInput("--pictures and --in-use-message need --gui");
    // Without a display the command stops here, before the machine starts.
    std::unique_ptr<WindowDesk> windows = options.gui ? std::make_unique<WindowDesk>() : nullptr;
    Session session(common, report);
    std::optional<bool> choice;
    if (!options.lightLoad.empty()) choice = options.lightLoad == "on";
    ProgramRun run;
    {
        Kvsp420Desk desk(options.lang);
        report.Check("driver loaded", kvmd::world::Load());
        // Units alternate between full and high speed, the second one high.
        for (int unit = 1; unit <= options.units; ++unit)
            report.Check("keyboard " + std::to_string(unit) + " attached", kvmd::world::Plug(unit, unit % 2 == 0));
        report["language"] = options.lang;
        report["units"] = options.units;
        report.Say("KVSP420 in %s, %d unit(s) attached", options.lang.c_str(), options.units);
        run = windows ? windows->Run(desk, {choice, options.pictures, options.inUseMessage}, report) : desk.Run(choice);
        ReportProgramRun(report, "program", run);
    }
    std::optional<uint32_t> stored = kvsim::registry::GetDword(kvmd::world::CommonKey(), "MidiInLite");
    report["registry"] = {{"key", kvmd::world::CommonKey()}, {"value", "MidiInLite"}};
    report["registry"]["data"] = stored ? Json(*stored) : Json(nullptr);
    report.Say("Registry %s\\MidiInLite = %s", kvmd::world::CommonKey().c_str(),
               stored ? std::to_string(*stored).c_str() : "(not set)");
    if (choice && options.units > 0) report.Check("the registry holds the choice", stored == uint32_t(*choice));

    kvmd::world::Unload();
    session.Finish();
}

}  // namespace

CommandRun AddSettingsCommand(CLI::App& app) {
    auto options = std::make_shared<SettingsOptions>();
    CLI::App* command = app.add_subcommand("settings", "run KVSP420 headless with a scripted user");
    command->add_option("--light-load", options->lightLoad, "what the user sets Light Load to")
        ->check(CLI::IsMember({"on", "off"}));
    command->add_option("--lang", options->lang, "the user's interface language (en-US, de, ja-JP ...)");
    command->add_option("--units", options->units, "keyboards attached")->check(WholeNumber(0, 4));
    command->add_flag("--gui", options->gui,
                      "show KVSP420 in real windows; a person uses them, or with --light-load a script does");
    command->add_option("--pictures", options->pictures,
                        "with --gui: save each kind of window once as PREFIX-<kind>.png (settings, no-device, "
                        "reconnect, busy)");
    command->add_flag("--in-use-message", options->inUseMessage,
                      "with --gui: afterwards also show the message of a unit that stays busy, which KVMD420 "
                      "never causes");
    return [options](const CommonOptions& common, Report& report) { Run(*options, common, report); };
}

}  // namespace kvmdsim
