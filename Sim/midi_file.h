// Standard MIDI files (format 0 and 1) read by our own reader into one time-ordered list of
// the messages they send, and written from such a list. A second, plain reader gives the byte
// stream alone, so a player can check what the keyboard recorded against a stream that does
// not come from the first reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvmdsim {

// One message as it goes out on a MIDI cable, with its time since the start of the file.
struct TimedMessage {
    int64_t time = 0;  // 100-ns units, as the simulated kernel counts time
    std::vector<uint8_t> bytes;
};

// A file's messages in the order they go out, kept as one byte stream with a small record per
// message (16 bytes and the message's own).
struct Tune {
    struct Message {
        int64_t time = 0;     // 100-ns units from the start of the file
        uint32_t offset = 0;  // of its first byte in the stream
        uint32_t size = 0;
    };
    int format = 0;
    int tracks = 0;
    std::vector<Message> messages;  // all tracks merged by time; track order, then file order, at equal times
    int64_t duration = 0;           // time of the End of Track that comes last
    size_t Bytes() const { return stream.size(); }
    // Every message's bytes one after the other: what a keyboard should record.
    const std::vector<uint8_t>& Stream() const { return stream; }
    std::span<const uint8_t> BytesOf(size_t message) const {
        return {stream.data() + messages[message].offset, messages[message].size};
    }

    std::vector<uint8_t> stream;
};

// A file longer than this is refused: its delta times would keep a player waiting for hours.
inline constexpr int64_t kLongestTune = 3600LL * 10000000;  // one hour

// The bytes of the file at `path`; empty when read, otherwise one line that says why not.
std::string ReadMidiFile(const std::string& path, std::vector<uint8_t>& bytes);

// Empty when loaded; otherwise one line that says what is wrong with the file.
std::string LoadTune(const std::string& path, Tune& out);
std::string LoadTuneFromBytes(const std::vector<uint8_t>& file, Tune& out);

// The plain reader: the bytes a file sends, in the order it sends them, for a file that
// LoadTuneFromBytes accepted. It knows no tempo and checks nothing beyond staying inside the
// file; false when the file holds something it cannot follow.
bool PlainSmfStream(const std::vector<uint8_t>& file, std::vector<uint8_t>& stream);

// Writes `tracks` (each a list of messages, times in 100-ns units) as a format-1 file (format
// 0 for one track) at `ppqn` pulses per quarter note and a tempo of `microsPerQuarter`.
std::string SaveTune(const std::string& path, const std::vector<std::vector<TimedMessage>>& tracks, int ppqn,
                     int microsPerQuarter);

}  // namespace kvmdsim
