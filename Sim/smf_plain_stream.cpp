// The plain reader of midi_file.h: written apart from the framing pass and the tempo map, so
// that the stream a player expects is not the first reader's word alone. Each track becomes a
// list of (pulse, bytes); the lists are merged by pulse, the lower track first at a tie.
#include <cstddef>
#include <functional>
#include <queue>
#include <utility>

#include "midi_file.h"

namespace kvmdsim {
namespace {

struct Cursor {
    const std::vector<uint8_t>& file;
    size_t at;
    size_t end;
    bool ok = true;

    uint8_t Byte() {
        if (at >= end) {
            ok = false;
            return 0;
        }
        return file[at++];
    }
    uint64_t Number() {  // a variable-length quantity
        uint64_t n = 0;
        for (int i = 0; i < 4 && ok; ++i) {
            uint8_t b = Byte();
            n = n << 7 | (b & 0x7F);
            if (b < 0x80) return n;
        }
        ok = false;
        return 0;
    }
};

// A message: `lead` (F0, a status byte, or 0 for none), then `length` bytes of the file at `at`.
struct Piece {
    uint64_t pulse;
    size_t at;
    uint32_t length;
    uint8_t lead;
};

bool ReadTrack(Cursor c, std::vector<Piece>& out) {
    uint64_t pulse = 0;
    uint8_t status = 0;
    while (c.ok && c.at < c.end) {
        pulse += c.Number();
        uint8_t b = c.Byte();
        if (b == 0xFF || b == 0xF0 || b == 0xF7) {
            if (b == 0xFF) c.Byte();
            uint64_t length = c.Number();
            if (!c.ok || length > c.end - c.at) return false;
            if (b == 0xF0 || (b == 0xF7 && length > 0))
                out.push_back({pulse, c.at, uint32_t(length), uint8_t(b == 0xF0 ? 0xF0 : 0)});
            c.at += length;
            status = 0;
            continue;
        }
        if (b >= 0x80) {
            status = b;
        } else {
            if (status == 0) return false;
            --c.at;  // the first data byte of a message under running status
        }
        const uint32_t data = (status >> 4) == 0xC || (status >> 4) == 0xD ? 1 : 2;
        if (data > c.end - c.at) return false;
        out.push_back({pulse, c.at, data, status});
        c.at += data;
    }
    return c.ok;
}

uint32_t Big32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | uint32_t(f[at + 3]);
}

}  // namespace

bool PlainSmfStream(const std::vector<uint8_t>& file, std::vector<uint8_t>& stream) {
    stream.clear();
    std::vector<std::vector<Piece>> tracks;
    size_t at = 0;
    bool header = true;
    while (at + 8 <= file.size()) {
        const uint32_t length = Big32(file, at + 4);
        if (length > file.size() - at - 8) return false;
        const bool track = file[at] == 'M' && file[at + 1] == 'T' && file[at + 2] == 'r' && file[at + 3] == 'k';
        if (header != (file[at] == 'M' && file[at + 1] == 'T' && file[at + 2] == 'h' && file[at + 3] == 'd'))
            return false;
        if (track) {
            tracks.emplace_back();
            if (!ReadTrack(Cursor{file, at + 8, at + 8 + length}, tracks.back())) return false;
        }
        header = false;
        at += 8 + size_t(length);
    }
    // Merge: the smallest (pulse, track) first; within a track, file order.
    using Next = std::pair<uint64_t, size_t>;  // pulse, track
    std::priority_queue<Next, std::vector<Next>, std::greater<Next>> due;
    std::vector<size_t> taken(tracks.size(), 0);
    for (size_t t = 0; t < tracks.size(); ++t)
        if (!tracks[t].empty()) due.push({tracks[t][0].pulse, t});
    while (!due.empty()) {
        const size_t t = due.top().second;
        due.pop();
        const Piece& piece = tracks[t][taken[t]++];
        if (piece.lead != 0) stream.push_back(piece.lead);
        stream.insert(stream.end(), file.begin() + std::ptrdiff_t(piece.at),
                      file.begin() + std::ptrdiff_t(piece.at + piece.length));
        if (taken[t] < tracks[t].size()) due.push({tracks[t][taken[t]].pulse, t});
    }
    return true;
}

}  // namespace kvmdsim
