// kvmd-sim settings: KVSP420's own code against the real driver, driven by the scripted user.
#include <gtest/gtest.h>

#include <cstdlib>

#include "run_tool.h"

namespace simtest {
namespace {

// Compared whole against the JSON message boxes and searched for in the plain output, so the
// wording must match to the letter.
constexpr char kReconnect[] = "To have settings changes take effect, disconnect the device, then connect again.";
constexpr char kEnglishTitle[] = "Tarsel Keyboard Driver Settings";

// The checks every clean run passes: no verifier report, nothing left, no pool.
void ExpectCleanRun(const nlohmann::json& doc) {
    EXPECT_TRUE(doc["passed"].get<bool>()) << doc["checks"].dump(1);
    EXPECT_TRUE(doc["verifier_reports"].empty());
    EXPECT_TRUE(doc["leaks"].empty());
    EXPECT_EQ(doc["pool_blocks_left"], 0);
}

// Each choice gets its own run with two units. "on" must end with 1 in the registry and one
// message box, "off" with 0 and no box. The ASSERT on the status leaves the whole test, so "off"
// is not tried after a failed "on" run.
TEST(SimSettingsTest, LightLoadChosenInTheProgramReachesTheRegistry) {
    for (const char* choice : {"on", "off"}) {
        ToolRun run = RunTool({"settings", "--light-load", choice, "--units", "2", "--json"});
        ASSERT_EQ(run.status, 0) << choice << "\n" << run.out << run.err;
        nlohmann::json doc = run.Json();
        ExpectCleanRun(doc);
        EXPECT_EQ(doc["program"]["dialog"]["title"], kEnglishTitle);
        // Expected to be false for "on" as well, so this is the state the dialog shows before the
        // choice is applied.
        EXPECT_EQ(doc["program"]["dialog"]["light_load_shown"], false) << "the driver's default is off";
        EXPECT_EQ(doc["registry"]["data"], std::string(choice) == "on" ? 1 : 0) << choice;
        // The program writes both units; only a change of the start-time field asks to reconnect.
        std::vector<std::string> texts;
        // Collecting the texts and comparing whole lists also checks the number of boxes: with
        // "on" and two units, a second copy of the reconnect text would fail.
        for (const auto& box : doc["program"]["message_boxes"]) texts.push_back(box["text"]);
        EXPECT_EQ(texts, std::string(choice) == "on" ? std::vector<std::string>{kReconnect} : std::vector<std::string>{})
            << choice;
    }
}

TEST(SimSettingsTest, WithoutAChoiceTheUserCancelsAndNothingIsWritten) {
    ToolRun run = RunTool({"settings", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    ExpectCleanRun(doc);
    EXPECT_EQ(doc["program"]["user"], "Cancel");
    EXPECT_TRUE(doc["program"]["message_boxes"].empty());
    // Null means no value was stored, which differs from the 0 that choosing "off" leaves behind.
    EXPECT_TRUE(doc["registry"]["data"].is_null());
}

// Passes a choice together with zero units, so the null registry value shows that the choice is
// not written when there is no device.
TEST(SimSettingsTest, NoKeyboardShowsTheNoDeviceDialog) {
    ToolRun run = RunTool({"settings", "--units", "0", "--light-load", "on", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    nlohmann::json doc = run.Json();
    ExpectCleanRun(doc);
    EXPECT_TRUE(doc["program"]["dialog"]["no_device"].get<bool>());
    EXPECT_EQ(doc["program"]["dialog"]["texts"]["no_device"], "To make settings, connect the device and then execute once again.");
    EXPECT_TRUE(doc["registry"]["data"].is_null());
}

// Uses a run without --lang as the English reference. The three tags cover a bare language, a
// region after a hyphen and a region after an underscore, and the report must repeat each one as
// it was given.
TEST(SimSettingsTest, TextsComeInTheChosenLanguage) {
    nlohmann::json english = RunTool({"settings", "--json"}).Json();
    // Output that does not parse becomes a discarded value, which is not an object, so the test
    // stops here before indexing into it.
    ASSERT_TRUE(english.is_object());
    for (const char* lang : {"de", "ja-JP", "fr_FR"}) {
        ToolRun run = RunTool({"settings", "--lang", lang, "--json"});
        ASSERT_EQ(run.status, 0) << lang << "\n" << run.err;
        nlohmann::json doc = run.Json();
        EXPECT_EQ(doc["language"], lang);
        EXPECT_NE(doc["program"]["dialog"]["texts"]["cancel"], english["program"]["dialog"]["texts"]["cancel"]) << lang;
        EXPECT_FALSE(doc["program"]["dialog"]["title"].get<std::string>().empty()) << lang;
    }
}

// The same "on" choice without --json. Only fragments are searched for, so the layout around them
// is free to change; "MidiInLite = 1" is the printed counterpart of the registry data 1 in the
// JSON report.
TEST(SimSettingsTest, HumanOutputShowsDialogMessageBoxAndRegistry) {
    ToolRun run = RunTool({"settings", "--light-load", "on"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Dialog \"Tarsel Keyboard Driver Settings\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(kReconnect), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("MidiInLite = 1"), std::string::npos) << run.out;
}

// Usage errors and bad values: exit status 2, one line on standard error, nothing on standard
// output, whatever the command.
TEST(SimUsageTest, BadArgumentsGetOneLineAndStatusTwo) {
    // Options appear both before and after the command, with unknown names, unacceptable values
    // and, in the last case, an option that ends the line. For --units, 9 and -1 lie on either
    // side of the accepted counts 0 and 2 used above.
    const std::vector<std::vector<std::string>> cases = {
        {"settings", "--lang", "xx"},         {"settings", "--lang", "ru"},
        {"settings", "--light-load", "maybe"}, {"settings", "--units", "9"},
        {"settings", "--units", "-1"},        {"settings", "--bogus"},
        {"no-such-command"},                  {"--verifier", "sometimes", "settings"},
        {"--seed", "x", "settings"},          {"settings", "--pictures", "x"},
        {"settings", "--in-use-message"},
    };
    for (const auto& args : cases) {
        // Joins the arguments for the failure messages, since the loop carries on after a failed
        // case and the output must tell which one it was.
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << shown << "\n" << run.out << run.err;
        EXPECT_EQ(run.ErrLines().size(), 1u) << shown << "\n" << run.err;
        EXPECT_TRUE(run.out.empty()) << shown << "\n" << run.out;
    }
}

TEST(SimUsageTest, EveryCommandsHelpListsTheOptionsEveryCommandTakes) {
    for (const char* command : {"demo", "play", "monitor", "settings", "stress"}) {
        ToolRun run = RunTool({command, "--help"});
        EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
        for (const char* option : {"--json", "--seed", "--verifier"})
            EXPECT_NE(run.out.find(option), std::string::npos) << command << " --help lacks " << option << "\n" << run.out;
    }
}

// Without a display --gui says so in one line, before the machine starts.
TEST(SimUsageTest, GuiWithoutADisplaySaysSoAndStatusTwo) {
    // execv hands the child this process's environment, so clearing the variables here hides any
    // display from the tool. They stay unset for the tests that run later in the same process.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Only the first element names its type: the list's element type is deduced from it, and the
    // nested braces of the second are then converted to it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"settings", "--gui"},
                                                 {"settings", "--gui", "--light-load", "on", "--json"}}) {
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        // An ASSERT, because the next line indexes the first element and an empty list has none.
        ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
        EXPECT_NE(run.ErrLines()[0].find("display"), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

}  // namespace
}  // namespace simtest
