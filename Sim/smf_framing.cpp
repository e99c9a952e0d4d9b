/*
 * Checks a MIDI file in one pass and leaves a list of events that point into the file's bytes
 * instead of copying them. CheckSmfFraming reads the header, then gives each track chunk to a
 * TrackWalker of its own, and the walkers append to the one event list in file order. An error
 * travels up as a line of text and stops the pass at once, so the list may then be half filled. An
 * empty text means success at each level. A reader of the events needs the same file bytes at hand
 * to look up their offsets.
 */
#include "smf_framing.h"

#include <cstdio>
#include <limits>

namespace kvmdsim {
namespace {

constexpr uint8_t kSetTempo = 0x51;
constexpr uint8_t kEndOfTrack = 0x2F;

// Text beyond 199 characters is cut off, and snprintf still terminates it.
std::string Line(const char* format, auto... args) {
    char text[200];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would run into the sign bit. The caller makes sure that four bytes are there.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Data bytes that follow a channel status byte.
int DataBytes(uint8_t status) {
    // The low four bits are the channel and do not change the length: 0xC5 becomes 0xC0 and takes
    // one byte, 0x93 becomes 0x90 and takes two. Walk passes only 0x80 to 0xEF.
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0: return 1;
        default: return 2;
    }
}

// Walks one track's events and appends those a player needs to `events`.
class TrackWalker {
public:
    // `fileOffset` is where `data` begins in the file, so that messages can name file positions.
    // `track` counts from 1 here, while the events store it from 0.
    TrackWalker(const uint8_t* data, size_t size, size_t fileOffset, int track)
        : p_(data), size_(size), base_(fileOffset), track_(track) {}

    // Each round reads one delta time and one event. Three things carry over between rounds: the
    // running status (0 for none), whether a SysEx still waits for its continuation, and whether
    // End of Track was seen.
    std::string Walk(std::vector<SmfEvent>& events) {
        uint8_t running = 0;
        bool sysexOpen = false;
        bool ended = false;
        int64_t pulses = 0;
        while (at_ < size_) {
            if (ended) return Where("data after End of Track");
            // Taken before the delta time, so a message built from it points at the first byte of
            // the whole event, not at its payload.
            size_t eventStart = at_;
            uint32_t delta = 0;
            if (std::string e = Vlq(delta, "delta time"); !e.empty()) return e;
            pulses += delta;
            if (at_ >= size_) return Where("track ends inside an event");
            SmfEvent event;
            event.pulses = pulses;
            event.track = uint16_t(track_ - 1);
            uint8_t status = p_[at_];
            if (status == 0xFF || status == 0xF0 || status == 0xF7) {
                ++at_;
                uint8_t type = 0;
                if (status == 0xFF) {
                    if (at_ >= size_) return Where("track ends inside a meta event");
                    type = p_[at_++];
                }
                uint32_t length = 0;
                if (std::string e = Vlq(length, "event length"); !e.empty()) return e;
                // Comparing with the bytes left, not adding `length` to the position, keeps the
                // test free of overflow. The position never passes the track's end, so the
                // subtraction cannot go below zero.
                if (length > size_ - at_)
                    return Line("track %d: event at byte %zu is %u bytes long, past the end of its track", track_,
                                base_ + eventStart, length);
                const uint8_t* payload = p_ + at_;
                event.offset = uint32_t(base_ + at_);
                event.length = length;
                // The length test comes first because an empty payload has no last byte to read.
                bool endsSysex = length > 0 && payload[length - 1] == 0xF7;
                at_ += length;
                running = 0;  // SysEx and meta events end running status
                if (status == 0xF0) {
                    if (sysexOpen) return Where("SysEx starts before the previous one ended");
                    // A SysEx may come in pieces: F0 with a payload of 43 12 stays open, and a
                    // later F7 event with the payload 00 F7 closes it. Meta events may stand
                    // between the pieces, channel messages may not.
                    sysexOpen = !endsSysex;
                    // The F0 is not part of the payload, so it travels as the lead. An F7 event
                    // keeps lead 0, since its F7 only marks the event in the file and is not sent.
                    event.lead = 0xF0;
                    events.push_back(event);
                } else if (status == 0xF7) {
                    // A continuation of an open SysEx, or an escape: its bytes go out as they are.
                    if (sysexOpen && endsSysex) sysexOpen = false;
                    if (length > 0) events.push_back(event);
                } else if (type == kEndOfTrack) {
                    if (length != 0) return Line("track %d: End of Track event at byte %zu has %u data bytes, must have none",
                                                 track_, base_ + eventStart, length);
                    ended = true;
                    event.kind = SmfEventKind::EndOfTrack;
                    events.push_back(event);
                } else if (type == kSetTempo) {
                    // With the length fixed here, whoever reads a Tempo event can take three bytes
                    // at its offset without another check.
                    if (length != 3)
                        return Line("track %d: Set Tempo event at byte %zu has %u data bytes, must have 3", track_,
                                    base_ + eventStart, length);
                    event.kind = SmfEventKind::Tempo;
                    events.push_back(event);
                }
                continue;
            }
            // On the cable a status byte would end the SysEx, and its continuation would be stray bytes.
            if (sysexOpen) return Where("MIDI message inside a SysEx message that its continuation has not finished");
            if (status & 0x80) {
                // FF, F0 and F7 were handled above, so this turns away F1 to FE, and `running`
                // only ever holds a channel status.
                if (status > 0xF0) return Where(Line("status byte 0x%02X cannot stand in a track", status).c_str());
                running = status;
                ++at_;
            } else if (running == 0) {
                return Where(Line("data byte 0x%02X without a status byte (meta and SysEx events end running status)",
                                  status).c_str());
            }
            // Under running status the byte just looked at is already data and has not been
            // consumed, so the offset is right in both cases. In 90 3C 40 00 3E 40 the second
            // message gets lead 0x90, the offset of 3E and length 2.
            event.lead = running;
            event.offset = uint32_t(base_ + at_);
            event.length = uint32_t(DataBytes(running));
            for (int i = 0; i < DataBytes(running); ++i, ++at_) {
                if (at_ >= size_) return Where("track ends inside a MIDI message");
                if (p_[at_] & 0x80) return Where(Line("status byte 0x%02X inside a MIDI message", p_[at_]).c_str());
            }
            events.push_back(event);
        }
        if (sysexOpen) return Line("track %d: SysEx message never terminated with 0xF7", track_);
        if (!ended) return Line("track %d: no End of Track event", track_);
        return {};
    }

private:
    std::string Where(const char* what) const { return Line("track %d, byte %zu: %s", track_, base_ + at_, what); }

