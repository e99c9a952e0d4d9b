// Standard MIDI files as kvmd-sim reads them: the byte stream and times of well-formed files
// (running status, real-time escapes, split SysEx, tempo maps), every kind of broken file
// refused with one line, and the bundled tune.
#include <gtest/gtest.h>

#include "bundled_tune.h"
#include "midi_file.h"
#include "run_tool.h"
#include "smf_bytes.h"

namespace simtest {
namespace {

using kvmdsim::Tune;

constexpr int64_t kMs = 10000;  // 100-ns units

struct Good {
    const char* name;
    Bytes file;
    Bytes stream;              // what goes out on the cable
    std::vector<int64_t> times;  // of each message
};

TEST(MidiFileTest, WellFormedFilesGiveTheirByteStreamAtTheirTimes) {
    // 96 pulses a quarter at the default 120 bpm: one pulse is 500/96 ms.
    const std::vector<Good> cases = {
        {"running status", OneTrack({0x00, 0x90, 60, 100, 0x60, 62, 100, 0x60, 0x80, 60, 0}),
         {0x90, 60, 100, 0x90, 62, 100, 0x80, 60, 0}, {0, 500 * kMs, 1000 * kMs}},
        {"real-time byte in an escape, then a new status",
         OneTrack({0x00, 0x90, 60, 100, 0x00, 0xF7, 0x01, 0xF8, 0x30, 0x90, 60, 0, 0x00, 62, 1}),
         {0x90, 60, 100, 0xF8, 0x90, 60, 0, 0x90, 62, 1}, {0, 0, 250 * kMs, 250 * kMs}},
        {"SysEx between running-status notes",
         OneTrack({0x00, 0x90, 60, 100, 0x00, 0xF0, 0x03, 0x7E, 0x01, 0xF7, 0x00, 0x90, 62, 100, 0x00, 64, 100}),
         {0x90, 60, 100, 0xF0, 0x7E, 0x01, 0xF7, 0x90, 62, 100, 0x90, 64, 100}, {0, 0, 0, 0}},
        {"SysEx split into a continuation",
         OneTrack({0x00, 0xF0, 0x02, 0x7E, 0x01, 0x60, 0xF7, 0x02, 0x02, 0xF7}), {0xF0, 0x7E, 0x01, 0x02, 0xF7},
         {0, 500 * kMs}},
        {"tempo map: 120 then 240 bpm",
         OneTrack({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x60, 0x90, 60, 100, 0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0,
                   0x90, 0x60, 0x80, 60, 0}),
         {0x90, 60, 100, 0x80, 60, 0}, {500 * kMs, 750 * kMs}},
        {"format 1: tracks merged by time",
         Cat({Header(1, 2), Track(Cat({{0x00, 0x90, 60, 1, 0x60, 0x80, 60, 0}, kEndOfTrack})),
              Track(Cat({{0x30, 0x91, 40, 1}, kEndOfTrack}))}),
         {0x90, 60, 1, 0x91, 40, 1, 0x80, 60, 0}, {0, 250 * kMs, 500 * kMs}},
    };
    for (const Good& c : cases) {
        Tune tune;
        ASSERT_EQ(kvmdsim::LoadTuneFromBytes(c.file, tune), "") << c.name;
        EXPECT_EQ(tune.Stream(), c.stream) << c.name;
        std::vector<int64_t> times;
        for (const auto& m : tune.messages) times.push_back(m.time);
        EXPECT_EQ(times, c.times) << c.name;
    }
}

struct Bad {
    const char* name;
    Bytes file;
    const char* says;  // part of the one line
};

TEST(MidiFileTest, BrokenFilesAreRefusedWithOneLineSayingWhy) {
    const Bytes note{0x00, 0x90, 60, 100};
    const std::vector<Bad> cases = {
        {"empty", {}, "not a standard MIDI file"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '\n'},
         "not a standard MIDI file"},
        {"header cut off", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0}, "not a standard MIDI file"},
        {"header length", Cat({Bytes{'M', 'T', 'h', 'd', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 96}, Track(kEndOfTrack)}),
         "header chunk is"},
        {"track past the end", Cat({Header(0, 1), Track(Cat({note, kEndOfTrack}), 1000)}), "past the end of the file"},
        {"track length 2^31", Cat({Header(0, 1), Track(Cat({note, kEndOfTrack}), 0x7FFFFFFF)}), "past the end"},
        {"chunk header cut off", Cat({Header(0, 1), Track(Cat({note, kEndOfTrack})), Bytes{'M', 'T'}}), "cut off"},
        {"fewer tracks than declared", Cat({Header(1, 3), Track(Cat({note, kEndOfTrack}))}), "holds 1"},
        {"no tracks declared", Header(1, 0), "no tracks"},
        {"track cut inside a message", Cat({Header(0, 1), Track({0x00, 0x90, 60})}), "inside a MIDI message"},
        {"unterminated SysEx", OneTrack({0x00, 0xF0, 0x03, 0x7E, 0x01, 0x02}), "never terminated"},
        {"SysEx length past the track", Cat({Header(0, 1), Track({0x00, 0xF0, 0x40, 0x7E, 0x01})}), "past the end of its track"},
        {"huge delta time", OneTrack({0x8F, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}), "one-hour limit"},
        {"delta of five bytes", OneTrack({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}), "longer than four bytes"},
        {"deltas adding up past 2^31 pulses",
         OneTrack({0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7,
                   0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00, 0xFF, 0xFF, 0xFF, 0x7F,
                   0xF7, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00, 0xFF, 0xFF, 0xFF,
                   0x7F, 0xF7, 0x00}),
         "longest time"},
        {"data byte without a status", OneTrack({0x00, 60, 100}), "without a status byte"},
        {"running status after a SysEx", OneTrack({0x00, 0x90, 60, 100, 0x00, 0xF0, 0x01, 0xF7, 0x00, 62, 100}),
         "without a status byte"},
        {"status byte inside a message", OneTrack({0x00, 0x90, 60, 0x80, 60, 0}), "inside a MIDI message"},
        {"real-time byte bare in a track", OneTrack({0x00, 0xF8}), "cannot stand in a track"},
        {"no End of Track", Cat({Header(0, 1), Track(note)}), "no End of Track"},
        {"data after End of Track", Cat({Header(0, 1), Track(Cat({kEndOfTrack, note}))}), "after End of Track"},
        {"format 2", Cat({Header(2, 1), Track(kEndOfTrack)}), "format 2"},
        {"SMPTE division", Cat({Header(0, 1, 0xE728), Track(kEndOfTrack)}), "SMPTE"},
    };
    for (const Bad& c : cases) {
        Tune tune;
        std::string error = kvmdsim::LoadTuneFromBytes(c.file, tune);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
    }
}

