// The framing pass of a standard MIDI file: the header, every chunk length and every event of
// every track (delta times, status bytes, running status, SysEx, escape and meta lengths, End
// of Track) checked and listed as they stand in the file. Every length and delta is a
// variable-length number of up to four bytes; meta and SysEx events end running status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvmdsim {

enum class SmfEventKind : uint8_t {
    Message,     // bytes that go out on the cable: a channel message, SysEx, continuation or escape
    Tempo,       // a Set Tempo meta event: its three bytes of microseconds per quarter note
    EndOfTrack,  // the track's last event
};

// One event that matters to a player; other meta events are checked and left out.
struct SmfEvent {
    int64_t pulses = 0;  // from the start of its track
    uint32_t offset = 0;  // where its bytes begin in the file
    uint32_t length = 0;  // how many bytes follow `lead` there
    uint16_t track = 0;   // 0 for the first track chunk
    uint8_t lead = 0;     // a byte that goes out before them (F0, or the running status), 0 for none
    SmfEventKind kind = SmfEventKind::Message;
};

struct SmfFraming {
    int format = 0;
    int tracks = 0;
    int ppqn = 0;
    // Track by track, each in file order.
    std::vector<SmfEvent> events;
};

// Empty string when the file is well formed; otherwise one line saying what is wrong and where.
std::string CheckSmfFraming(const std::vector<uint8_t>& file, SmfFraming& out);

}  // namespace kvmdsim