    // Each byte gives seven bits, highest first, and a set top bit means that another follows: 81
    // 48 is 1 * 128 + 72 = 200. Four bytes reach at most 0x0FFFFFFF, so 32 bits are enough.
    std::string Vlq(uint32_t& value, const char* what) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_ >= size_) return Where("track ends inside a variable-length number");
            uint8_t b = p_[at_++];
            value = value << 7 | (b & 0x7Fu);
            if (!(b & 0x80)) return {};
        }
        return Where(Line("%s longer than four bytes", what).c_str());
    }

    const uint8_t* p_;
    size_t size_;
    size_t base_;
    int track_;
    size_t at_ = 0;
};

}  // namespace

std::string CheckSmfFraming(const std::vector<uint8_t>& file, SmfFraming& out) {
    const uint8_t* p = file.data();
    // The 14 bytes are the chunk's 8-byte head and the six header bytes read below, so those reads
    // need no further size check.
    if (file.size() < 14 || Be32(p) != 0x4D546864) return "not a standard MIDI file (no MThd header)";
    // Events store their file offsets in 32 bits.
    if (file.size() > std::numeric_limits<uint32_t>::max()) return "larger than 4 GB, too large for a MIDI file";
    // A longer header may carry more fields one day; readers take the first six bytes.
    const uint32_t headerLength = Be32(p + 4);
    if (headerLength < 6) return Line("header chunk is %u bytes long, must be at least 6", headerLength);
    if (headerLength > file.size() - 8)
        return Line("header chunk is %u bytes long, runs past the end of the file", headerLength);
    out.format = Be16(p + 8);
    out.tracks = Be16(p + 10);
    uint16_t division = Be16(p + 12);
    if (out.format > 1) return Line("format %d files are not supported (only 0 and 1)", out.format);
    if (out.tracks == 0) return "header declares no tracks";
    if (out.format == 0 && out.tracks != 1) return Line("format 0 file declares %d tracks, must be 1", out.tracks);
    if (division & 0x8000) return "SMPTE time division is not supported (only pulses per quarter note)";
    if (division == 0) return "time division of 0 pulses per quarter note";
    out.ppqn = division;

    out.events.clear();
    int found = 0;
    // The declared length decides where the first track is looked for: 14 for the usual six-byte
    // header, later for a longer one.
    size_t at = 8 + size_t(headerLength);
    while (at < file.size()) {
        if (file.size() - at < 8) return Line("chunk header at byte %zu cut off by the end of the file", at);
        uint32_t length = Be32(p + at + 4);
        // At least eight bytes are left at this point, so the subtraction cannot wrap.
        if (length > file.size() - at - 8)
            return Line("chunk at byte %zu is %u bytes long, runs past the end of the file", at, length);
        if (Be32(p + at) == 0x4D54726B) {  // "MTrk"
            ++found;
            // Tested before the walk, so a surplus track adds no events.
            if (found > out.tracks) return Line("more track chunks than the %d the header declares", out.tracks);
            TrackWalker walker(p + at + 8, length, at + 8, found);
            if (std::string e = walker.Walk(out.events); !e.empty()) return e;
        }
        at += 8 + size_t(length);  // chunks of other types are skipped, as readers must
    }
    if (found < out.tracks) return Line("header declares %d tracks, the file holds %d", out.tracks, found);
    return {};
}

}  // namespace kvmdsim
