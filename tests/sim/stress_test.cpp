// kvmd-sim stress: the driver's seeded soak as a command, with its ledger of every message,
// its table for a person and its JSON document.
#include <gtest/gtest.h>

#include "run_tool.h"

namespace simtest {
namespace {

// Every promised message of a direction was delivered or dropped as the rules allow.
void ExpectAccounted(const nlohmann::json& direction, const char* way) {
    // A direction without traffic would satisfy all the sums below, so it must have carried
    // something.
    EXPECT_GT(direction["messages"].get<uint64_t>(), 0u) << way;
    EXPECT_EQ(direction["delivered"].get<uint64_t>() + direction["dropped"].get<uint64_t>(),
              direction["messages"].get<uint64_t>())
        << way;
    // Every message in this ledger is three bytes long, so the byte total can be checked against
    // the count.
    EXPECT_EQ(direction["bytes"].get<uint64_t>(), 3 * direction["messages"].get<uint64_t>()) << way;
    EXPECT_EQ(direction["lost"], 0) << way;
    EXPECT_EQ(direction["corrupted"], 0) << way;
}

TEST(SimStressTest, EveryFaultOverFourUnitsLosesNothingTheRulesDoNotAllow) {
    // No --units or --faults here: the checks below also pin the defaults, four units and all six
    // faults.
    ToolRun run = RunTool({"stress", "--steps", "400", "--seed", "3", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_TRUE(doc["passed"].get<bool>()) << doc["checks"].dump(1);
    EXPECT_EQ(doc["seed"], 3);
    EXPECT_EQ(doc["units"], 4);
    EXPECT_EQ(doc["steps"], 400);
    ExpectAccounted(doc["out"], "out");
    ExpectAccounted(doc["in"], "in");
    EXPECT_EQ(doc["faults"].size(), 6u);
    for (const char* fault : {"stall", "transaction-error", "power", "wake", "settings", "removal"})
        EXPECT_GT(doc["faults_injected"][fault].get<uint64_t>(), 0u) << fault;
    // Each injected removal must show up as exactly one surprise removal, no more and no fewer.
    EXPECT_EQ(doc["surprise_removals"], doc["faults_injected"]["removal"]);
    EXPECT_GT(doc["restarts"].get<uint64_t>(), 0u);
    EXPECT_EQ(doc["lost"], 0);
    EXPECT_TRUE(doc["unrecovered"].empty());
    EXPECT_TRUE(doc["verifier_reports"].empty());
    EXPECT_TRUE(doc["leaks"].empty());
    EXPECT_EQ(doc["pool_blocks_left"], 0);
}

TEST(SimStressTest, OnlyTheChosenFaultsAreInjected) {
    ToolRun run = RunTool({"stress", "--units", "2", "--steps", "200", "--faults", "stall,transaction-error", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    // The list becomes a JSON array of two strings, so the order of the names counts as well.
    EXPECT_EQ(doc["faults"], nlohmann::json({"stall", "transaction-error"}));
    // Faults that were not chosen must have no entry at all, not an entry of 0.
    EXPECT_EQ(doc["faults_injected"].size(), 2u) << doc["faults_injected"].dump();
    EXPECT_EQ(doc["surprise_removals"], 0);
    EXPECT_GT(doc["restarts"].get<uint64_t>(), 0u);

    // The control run: with no faults nothing may be dropped or restarted, which shows that the
    // drops allowed elsewhere come from the faults.
    ToolRun quiet = RunTool({"stress", "--units", "1", "--steps", "100", "--faults", "none", "--json"});
    ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    nlohmann::json calm = quiet.Json();
    EXPECT_TRUE(calm["faults_injected"].empty());
    EXPECT_EQ(calm["restarts"], 0);
    for (const char* way : {"out", "in"}) {
        EXPECT_EQ(calm[way]["dropped"], 0) << way << ": without faults every message arrives";
        EXPECT_EQ(calm[way]["delivered"], calm[way]["messages"]) << way;
    }
}

TEST(SimStressTest, PrintsItsTableAndNoProgressBarWhenNotAtATerminal) {
    // RunTool gives the child pipes instead of a terminal, so the progress bar must stay away and
    // standard error must be empty. With the verifier off, its row is still printed.
    ToolRun run = RunTool({"stress", "--steps", "60", "--verifier", "off"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* row : {"steps", "messages out", "messages in", "faults injected", "restarts", "surprise removals",
                            "lost", "leaks", "verifier reports"})
        EXPECT_NE(run.out.find(row), std::string::npos) << row << "\n" << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST(SimStressTest, BadOptionsGetOneLineAndStatusTwo) {
    // The units go from 1 to 4, so 0 and 5 are the nearest values outside. One unknown name spoils
    // a fault list even beside a valid one. Each case needs at least three words, because the
    // messages below read args[1] and args[2].
    const std::vector<std::vector<std::string>> cases = {
        {"stress", "--faults", "stall,meteor"}, {"stress", "--units", "0"}, {"stress", "--units", "5"},
        {"stress", "--steps", "0"},             {"stress", "--steps", "x"},
    };
    for (const auto& args : cases) {
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << args[1] << " " << args[2] << "\n" << run.out << run.err;
        EXPECT_EQ(run.ErrLines().size(), 1u) << args[2] << "\n" << run.err;
        EXPECT_TRUE(run.out.empty()) << args[2] << "\n" << run.out;
    }
}

}  // namespace
}  // namespace simtest
