/*
 * Turns a byte stream into whole MIDI messages, then compares lists of them or words one for
 * display. The state sits in the splitter: the message being built, the running status and the
 * drop count, so one splitter must get a stream's bytes in order. FeedAll and SplitMessages are
 * loops around Feed; the first returns separate vectors, the second one packed buffer with end
 * offsets. MidiDataBytes tells Feed when a message is complete. The counting and describing
 * functions work on finished messages and keep nothing between calls.
 */
#include "midi_messages.h"

#include <algorithm>
#include <cstdio>

namespace kvmdsim {
namespace {

// A SysEx shows this many bytes at each end when it is longer than twice that.
constexpr size_t kSysExShown = 4;

const char* ChannelName(uint8_t status) {
    switch (status & 0xF0) {
        case 0x80: return "Note Off";
        case 0x90: return "Note On";
        case 0xA0: return "Poly Pressure";
        case 0xB0: return "Control Change";
        case 0xC0: return "Program Change";
        case 0xD0: return "Channel Pressure";
        default: return "Pitch Bend";
    }
}

const char* SystemName(uint8_t status) {
    switch (status) {
        case 0xF0: return "SysEx";
        case 0xF1: return "Time Code";
        case 0xF2: return "Song Position";
        case 0xF3: return "Song Select";
        case 0xF6: return "Tune Request";
        case 0xF8: return "Clock";
        case 0xFA: return "Start";
        case 0xFB: return "Continue";
        case 0xFC: return "Stop";
        case 0xFE: return "Active Sensing";
        case 0xFF: return "Reset";
        default: return "Undefined";
    }
}

std::string Hex(const uint8_t* bytes, size_t count) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof(cell), "%02X", bytes[i]);
        if (!out.empty()) out += ' ';
        out += cell;
    }
    return out;
}

}  // namespace

int MidiDataBytes(uint8_t status) {
    // The mask drops the channel and bit 4, so C5 and D2 both become C0 (one data byte), while 93
    // becomes 80 and E1 becomes E0 (two).
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 1 : 2;  // Cx and Dx carry one
    switch (status) {
        case 0xF0: return -1;
        case 0xF1:
        case 0xF3: return 1;
        case 0xF2: return 2;
        default: return 0;
    }
}

// A message ends either at F7 (system exclusive) or when its data count is reached. With running
// status, 90 3C 40 3E 40 gives 90 3C 40 and then 90 3E 40.
std::optional<MidiBytes> MidiSplitter::Feed(uint8_t byte) {
    if (byte >= 0xF8) return MidiBytes{byte};  // real-time: anywhere, changes nothing
    if (byte & 0x80) {
        bool sysexOpen = !message_.empty() && message_[0] == 0xF0;
        if (byte == 0xF7) {
            if (!sysexOpen) {
                ++dropped_;
                message_.clear();
                return std::nullopt;
            }
            message_.push_back(byte);
            MidiBytes done;
            // The swap leaves message_ empty, so Partial() turns false and a data byte that
            // follows is read under running status or dropped.
            done.swap(message_);
            return done;
        }
        if (!message_.empty()) ++dropped_;  // a message cut off by this status byte
        message_.assign(1, byte);
        running_ = byte < 0xF0 ? byte : 0;  // system messages cancel running status
    } else if (message_.empty()) {
        if (running_ == 0) {
            ++dropped_;
            return std::nullopt;
        }
        message_.assign({running_, byte});
    } else {
        message_.push_back(byte);
    }
    int data = MidiDataBytes(message_[0]);
    // Checked after a status byte too, because F6 is complete at size 1. Under running status C0,
    // one data byte already makes a whole message. The -1 of a system exclusive never matches.
    if (data >= 0 && message_.size() == size_t(data) + 1) {
        MidiBytes done;
        done.swap(message_);
        return done;
    }
    return std::nullopt;
}

// A message left incomplete at the end stays in the splitter, and the next call goes on with it.
std::vector<MidiBytes> MidiSplitter::FeedAll(const MidiBytes& bytes) {
    std::vector<MidiBytes> out;
    for (uint8_t b : bytes)
        if (std::optional<MidiBytes> m = Feed(b)) out.push_back(std::move(*m));
    return out;
}

MessageRun SplitMessages(const MidiBytes& stream) {
    MessageRun run;
    MidiSplitter splitter;
    for (uint8_t b : stream) {
        if (std::optional<MidiBytes> m = splitter.Feed(b)) {
            run.bytes.insert(run.bytes.end(), m->begin(), m->end());
            // The end is taken after the insert: 90 3C 40 F8 gives ends 3 and 4.
            run.ends.push_back(uint32_t(run.bytes.size()));
        }
    }
    return run;
}

namespace {

// MessagesMissing over any two lists of byte ranges (size() and operator[]).
template <class Expected, class Got>
size_t CountMissing(const Expected& expected, const Got& got) {
    // A message is looked for this far ahead of the last one found, so that a long stream with
    // losses is counted in linear time.
    constexpr size_t kWindow = 1024;
    size_t missing = 0;
    size_t next = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto m = expected[i];
        const size_t end = std::min(got.size(), next + kWindow);
        size_t found = next;
        while (found < end && !std::ranges::equal(got[found], m)) ++found;
        if (found == end) {
            // A miss leaves `next` where it was, so one lost message doesn't count those after it:
            // expected A B C against A C finds A, misses B, then finds C at the same place, 1
            // missing.
            ++missing;
        } else {
            next = found + 1;
        }
    }
    return missing;
}

}  // namespace

size_t MessagesMissing(const std::vector<MidiBytes>& expected, const std::vector<MidiBytes>& got) {
    return CountMissing(expected, got);
}

size_t MessagesMissing(const MessageRun& expected, const MessageRun& got) { return CountMissing(expected, got); }

MidiView Describe(const MidiBytes& message) {
    MidiView view;
    if (message.empty()) return view;
    uint8_t status = message[0];
    if (status < 0xF0) {
        view.name = ChannelName(status);
        // The low nibble counts from 0, so status 93 is channel 4.
        view.channel = (status & 0x0F) + 1;
    } else {
        view.name = SystemName(status);
    }
    // Eight bytes are shown whole; nine become the first four, the last four and the length.
    // Unlike other messages, a SysEx keeps its status byte in the data.
    if (status == 0xF0 && message.size() > 2 * kSysExShown) {
        view.data = Hex(message.data(), kSysExShown) + " .. " +
                    Hex(message.data() + message.size() - kSysExShown, kSysExShown) + " (" +
                    std::to_string(message.size()) + " bytes)";
    } else if (status == 0xF0) {
        view.data = Hex(message.data(), message.size());
    } else {
        view.data = Hex(message.data() + 1, message.size() - 1);
    }
    return view;
}

}  // namespace kvmdsim
