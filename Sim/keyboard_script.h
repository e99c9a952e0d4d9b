// What the keyboard plays for `monitor` and the demo: timed MIDI messages on its two cables,
// read from a script, built in, or made up at random from a seed.
//
// The script is text, one message a line; '#' starts a comment, blank lines are skipped:
//
//     # ms    cable  bytes (hex)
//     0       0      C0 05
//     0       0      90 3C 64
//     250.5   0      80 3C 00
//     300     1      F0 7E 7F 06 01 F7
//
// The time is in milliseconds from the start (decimal, never less than the line before), the
// cable 0 or 1, and the bytes one whole MIDI message: a channel or system common message with
// its data bytes, a system exclusive F0 ... F7, or one real-time byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "midi_messages.h"

namespace kvmdsim {

struct CableMessage {
    int64_t time = 0;  // 100-ns units from the start
    uint8_t cable = 0;
    MidiBytes bytes;
};

// Empty when the script is good; otherwise one line naming `name`, the line number and what is
// wrong with it.
std::string ParseKeyboardScript(const std::string& text, const std::string& name, std::vector<CableMessage>& out);
// Reads and parses the script in file `path`.
std::string LoadKeyboardScript(const std::string& path, std::vector<CableMessage>& out);

// The built-in phrase: a program change, notes with a controller and a pitch bend, clock
// bytes, a short and a long system exclusive, and two messages on cable 1.
const std::string& BuiltInKeyboardScript();

// Random traffic of `duration` (100-ns units) from `seed`: channel messages on all channels,
// system exclusive messages of up to 300 bytes and real-time bytes, about one in ten on cable 1.
std::vector<CableMessage> RandomKeyboardTraffic(uint64_t seed, int64_t duration);

}  // namespace kvmdsim
