// kvmd-sim play: a standard MIDI file through a unit's MidiOut port at the file's timing in
// virtual time; at the end the keyboard's recording on the port's cable is compared with the
// file's byte stream as a second, plain reader gives it.
#include "commands.h"
#include "kvmd_world.h"
#include "kvsim/machine.h"
#include "number_options.h"
#include "session.h"
#include "tune_player.h"

namespace kvmdsim {
namespace {

// CLI11 checks each flag on its own, so the relation between unit and units is left to Run.
struct PlayOptions {
    std::string file;
    int port = 1;
    int unit = 1;
    std::string speed = "high";
    int units = 1;
};

void Run(const PlayOptions& options, const CommonOptions& common, Report& report) {
    if (options.unit > options.units)
        throw BadInput("--unit " + std::to_string(options.unit) + ": only " + std::to_string(options.units) +
                       " unit(s) attached (--units)");
    // The file is checked before it is read (only a regular file, within the size limit).
    std::vector<uint8_t> file;
    if (std::string error = ReadMidiFile(options.file, file); !error.empty()) throw BadInput(error);
    Tune tune;
    if (std::string error = LoadTuneFromBytes(file, tune); !error.empty()) throw BadInput(options.file + ": " + error);

    Session session(common, report);
    kvmd::Kvmd420& machine = kvmd::world::Machine();
    report["file"] = {{"path", options.file}, {"format", tune.format}, {"tracks", tune.tracks},
                      {"messages", tune.messages.size()}, {"bytes", tune.Bytes()}};
    report["port"] = options.port;
    report["unit"] = options.unit;
    report["units"] = options.units;
    report["speed"] = options.speed;

    if (LoadWithKeyboards(report, options.units, options.speed == "high")) {
        report.Say("%s: format %d, %d track(s), %zu messages, %zu bytes, %s by its tempo map.", options.file.c_str(),
                   tune.format, tune.tracks, tune.messages.size(), tune.Bytes(), Seconds(tune.duration).c_str());
        report.Say("Playing through MidiOut1-%d of unit %d (%s-speed keyboard on hub port %d).", options.port,
                   options.unit, options.speed.c_str(), options.unit);
        // A long file played into a pipe or a log still shows that it moves.
        ProgressBar::Output output;
        output.linesOtherwise = true;
        ProgressBar progress("play", double(tune.duration) / 1e7, output);
        PlayResult result = PlayTune(machine, options.unit, *kvmd::world::Keyboard(options.unit), size_t(options.unit - 1),
                                     options.port, tune, file, progress);
        ReportPlay(report, "played", result);
    }
    report["virtual_time_s"] = double(kvsim::Machine::Now()) / 1e7;
    kvmd::world::Unload();
    session.Finish();
}

}  // namespace

CommandRun AddPlayCommand(CLI::App& app) {
    auto options = std::make_shared<PlayOptions>();
    CLI::App* command = app.add_subcommand("play", "play a standard MIDI file through a MidiOut port");
    command->add_option("file", options->file, "the standard MIDI file (format 0 or 1)")->required();
    command->add_option("--port", options->port, "MidiOut1-1 (cable 0) or MidiOut1-2 (cable 1)")
        ->check(CLI::IsMember({1, 2}));
    command->add_option("--unit", options->unit, "the unit that plays")->check(WholeNumber(1, 4));
    command->add_option("--speed", options->speed, "the keyboards' USB speed")->check(CLI::IsMember({"full", "high"}));
    command->add_option("--units", options->units, "keyboards attached")->check(WholeNumber(1, 4));
    return [options](const CommonOptions& common, Report& report) { Run(*options, common, report); };
}

}  // namespace kvmdsim
