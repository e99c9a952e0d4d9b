// Standard MIDI files as kvmd-sim reads them: the byte stream and the time of each message of
// well-formed files (running status, real-time escapes, split SysEx, tempo maps), tunes written
// and read back, and the bundled tune. Broken files are refused by `play` (play_test.cpp).
#include <gtest/gtest.h>

#include "bundled_tune.h"
#include "midi_file.h"
#include "run_tool.h"
#include "smf_bytes.h"
#include "smf_corpus.h"

#include <random>

namespace simtest {
namespace {

using kvmdsim::Tune;

// 10000 units of 100 ns are 1 ms, so 500 * kMs is 5000000 units, half a second.
constexpr int64_t kMs = 10000;  // 100-ns units

struct Good {
    const char* name;
    Bytes file;
    Bytes stream;              // what goes out on the cable
    // A SysEx split over two events has two times, its first part at 0 and the continuation 0x60
    // pulses later at 500 ms, although the stream joins them.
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
        // mido loses the delta of a meta event of a type it does not know: these are checked here.
        {"meta event of an unknown type keeps its delta time",
         OneTrack({0x00, 0x90, 60, 100, 0x60, 0xFF, 0x60, 0x02, 0x01, 0x02, 0x60, 0x80, 60, 0}),
         {0x90, 60, 100, 0x80, 60, 0}, {0, 1000 * kMs}},
        {"chunk of another type skipped",
         Cat({Header(0, 1), {'X', 'F', 'I', 'H', 0, 0, 0, 3, 0x90, 60, 100}, Track(Cat({{0x00, 0xC0, 5}, kEndOfTrack}))}),
         {0xC0, 5}, {0}},
        // 9 x 0x0FFFFFFF pulses at 1 us a quarter, 96 a quarter: 25,165,823.9 us.
        {"more than 2^31 pulses at a fast tempo",
         OneTrack(Cat({Meta(0, 0x51, {0x00, 0x00, 0x01}), Meta(0x0FFFFFFF, 0x01, {}), Meta(0x0FFFFFFF, 0x01, {}),
                       Meta(0x0FFFFFFF, 0x01, {}), Meta(0x0FFFFFFF, 0x01, {}), Meta(0x0FFFFFFF, 0x01, {}),
                       Meta(0x0FFFFFFF, 0x01, {}), Meta(0x0FFFFFFF, 0x01, {}), Meta(0x0FFFFFFF, 0x01, {}),
                       {0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}})),
         {0x90, 60, 100}, {251658239}},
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

// Damaged copies of the corpus files: whatever the reader accepts, the plain reader must follow
// to the same stream, and neither may read outside the file (ASan watches that build).
TEST(MidiFileTest, WhatTheReaderAcceptsThePlainReaderReadsTheSame) {
    std::mt19937 random(20270102);
    size_t accepted = 0, refused = 0;
    std::vector<CorpusFile> corpus = SmfCorpus();
    corpus.push_back({"dense", DenseFile(1)});
    for (const CorpusFile& c : corpus) {
        if (c.file.size() > 20000) continue;  // the small ones: many damages each
        for (int round = 0; round < 40; ++round) {
            Bytes file = c.file;
            for (int damage = 0; damage <= round % 3; ++damage) {
                size_t at = 14 + random() % (file.size() - 14);
                switch (random() % 4) {
                    case 0: file[at] = uint8_t(random()); break;
                    case 1: file.insert(file.begin() + std::ptrdiff_t(at), uint8_t(random())); break;
                    case 2: file.erase(file.begin() + std::ptrdiff_t(at)); break;
                    default: file.resize(at); break;
                }
                if (file.size() <= 14) break;
            }
            Tune tune;
            if (!kvmdsim::LoadTuneFromBytes(file, tune).empty()) {
                ++refused;
                continue;
            }
            ++accepted;
            std::vector<uint8_t> plain;
            ASSERT_TRUE(kvmdsim::PlainSmfStream(file, plain)) << c.name << ", round " << round;
            ASSERT_EQ(plain, tune.Stream()) << c.name << ", round " << round;
        }
    }
    EXPECT_GT(accepted, 100u) << "damages the reader still accepts";
    EXPECT_GT(refused, 100u);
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
    EXPECT_EQ(Bytes(tune.BytesOf(3).begin(), tune.BytesOf(3).end()), (Bytes{0x80, 60, 64}));
    EXPECT_NEAR(double(tune.messages[3].time), 4285710.0, 100.0) << "times survive the pulse grid";
}

TEST(MidiFileTest, BundledTuneIsAFormatOneFileWithSysExAndTwoChannels) {
    Tune tune;
    ASSERT_EQ(kvmdsim::LoadTuneFromBytes(kvmdsim::BundledTune(), tune), "");
    EXPECT_EQ(tune.format, 1);
    EXPECT_EQ(tune.tracks, 2);
    EXPECT_EQ(tune.BytesOf(0).front(), 0xF0);
    EXPECT_GT(tune.duration, 2 * 10000000LL);
    EXPECT_LT(tune.duration, 10 * 10000000LL) << "short enough for the demo";
}

}  // namespace
}  // namespace simtest