TEST(MidiFileTest, FilesThatCannotBeReadNameThePath) {
    Tune tune;
    EXPECT_EQ(kvmdsim::LoadTune("/nonexistent/tune.mid", tune), "/nonexistent/tune.mid: No such file or directory");
    std::string folder = TempFile("folder.mid", {});
    std::string error = kvmdsim::LoadTune(folder.substr(0, folder.rfind('/')), tune);
    EXPECT_NE(error.find(": "), std::string::npos) << error;
}

TEST(MidiFileTest, WrittenTunesReadBackUnchanged) {
    std::vector<kvmdsim::TimedMessage> melody{{0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                                              {0, {0x90, 60, 100}},
                                              {4285710, {0x80, 60, 64}}};
    std::vector<kvmdsim::TimedMessage> bass{{2142855, {0x91, 36, 90}}, {6428565, {0x81, 36, 0}}};
    std::string path = TempFile("written.mid", {});
    ASSERT_EQ(kvmdsim::SaveTune(path, {melody, bass}, 96, 428571), "");
    Tune tune;
    ASSERT_EQ(kvmdsim::LoadTune(path, tune), "");
    EXPECT_EQ(tune.format, 1);
    EXPECT_EQ(tune.tracks, 2);
    ASSERT_EQ(tune.messages.size(), 5u);
    EXPECT_EQ(tune.messages[3].bytes, (Bytes{0x80, 60, 64}));
    EXPECT_NEAR(double(tune.messages[3].time), 4285710.0, 100.0) << "times survive the pulse grid";
}

TEST(MidiFileTest, BundledTuneIsAFormatOneFileWithSysExAndTwoChannels) {
    Tune tune;
    ASSERT_EQ(kvmdsim::LoadTuneFromBytes(kvmdsim::BundledTune(), tune), "");
    EXPECT_EQ(tune.format, 1);
    EXPECT_EQ(tune.tracks, 2);
    EXPECT_EQ(tune.messages.front().bytes.front(), 0xF0);
    EXPECT_GT(tune.duration, 2 * 10000000LL);
    EXPECT_LT(tune.duration, 10 * 10000000LL) << "short enough for the demo";
}

}  // namespace
}  // namespace simtest
