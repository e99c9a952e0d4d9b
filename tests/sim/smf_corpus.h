// Valid standard MIDI files made for the reader's tests, each at a place where a reader can go
// wrong: meta, SysEx, continuation and escape lengths on both sides of every variable-length
// byte boundary (127/128, 16383/16384), bytes inside them that look like MIDI, running status
// next to meta and SysEx events, many tracks with ties, tempo changes between notes, long
// headers and the extremes of the time division; and a dense multi-track file.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "smf_bytes.h"

namespace simtest {

struct CorpusFile {
    std::string name;
    Bytes file;
};

// `n` bytes that a reader taking them for events would turn into notes: 90 3C 64 00 ...
inline Bytes LooksLikeMidi(size_t n) {
    const uint8_t pattern[] = {0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x00, 0x00};
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(pattern[i % sizeof(pattern)]);
    return out;
}
// `n` SysEx data bytes (below 0x80).
inline Bytes DataBytes(size_t n, uint8_t seed = 0) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t((i * 7 + seed) & 0x7F));
    return out;
}
inline Bytes WithF7(Bytes b) {
    b.push_back(0xF7);
    return b;
}

inline std::vector<CorpusFile> SmfCorpus() {
    std::vector<CorpusFile> corpus;
    const Bytes noteOn{0x00, 0x90, 60, 100};
    const Bytes noteOff{0x30, 0x80, 60, 0};
    const size_t lengths[] = {0, 1, 125, 127, 128, 129, 135, 200, 595, 16383, 16384, 16385};

    // Meta events of every length boundary, of the kinds a file carries text in, with a note on
    // either side; the payload looks like notes.
    for (size_t n : lengths) {
        for (uint8_t type : {0x01, 0x02, 0x05, 0x7F}) {
            corpus.push_back({"meta type " + std::to_string(type) + " of " + std::to_string(n) + " bytes",
                              OneTrack(Cat({noteOn, Meta(0x18, type, LooksLikeMidi(n)), {0x18, 0x80, 60, 0}}))});
        }
    }
    // SysEx messages whole, and split into continuations, across the same lengths.
    for (size_t n : lengths) {
        corpus.push_back({"SysEx of " + std::to_string(n) + " bytes",
                          OneTrack(Cat({noteOn, SysEx(0x10, 0xF0, WithF7(DataBytes(n))), noteOff}))});
        corpus.push_back({"SysEx split after " + std::to_string(n) + " bytes",
                          OneTrack(Cat({noteOn, SysEx(0x00, 0xF0, DataBytes(n)), SysEx(0x08, 0xF7, DataBytes(129, 3)),
                                        Meta(0x00, 0x01, LooksLikeMidi(n)),
                                        SysEx(0x08, 0xF7, WithF7(DataBytes(n, 5))), noteOff}))});
    }
    // Escapes: real-time and system common bytes, a whole SysEx, and long runs of bytes.
    {
        Bytes events = noteOn;
        for (uint8_t rt : {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}) events = Cat({events, SysEx(0x04, 0xF7, {rt})});
        events = Cat({events, SysEx(0x04, 0xF7, {0xF1, 0x23}), SysEx(0x04, 0xF7, {0xF2, 0x10, 0x20}),
                      SysEx(0x04, 0xF7, {0xF3, 0x05}), SysEx(0x04, 0xF7, {0xF6}),
                      SysEx(0x04, 0xF7, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), SysEx(0x04, 0xF7, {}),
                      SysEx(0x00, 0xF7, {0x90, 0x40, 0x7F, 0xF8, 0x80, 0x40, 0x00}), noteOff});
        corpus.push_back({"escapes of real-time and system bytes", OneTrack(events)});
    }
    for (size_t n : lengths) {
        // Whole messages: notes on varying channels with clock bytes between, then clock bytes.
        Bytes run;
        for (size_t i = 0; run.size() < n; ++i) {
            if (i % 2 == 0 && n - run.size() >= 3)
                run.insert(run.end(), {uint8_t(0x90 | (i / 2 % 16)), uint8_t(i % 128), 0x40});
            else
                run.push_back(0xF8);
        }
        corpus.push_back({"escape of " + std::to_string(n) + " bytes",
                          OneTrack(Cat({noteOn, SysEx(0x20, 0xF7, run), noteOff, Meta(0x60, 0x01, {'e', 'n', 'd'})}))});
    }
    // Running status restated after each meta and SysEx event, and running across notes.
    corpus.push_back({"running status around meta and SysEx events",
                      OneTrack(Cat({{0x00, 0x90, 60, 100, 0x10, 62, 100, 0x10, 64, 100}, Meta(0x00, 0x01, LooksLikeMidi(130)),
                                    {0x00, 0x90, 65, 100, 0x00, 67, 100}, SysEx(0x10, 0xF0, WithF7(DataBytes(200))),
                                    {0x00, 0x80, 60, 0, 0x00, 62, 0, 0x00, 0xB0, 7, 90, 0x05, 10, 64},
                                    SysEx(0x00, 0xF7, {0xF8}), {0x00, 0xC0, 5, 0x10, 6, 0x00, 0xD0, 0x40, 0x08, 0x41},
                                    Meta(0x00, 0x06, {'m'}), {0x00, 0xE0, 0x00, 0x40, 0x04, 0x7F, 0x7F}}))});
    // Many tracks: ties at equal pulses go in track order.
    {
        const int tracks = 100;
        Bytes file = Header(1, tracks, 480);
        for (int t = 0; t < tracks; ++t) {
            uint8_t ch = uint8_t(t % 16);
            Bytes body = Cat({Meta(0, 0x03, {'t', uint8_t('0' + t % 10)}), Vlq(uint32_t(t % 7) * 40),
                              {uint8_t(0x90 | ch), uint8_t(20 + t), 100}, {0x78, uint8_t(20 + t), 0},
                              Vlq(480), {uint8_t(0xB0 | ch), 10, uint8_t(t)}, kEndOfTrack});
            file = Cat({file, Track(body)});
        }
        corpus.push_back({"100 tracks", file});
    }
    // Tempo changes between notes, in the first track and in another, some at a note's pulse.
    {
        Bytes conductor = Cat({Meta(0, 0x51, {0x07, 0xA1, 0x20}), Meta(96, 0x51, {0x03, 0xD0, 0x90}),
                               Meta(50, 0x51, {0x0F, 0x42, 0x40}), Meta(46, 0x51, {0x05, 0x16, 0x15}),
                               Meta(1, 0x51, {0x00, 0x00, 0x01}), Meta(1000, 0x51, {0xFF, 0xFF, 0xFF}),
                               Meta(7, 0x51, {0x07, 0xA1, 0x20}), kEndOfTrack});
        Bytes part = Cat({{0x00, 0x90, 60, 100, 0x60, 62, 100, 0x32, 64, 100, 0x2E, 65, 100, 0x01, 67, 100},
                          Vlq(1000), {69, 100, 0x07, 71, 100}, Vlq(3000), {72, 100},
                          Meta(10, 0x51, {0x01, 0x86, 0xA0}), {0x00, 0x90, 74, 100, 0x60, 76, 100}, kEndOfTrack});
        corpus.push_back({"tempo changes between notes", Cat({Header(1, 2), Track(conductor), Track(part)})});
        corpus.push_back({"tempo changes in a format 0 file",
                          OneTrack(Cat({noteOn, Meta(0x60, 0x51, {0x03, 0xD0, 0x90}), {0x00, 0x90, 62, 100},
                                        Meta(0x30, 0x51, {0x1E, 0x84, 0x80}), {0x30, 0x80, 62, 0}}))});
    }
    // A header longer than six bytes; four-byte delta times; the extremes of the division.
    {
        Bytes header = Header(0, 1, 96);
        header[7] = 10;
        header.insert(header.end(), {0xAB, 0xCD, 0xEF, 0x01});
        corpus.push_back({"ten-byte header", Cat({header, Track(Cat({noteOn, noteOff, kEndOfTrack}))})});
        // Deltas on both sides of each length of a variable-length number, at tempos that keep
        // the file within the hour a player takes.
        const std::pair<int, uint32_t> divisions[] = {{1, 500}, {960, 250000}, {32767, 250000}};
        for (auto [division, tempo] : divisions) {
            Bytes events = Cat({Meta(0, 0x51, {uint8_t(tempo >> 16), uint8_t(tempo >> 8), uint8_t(tempo)}), noteOn});
            for (uint32_t delta : {0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0x1FFFFFu, 0x200000u})
                events = Cat({events, Vlq(delta), {0x80, 60, 0}});
            if (division == 32767) events = Cat({events, Vlq(0x0FFFFFFF), {0x90, 62, 1}});
            corpus.push_back({"division " + std::to_string(division),
                              Cat({Header(0, 1, division), Track(Cat({events, kEndOfTrack}))})});
        }
    }
    return corpus;
}

