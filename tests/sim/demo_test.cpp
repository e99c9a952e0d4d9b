// kvmd-sim demo, the command's default: one high-speed keyboard, its device tree, KVSP420
// switching Light Load on, and the re-plug that selects alternate setting 1.
#include <gtest/gtest.h>

#include "run_tool.h"

namespace simtest {
namespace {

TEST(SimDemoTest, LightLoadSetInTheProgramSelectsAlternateSettingOneAfterTheReplug) {
    ToolRun run = RunTool({"demo", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_TRUE(doc["passed"].get<bool>()) << doc["checks"].dump(1);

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

    EXPECT_EQ(doc["summary"]["verifier_reports"], 0);
    EXPECT_EQ(doc["summary"]["pool_blocks_left"], 0);
}

TEST(SimDemoTest, NoArgumentsRunTheDemoUnderAnySchedulingAndWithTheVerifierOff) {
    ToolRun bare = RunTool({});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.out.find("alternate setting 1"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("Summary"), std::string::npos) << bare.out;

    for (const char* seed : {"1", "29", "977"}) {
        ToolRun seeded = RunTool({"--seed", seed, "--json"});
        ASSERT_EQ(seeded.status, 0) << "seed " << seed << "\n" << seeded.out << seeded.err;
        EXPECT_EQ(seeded.Json()["seed"], std::stoi(seed));
    }

    ToolRun off = RunTool({"--verifier", "off", "--json"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.Json()["replugged"]["alternate_setting"], 1);
}

}  // namespace
}  // namespace simtest
