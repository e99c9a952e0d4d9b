// KVSP420 in windows: kvmd-sim settings --gui, with a script acting through the windows, next
// to the same headless run. In every language the windows show what the headless run reads
// from the window records; the settings dialog's controls sit at the template's rectangles in
// pixels; and a click on the check box and OK writes through the driver what the headless
// user's clicks write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "run_tool.h"

namespace {

using nlohmann::json;
using simtest::RunTool;
using simtest::ToolRun;

// The names the headless report gives KVSP420's controls, by control ID.
const std::map<int, std::string> kControlNames = {
    {1041, "group"}, {1000, "light_load"}, {1035, "readme"}, {1033, "version"},
    {1032, "copyright"}, {1043, "no_device"}, {1, "ok"}, {2, "cancel"},
};

json RunOk(const std::vector<std::string>& args) {
    ToolRun run = RunTool(args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(run.status, 0) << shown << "\n" << run.err;
    json doc = run.Json();
    EXPECT_TRUE(doc.is_object() && doc["passed"].get<bool>()) << shown << "\n" << run.out << run.err;
    return doc.is_object() ? doc : json::object();
}

// The first window of `kind` the windows showed.
json Window(const json& doc, const std::string& kind) {
    for (const json& w : doc["gui"]["windows"])
        if (w["kind"] == kind) return w;
    ADD_FAILURE() << "no " << kind << " window in " << doc["gui"].dump(1);
    return json::object();
}

// Every control's text as the window showed it equals the headless run's, and the window shows
// no control the headless run did not see.
void ExpectSameTexts(const json& window, const json& headless, const std::string& what) {
    EXPECT_EQ(window["title"], headless["program"]["dialog"]["title"]) << what;
    const json& texts = headless["program"]["dialog"]["texts"];
    ASSERT_EQ(window["controls"].size(), texts.size()) << what;
    for (const json& c : window["controls"]) {
        const std::string& name = kControlNames.at(c["id"].get<int>());
        EXPECT_EQ(c["text"], texts[name]) << what << ": " << name;
    }
}

class LanguageTest : public testing::TestWithParam<const char*> {};

TEST_P(LanguageTest, WindowsShowWhatTheHeadlessRunShows) {
    const std::string lang = GetParam();
    json headless = RunOk({"settings", "--lang", lang, "--light-load", "on", "--json"});
    json windows = RunOk({"settings", "--gui", "--lang", lang, "--light-load", "on", "--json"});
    ExpectSameTexts(Window(windows, "settings"), headless, lang + " settings");
    EXPECT_EQ(Window(windows, "settings")["caption_icon"], true) << lang << ": the program's icon in the title bar";
    // The reconnect message, in the program's language.
    ASSERT_EQ(headless["program"]["message_boxes"].size(), 1u) << lang;
    json box = Window(windows, "reconnect");
    EXPECT_EQ(box["title"], headless["program"]["message_boxes"][0]["caption"]) << lang;
    EXPECT_EQ(box["text"], headless["program"]["message_boxes"][0]["text"]) << lang;
    EXPECT_EQ(box["icon"], "warning") << lang;
    EXPECT_EQ(box["buttons"], json::array({"OK"})) << lang;

    json headlessNoDevice = RunOk({"settings", "--lang", lang, "--units", "0", "--json"});
    json windowsNoDevice = RunOk({"settings", "--gui", "--lang", lang, "--units", "0", "--light-load", "on", "--json"});
    ExpectSameTexts(Window(windowsNoDevice, "no-device"), headlessNoDevice, lang + " no device");
    // That dialog has no check box: the script pressed OK and set nothing.
    EXPECT_EQ(windowsNoDevice["program"]["user"], "a script at the windows: OK on the no-device dialog") << lang;
}

INSTANTIATE_TEST_SUITE_P(Kvsp420, LanguageTest, testing::Values("en", "de", "es", "fr", "it", "nl", "pt", "ja"));

TEST(SettingsWindowsTest, ControlsSitAtTheTemplatesRectanglesInPixels) {
    // KVSP420's two dialogs as its resource script lays them out (dialog units).
    struct Dialog {
        const char* kind;
        std::vector<std::string> units;
        std::map<int, std::vector<int>> layout;  // left, top, width, height
        int cx, cy;
    };
    const Dialog dialogs[] = {
        {"settings", {"1"},
         {{1041, {24, 6, 150, 30}}, {1000, {36, 18, 126, 10}}, {1033, {12, 60, 174, 8}}, {1032, {12, 72, 174, 8}},
          {1, {24, 90, 60, 14}}, {2, {114, 90, 60, 14}}, {1035, {54, 42, 90, 14}}},
         196, 110},
        {"no-device", {"0"}, {{1, {126, 36, 54, 14}}, {1043, {12, 6, 174, 24}}, {1035, {18, 36, 90, 14}}}, 196, 57},
    };
    for (const char* lang : {"en", "ja"}) {
        for (const Dialog& d : dialogs) {
            std::string what = std::string(lang) + " " + d.kind;
            json w = Window(RunOk({"settings", "--gui", "--lang", lang, "--units", d.units[0], "--light-load", "off",
                                 "--json"}),
                            d.kind);
            int bx = w["base_units"][0], by = w["base_units"][1];
            ASSERT_GT(bx, 0) << what;
            EXPECT_EQ(w["client"], json::array({d.cx * bx / 4, d.cy * by / 8})) << what;
            ASSERT_EQ(w["controls"].size(), d.layout.size()) << what;
            for (const json& c : w["controls"]) {
                const std::vector<int>& u = d.layout.at(c["id"].get<int>());
                json units = json::array({u[0], u[1], u[0] + u[2], u[1] + u[3]});
                json pixels = json::array({u[0] * bx / 4, u[1] * by / 8, (u[0] + u[2]) * bx / 4, (u[1] + u[3]) * by / 8});
                EXPECT_EQ(c["dialog_units"], units) << what << " control " << c["id"];
                EXPECT_EQ(c["rect"], pixels) << what << " control " << c["id"];
            }
        }
    }
}

TEST(SettingsWindowsTest, ACheckBoxClickAndOkWriteWhatTheHeadlessRunWrites) {
    for (const char* choice : {"on", "off"}) {
        json headless = RunOk({"settings", "--units", "2", "--light-load", choice, "--json"});
        json windows = RunOk({"settings", "--gui", "--units", "2", "--light-load", choice, "--json"});
        EXPECT_EQ(windows["registry"], headless["registry"]) << choice;
        EXPECT_EQ(windows["program"]["message_boxes"], headless["program"]["message_boxes"]) << choice;
        EXPECT_EQ(windows["program"]["exit_code"], headless["program"]["exit_code"]) << choice;
        EXPECT_EQ(windows["verifier_reports"], headless["verifier_reports"]) << choice;
        // The script's clicks, as the windows showed them: the box starts unchecked (the
        // driver's default); "on" takes a click on it, which also gives it the focus.
        const json& shown = windows["gui"]["windows"];
        std::vector<bool> checked, focused;
        for (const json& w : shown)
            if (w["kind"] == "settings")
                for (const json& c : w["controls"])
                    if (c["id"] == 1000) checked.push_back(c["checked"]), focused.push_back(c["focused"]);
        const bool on = std::string(choice) == "on";
        EXPECT_EQ(checked, on ? std::vector<bool>({false, true}) : std::vector<bool>({false})) << choice;
        EXPECT_EQ(focused, on ? std::vector<bool>({true, true}) : std::vector<bool>({true}))
            << choice << ": the first tab stop has the focus from the start";
    }
}

// On a machine with no session bus and none of the test environment's GTK settings, the
// windows still come up without a word from GTK on standard error.
TEST(SettingsWindowsTest, WithoutASessionBusGtkPrintsNothing) {
    for (const char* name : {"GSK_RENDERER", "GTK_A11Y", "GSETTINGS_BACKEND", "GIO_USE_VFS", "DBUS_SESSION_BUS_ADDRESS",
                             "GDK_DEBUG"})
        unsetenv(name);
    std::string runtime = testing::TempDir() + "kvmd-no-bus";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Under LeakSanitizer the known fontconfig caches are suppressed; their tally is not GTK's.
    const char* lsan = getenv("LSAN_OPTIONS");
    setenv("LSAN_OPTIONS", (std::string(lsan ? lsan : "") + ":print_suppressions=0").c_str(), 1);
    for (const char* units : {"1", "0"}) {
        ToolRun run = RunTool({"settings", "--gui", "--units", units, "--light-load", "on"});
        EXPECT_EQ(run.status, 0) << units << "\n" << run.out;
        EXPECT_EQ(run.err, "") << units << " unit(s)";
    }
}

TEST(SettingsWindowsTest, PicturesOfEachKindOfWindow) {
    std::string prefix = testing::TempDir() + "kvsp420-" + std::to_string(getpid());
    json doc = RunOk({"settings", "--gui", "--light-load", "on", "--pictures", prefix, "--in-use-message", "--json"});
    std::vector<std::string> kinds;
    for (const json& w : doc["gui"]["windows"]) kinds.push_back(w["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"settings", "settings", "reconnect", "busy"}));
    EXPECT_EQ(doc["gui"]["pictures"], json::array({prefix + "-settings.png", prefix + "-reconnect.png",
                                                   prefix + "-busy.png"}));
    for (const json& p : doc["gui"]["pictures"]) {
        FILE* f = std::fopen(p.get<std::string>().c_str(), "rb");
        ASSERT_NE(f, nullptr) << p;
        char magic[4] = {};
        EXPECT_EQ(std::fread(magic, 1, 4, f), 4u);
        std::fclose(f);
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << p;
        std::remove(p.get<std::string>().c_str());
    }
    EXPECT_TRUE(doc["program"]["message_boxes"].size() == 1) << "the in-use box is a picture, not part of the run";
}

}  // namespace
