/*
 * Plays a timed script on the keyboard against the machine's virtual clock, while capture
 * applications read what reaches them, then judges each application against cable 0. RunMonitor
 * opens the applications, plays, drains and closes them, and only then works out the counts. The
 * same bytes are used twice: joined together they test order and content, and cut into messages
 * they show which message is missing. ReportMonitor turns the finished result into JSON, text and
 * checks, and doesn't touch the machine.
 */
#include "capture_monitor.h"

#include <algorithm>
#include <cstdio>

#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"

namespace kvmdsim {
namespace {

using kvsim::Machine;
namespace midi = kvsim::midi;

// After the last message, how long the applications may take to receive everything.
constexpr int64_t kDrainLimit = 10000000;

// One capture application: its pin, the bytes it received and the messages they form.
struct Application {
    midi::Handle pin = 0;
    MidiBytes bytes;
    MidiSplitter splitter;
    std::vector<MonitorLine> messages;
    // Arrival time of the first byte of the message being assembled, relative to the start of the
    // run.
    int64_t messageStart = 0;

    // Reads whatever has arrived since the last call; a failed read leaves the application as it
    // was. The splitter keeps its state between calls, so a message may be spread over several
    // reads.
    void Take(int64_t start) {
        std::vector<midi::TimedByte> arrived;
        if (!NT_SUCCESS(midi::Receive(pin, &arrived))) return;
        for (const midi::TimedByte& b : arrived) {
            bytes.push_back(b.byte);
            int64_t at = int64_t(b.time) - start;
            // A message is dated by its first byte, and real-time bytes (0xF8 and up) may fall
            // inside it without moving that date. With 90 at 100, 3C at 200, F8 at 250 and 64 at
            // 300, the Note On is listed at 100 and the F8 at 250.
            if (!splitter.Partial() && b.byte < 0xF8) messageStart = at;
            if (std::optional<MidiBytes> m = splitter.Feed(b.byte))
                messages.push_back({b.byte >= 0xF8 ? at : messageStart, 0, std::move(*m), true});
        }
    }
};

std::string PortName(const MonitorLine& line) { return line.cable == 0 ? "MidiIn1-1" : "cable 1"; }

}  // namespace

// Each message's cable must be 0 or 1, since it indexes the two-element counters. A message whose
// time has already passed is played at once, so the order of the list decides the order of play.
MonitorResult RunMonitor(kvmd::TarselKeyboard& keyboard, size_t unit, const std::vector<CableMessage>& played,
                         int captures, int64_t runFor) {
    MonitorResult result;
    std::vector<Application> apps{size_t(captures)};
    for (Application& app : apps) {
        // Stops at the first failure. Pins opened before it stay in the list for the common close
        // below, and later applications keep pin 0, which marks them as not open.
        NTSTATUS status = midi::Open(unit, "MidiIn1-1", midi::Direction::Capture, &app.pin);
        if (NT_SUCCESS(status)) status = midi::SetState(app.pin, KSSTATE_RUN);
        if (!NT_SUCCESS(status)) {
            char text[80];
            std::snprintf(text, sizeof(text), "cannot open capture application %zu on MidiIn1-1: status 0x%08X",
                          size_t(&app - apps.data()) + 1, unsigned(status));
            result.failure = text;
            break;
        }
    }

    // Taken after the pins are running, so the time spent opening them is in no reported time.
    const int64_t start = Machine::Now();
    MidiBytes cable0;
    std::vector<MidiBytes> cable0Messages;
    auto takeAll = [&] {
        for (Application& app : apps)
            if (app.pin != 0) app.Take(start);
    };
    for (const CableMessage& m : played) {
        if (!result.failure.empty()) break;
        // Script times count from the start: with start 1000 and a message at 500, a clock at 1200
        // moves on by 300, while one at 1600 stays put.
        if (start + m.time > Machine::Now()) Machine::AdvanceClock(start + m.time - Machine::Now());
        keyboard.SendMidi(m.cable, m.bytes);
        ++result.playedMessages[m.cable];
        result.playedBytes[m.cable] += m.bytes.size();
        if (m.cable == 0) {
            cable0.insert(cable0.end(), m.bytes.begin(), m.bytes.end());
            cable0Messages.push_back(m.bytes);
        } else {
            // Cable 1 messages go straight into the listing, dated when played, because no
            // application will report them.
            result.lines.push_back({Machine::Now() - start, 1, m.bytes, false});
        }
        takeAll();
    }
    // The minimum time counts from the start, not from the last message: a script that ends at 2 s
    // with a minimum of 5 s waits 3 s more.
    if (start + runFor > Machine::Now()) Machine::AdvanceClock(start + runFor - Machine::Now());
    takeAll();
    // Waits tick by tick for at most 10,000,000 units of 100 ns, one virtual second. Having enough
    // bytes ends the wait even if they are the wrong ones; the comparison below tells those apart.
    for (int64_t drained = Machine::Now(); result.failure.empty() && Machine::Now() - drained < kDrainLimit;) {
        bool all = std::all_of(apps.begin(), apps.end(), [&](const Application& a) { return a.bytes.size() >= cable0.size(); });
        if (all) break;
        Machine::AdvanceTicks(1);
        takeAll();
    }
    result.virtualDuration = Machine::Now() - start;
    for (Application& app : apps)
        if (app.pin != 0) midi::Close(app.pin);

    for (const Application& app : apps) {
        CaptureCount count;
        count.messages = app.messages.size();
        count.bytes = app.bytes.size();
        count.equal = app.bytes == cable0;
        std::vector<MidiBytes> got;
        for (const MonitorLine& line : app.messages) got.push_back(line.bytes);
        count.lost = MessagesMissing(cable0Messages, got);
        result.captures.push_back(count);
    }
    if (!apps.empty()) {
        // Only the first application's messages are listed. They are appended after the cable 1
        // lines and the sort is stable, so at equal times the cable 1 line comes first.
        result.lines.insert(result.lines.end(), apps[0].messages.begin(), apps[0].messages.end());
        std::stable_sort(result.lines.begin(), result.lines.end(),
                         [](const MonitorLine& a, const MonitorLine& b) { return a.time < b.time; });
    }
    return result;
}

void ReportMonitor(Report& report, const char* key, const MonitorResult& r, bool listMessages) {
    Json& doc = report[key];
    doc["played"] = Json::array();
    for (int cable = 0; cable < 2; ++cable)
        doc["played"].push_back(
            {{"cable", cable}, {"messages", r.playedMessages[cable]}, {"bytes", r.playedBytes[cable]}});
    doc["captures"] = Json::array();
    for (const CaptureCount& c : r.captures)
        doc["captures"].push_back(
            {{"messages", c.messages}, {"bytes", c.bytes}, {"lost", c.lost}, {"equal", c.equal}});
    // Times are in 100-ns units, so 25,000,000 becomes 2.5 seconds.
    doc["virtual_duration_s"] = double(r.virtualDuration) / 1e7;

    if (listMessages) {
        doc["messages"] = Json::array();
        report.Say("%10s  %-9s  %-16s  %2s  %s", "time (s)", "port", "message", "ch", "data");
        for (const MonitorLine& line : r.lines) {
            MidiView view = Describe(line.bytes);
            doc["messages"].push_back({{"time_s", double(line.time) / 1e7},
                                       {"port", PortName(line)},
                                       {"message", view.name},
                                       {"channel", view.channel == 0 ? Json(nullptr) : Json(view.channel)},
                                       {"data", view.data},
                                       {"delivered", line.delivered}});
            std::string channel = view.channel ? std::to_string(view.channel) : "";
            char text[160];
            // The buffer cuts a long message short on screen; the JSON entry above keeps all of
            // its data.
            std::snprintf(text, sizeof(text), "%10.4f  %-9s  %-16s  %2s  %s", double(line.time) / 1e7,
                          PortName(line).c_str(), view.name.c_str(), channel.c_str(), view.data.c_str());
            std::string shown = text;
            // Drops the padding left by an empty channel or data column, before the note below is
            // added.
            shown.erase(shown.find_last_not_of(' ') + 1);
            if (!line.delivered) shown += "   not delivered: cable 1 has no MIDI IN port";
            report.Say("%s", shown.c_str());
        }
    }
    report.Say("Keyboard played %zu message(s), %zu bytes on cable 0 and %zu message(s), %zu bytes on cable 1.",
               r.playedMessages[0], r.playedBytes[0], r.playedMessages[1], r.playedBytes[1]);
    std::vector<std::vector<std::string>> rows{{"application", "messages", "bytes", "lost", "cable 0's stream"}};
    for (size_t i = 0; i < r.captures.size(); ++i) {
        const CaptureCount& c = r.captures[i];
        rows.push_back({std::to_string(i + 1), std::to_string(c.messages), std::to_string(c.bytes),
                        std::to_string(c.lost), c.equal ? "equal" : "DIFFERS"});
    }
    report.Table(rows);

    // After a failed open nothing is played, so the comparisons below have an empty stream to
    // match; this check is the one that carries the failure.
    report.Check("capture applications opened", r.failure.empty(), r.failure);
    for (size_t i = 0; i < r.captures.size(); ++i) {
        const CaptureCount& c = r.captures[i];
        std::string name = "application " + std::to_string(i + 1);
        report.Check(name + " received cable 0's stream and nothing of cable 1", c.equal,
                     std::to_string(c.bytes) + " of " + std::to_string(r.playedBytes[0]) + " bytes");
        report.Check(name + " lost no message", c.lost == 0, std::to_string(c.lost) + " lost");
    }
}

}  // namespace kvmdsim