// A dense format-1 file: a conductor track with tempo changes, text and a few SysEx messages,
// and one track per channel with notes (about 300 a second over all), controllers and pitch
// bends, written with running status. About 1,100 messages a second of `seconds`.
inline Bytes DenseFile(int seconds) {
    const int ppqn = 480;
    const uint32_t step = 48;  // pulses between a channel's notes: 50 ms at 120 bpm
    const uint32_t steps = uint32_t(seconds) * 20;
    Bytes conductor;
    uint32_t at = 0;
    for (uint32_t s = 0; s < steps; s += 600) {  // every 30 s or so: a new tempo, a marker, a SysEx
        const uint32_t tempo = 500000 - (s / 600 % 5) * 20000 + (s / 600 % 2) * 60000;
        conductor = Cat({conductor, Meta(s * step - at, 0x51, {uint8_t(tempo >> 16), uint8_t(tempo >> 8), uint8_t(tempo)}),
                         Meta(0, 0x06, LooksLikeMidi(140)), SysEx(0, 0xF0, WithF7(DataBytes(s % 3 == 0 ? 300 : 20)))});
        at = s * step;
    }
    conductor = Cat({conductor, kEndOfTrack});
    Bytes file = Cat({Header(1, 17, ppqn), Track(conductor)});
    for (uint8_t ch = 0; ch < 16; ++ch) {
        Bytes body = Meta(0, 0x03, LooksLikeMidi(ch * 10u));
        uint8_t running = 0;
        auto event = [&](uint32_t delta, uint8_t status, std::initializer_list<uint8_t> data) {
            Bytes d = Vlq(delta);
            body.insert(body.end(), d.begin(), d.end());
            if (status != running) body.push_back(status);
            running = status;
            body.insert(body.end(), data);
        };
        const uint32_t offset = ch * 3u;  // the channels a few pulses apart
        uint32_t last = 0;
        for (uint32_t s = 0; s < steps; ++s) {
            const uint32_t t = s * step + offset;
            const uint8_t key = uint8_t(36 + (s * 5 + ch * 3) % 60);
            event(t - last, uint8_t(0x90 | ch), {key, uint8_t(40 + s % 80)});
            event(12, uint8_t(0xB0 | ch), {uint8_t(s % 2 ? 7 : 11), uint8_t(s % 128)});
            if (s % 2 == 0) event(12, uint8_t(0xE0 | ch), {uint8_t(s % 128), uint8_t((s / 7) % 128)});
            event(s % 2 == 0 ? 12 : 24, uint8_t(0x90 | ch), {key, 0});  // note off as a note on of velocity 0
            last = t + 36;
        }
        file = Cat({file, Track(Cat({body, kEndOfTrack}))});
    }
    return file;
}

}  // namespace simtest
