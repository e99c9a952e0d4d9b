/*
 * Turns Standard MIDI Files into timed message lists and writes such lists back. Loading lets
 * CheckSmfFraming split the bytes into events, merges the tracks by pulse, then walks them once
 * with a TempoClock that converts pulses into 100-ns times. Message bytes go into one shared
 * stream, and each message refers to it by offset and length. Saving does the reverse at a single
 * fixed tempo. Functions return an empty string on success and an error text otherwise.
 */
#include "midi_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "input_file.h"
#include "smf_framing.h"

namespace kvmdsim {
namespace {

constexpr uint32_t kDefaultTempo = 500000;  // microseconds per quarter note: 120 bpm

// Writes seven bits per byte, highest group first, with the top bit set on all but the last. The
// groups are collected lowest first and emitted backwards: 200 gives 0x48 and 0x01, written as 81
// 48. Zero still yields one byte, and five groups are enough for 32 bits.
void PutVlq(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(uint8_t(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void PutBe32(std::vector<uint8_t>& out, uint32_t value) {
    out.insert(out.end(), {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

// The time of a pulse on the tempo map, exactly: 100-ns units times pulses per quarter note,
// summed over the stretches of one tempo each.
class TempoClock {
public:
    explicit TempoClock(int ppqn) : ppqn_(ppqn) {}
    void MoveTo(int64_t pulses) {
        // Division by the pulses per quarter is left to Now(), so rounding never builds up across
        // tempo changes. At 480 pulses per quarter and the default tempo, 480 pulses add
        // 2,400,000,000, which Now() turns into 5,000,000 units, or half a second.
        scaled_ += __int128(pulses - pulses_) * tempo_ * 10;
        pulses_ = pulses;
    }
    // Applies only from the current position on, so MoveTo must first bring the clock to the pulse
    // of the change.
    void SetTempo(uint32_t microsPerQuarter) { tempo_ = microsPerQuarter; }
    // 100-ns units, rounded to the nearest; saturates far past any limit a caller checks.
    int64_t Now() const {
        __int128 t = (scaled_ + ppqn_ / 2) / ppqn_;
        return t > INT64_MAX ? INT64_MAX : int64_t(t);
    }

private:
    int ppqn_;
    int64_t pulses_ = 0;
    uint32_t tempo_ = kDefaultTempo;
    __int128 scaled_ = 0;
};

}  // namespace

std::string ReadMidiFile(const std::string& path, std::vector<uint8_t>& bytes) {
    return ReadInputFile(path, kLargestMidiFile, "a MIDI file", bytes);
}

std::string LoadTune(const std::string& path, Tune& out) {
    std::vector<uint8_t> bytes;
    if (std::string error = ReadMidiFile(path, bytes); !error.empty()) return error;
    std::string error = LoadTuneFromBytes(bytes, out);
    return error.empty() ? error : path + ": " + error;
}

std::string LoadTuneFromBytes(const std::vector<uint8_t>& file, Tune& out) {
    SmfFraming framing;
    // A framing error returns before out is touched.
    if (std::string e = CheckSmfFraming(file, framing); !e.empty()) return e;

    // Tracks merged by time; stable, so ties keep track order and, within a track, file order.
    std::vector<SmfEvent>& events = framing.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const SmfEvent& a, const SmfEvent& b) { return a.pulses < b.pulses; });

    out = Tune{};
    out.format = framing.format;
    out.tracks = framing.tracks;
    TempoClock clock(framing.ppqn);
    int64_t duration = 0;
    size_t messages = 0, bytes = 0;
    // A first pass measures the totals so that both vectors are reserved once. A nonzero lead is
    // one extra byte sent ahead of the bytes found in the file.
    for (const SmfEvent& e : events) {
        if (e.kind != SmfEventKind::Message) continue;
        ++messages;
        bytes += e.length + (e.lead != 0);
    }
    // Offsets and lengths are stored in 32 bits; this limit keeps the casts below from truncating.
    if (bytes > UINT32_MAX) return "sends more than 4 GB of MIDI bytes";
    out.messages.reserve(messages);
    out.stream.reserve(bytes);
    for (const SmfEvent& e : events) {
        // Moving before handling the event charges the stretch just passed to the old tempo, even
        // when the event itself is a tempo change.
        clock.MoveTo(e.pulses);
        const uint8_t* at = file.data() + e.offset;
        switch (e.kind) {
            // The tempo is three bytes, high byte first: 07 A1 20 is 500000.
            case SmfEventKind::Tempo: clock.SetTempo(uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2]); break;
            // The tune lasts until the latest end of track, which may lie well after the last
            // message.
            case SmfEventKind::EndOfTrack: duration = std::max(duration, clock.Now()); break;
            case SmfEventKind::Message: {
                const uint32_t offset = uint32_t(out.stream.size());
                if (e.lead != 0) out.stream.push_back(e.lead);
                out.stream.insert(out.stream.end(), at, at + e.length);
                out.messages.push_back({clock.Now(), offset, uint32_t(out.stream.size() - offset)});
                break;
            }
        }
    }
    if (duration > kLongestTune) {
        out = Tune{};
        return "plays for " + std::to_string(duration / 10000000) + " s, longer than the one-hour limit";
    }
    out.duration = duration;
    return {};
}

std::string SaveTune(const std::string& path, const std::vector<std::vector<TimedMessage>>& tracks, int ppqn,
                     int microsPerQuarter) {
    // The limits are the header and tempo fields' widths: 16 bits for the track count, 15 for the
    // division, since its top bit selects SMPTE time, and 24 for the tempo.
    if (tracks.empty() || tracks.size() > 0xFFFF || ppqn <= 0 || ppqn > 0x7FFF || microsPerQuarter <= 0 ||
        microsPerQuarter > 0xFFFFFF)
        return path + ": cannot write it: no tracks, or a time division or tempo a file cannot hold";
    std::vector<uint8_t> file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(tracks.size() > 1 ? 1 : 0),
                              uint8_t(tracks.size() >> 8), uint8_t(tracks.size()), uint8_t(ppqn >> 8), uint8_t(ppqn)};
    // A pulse lasts microsPerQuarter * 10 / ppqn units of 100 ns.
    auto pulsesAt = [&](int64_t time) {
        // Rounds to the nearest pulse by doubling both sides and adding half a divisor. With ppqn
        // 480 and tempo 500000, time 10417 gives 15,000,320 / 10,000,000, so pulse 1.
        return (__int128(time) * ppqn * 2 + int64_t(microsPerQuarter) * 10) / (int64_t(microsPerQuarter) * 20);
    };
    for (size_t t = 0; t < tracks.size(); ++t) {
        std::vector<TimedMessage> track = tracks[t];
        std::stable_sort(track.begin(), track.end(),
                         [](const TimedMessage& a, const TimedMessage& b) { return a.time < b.time; });
        std::vector<uint8_t> body;
        if (t == 0) {
            body.insert(body.end(), {0x00, 0xFF, 0x51, 0x03, uint8_t(microsPerQuarter >> 16),
                                     uint8_t(microsPerQuarter >> 8), uint8_t(microsPerQuarter)});
        }
        __int128 last = 0;
        for (const TimedMessage& m : track) {
            if (m.bytes.empty() || m.time < 0) return path + ": cannot write it: a message is empty or before the start";
            __int128 pulses = pulsesAt(m.time);
            // Four 7-bit groups hold at most 0x0FFFFFFF. Deltas are differences of rounded
            // absolute positions, so rounding errors do not add up along the track, and sorting
            // keeps them from being negative.
            if (pulses - last > 0x0FFFFFFF) return path + ": cannot write it: a delta time past four bytes";
            PutVlq(body, uint32_t(pulses - last));
            last = pulses;
            // Channel messages as they are; SysEx as an F0 event; anything else as an escape.
            if (m.bytes[0] >= 0x80 && m.bytes[0] < 0xF0) {
                body.insert(body.end(), m.bytes.begin(), m.bytes.end());
            } else {
                // The F0 doubles as the event's type byte, so it is left out of both length and
                // data: F0 7E F7 becomes F0 02 7E F7. An escape keeps all its bytes: F8 becomes F7
                // 01 F8.
                const bool sysex = m.bytes[0] == 0xF0;
                body.push_back(sysex ? 0xF0 : 0xF7);
                PutVlq(body, uint32_t(m.bytes.size() - sysex));
                body.insert(body.end(), m.bytes.begin() + sysex, m.bytes.end());
            }
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        PutBe32(file, uint32_t(body.size()));
        file.insert(file.end(), body.begin(), body.end());
    }
    // The file is opened only after every track has been built, so a rejected message leaves an
    // existing file as it was.
    std::ofstream stream(path, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    if (!stream.flush()) return path + ": cannot write it: " + std::strerror(errno);
    return {};
}

}  // namespace kvmdsim
