// Standard MIDI files written byte by byte for tests, well formed or broken on purpose.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Header(int format, int tracks, int division = 96) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format), 0, uint8_t(tracks), uint8_t(division >> 8),
            uint8_t(division)};
}
// A track chunk holding `body`; `length` overrides the length the chunk header claims.
inline Bytes Track(const Bytes& body, int64_t length = -1) {
    uint32_t n = length < 0 ? uint32_t(body.size()) : uint32_t(length);
    Bytes out{'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline const Bytes kEndOfTrack{0x00, 0xFF, 0x2F, 0x00};
// A variable-length quantity, written out by hand from the format's rule: seven bits a byte,
// most significant first, the top bit set on every byte but the last.
inline Bytes Vlq(uint32_t value) {
    Bytes out{uint8_t(value & 0x7F)};
    for (value >>= 7; value != 0; value >>= 7) out.insert(out.begin(), uint8_t(0x80 | (value & 0x7F)));
    return out;
}
// A meta, SysEx (0xF0) or escape (0xF7) event at `delta`: the lead bytes, the length, `payload`.
inline Bytes Meta(uint32_t delta, uint8_t type, const Bytes& payload) {
    return Cat({Vlq(delta), {0xFF, type}, Vlq(uint32_t(payload.size())), payload});
}
inline Bytes SysEx(uint32_t delta, uint8_t status, const Bytes& payload) {
    return Cat({Vlq(delta), {status}, Vlq(uint32_t(payload.size())), payload});
}
// A format-0 file with one track of `events` and its End of Track.
inline Bytes OneTrack(const Bytes& events) { return Cat({Header(0, 1), Track(Cat({events, kEndOfTrack}))}); }

}  // namespace simtest
