/*
 * Turns keyboard scripts into time-ordered cable messages and makes up random ones. Script text
 * passes line by line through ParseKeyboardScript to ParseLine, which has CheckMessage judge the
 * bytes; an empty string means success on the way back, and the outermost parser puts the script
 * name and line number before a complaint. A script file is read whole first and then takes the
 * same path. Random traffic skips the parser but fills the same structure, also with times that
 * never go back.
 */
#include "keyboard_script.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>

#include "input_file.h"
#include "quoted.h"

namespace kvmdsim {
namespace {

constexpr double kLatestMs = 3600.0 * 1000;  // an hour

// Empty when `bytes` is one whole MIDI message; otherwise what is wrong with it.
std::string CheckMessage(const MidiBytes& bytes) {
    if (bytes.empty()) return "no MIDI bytes";
    uint8_t status = bytes[0];
    if (!(status & 0x80)) return "a message begins with a status byte (80 .. FF)";
    if (status == 0xF7) return "F7 ends a system exclusive and cannot begin one";
    for (size_t i = 1; i < bytes.size(); ++i) {
        bool last = i + 1 == bytes.size();
        // After the first byte, the high bit is allowed only on an F7 that closes an F0. A
        // real-time byte therefore needs its own line: 90 3C F8 is refused here.
        if ((bytes[i] & 0x80) && !(status == 0xF0 && last && bytes[i] == 0xF7)) {
            char text[64];
            std::snprintf(text, sizeof(text), "status byte %02X inside the message (one message a line)", bytes[i]);
            return text;
        }
    }
    int data = MidiDataBytes(status);
    // A negative count takes the system exclusive path, which needs two bytes at least: F0 F7
    // passes, a lone F0 does not.
    if (data < 0) return bytes.size() >= 2 && bytes.back() == 0xF7 ? "" : "system exclusive not ended with F7";
    if (bytes.size() != size_t(data) + 1)
        return "this message has " + std::to_string(data) + " data byte(s), the line has " +
               std::to_string(bytes.size() - 1);
    return {};
}

// Changes `out` and `lastMs` only once the whole line has proved good.
std::string ParseLine(const std::string& line, CableMessage& out, double& lastMs) {
    std::istringstream in(line);
    std::string timeText, cableText;
    in >> timeText >> cableText;
    char* end = nullptr;
    double ms = std::strtod(timeText.c_str(), &end);
    // For an empty string strtod leaves `end` at the start, which is also the string's end, so
    // emptiness is tested apart. The end test refuses "10x", and isfinite refuses "nan", which
    // would slip through both comparisons.
    if (timeText.empty() || end != timeText.c_str() + timeText.size() || !std::isfinite(ms) || ms < 0 || ms > kLatestMs)
        return "time " + Quoted(timeText) + " is not a number of milliseconds from 0 to an hour";
    if (ms < lastMs) return "time goes back (lines are in time order)";
    if (cableText != "0" && cableText != "1") return "cable " + Quoted(cableText) + " is not 0 or 1";
    MidiBytes bytes;
    for (std::string hex; in >> hex;) {
        // Two characters can still exceed a byte: "-1" wraps to a huge unsigned value, which the
        // range test catches.
        unsigned long value = std::strtoul(hex.c_str(), &end, 16);
        if (hex.size() > 2 || end != hex.c_str() + hex.size() || value > 0xFF) return Quoted(hex) + " is not a hex byte";
        bytes.push_back(uint8_t(value));
    }
    if (std::string e = CheckMessage(bytes); !e.empty()) return e;
    lastMs = ms;
    // A millisecond is 10000 units of 100 ns, so 250.5 becomes 2505000.
    out = {std::llround(ms * 10000), uint8_t(cableText[0] - '0'), std::move(bytes)};
    return {};
}

}  // namespace

// Stops at the first bad line; `out` then still holds the messages of the lines before it.
std::string ParseKeyboardScript(const std::string& text, const std::string& name, std::vector<CableMessage>& out) {
    out.clear();
    std::istringstream in(text);
    double lastMs = 0;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank and comment lines count too, so the number matches the line in the file.
        ++number;
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        CableMessage message;
        if (std::string e = ParseLine(line, message, lastMs); !e.empty())
            return name + ":" + std::to_string(number) + ": " + e;
        out.push_back(std::move(message));
    }
    return {};
}

// When the file cannot be read, `out` keeps what it held, since only the parser clears it.
std::string LoadKeyboardScript(const std::string& path, std::vector<CableMessage>& out) {
    std::vector<uint8_t> bytes;
    if (std::string e = ReadInputFile(path, kLargestScript, "a keyboard script", bytes); !e.empty()) return e;
    return ParseKeyboardScript(std::string(bytes.begin(), bytes.end()), path, out);
}

const std::string& BuiltInKeyboardScript() {
    static const std::string script = R"(# The keyboard's built-in phrase
# ms   cable  bytes
0      0      C0 05
0      0      B0 07 64
10     0      90 3C 64
10     0      F8
130    0      80 3C 40
140    0      90 40 5A
150    1      90 30 40
260    0      80 40 40
270    0      90 43 50
280    0      E0 00 50
300    0      F8
390    0      80 43 40
400    0      E0 00 40
410    0      F0 7E 7F 06 02 00 01 02 03 01 00 00 00 F7
420    1      F0 43 10 4C 00 00 7E 00 F7
430    0      F0 43 10 4C 00 00 7E 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 F7
450    0      D0 30
460    0      FC
)";
    return script;
}

// The same seed and duration give the same traffic. Adding, removing or reordering a draw changes
// what follows it for a given seed.
std::vector<CableMessage> RandomKeyboardTraffic(uint64_t seed, int64_t duration) {
    std::mt19937_64 random(seed);
    // The result is cut to a byte, so `n` may be at most 256; the larger ranges below draw from
    // `random` directly.
    auto below = [&](uint64_t n) { return uint8_t(random() % n); };
    std::vector<CableMessage> out;
    for (int64_t time = 0;; ) {
        time += int64_t(1 + random() % 20) * 10000;  // 1 to 20 ms apart
        if (time > duration) break;
        CableMessage m{time, uint8_t(below(10) == 0 ? 1 : 0), {}};
        uint8_t channel = below(16);
        switch (below(10)) {
            case 0: m.bytes = {uint8_t(0xC0 | channel), below(128)}; break;
            // Controllers stop at 119, because MIDI keeps 120 to 127 for channel mode messages.
            case 1: m.bytes = {uint8_t(0xB0 | channel), below(120), below(128)}; break;
            case 2: m.bytes = {uint8_t(0xE0 | channel), below(128), below(128)}; break;
            case 3: m.bytes = {uint8_t(0xD0 | channel), below(128)}; break;
            case 4: {
                m.bytes = {0xF0};
                for (size_t n = 1 + random() % 300; n > 0; --n) m.bytes.push_back(below(128));
                m.bytes.push_back(0xF7);
                break;
            }
            case 5: {
                static const uint8_t kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE};
                m.bytes = {kRealTime[below(std::size(kRealTime))]};
                break;
            }
            // Draws 6 to 9 land here, so about four messages in ten are notes.
            default: m.bytes = {uint8_t((below(2) ? 0x90 : 0x80) | channel), below(128), below(128)}; break;
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace kvmdsim
