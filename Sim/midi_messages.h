// MIDI byte streams as messages: a splitter that follows running status, system exclusive and
// real-time bytes anywhere (as a receiver does), and the words a MIDI monitor shows for one
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvmdsim {

using MidiBytes = std::vector<uint8_t>;

// Data bytes that follow status byte `status` in a whole message (-1: system exclusive, which
// runs to its F7).
int MidiDataBytes(uint8_t status);

// Feeds a stream byte by byte; each complete message comes out whole, with its status byte
// even where the stream used running status. Stray data bytes and a system exclusive cut off
// by another status byte are counted and dropped.
class MidiSplitter {
public:
    std::optional<MidiBytes> Feed(uint8_t byte);
    std::vector<MidiBytes> FeedAll(const MidiBytes& bytes);
    // True while a message is incomplete.
    bool Partial() const { return !message_.empty(); }
    uint64_t Dropped() const { return dropped_; }

private:
    MidiBytes message_;
    uint8_t running_ = 0;
    uint64_t dropped_ = 0;
};

// Many messages kept compact: their bytes one after the other and where each ends.
struct MessageRun {
    MidiBytes bytes;
    std::vector<uint32_t> ends;
    size_t size() const { return ends.size(); }
    std::span<const uint8_t> operator[](size_t i) const {
        const uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + begin, ends[i] - begin};
    }
};
// The messages of a stream as MidiSplitter finds them.
MessageRun SplitMessages(const MidiBytes& stream);

// Messages of `expected` that `got` does not hold in the same order (each may appear in `got`
// among others, at most a thousand messages after the previous one): what a receiver lost or
// changed.
size_t MessagesMissing(const std::vector<MidiBytes>& expected, const std::vector<MidiBytes>& got);
size_t MessagesMissing(const MessageRun& expected, const MessageRun& got);

// One message as a monitor line shows it.
struct MidiView {
    std::string name;   // "Note On", "SysEx", "Clock" ...
    int channel = 0;    // 1..16 for channel messages, 0 otherwise
    std::string data;   // data bytes in hex; a long SysEx is shortened with its length
};
MidiView Describe(const MidiBytes& message);

}  // namespace kvmdsim
