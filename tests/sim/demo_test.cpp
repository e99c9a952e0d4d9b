// kvmd-sim demo, the command's default: one high-speed keyboard, its device tree, the bundled
// tune out and a phrase in, KVSP420 switching Light Load on, the re-plug that selects alternate
// setting 1, and the summary.
#include <gtest/gtest.h>

#include "run_tool.h"

namespace simtest {
namespace {

// The sections of one JSON document are checked against each other rather than against fixed byte
// counts, so the tune or the phrase can change as long as it stays above the lower bounds below.
TEST(SimDemoTest, LightLoadSetInTheProgramSelectsAlternateSettingOneAfterTheReplug) {
    ToolRun run = RunTool({"demo", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_TRUE(doc["passed"].get<bool>()) << doc["checks"].dump(1);

    // Both halves are needed: alternate setting 0 here and 1 under "replugged" show that the
    // setting changed across the re-plug and was not 1 from the start.
    const nlohmann::json& before = doc["attached"];
    EXPECT_EQ(before["unit"], 1);
    EXPECT_EQ(before["control_device"], "\\Device\\Kvmd4420001");
    EXPECT_EQ(before["speed"], "high");
    EXPECT_EQ(before["driver_reports_high_speed"], true);
    EXPECT_EQ(before["alternate_setting"], 0);
    ASSERT_EQ(before["pipes"].size(), 2u);
    for (const auto& pipe : before["pipes"]) EXPECT_EQ(pipe["max_packet"], 512) << pipe.dump();

    EXPECT_EQ(doc["program"]["user"], "Light Load on, OK");
    ASSERT_EQ(doc["program"]["message_boxes"].size(), 1u);
    EXPECT_EQ(doc["replugged"]["alternate_setting"], 1);
    EXPECT_EQ(doc["replugged"]["unit"], 1) << "the number is free again after the removal";

    // The bundled tune went out whole, and the phrase the keyboard played came back.
    EXPECT_EQ(doc["played"]["equal"], true) << doc["played"].dump();
    // The lower bound keeps an empty or cut-down tune from passing as equal.
    EXPECT_GT(doc["played"]["messages_sent"].get<int>(), 40);
    // Over the whole tune, sending may take at most 1 ms more or less than the tempo map asks.
    EXPECT_NEAR(doc["played"]["virtual_duration_s"].get<double>(), doc["played"]["tempo_map_duration_s"].get<double>(),
                0.001);
    ASSERT_EQ(doc["monitor"]["captures"].size(), 1u);
    EXPECT_EQ(doc["monitor"]["captures"][0]["equal"], true);
    EXPECT_GT(doc["monitor"]["messages"].size(), 10u);

    const nlohmann::json& summary = doc["summary"];
    EXPECT_EQ(summary["out_bytes"], doc["played"]["bytes_sent"]);
    EXPECT_EQ(summary["out_recorded_bytes"], summary["out_bytes"]);
    // Index 0 of "played" is cable 0, the one that is delivered, so its byte count must be all
    // that was received.
    EXPECT_EQ(summary["in_bytes_received"], doc["monitor"]["played"][0]["bytes"]);
    // Strictly greater, so the phrase must hold at least one byte for cable 1; with equal counts
    // the undelivered path would go untested.
    EXPECT_GT(summary["in_bytes_played"], summary["in_bytes_received"]) << "cable 1's bytes are not delivered";
    EXPECT_GT(summary["usb_transfers"], 0);
    EXPECT_LE(summary["microframes_used"], summary["microframes_elapsed"]);
    EXPECT_GE(summary["virtual_time_s"].get<double>(), doc["played"]["tempo_map_duration_s"].get<double>());
    EXPECT_EQ(summary["messages_lost"], 0);
    EXPECT_EQ(summary["verifier_reports"], 0);
    EXPECT_EQ(doc["summary"]["pool_blocks_left"], 0);
}

TEST(SimDemoTest, NoArgumentsRunTheDemoUnderAnySchedulingAndWithTheVerifierOff) {
    ToolRun bare = RunTool({});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.out.find("alternate setting 1"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("Summary"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("equal to the file's stream"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("not delivered"), std::string::npos) << bare.out;

    // The seeds vary the scheduling, and each run must still end with status 0.
    for (const char* seed : {"1", "29", "977"}) {
        ToolRun seeded = RunTool({"--seed", seed, "--json"});
        ASSERT_EQ(seeded.status, 0) << "seed " << seed << "\n" << seeded.out << seeded.err;
        // The seed goes in as text and comes back as a JSON number, hence the conversion.
        EXPECT_EQ(seeded.Json()["seed"], std::stoi(seed));
    }

    ToolRun off = RunTool({"--verifier", "off", "--json"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.Json()["replugged"]["alternate_setting"], 1);
}

}  // namespace
}  // namespace simtest
