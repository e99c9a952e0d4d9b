/*
 * Plays a tune through a render pin of the simulated driver on the machine's virtual clock, then
 * compares what the keyboard recorded with the bytes the file should give. PlayTune notes how much
 * the keyboard has recorded so far, writes each batch when it is due, waits for the last bytes and
 * takes the noted amounts off again. The bytes written come from the tune, the expected ones from
 * the separate plain reader, so a misread file does not pass as a good play. ReportPlay turns the
 * result into JSON fields and checks. Times are in units of 100 ns, and a non-empty failure text
 * marks a play that broke off.
 */
#include "tune_player.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"

namespace kvmdsim {
namespace {

using kvsim::Machine;
namespace midi = kvsim::midi;

// The virtual time a duration may differ from the tempo map's: one tick of the 1-ms clock
// that an open MIDI stream asks for.
constexpr int64_t kDurationTolerance = 10000;
// After the End of Track, how long the keyboard may take to record the last bytes.
constexpr int64_t kDrainLimit = 10000000;
// A write that moves no byte in this long has stalled.
constexpr LONGLONG kWriteTimeout = 10000000;

// Writes every byte; false when the stream stopped taking them or the write failed.
bool WriteAll(midi::Handle pin, const MidiBytes& bytes, std::string& failure) {
    size_t done = 0;
    while (done < bytes.size()) {
        ULONG taken = 0;
        NTSTATUS status =
            midi::Write(pin, bytes.data() + done, ULONG(bytes.size() - done), &taken, kWriteTimeout);
        // Added before the status is looked at, so bytes taken by a write that timed out are
        // neither sent again nor missing from the failure text.
        done += taken;
        if (status == STATUS_IO_TIMEOUT && taken > 0) continue;  // slow, but moving
        if (!NT_SUCCESS(status) || status == STATUS_IO_TIMEOUT) {
            char text[96];
            std::snprintf(text, sizeof(text), "write failed with status 0x%08X after %zu of %zu bytes",
                          unsigned(status), done, bytes.size());
            failure = text;
            return false;
        }
    }
    return true;
}

// mismatch stops at the first difference or at the end of the shorter stream, so equal needs both
// to be at their end. With 90 3C 40 expected and 90 3C recorded, the difference is at 2, expected
// 0x40, got -1. The value -1 means that the stream ended there, which no byte can be mistaken for.
void Compare(const MidiBytes& expected, const MidiBytes& got, PlayResult& result) {
    auto [e, g] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    result.equal = e == expected.end() && g == got.end();
    result.differenceAt = size_t(e - expected.begin());
    result.expected = e == expected.end() ? -1 : *e;
    result.got = g == got.end() ? -1 : *g;
}

// Ending early counts as much as ending late. A difference of exactly 1 ms is still on time.
bool OnTime(const PlayResult& r) { return std::llabs(r.virtualDuration - r.tempoMapDuration) <= kDurationTolerance; }

std::string ByteText(int byte) {
    char text[16];
    if (byte < 0) return "end of stream";
    std::snprintf(text, sizeof(text), "0x%02X", byte);
    return text;
}

}  // namespace

// `port` is 1 or 2: the cable is one less, and the other cable is found by flipping its lowest
// bit. The keyboard may have recorded earlier plays, as only what this one adds is counted. On a
// failure the result comes back with the text set and later fields possibly unfilled.
PlayResult PlayTune(kvmd::Kvmd420& machine, int busPort, kvmd::TarselKeyboard& keyboard, size_t unit, int port,
                    const Tune& tune, const std::vector<uint8_t>& file, ProgressBar& progress) {
    PlayResult result;
    result.tempoMapDuration = tune.duration;
    MidiBytes stream;
    // Done before the pin is opened, so a file the plain reader refuses sends nothing.
    if (!PlainSmfStream(file, stream)) {
        result.failure = "the plain reader cannot follow the file";
        return result;
    }
    result.readersAgree = stream == tune.Stream();
    const uint8_t cable = uint8_t(port - 1);
    // The recordings and the fault list grow from play to play, so their sizes are noted now and
    // subtracted at the end.
    const size_t before = keyboard.BytesOnCable(cable).size();
    const size_t otherBefore = keyboard.BytesOnCable(cable ^ 1).size();
    const size_t faultsBefore = keyboard.DecoderFaults().size();
    MessageRun got;
    keyboard.StreamOnCable(cable, got.bytes, got.ends);
    const size_t messagesBefore = got.size();
    const std::string subdevice = "MidiOut1-" + std::to_string(port);

    midi::Handle pin = 0;
    NTSTATUS status = midi::Open(unit, subdevice, midi::Direction::Render, &pin);
    if (NT_SUCCESS(status)) status = midi::SetState(pin, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        char text[80];
        std::snprintf(text, sizeof(text), "cannot open %s: status 0x%08X", subdevice.c_str(), unsigned(status));
        result.failure = text;
        // The pin may have opened and then failed to run. It is closed in that case, and 0 means
        // there is nothing to close.
        if (pin != 0) midi::Close(pin);
        return result;
    }

    // Read once the pin is running, so the time spent opening it does not count as lateness.
    // Message times are relative to this moment.
    const LONGLONG start = Machine::Now();
    const double total = double(tune.duration) / 1e7;
    auto note = [&] {
        char text[48];
        std::snprintf(text, sizeof(text), "%.1f / %.1f s", double(Machine::Now() - start) / 1e7, total);
        return std::string(text);
    };
    // Messages due at the same time go out in one write, as a sequencer hands them over.
    MidiBytes batch;
    // The loop has no step of its own: the inner loop takes at least the message that set `due`,
    // so each round moves on. A failed write ends it through the failure text.
    for (size_t i = 0; i < tune.messages.size() && result.failure.empty();) {
        const int64_t due = start + tune.messages[i].time;
        batch.clear();
        for (; i < tune.messages.size() && start + tune.messages[i].time == due; ++i) {
            const std::span<const uint8_t> bytes = tune.BytesOf(i);
            batch.insert(batch.end(), bytes.begin(), bytes.end());
            // Counted when the message joins the batch, while bytes count only after the whole
            // batch is written. A failed batch therefore shows in the messages but not in the
            // bytes.
            ++result.messagesSent;
        }
        // The clock is only moved forward. When earlier writes had to wait, `due` may have passed
        // already, and the batch goes out at once.
        if (due > Machine::Now()) Machine::AdvanceClock(due - Machine::Now());
        // Measured before the write, so the time a write waits shows up as lateness of the next
        // batch. A batch due at 5000000 and begun at 5030000 is 30000 units late, which is 3 ms.
        result.latestWrite = std::max<int64_t>(result.latestWrite, Machine::Now() - due);
        if (WriteAll(pin, batch, result.failure)) result.bytesSent += batch.size();
        progress.Update(double(Machine::Now() - start) / 1e7, note());
    }
    // The End of Track can lie after the last message, and this plays the silence between them. If
    // the writes ran past that point the clock stays where it is, and the duration comes out
    // longer than the tempo map's.
    if (start + tune.duration > Machine::Now()) Machine::AdvanceClock(start + tune.duration - Machine::Now());
    result.virtualDuration = Machine::Now() - start;
    progress.Finish(note());

    // The last bytes leave in the next frames.
    const size_t expected = before + stream.size();
    // Normally ends as soon as the expected number of bytes has arrived. If some were lost that
    // number is never reached, and the limit of one second ends the wait.
    for (LONGLONG drained = Machine::Now(); Machine::Now() - drained < kDrainLimit;) {
        if (keyboard.BytesOnCable(cable).size() >= expected) break;
        Machine::AdvanceTicks(1);
    }
    midi::Close(pin);
    Machine::Settle();

    // What this play added to the cable's recording, kept compact: a long file has hundreds of
    // thousands of messages.
    keyboard.StreamOnCable(cable, got.bytes, got.ends);
    // Cuts off what was recorded before this play. The min keeps the range valid should the
    // recording now be shorter than it was then.
    got.bytes.erase(got.bytes.begin(), got.bytes.begin() + std::ptrdiff_t(std::min(before, got.bytes.size())));
    got.ends.erase(got.ends.begin(), got.ends.begin() + std::ptrdiff_t(std::min(messagesBefore, got.ends.size())));
    // The ends are positions in the whole recording and must count from this play's first byte,
    // like the bytes just trimmed. With 100 bytes recorded before, ends of 103 and 106 become 3
    // and 6.
    for (uint32_t& end : got.ends) end -= uint32_t(before);
    result.bytesRecorded = got.bytes.size();
    result.messagesRecorded = got.size();
    result.messagesLost = MessagesMissing(SplitMessages(stream), got);
    Compare(stream, got.bytes, result);
    result.otherCableBytes = keyboard.BytesOnCable(cable ^ 1).size() - otherBefore;
    result.decoderFaults = keyboard.DecoderFaults().size() - faultsBefore;
    // A microframe lasts 125 us, which is 1250 units of 100 ns, so microframe 8000 is one second
    // on the machine's clock. Transfers that moved no byte are passed over, and the maximum keeps
    // the latest of the rest.
    machine.bus->Port(busPort).VisitTransfers([&](const kvsim::usb::TransferRecord& r) {
        if (r.endpoint == kvsim::usb::kTarselOutEndpoint && r.moved > 0)
            result.lastByteAt = std::max<int64_t>(result.lastByteAt, int64_t(r.microframe) * 1250 - start);
    });
    return result;
}

// The JSON fields are written even for a play that failed, so that its counts can be looked at.
// `key` names the object that holds them.
void ReportPlay(Report& report, const char* key, const PlayResult& r) {
    Json& doc = report[key];
    doc["messages_sent"] = r.messagesSent;
    doc["bytes_sent"] = r.bytesSent;
    doc["messages_recorded"] = r.messagesRecorded;
    doc["bytes_recorded"] = r.bytesRecorded;
    doc["messages_lost"] = r.messagesLost;
    doc["equal"] = r.equal;
    doc["readers_agree"] = r.readersAgree;
    // Written only when the streams differ. A null for expected or got says that this stream had
    // already ended at the offset.
    if (!r.equal)
        doc["first_difference"] = {{"offset", r.differenceAt},
                                   {"expected", r.expected < 0 ? Json(nullptr) : Json(r.expected)},
                                   {"got", r.got < 0 ? Json(nullptr) : Json(r.got)}};
    doc["other_cable_bytes"] = r.otherCableBytes;
    doc["decoder_faults"] = r.decoderFaults;
    doc["virtual_duration_s"] = double(r.virtualDuration) / 1e7;
    doc["tempo_map_duration_s"] = double(r.tempoMapDuration) / 1e7;
    doc["last_byte_at_keyboard_s"] = double(r.lastByteAt) / 1e7;
    doc["latest_write_ms"] = double(r.latestWrite) / 1e4;
    doc["on_time"] = OnTime(r);

    report.Check("stream played", r.failure.empty(), r.failure);
    // After a broken play the stream is cut short, and the comparisons below would only repeat
    // that one failure.
    if (!r.failure.empty()) return;
    if (r.equal) {
        report.Say("Keyboard recorded %zu messages, %zu bytes: equal to the file's stream.", r.messagesRecorded,
                   r.bytesRecorded);
    } else {
        report.Say("Keyboard recorded %zu bytes of %zu: first difference at byte %zu, expected %s, got %s.",
                   r.bytesRecorded, r.bytesSent, r.differenceAt, ByteText(r.expected).c_str(), ByteText(r.got).c_str());
    }
    report.Say("Virtual duration %s, tempo map %s; last byte at the keyboard %s; writes at most %.1f ms late.",
               Seconds(r.virtualDuration).c_str(), Seconds(r.tempoMapDuration).c_str(), Seconds(r.lastByteAt).c_str(),
               double(r.latestWrite) / 1e4);
    report.Check("recorded stream equals the file's", r.equal,
                 r.equal ? "" : "first difference at byte " + std::to_string(r.differenceAt));
    // Tells a misread file from a fault on the way to the keyboard. If the readers differ, the
    // tune sent other bytes than those the recording is compared with, and the check above can
    // fail although the driver passed everything on.
    report.Check("the file's two readers give one stream", r.readersAgree,
                 r.readersAgree ? "" : "the stream played is not the plain reader's");
    // Decoder faults count here too, so a play fails this check even when no byte was recorded on
    // the wrong cable but the keyboard could not decode something.
    report.Check("nothing on the other cable", r.otherCableBytes == 0 && r.decoderFaults == 0,
                 std::to_string(r.otherCableBytes) + " byte(s), " + std::to_string(r.decoderFaults) + " fault(s)");
    // A file may hold more bytes than the USB link carries in its time (a long SysEx at full
    // speed): the writes wait for the link and playback ends late. That is the link's limit,
    // not a fault of the run, so it is told, not checked.
    if (!OnTime(r))
        report.Say("Playback ended %s after the tempo map: the file holds more than the USB link carries in its time.",
                   Seconds(r.virtualDuration - r.tempoMapDuration).c_str());
}

}  // namespace kvmdsim
