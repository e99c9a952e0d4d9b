// Plays a tune through a unit's MidiOut port as a MIDI application does: each message is
// written when the virtual clock reaches its time in the file, and at the end what the keyboard
// recorded on the port's cable is compared with the file's byte stream as the plain reader
// gives it (PlainSmfStream), which must also be the stream that was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvmd_machine.h"
#include "midi_file.h"
#include "midi_messages.h"
#include "progress_bar.h"
#include "report.h"

namespace kvmdsim {

struct PlayResult {
    std::string failure;        // why the stream could not be played (empty when it was)
    size_t messagesSent = 0;
    size_t bytesSent = 0;
    size_t messagesRecorded = 0;  // on the port's cable
    size_t bytesRecorded = 0;
    size_t messagesLost = 0;      // whole messages of the file not recorded as sent
    bool readersAgree = false;  // the tune's stream is the plain reader's
    bool equal = false;         // the keyboard recorded the plain reader's stream
    // The first byte that differs: its offset in the stream, what the file has there and what
    // the keyboard recorded (-1: the stream ended there).
    size_t differenceAt = 0;
    int expected = -1;
    int got = -1;
    size_t otherCableBytes = 0;  // recorded on the other cable: none should be
    size_t decoderFaults = 0;    // packets the keyboard found malformed
    int64_t virtualDuration = 0;  // 100-ns units from the first write to the End of Track
    int64_t tempoMapDuration = 0;
    int64_t lastByteAt = 0;       // when the last OUT transfer reached the keyboard, from the start
    int64_t latestWrite = 0;      // most a write started after its message's time
};

// Plays `tune` through "MidiOut1-<port>" of the unit with index `unit` in the port class's list;
// `keyboard` is the unit's keyboard, plugged into bus port `busPort`. `file` is the file the
// tune was read from; the plain reader's stream of it is what the keyboard must record.
PlayResult PlayTune(kvmd::Kvmd420& machine, int busPort, kvmd::TarselKeyboard& keyboard, size_t unit, int port,
                    const Tune& tune, const std::vector<uint8_t>& file, ProgressBar& progress);

// The result in the report under `key` (JSON fields and lines for a person) with its checks:
// the stream played, equal streams, nothing on the other cable.
void ReportPlay(Report& report, const char* key, const PlayResult& result);

}  // namespace kvmdsim
