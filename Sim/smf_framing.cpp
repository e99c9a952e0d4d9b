/*
 * Validates a MIDI file byte by byte and builds a second copy of it that libsmf can load.
 * CheckSmfFraming tests the header, then steps from chunk to chunk and hands each track body to a
 * TrackWalker, which checks its events in order and appends them to a new body. Errors travel up
 * as text, an empty string meaning success, and the first one ends the check. On failure the
 * output struct may be partly filled, so callers must look at the returned string first.
 */
#include "smf_framing.h"

#include <cstdio>

namespace kvmdsim {
namespace {

// Absolute times past this overflow libsmf's pulse counters.
constexpr int64_t kMostPulses = 0x7FFFFFFF;

std::string Line(const char* format, auto... args) {
    char text[200];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Groups of 7 bits are split off lowest first and written in reverse, with the high bit set on all
// but the last: 200 splits into 0x48 and 0x01 and is written as 0x81 0x48. Five groups hold any
// 32-bit value.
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

// Data bytes that follow a channel status byte.
int DataBytes(uint8_t status) {
    // Walk passes only 0x80 to 0xEF here, so the default covers note, pressure, controller and
    // pitch bend messages.
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0: return 1;
        default: return 2;
    }
}

// Walks one track's events; appends the loadable form of the track body to `body`.
class TrackWalker {
public:
    TrackWalker(const uint8_t* data, size_t size, size_t fileOffset, int track)
        : p_(data), size_(size), base_(fileOffset), track_(track) {}

    std::string Walk(std::vector<uint8_t>& body) {
        // Zero means that no running status is in force, as after a SysEx or meta event.
        uint8_t running = 0;
        bool sysexOpen = false;
        bool ended = false;
        int64_t pulses = 0;
        while (at_ < size_) {
            if (ended) return Where("data after End of Track");
            size_t eventStart = at_;
            uint32_t delta = 0;
            if (std::string e = Vlq(delta, "delta time"); !e.empty()) return e;
            pulses += delta;
            // One delta is at most 0x0FFFFFFF, so testing the 64-bit sum at every event catches it
            // long before it could overflow.
            if (pulses > kMostPulses) return Where("delta times add up past the longest time a file can hold");
            if (at_ >= size_) return Where("track ends inside an event");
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
                // Vlq leaves at_ no greater than size_, so this subtraction cannot wrap, whereas
                // adding length to at_ first might on a 32-bit size_t.
                if (length > size_ - at_)
                    return Line("track %d: event at byte %zu is %u bytes long, past the end of its track", track_,
                                base_ + eventStart, length);
                const uint8_t* payload = p_ + at_;
                bool endsSysex = length > 0 && payload[length - 1] == 0xF7;
                if (status == 0xF0) {
                    if (sysexOpen) return Where("SysEx starts before the previous one ended");
                    // A SysEx whose payload does not end in 0xF7 stays open, and later F7 events
                    // continue it until one ends in 0xF7. With none open, an F7 event is an escape
                    // and changes no state.
                    sysexOpen = !endsSysex;
                } else if (status == 0xF7) {
                    if (sysexOpen && endsSysex) sysexOpen = false;
                } else if (type == 0x2F) {
                    ended = true;
                }
                at_ += length;
                running = 0;  // SysEx and meta events cancel running status
                if (status == 0xF7) {
                    PutVlq(body, delta);
                    body.insert(body.end(), {0xFF, 0x7F});
                    // The new length includes the four marker bytes: an F7 event of 3 bytes
                    // becomes a meta event of 7.
                    PutVlq(body, length + uint32_t(sizeof(kEscapeMarker)));
                    body.insert(body.end(), std::begin(kEscapeMarker), std::end(kEscapeMarker));
                    body.insert(body.end(), payload, payload + length);
                    continue;
                }
            } else {
                // A byte below 0x80 is the first data byte under running status, so at_ stays on
                // it and the loop below counts it.
                if (status & 0x80) {
                    if (status > 0xF0) return Where(Line("status byte 0x%02X cannot stand in a track", status).c_str());
                    running = status;
                    ++at_;
                } else if (running == 0) {
                    return Where(Line("data byte 0x%02X without a status byte", status).c_str());
                }
                for (int i = 0; i < DataBytes(running); ++i, ++at_) {
                    if (at_ >= size_) return Where("track ends inside a MIDI message");
                    if (p_[at_] & 0x80) return Where(Line("status byte 0x%02X inside a MIDI message", p_[at_]).c_str());
                }
            }
            // Everything but F7 events is copied unchanged, delta time and omitted status bytes
            // included. This stays valid after a replaced F7 event, because running status was
            // cleared and the next channel event must bring its own status.
            body.insert(body.end(), p_ + eventStart, p_ + at_);
        }
        if (sysexOpen) return Line("track %d: SysEx message never terminated with 0xF7", track_);
        if (!ended) return Line("track %d: no End of Track event", track_);
        return {};
    }

private:
    std::string Where(const char* what) const { return Line("track %d, byte %zu: %s", track_, base_ + at_, what); }

    std::string Vlq(uint32_t& value, const char* what) {
        value = 0;
        // Each byte adds 7 bits below the earlier ones, so 0x81 0x48 reads as 1 * 128 + 72 = 200.
        // A fourth byte with its high bit set is refused.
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
    // The size test comes first because the fixed header reads below reach up to byte 13.
    if (file.size() < 14 || Be32(p) != 0x4D546864) return "not a standard MIDI file (no MThd header)";
    if (Be32(p + 4) != 6) return Line("header chunk is %u bytes long, must be 6", Be32(p + 4));
    out.format = Be16(p + 8);
    out.tracks = Be16(p + 10);
    uint16_t division = Be16(p + 12);
    if (out.format > 1) return Line("format %d files are not supported (only 0 and 1)", out.format);
    if (out.tracks == 0) return "header declares no tracks";
    if (out.format == 0 && out.tracks != 1) return Line("format 0 file declares %d tracks, must be 1", out.tracks);
    if (division & 0x8000) return "SMPTE time division is not supported (only pulses per quarter note)";
    if (division == 0) return "time division of 0 pulses per quarter note";
    out.ppqn = division;

    // The header can be kept as it is: the track count it declares must match the chunks found.
    out.loadable.assign(p, p + 14);
    int found = 0;
    size_t at = 14;
    while (at < file.size()) {
        if (file.size() - at < 8) return Line("chunk header at byte %zu cut off by the end of the file", at);
        uint32_t length = Be32(p + at + 4);
        // At least 8 bytes are left at this point, so the subtraction cannot wrap.
        if (length > file.size() - at - 8)
            return Line("chunk at byte %zu is %u bytes long, runs past the end of the file", at, length);
        if (Be32(p + at) == 0x4D54726B) {  // "MTrk"
            ++found;
            if (found > out.tracks) return Line("more track chunks than the %d the header declares", out.tracks);
            std::vector<uint8_t> body;
            TrackWalker walker(p + at + 8, length, at + 8, found);
            if (std::string e = walker.Walk(body); !e.empty()) return e;
            out.loadable.insert(out.loadable.end(), {'M', 'T', 'r', 'k'});
            // The length is computed anew, since replaced F7 events make the body longer than the
            // original chunk.
            uint32_t n = uint32_t(body.size());
            out.loadable.insert(out.loadable.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
            out.loadable.insert(out.loadable.end(), body.begin(), body.end());
        }
        at += 8 + size_t(length);  // chunks of other types are skipped, as readers must
    }
    if (found < out.tracks) return Line("header declares %d tracks, the file holds %d", out.tracks, found);
    return {};
}

}  // namespace kvmdsim
