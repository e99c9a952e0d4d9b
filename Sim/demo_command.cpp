// kvmd-sim demo, the default command: boots the machine, loads KVMD420 through its
// DriverEntry, attaches one high-speed keyboard and shows its device tree, plays the bundled
// tune through MidiOut1-1, lets the keyboard play a phrase back to a capture application that
// shows it as a MIDI monitor does, runs KVSP420 to switch "Light Load" on, re-plugs the
// keyboard to show the alternate setting that brings, unloads the driver and ends with a
// summary of the run.
#include "bundled_tune.h"
#include "capture_monitor.h"
#include "commands.h"
#include "device_tree.h"
#include "kvmd_world.h"
#include "kvsim/machine.h"
#include "kvsp420_run.h"
#include "session.h"
#include "tune_player.h"

namespace kvmdsim {
namespace {

// Both plug-ins use this port, so the re-plugged keyboard comes back where the first one was.
constexpr int kPort = 1;

// USB traffic of the keyboards a run has plugged in, summed over re-plugs.
struct Traffic {
    uint64_t transfers = 0;
    uint64_t microframesUsed = 0;

    // Adds the full current counters, not the change since an earlier call, so call it once for
    // each plugged-in keyboard.
    void Add(kvmd::Kvmd420& machine, const kvmd::TarselKeyboard& keyboard) {
        kvmd::TarselKeyboard::Counters c = keyboard.counters();
        transfers += c.inTransfers + c.outTransfers;
        // Starts at a value no real record carries, so the first transfer opens a new microframe.
        // Only neighbouring records are compared: transfers in microframes 5, 5, 6 count as two,
        // which relies on records of one microframe standing together.
        uint64_t last = ~0ull;
        for (const kvsim::usb::TransferRecord& r : machine.bus->Port(kPort).Transfers())
            if (r.microframe != last) ++microframesUsed, last = r.microframe;
    }
};

// Runs the whole demo in a fixed order, since later steps build on earlier ones: the setting
// changed by the program is looked for only after the re-plug, and the session is finished only
// after the driver is unloaded. A failed load or first attach ends the run early, still through
// Finish; other failed checks are reported and the run goes on.
void Run(const CommonOptions& common, Report& report) {
    Session session(common, report);
    kvmd::Kvmd420& machine = kvmd::world::Machine();
    Traffic traffic;

    bool loaded = kvmd::world::Load(true);
    report.Check("KVMD420 loaded through DriverEntry", loaded);
    report.Say("Booted the simulated machine (verifier %s); KVMD420 %s through DriverEntry.",
               common.verifier ? "on" : "off", loaded ? "loaded" : "FAILED to load");
    // The cast drops the End result, which lets a void function return straight from the call.
    if (!loaded) return (void)session.Finish();

    std::shared_ptr<kvmd::TarselKeyboard> keyboard = machine.Plug(kPort, kvmd::UsbSpeed::High);
    report.Check("keyboard attached", keyboard != nullptr);
    if (keyboard == nullptr) {
        // The driver is already loaded on this path, so it has to be unloaded before the session
        // closes.
        kvmd::world::Unload();
        return (void)session.Finish();
    }
    report.Say("\nAttached a high-speed Tarsel Keyboard.");
    report["attached"] = DeviceTree(kPort, *keyboard);
    SayDeviceTree(report, report["attached"]);
    // The baseline for the later check: without a 0 here, a 1 after the re-plug would not show
    // that the program's change caused it.
    report.Check("alternate setting 0 while Light Load is off", report["attached"]["alternate_setting"] == 0);

    Tune tune;
    // The tune is built into the program, so a parse error is a fault of the build and not of the
    // user's input; hence logic_error and not BadInput.
    if (std::string error = LoadTuneFromBytes(BundledTune(), tune); !error.empty())
        throw std::logic_error("the bundled tune: " + error);
    report.Say("\nPlaying the bundled tune through MidiOut1-1: %zu messages, %zu bytes, %s.", tune.messages.size(),
               tune.Bytes(), Seconds(tune.duration).c_str());
    // Dividing by 1e7 turns 100-ns units into seconds: a duration of 25,000,000 gives a bar of
    // 2.5.
    ProgressBar progress("tune", double(tune.duration) / 1e7);
    PlayResult out = PlayTune(machine, kPort, *keyboard, 0, 1, tune, BundledTune(), progress);
    ReportPlay(report, "played", out);

    report.Say("\nThe keyboard plays a phrase back; a capture application on MidiIn1-1 shows it.");
    std::vector<CableMessage> phrase;
    if (std::string error = ParseKeyboardScript(BuiltInKeyboardScript(), "built-in script", phrase); !error.empty())
        throw std::logic_error(error);
    // One application on the unit with index 0, and no minimum running time beyond the phrase
    // itself. The summary below reads that application as captures[0].
    MonitorResult in = RunMonitor(*keyboard, 0, phrase, 1, 0);
    ReportMonitor(report, "monitor", in, true);

    report.Say("\nKVSP420, headless: the user switches Light Load on and presses OK.");
    {
        // The inner block destroys the desk before the keyboard is plugged in again.
        Kvsp420Desk desk("en-US");
        ReportProgramRun(report, "program", desk.Run(true));
    }

    report.Say("\nRe-plugged the keyboard.");
    // Must come before the keyboard pointer is reassigned, because the first keyboard's counters
    // cannot be reached through it afterwards.
    traffic.Add(machine, *keyboard);
    machine.bus->Port(kPort).Detach();
    keyboard = machine.Plug(kPort, kvmd::UsbSpeed::High);
    report.Check("keyboard attached again", keyboard != nullptr);
    // A failed second attach does not end the run: the unload and summary still follow, with no
    // "replugged" entry and only the first keyboard's traffic.
    if (keyboard != nullptr) {
        report["replugged"] = DeviceTree(kPort, *keyboard);
        SayDeviceTree(report, report["replugged"]);
        report.Check("alternate setting 1 with Light Load on", report["replugged"]["alternate_setting"] == 1);
        traffic.Add(machine, *keyboard);
    }

    // Both clocks are read before the unload, so time that passes during teardown stays out of the
    // summary.
    LONGLONG virtualTime = kvsim::Machine::Now();
    uint64_t microframesElapsed = kvsim::usb::UsbBus::CurrentMicroframe();
    // Gives up this function's share of the keyboard first, so that it does not keep the object
    // alive through the unload and the final leak count.
    keyboard.reset();
    kvmd::world::Unload();
    Session::End end = session.Finish();

    // With no capture result, everything played on cable 0 counts as lost: 40 messages played give
    // 40 lost and 0 received. Cable 1 is left out of the loss because it has no MIDI IN port to
    // arrive at.
    const size_t inLost = in.captures.empty() ? in.playedMessages[0] : in.captures[0].lost;
    const size_t inMessages = in.captures.empty() ? 0 : in.captures[0].messages;
    const size_t inBytes = in.captures.empty() ? 0 : in.captures[0].bytes;
    // The machine-readable twin of the table below; a figure shown in both has to be changed in
    // both. The loss is the sum of the two directions, so 1 lost going out and 2 coming in give 3.
    report["summary"] = {{"out_messages", out.messagesSent},
                         {"out_bytes", out.bytesSent},
                         {"out_recorded_bytes", out.bytesRecorded},
                         {"in_messages_played", in.playedMessages[0] + in.playedMessages[1]},
                         {"in_bytes_played", in.playedBytes[0] + in.playedBytes[1]},
                         {"in_messages_received", inMessages},
                         {"in_bytes_received", inBytes},
                         {"usb_transfers", traffic.transfers},
                         {"microframes_used", traffic.microframesUsed},
                         {"microframes_elapsed", microframesElapsed},
                         {"virtual_time_s", double(virtualTime) / 1e7},
                         {"messages_lost", out.messagesLost + inLost},
                         {"verifier_reports", end.verifierReports},
                         {"pool_blocks_left", end.poolBlocksLeft}};
    report.Say("\nSummary");
    auto both = [](size_t a, size_t b) { return std::to_string(a) + " / " + std::to_string(b); };
    report.Table({{"MIDI out: messages / bytes sent", both(out.messagesSent, out.bytesSent)},
                  {"MIDI out: messages / bytes the keyboard recorded", both(out.messagesRecorded, out.bytesRecorded)},
                  {"MIDI in: messages / bytes the keyboard played",
                   both(in.playedMessages[0] + in.playedMessages[1], in.playedBytes[0] + in.playedBytes[1])},
                  {"MIDI in: messages / bytes received (cable 0)", both(inMessages, inBytes)},
                  {"USB transfers", std::to_string(traffic.transfers)},
                  {"microframes used / elapsed",
                   std::to_string(traffic.microframesUsed) + " / " + std::to_string(microframesElapsed)},
                  {"virtual time", Seconds(virtualTime)},
                  {"messages lost", std::to_string(out.messagesLost + inLost)},
                  {"verifier reports", std::to_string(end.verifierReports)},
                  {"leaks", std::to_string(end.leaks)},
                  {"pool blocks left", std::to_string(end.poolBlocksLeft)}});
}

}  // namespace

// Only registers the name and hands back Run; nothing boots until the caller invokes the returned
// function with the common options and a report.
CommandRun AddDemoCommand(CLI::App& app) {
    app.add_subcommand("demo", "the driver at work on one keyboard (the default)");
    return Run;
}

}  // namespace kvmdsim
