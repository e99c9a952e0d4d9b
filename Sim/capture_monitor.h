// Capture applications on a unit's MidiIn1-1 while its keyboard plays timed messages on both
// cables: the first application shows what it receives as a MIDI monitor does, every one
// counts and is checked against the stream the keyboard played on cable 0. Cable 1 has no
// MIDI IN port, so what the keyboard plays there is shown as not delivered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keyboard_script.h"
#include "kvmd_machine.h"
#include "report.h"

namespace kvmdsim {

struct MonitorLine {
    int64_t time = 0;  // 100-ns units from the start: when the application read it, or was played
    uint8_t cable = 0;
    MidiBytes bytes;
    bool delivered = true;
};

struct CaptureCount {
    size_t messages = 0;
    size_t bytes = 0;
    size_t lost = 0;  // messages played on cable 0 that did not arrive as played
    bool equal = false;  // the bytes are cable 0's stream, in order
};

struct MonitorResult {
    std::string failure;  // why the applications could not capture (empty when they did)
    size_t playedMessages[2] = {0, 0};  // per cable
    size_t playedBytes[2] = {0, 0};
    std::vector<CaptureCount> captures;
    std::vector<MonitorLine> lines;  // the first application's messages and cable 1's, by time
    int64_t virtualDuration = 0;
};

// Opens `captures` applications on MidiIn1-1 of the unit with index `unit`, plays `played` on
// `keyboard` at its times, lets `runFor` (100-ns units) pass at least, and collects.
MonitorResult RunMonitor(kvmd::TarselKeyboard& keyboard, size_t unit, const std::vector<CableMessage>& played,
                         int captures, int64_t runFor);

// The result under `key`: the monitor lines (with `listMessages`), the count of every
// application, and the checks that each received cable 0's stream with nothing lost.
void ReportMonitor(Report& report, const char* key, const MonitorResult& result, bool listMessages);

}  // namespace kvmdsim
