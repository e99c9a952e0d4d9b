// Checks the framing of a standard MIDI file before it is parsed: the header, every chunk
// length, and every event of every track (delta times, status bytes, SysEx and meta lengths,
// End of Track). libsmf trusts its input and stops the process on some malformed files, so
// nothing reaches it that this check has not accepted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvmdsim {

struct SmfFraming {
    int format = 0;
    int tracks = 0;
    int ppqn = 0;
    // The file with every F7 event (an escape or a SysEx continuation, whose bytes go out as
    // they are) turned into a sequencer-specific meta event whose payload is kEscapeMarker and
    // the bytes: libsmf cannot load F7 events, but keeps meta events with their times.
    std::vector<uint8_t> loadable;
};

// The marker that opens the payload of a meta event standing for an escape event.
inline constexpr uint8_t kEscapeMarker[] = {0x00, 'k', 'v', 0xF7};

// Empty string when the file is well formed; otherwise one line saying what is wrong and where.
std::string CheckSmfFraming(const std::vector<uint8_t>& file, SmfFraming& out);

}  // namespace kvmdsim
