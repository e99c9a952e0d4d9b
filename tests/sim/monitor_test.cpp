// kvmd-sim monitor: the keyboard plays on both cables and capture applications on MidiIn1-1
// show or count what arrives; cable 1's messages are shown as not delivered. Scripts are
// written by the test; broken ones and bad options stop it with one line and status 2.
#include <gtest/gtest.h>


#include "run_tool.h"

namespace simtest {
namespace {

// TempFile takes bytes, so the text is copied into a byte vector as it stands. The result is the
// path that a test passes after --script and looks for in error lines.
std::string Script(const std::string& name, const std::string& text) {
    return TempFile(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// One expected entry of monitor["messages"]. The channel is a JSON value rather than an int
// because system messages such as Clock or SysEx have none and must compare equal to null.
struct Shown {
    std::string port, message;
    nlohmann::json channel;
    std::string data;
    bool delivered;
};

TEST(SimMonitorTest, EveryKindOfMessageIsShownAsAMonitorShowsItAndCableOneIsNotDelivered) {
    // Each script line holds a time in milliseconds, a cable number and the bytes of one whole
    // message in hex. Comment lines, trailing comments, blank lines, a fractional time and two
    // messages at the same time are all here on purpose, so the parser has to accept them.
    std::string path = Script("kinds.txt",
                              "# every kind, both cables\n"
                              "0     0  90 3C 64\n"
                              "5     1  B1 07 7F      # cable 1 has no IN port\n"
                              "5.5   0  F8\n"
                              "10    0  C2 05\n"
                              "10    0  F2 10 20\n"
                              "20    0  F0 7E 7F 06 01 02 03 04 05 06 F7\n"
                              "20    0  F0 01 F7\n"
                              "30    0  EF 7F 7F\n"
                              "\n"
                              "40    0  F6\n");
    ToolRun run = RunTool({"monitor", "--script", path, "--captures", "4", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    const nlohmann::json& monitor = doc["monitor"];
    // In script order, with both cables in one list. Channels count from 1: status B1 has low
    // digit 1 and shows as channel 2, EF shows as 16. A long SysEx is shortened to its first four
    // and last four bytes with its full length, here 11 bytes, while the one of 3 bytes is shown
    // whole.
    const std::vector<Shown> expected = {
        {"MidiIn1-1", "Note On", 1, "3C 64", true},
        {"cable 1", "Control Change", 2, "07 7F", false},
        {"MidiIn1-1", "Clock", nullptr, "", true},
        {"MidiIn1-1", "Program Change", 3, "05", true},
        {"MidiIn1-1", "Song Position", nullptr, "10 20", true},
        {"MidiIn1-1", "SysEx", nullptr, "F0 7E 7F 06 .. 04 05 06 F7 (11 bytes)", true},
        {"MidiIn1-1", "SysEx", nullptr, "F0 01 F7", true},
        {"MidiIn1-1", "Pitch Bend", 16, "7F 7F", true},
        {"MidiIn1-1", "Tune Request", nullptr, "", true},
    };
    // Stops the test on a wrong count, because the loop below and the time checks after it index
    // the list by position.
    ASSERT_EQ(monitor["messages"].size(), expected.size()) << monitor["messages"].dump(1);
    for (size_t i = 0; i < expected.size(); ++i) {
        const nlohmann::json& m = monitor["messages"][i];
        EXPECT_EQ(m["port"], expected[i].port) << i;
        EXPECT_EQ(m["message"], expected[i].message) << i;
        EXPECT_EQ(m["channel"], expected[i].channel) << i;
        EXPECT_EQ(m["data"], expected[i].data) << i;
        EXPECT_EQ(m["delivered"], expected[i].delivered) << i;
    }
    // Bytes arrive in the frame after the keyboard plays them, never before.
    EXPECT_GE(monitor["messages"][0]["time_s"].get<double>(), 0.0);
    EXPECT_LE(monitor["messages"][0]["time_s"].get<double>(), 0.002);
    // Entry 7 is the Pitch Bend, counting the cable 1 message too. The script plays it at 30 ms,
    // so it may arrive from 0.030 s up to 2 ms later.
    EXPECT_GE(monitor["messages"][7]["time_s"].get<double>(), 0.030);
    EXPECT_LE(monitor["messages"][7]["time_s"].get<double>(), 0.032);

    // Of the nine script messages, eight are on cable 0 and one is on cable 1.
    EXPECT_EQ(monitor["played"][0]["messages"], 8);
    EXPECT_EQ(monitor["played"][1]["messages"], 1);
    ASSERT_EQ(monitor["captures"].size(), 4u);
    for (const auto& capture : monitor["captures"]) {
        EXPECT_EQ(capture["equal"], true) << capture.dump();
        EXPECT_EQ(capture["messages"], 8);
        // Only cable 0 counts here: 3 + 1 + 2 + 3 + 11 + 3 + 3 + 1 = 27 bytes, in script order.
        EXPECT_EQ(capture["bytes"], 27);
        EXPECT_EQ(capture["lost"], 0);
    }
    EXPECT_TRUE(doc["passed"].get<bool>()) << doc["checks"].dump(1);

    // Without --json the same script gives a table for people. The text searched for includes the
    // column padding, so a change of column widths breaks this check.
    ToolRun human = RunTool({"monitor", "--script", path});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("cable 1    Control Change     2  07 7F   not delivered"), std::string::npos) << human.out;
}

TEST(SimMonitorTest, TheBuiltInPhraseReachesEveryApplicationUnderAnyScheduling) {
    for (const char* seed : {"0", "11", "4242"}) {
        ToolRun run = RunTool({"monitor", "--captures", "2", "--seed", seed, "--json"});
        ASSERT_EQ(run.status, 0) << "seed " << seed << "\n" << run.out << run.err;
        nlohmann::json doc = run.Json();
        EXPECT_EQ(doc["source"]["script"], "built-in");
        for (const auto& capture : doc["monitor"]["captures"]) EXPECT_EQ(capture["equal"], true) << seed;
        size_t undelivered = 0;
        // The comparison yields a bool, which adds 1 for each message marked as not delivered.
        for (const auto& m : doc["monitor"]["messages"]) undelivered += m["delivered"] == false;
        EXPECT_EQ(undelivered, doc["monitor"]["played"][1]["messages"].get<size_t>());
        // Without this the equality above would also hold for 0 and 0, if the phrase had nothing
        // on cable 1.
        EXPECT_GT(undelivered, 0u);
    }
}

TEST(SimMonitorTest, ADurationShorterThanTheScriptSaysHowManyOfItsMessagesArePlayed) {
    // The built-in phrase has 18 messages; 7 of them are due by 200 ms.
    ToolRun run = RunTool({"monitor", "--duration", "0.2", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    EXPECT_EQ(doc["source"]["script_messages"], 18);
    EXPECT_EQ(doc["source"]["messages_played"], 7);
    // messages_played covers both cables, so the two per-cable counts must add up to the same 7.
    EXPECT_EQ(doc["monitor"]["played"][0]["messages"].get<int>() + doc["monitor"]["played"][1]["messages"].get<int>(),
              7);

    ToolRun human = RunTool({"monitor", "--duration", "0.2", "--count"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("The keyboard plays the built-in script: 18 messages, 7 of them in the first 0.2 s"),
              std::string::npos)
        << human.out;
    ToolRun whole = RunTool({"monitor", "--count"});
    // The line break right after the full stop is part of the search: with no --duration, nothing
    // about a shorter part may follow the count.
    EXPECT_NE(whole.out.find("The keyboard plays the built-in script: 18 messages.\n"), std::string::npos) << whole.out;
}

TEST(SimMonitorTest, RandomTrafficFollowsItsSeedAndIsCountedWhole) {
    // Runs random traffic with one seed and returns the "played" figures of both cables, so that
    // whole runs can be compared. The checks inside are EXPECT only, since a fatal ASSERT returns
    // no value and cannot be used in a lambda that returns one.
    auto played = [](const char* seed) {
        ToolRun run = RunTool({"monitor", "--random", "--seed", seed, "--duration", "3", "--captures", "3", "--count",
                               "--json"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        nlohmann::json doc = run.Json();
        EXPECT_FALSE(doc["monitor"].contains("messages")) << "--count lists nothing";
        for (const auto& capture : doc["monitor"]["captures"]) {
            EXPECT_EQ(capture["equal"], true) << capture.dump();
            // Index 0 is cable 0, the one that is delivered, so each application must have
            // received exactly the bytes played there.
            EXPECT_EQ(capture["bytes"], doc["monitor"]["played"][0]["bytes"]);
        }
        EXPECT_GE(doc["monitor"]["virtual_duration_s"].get<double>(), 3.0);
        return doc["monitor"]["played"];
    };
    nlohmann::json first = played("7");
    EXPECT_GT(first[0]["messages"].get<int>(), 100);
    EXPECT_GT(first[1]["messages"].get<int>(), 0) << "some traffic goes to cable 1";
    // Compares the figures of both cables at once; the same seed must repeat them, and another
    // seed must change at least one.
    EXPECT_EQ(played("7"), first);
    EXPECT_NE(played("8"), first);
}

TEST(SimMonitorTest, BrokenScriptsAndBadOptionsAreUsageErrors) {
    // Each script comes with a part of the error it must give. The number between colons is the
    // script line, counted from 1: in the second case the good first line passes and ":2:" is
    // blamed. Values that parse as numbers, such as -1 and 1e30, are still refused as times. A
    // real-time byte inside a SysEx is refused too, since a script line holds one message.
    const std::vector<std::pair<std::string, const char*>> scripts = {
        {"0 0 90 3C\n", ":1: this message has 2 data byte(s), the line has 1"},
        {"0 0 90 3C 64\n10 0\n", ":2: no MIDI bytes"},
        {"0 2 90 3C 64\n", ":1: cable \"2\" is not 0 or 1"},
        {"x 0 90 3C 64\n", ":1: time \"x\" is not a number"},
        {"-1 0 90 3C 64\n", ":1: time \"-1\""},
        {"1e30 0 90 3C 64\n", ":1: time \"1e30\""},
        {"10 0 90 3C 64\n5 0 80 3C 00\n", ":2: time goes back"},
        {"0 0 3C 64\n", "begins with a status byte"},
        {"0 0 90 3C 164\n", "\"164\" is not a hex byte"},
        {"0 0 90 3C 6G\n", "\"6G\" is not a hex byte"},
        {"0 0 F0 01 02\n", "not ended with F7"},
        {"0 0 F7\n", "F7 ends a system exclusive"},
        {"0 0 90 3C 64 80 3C 00\n", "status byte 80 inside the message"},
        {"0 0 F0 01 F8 02 F7\n", "status byte F8 inside the message"},
    };
    for (const auto& [text, says] : scripts) {
        std::string path = Script("broken.txt", text);
        ToolRun run = RunTool({"monitor", "--script", path, "--json"});
        EXPECT_EQ(run.status, 2) << text << run.out << run.err;
        // Even with --json, nothing may reach standard output when the script is refused.
        EXPECT_EQ(run.out, "") << text;
        ASSERT_EQ(run.ErrLines().size(), 1u) << text << run.err;
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << text << run.err;
    }
    // Every argument list needs at least two entries, because the loop names a failing case by
    // args[1]. The script given together with --random is valid by itself, so only the combination
    // can be what is refused.
    const std::vector<std::pair<std::vector<std::string>, const char*>> options = {
        {{"monitor", "--captures", "5"}, "5 capture applications: MidiIn1-1 takes 1 to 4"},
        {{"monitor", "--captures", "0"}, "--captures"},
        {{"monitor", "--duration", "0"}, "--duration"},
        {{"monitor", "--duration", "soon"}, "--duration"},
        {{"monitor", "--script", "/nonexistent/phrase.txt"}, "/nonexistent/phrase.txt: No such file or directory"},
        {{"monitor", "--script", Script("ok.txt", "0 0 F8\n"), "--random"}, "excludes"},
        {{"monitor", "--port", "2"}, "--port"},
    };
    for (const auto& [args, says] : options) {
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << args[1] << run.out << run.err;
        ASSERT_EQ(run.ErrLines().size(), 1u) << args[1] << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << args[1] << ": " << run.err;
    }
}

}  // namespace
}  // namespace simtest
