// kvmd-sim play: files the test writes byte by byte go through MidiOut1-1 or MidiOut1-2 at
// their timing; the keyboard must record the file's byte stream on the port's cable, and the
// virtual time taken must be the tempo map's. Broken files and options stop it with one line
// and exit status 2 before the machine boots.
#include <gtest/gtest.h>

#include "run_tool.h"
#include "smf_bytes.h"
#include "smf_corpus.h"

namespace simtest {
namespace {

// One file to play, with the figures a correct run must report for it. The seconds and last fields
// differ when the End of Track comes after the last message: the format 1 file sends its last
// message at 0.25 s but ends at 1.0 s.
struct Playable {
    const char* name;
    Bytes file;
    size_t events;    // the file's MIDI events (a split SysEx is two)
    size_t messages;  // whole messages the keyboard records
    // Bytes on the cable: running status is written out in full, and delta times, meta events and
    // SysEx length bytes do not count. The first file gives 3 + 3 + 4 + 3 + 3 = 16.
    size_t bytes;
    double seconds;  // the End of Track by the file's tempo map, worked out by hand
    double last;     // the last message's time
};

// 96 pulses a quarter; 0x60 is a quarter note, 0.5 s at the default 120 bpm.
std::vector<Playable> PlayableFiles() {
    const Bytes tempo240{0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90};  // 250000 us a quarter
    const Bytes tempo60{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};   // 1000000 us a quarter
    // 0x82 0x00 is a variable-length quantity, 2 * 128 + 0 = 256. It does not count the F0 itself,
    // so the whole message takes 257 bytes on the cable.
    Bytes longSysEx{0x00, 0xF0, 0x82, 0x00};  // 256 data bytes, F7 included
    // The mask keeps each value below 0x80; a higher one would be a status byte inside the SysEx.
    for (int i = 0; i < 255; ++i) longSysEx.push_back(uint8_t(i & 0x7F));
    longSysEx.push_back(0xF7);
    // Tempo map file: 0x60 is 96 pulses, 0.5 s; 0x81 0x40 is 192 pulses, two quarters of 0.25 s;
    // the last 0x60 is one quarter of 1 s, 2.0 s in all. Format 1 file: 0x83 0x00 is 384 pulses,
    // four quarters of 0.25 s, so the tempo track ends at 1.0 s, while both parts send their last
    // message at pulse 96, 0.25 s. Its bytes are 6 for the notes, 3 + 2 for the channel messages
    // and 257 for the SysEx, 268 together.
    return {
        {"running status on both sides of a SysEx",
         OneTrack({0x00, 0x90, 60, 100, 0x30, 62, 100, 0x00, 0xF0, 0x03, 0x7E, 0x01, 0xF7, 0x30, 0x80, 60, 0, 0x00, 62,
                   0}),
         5, 5, 16, 0.5, 0.5},
        {"real-time bytes in escapes between notes",
         OneTrack({0x00, 0xF7, 0x01, 0xFA, 0x00, 0x90, 60, 100, 0x18, 0xF7, 0x01, 0xF8, 0x00, 0x90, 62, 100, 0x18, 0xF7,
                   0x01, 0xF8, 0x00, 0x90, 64, 100, 0x30, 0xF7, 0x01, 0xFC}),
         7, 7, 13, 0.5, 0.5},
        {"SysEx split over a continuation event",
         OneTrack({0x00, 0xF0, 0x03, 0x43, 0x10, 0x4C, 0x60, 0xF7, 0x03, 0x00, 0x7E, 0xF7, 0x00, 0xC0, 0x05}), 3, 2,
         9, 0.5, 0.5},
        {"tempo map: 120, 240, then 60 bpm",
         OneTrack(Cat({{0x60, 0x90, 60, 100}, tempo240, {0x81, 0x40, 0x80, 60, 0}, tempo60, {0x60, 0xB0, 7, 90}})),
         3, 3, 9, 0.5 + 0.5 + 1.0, 2.0},
        {"format 1: the tempo track and two parts",
         Cat({Header(1, 3), Track(Cat({tempo240, {0x83, 0x00, 0xFF, 0x2F, 0x00}})),
              Track(Cat({{0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}, kEndOfTrack})),
              Track(Cat({{0x30, 0xE1, 0x00, 0x40, 0x30, 0xD1, 0x20}, longSysEx, kEndOfTrack}))}),
         5, 5, 268, 1.0, 0.25},
    };
}

TEST(SimPlayTest, KeyboardRecordsTheFilesStreamInTheTempoMapsTime) {
    for (const Playable& c : PlayableFiles()) {
        // Each case overwrites the same file, which works because RunTool returns only after the
        // child has ended.
        std::string path = TempFile("playable.mid", c.file);
        for (const char* port : {"1", "2"}) {
            // Port 1 runs at high speed and port 2 at full speed, so two runs a file cover both
            // ports and both speeds, though not every pairing.
            ToolRun run = RunTool({"play", path, "--port", port, "--speed", *port == '1' ? "high" : "full", "--json"});
            // An assertion, since the checks below read a JSON document that a failed run may not
            // have printed.
            ASSERT_EQ(run.status, 0) << c.name << ", port " << port << "\n" << run.out << run.err;
            nlohmann::json doc = run.Json();
            const nlohmann::json& played = doc["played"];
            EXPECT_EQ(played["equal"], true) << c.name << played.dump();
            // Sent counts file events and recorded counts whole messages, so the split SysEx file
            // must report 3 sent and 2 recorded.
            EXPECT_EQ(played["messages_sent"], c.events) << c.name;
            EXPECT_EQ(played["messages_recorded"], c.messages) << c.name;
            EXPECT_EQ(played["bytes_recorded"], c.bytes) << c.name;
            EXPECT_EQ(played["other_cable_bytes"], 0) << c.name;
            // The tempo map's length is plain arithmetic and must match to a microsecond; the
            // virtual time the run took is allowed a millisecond.
            EXPECT_NEAR(played["tempo_map_duration_s"].get<double>(), c.seconds, 1e-6) << c.name;
            EXPECT_NEAR(played["virtual_duration_s"].get<double>(), c.seconds, 1e-3) << c.name;
            EXPECT_EQ(played["on_time"], true) << c.name;
            // The last bytes leave in the next frames: a full-speed frame takes 16 packets.
            EXPECT_GT(played["last_byte_at_keyboard_s"].get<double>(), c.last) << c.name;
            // The heaviest burst is in the format 1 file: 262 bytes due at 0.25 s make 1 + 1 + 86
            // = 88 packets, which is 6 full-speed frames of 1 ms, so 10 ms is enough.
            EXPECT_LT(played["last_byte_at_keyboard_s"].get<double>(), c.last + 0.01) << c.name;
            EXPECT_EQ(doc["pool_blocks_left"], 0);
        }
    }
}

// Every file of the reader's corpus (checked against mido in midi_oracle_test.cpp) and 20 s
// of the dense file play whole and on time; "equal" is against the plain second reader's
// stream, and the two readers must agree. The files that play for half an hour and more (the
// time-division extremes) are left to the reader's tests.
TEST(SimPlayTest, EveryCorpusFilePlaysEqualAndOnTime) {
    std::vector<CorpusFile> corpus = SmfCorpus();
    corpus.push_back({"dense file, 20 s", DenseFile(20)});
    for (const CorpusFile& c : corpus) {
        if (c.name.rfind("division", 0) == 0) continue;
        std::string path = TempFile("corpus.mid", c.file);
        ToolRun run = RunTool({"play", path, "--json"});
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.err;
        if (run.status == 2) continue;  // refused: nothing played
        const nlohmann::json played = run.Json()["played"];
        EXPECT_EQ(played["readers_agree"], true) << c.name;
        EXPECT_EQ(played["equal"], true) << c.name << played.dump();
        EXPECT_EQ(played["on_time"], true) << c.name << played.dump();
        EXPECT_EQ(played["messages_lost"], 0) << c.name;
    }
}

TEST(SimPlayTest, AnyUnitOfSeveralPlaysUnderRandomScheduling) {
    // Index 3 is the tempo map file, so reordering PlayableFiles changes what this test plays.
    std::string path = TempFile("units.mid", PlayableFiles()[3].file);
    for (const char* seed : {"0", "5", "1234"}) {
        // Units count from 1, so unit 3 is the last of the three. The seed may change the
        // scheduling but not the recorded stream.
        ToolRun run = RunTool({"play", path, "--units", "3", "--unit", "3", "--port", "2", "--seed", seed, "--json"});
        ASSERT_EQ(run.status, 0) << "seed " << seed << "\n" << run.out << run.err;
        nlohmann::json doc = run.Json();
        EXPECT_EQ(doc["unit"], 3);
        EXPECT_EQ(doc["played"]["equal"], true) << doc["played"].dump();
        EXPECT_TRUE(doc["passed"].get<bool>()) << doc["checks"].dump(1);
    }
}

TEST(SimPlayTest, BytesTheKeyboardDoesNotRecordFailTheRunWithTheFirstDifference) {
    // An escape may carry any bytes; a lone data byte is no MIDI message, and the keyboard's
    // decoder never sees it, so the streams differ at that byte.
    std::string path = TempFile("stray.mid", OneTrack({0x00, 0x90, 60, 100, 0x00, 0xF7, 0x01, 0x3C, 0x10, 0x80, 60, 0}));
    // The file's stream is 90 3C 64, the stray 3C, then 80 3C 00. The keyboard records 90 3C 64 80
    // 3C 00, so the first difference is at offset 3, where 0x3C was expected and 0x80 came. The
    // run itself completes, hence status 1 and not the 2 of a refused file.
    ToolRun run = RunTool({"play", path, "--json"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    nlohmann::json doc = run.Json();
    EXPECT_EQ(doc["played"]["equal"], false);
    EXPECT_EQ(doc["played"]["first_difference"]["offset"], 3);
    EXPECT_EQ(doc["played"]["first_difference"]["expected"], 0x3C);
    EXPECT_EQ(doc["played"]["first_difference"]["got"], 0x80);
    EXPECT_EQ(doc["passed"], false);

    // The same file without --json: the verdict and the offset must also reach a person reading
    // the plain output.
    ToolRun human = RunTool({"play", path});
    EXPECT_EQ(human.status, 1);
    EXPECT_NE(human.out.find("first difference at byte 3, expected 0x3C, got 0x80"), std::string::npos) << human.out;
}

TEST(SimPlayTest, AFileDenserThanTheFullSpeedLinkPlaysLateButWhole) {
    // 64 KB of SysEx at time 0: a full-speed link moves 16 packets of 3 bytes a frame, so the
    // note off written at 0.5 s waits for it; a high-speed link keeps the tempo map's time.
    Bytes events{0x00, 0xF0, 0x83, 0xFF, 0x7F};  // 65535 bytes follow, F7 included
    for (int i = 0; i < 65534; ++i) events.push_back(uint8_t(i & 0x7F));
    events.insert(events.end(), {0xF7, 0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0});
    std::string path = TempFile("dense.mid", OneTrack(events));
    for (const char* speed : {"full", "high"}) {
        ToolRun run = RunTool({"play", path, "--speed", speed, "--json"});
        // Lateness alone does not fail a run: the full-speed case must also exit with 0 and says
        // so only in on_time.
        ASSERT_EQ(run.status, 0) << speed << "\n" << run.out << run.err;
        // Held by value, because Json() returns a temporary and a reference into it would dangle
        // after this line.
        const nlohmann::json played = run.Json()["played"];
        EXPECT_EQ(played["equal"], true) << speed;
        // The SysEx with its F0 is 65536 bytes, and the note on and note off add 3 each.
        EXPECT_EQ(played["bytes_recorded"], 65536 + 6) << speed;
        EXPECT_EQ(played["on_time"], std::string(speed) == "high") << speed << played.dump();
        EXPECT_NEAR(played["tempo_map_duration_s"].get<double>(), 0.5, 1e-6);
    }
}

// A file that must be refused, and the words that tell its refusal from the others.
struct Refused {
    const char* name;
    Bytes file;
    const char* says;  // part of the one line
};

TEST(SimPlayTest, BrokenFilesAreRefusedWithOneLineAndStatusTwo) {
    const Bytes note{0x00, 0x90, 60, 100};
    Bytes manyDeltas;
    for (int i = 0; i < 9; ++i) manyDeltas.insert(manyDeltas.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xF7, 0x00});
    const std::vector<Refused> cases = {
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
        {"SysEx length past the track", Cat({Header(0, 1), Track({0x00, 0xF0, 0x40, 0x7E, 0x01})}),
         "past the end of its track"},
        {"huge delta time", OneTrack({0x8F, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}), "one-hour limit"},
        {"delta of five bytes", OneTrack({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}), "longer than four bytes"},
        {"deltas adding up past an hour at 120 bpm", OneTrack(manyDeltas), "one-hour limit"},
        {"data byte without a status", OneTrack({0x00, 60, 100}), "without a status byte"},
        {"running status after a SysEx", OneTrack({0x00, 0x90, 60, 100, 0x00, 0xF0, 0x01, 0xF7, 0x00, 62, 100}),
         "without a status byte"},
        {"status byte inside a message", OneTrack({0x00, 0x90, 60, 0x80, 60, 0}), "inside a MIDI message"},
        {"running status after a meta event", OneTrack({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x01, 'a', 0x00, 62, 100}),
         "meta and SysEx events end running status"},
        {"note inside an unfinished SysEx",
         OneTrack({0x00, 0xF0, 0x02, 0x7E, 0x01, 0x00, 0x90, 60, 100, 0x00, 0xF7, 0x01, 0xF7}),
         "inside a SysEx message that its continuation has not finished"},
        {"Set Tempo of two bytes", OneTrack({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1, 0x00, 0x90, 60, 100}),
         "Set Tempo event at byte 22 has 2 data bytes, must have 3"},
        {"End of Track with a data byte", Cat({Header(0, 1), Track({0x00, 0xFF, 0x2F, 0x01, 0x00})}),
         "End of Track event at byte 22 has 1 data bytes"},
        {"header of five bytes", Cat({Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 5, 0, 0, 0, 1, 0, 96}, Track(kEndOfTrack)}),
         "header chunk is 5 bytes long, must be at least 6"},
        {"real-time byte bare in a track", OneTrack({0x00, 0xF8}), "cannot stand in a track"},
        {"no End of Track", Cat({Header(0, 1), Track(note)}), "no End of Track"},
        {"data after End of Track", Cat({Header(0, 1), Track(Cat({kEndOfTrack, note}))}), "after End of Track"},
        {"format 2", Cat({Header(2, 1), Track(kEndOfTrack)}), "format 2"},
        {"SMPTE division", Cat({Header(0, 1, 0xE728), Track(kEndOfTrack)}), "SMPTE"},
    };
    for (const Refused& c : cases) {
        std::string path = TempFile("broken.mid", c.file);
        ToolRun run = RunTool({"play", path, "--json"});
        EXPECT_EQ(run.status, 2) << c.name << "\n" << run.out << run.err;
        EXPECT_EQ(run.out, "") << c.name;
        ASSERT_EQ(run.ErrLines().size(), 1u) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find("kvmd-sim: " + path + ": "), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
    }
}

TEST(SimPlayTest, MissingFilesAndBadOptionsAreUsageErrors) {
    std::string good = TempFile("good.mid", OneTrack({0x00, 0x90, 60, 100}));
    // TempFile returns a path inside its folder, so cutting at the last slash gives a folder that
    // exists.
    std::string folder = good.substr(0, good.rfind('/'));
    // Each expected text is the option or path at fault. Ports are given by number, so the port's
    // name is refused too, and --unit 2 fails because one unit is attached by default.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"play", "/nonexistent/tune.mid"}, "/nonexistent/tune.mid: No such file or directory"},
        {{"play", folder}, "a folder, not a MIDI file"},
        {{"play"}, "file is required"},
        {{"play", good, "--port", "3"}, "--port"},
        {{"play", good, "--port", "MidiOut1-1"}, "--port"},
        {{"play", good, "--unit", "2"}, "--unit 2: only 1 unit(s) attached"},
        {{"play", good, "--units", "5"}, "--units"},
        {{"play", good, "--speed", "super"}, "--speed"},
        {{"play", good, "--tempo", "2"}, "--tempo"},
        {{"play", good, "--verifier", "maybe"}, "--verifier"},
    };
    for (const auto& [args, says] : cases) {
        ToolRun run = RunTool(args);
        // A label for failure messages: the option where there is one, otherwise the last
        // argument.
        std::string line = args.size() > 2 ? args[2] : args.back();
        EXPECT_EQ(run.status, 2) << line << "\n" << run.out << run.err;
        ASSERT_EQ(run.ErrLines().size(), 1u) << line << "\n" << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << line << ": " << run.err;
    }
}

}  // namespace
}  // namespace simtest
