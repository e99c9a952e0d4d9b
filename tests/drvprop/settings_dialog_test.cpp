// The two dialogs as the user meets them: what the settings dialog shows at start, OK that
// always writes, Cancel and Escape that write nothing, the reconnect message, the README
// button, the minimised icon, the templates' layout, and the no-device dialog.
#include "drvprop_test.h"

#include <functional>

namespace drvprop_test {
namespace {

constexpr char kCopyright[] = "Copyright (C) 2025 The KVMD420 authors";

class SettingsDialogTest : public DrvPropTest {
protected:
    // Covers the runs since the user-mode session was last reset, not just the latest one.
    static std::vector<std::string> MessageTexts() {
        std::vector<std::string> out;
        for (const MessageBoxRecord& m : MessageBoxes()) out.push_back(Narrow(m.text));
        return out;
    }
    // Gives one value per write request, not per OK: with two units attached, one OK yields two
    // entries.
    static std::vector<uint32_t> WrittenMidiInLite() {
        std::vector<uint32_t> out;
        for (const units::Request& r : units::Requests())
            if (r.code == units::kSet) out.push_back(units::Field(r.record, units::kMidiInLite));
        return out;
    }
};

constexpr char kReconnect[] = "To have settings changes take effect, disconnect the device, then connect again.";

TEST_F(SettingsDialogTest, WhatTheUserSeesAtStart) {
    InstallPackage();
    units::Attach(1, {}, 1);
    Seen seen;
    HICON big = nullptr, small = nullptr;
    // The icon handles are fetched while the window still exists; they are examined after the run.
    Queue(See(seen, [&](Screen& s) {
        big = WindowIcon(s.Window(), ICON_BIG);
        small = WindowIcon(s.Window(), ICON_SMALL);
        s.Click(IDCANCEL);
    }));
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_EQ(seen.title, kEnglishTitle);
    EXPECT_EQ(seen.text, (std::map<int, std::string>{
                             {IDC_GRP_MIDI_IN_SETTING, "MIDI IN Setting"},
                             {IDC_CHK_LIGHT_LOAD, "Light Load"},
                             {IDC_STC_VERSION, "Tarsel Keyboard Driver 1.0.4.0"},
                             {IDC_STC_COPYRIGHT, kCopyright},
                             {IDOK, "OK"},
                             {IDCANCEL, "Cancel"},
                             {IDC_BTN_README, "Show \"README\""},
                         }));
    EXPECT_TRUE(seen.checked);
    EXPECT_TRUE(seen.readmeEnabled);
    EXPECT_TRUE(seen.visible);
    // The check box is the first tab stop in the template, so it gets the focus.
    EXPECT_EQ(seen.focus, IDC_CHK_LIGHT_LOAD);
    IconInfo icon = DescribeIcon(big);
    EXPECT_TRUE(icon.valid);
    EXPECT_FALSE(icon.system);
    EXPECT_EQ(icon.imagesInGroup, 7);
    // One icon handle serves as both the big and the small icon.
    EXPECT_EQ(small, big);
}

TEST_F(SettingsDialogTest, CheckboxShowsOffset312AndAnUntouchedOkSendsItBack) {
    // The driver takes any non-zero value as "on".
    for (uint32_t stored : {0u, 1u, 2u, 49u, 0x10000u}) {
        // The value given here is also the one active at the unit's start, so sending it back
        // changes nothing and no reconnect message may appear.
        units::Attach(1, {}, stored);
        bool checked = false;
        Queue(Inspect([&](Screen& s) { checked = s.Checked(IDC_CHK_LIGHT_LOAD); }, PressEnter()));
        RunProgram();
        // 2 has its lowest bit clear and 0x10000 has its low 16 bits clear, so a test of one bit
        // or of a narrowed value would show the box wrongly.
        EXPECT_EQ(checked, stored != 0) << stored;
        // An untouched box must not reduce the value to 0 or 1: a stored 49 goes back as 49.
        EXPECT_EQ(WrittenMidiInLite(), std::vector<uint32_t>{stored}) << "an untouched box sends back " << stored;
        EXPECT_TRUE(MessageBoxes().empty()) << stored;
        units::Detach(1);
        // Without this the next value's check would also find the writes of the earlier ones.
        units::ClearLog();
    }
}

TEST_F(SettingsDialogTest, OkWritesTheBoxAndTellsTheUserToReconnect) {
    // The last action of a script closes the dialog; those before it are clicks on the check box.
    struct Case {
        const char* what;
        uint32_t stored;
        std::vector<Action> script;
        std::vector<uint32_t> written;
        std::vector<std::string> messages;
    };
    // The message depends on the value written against the one active at start, not on whether the
    // box was clicked. Toggled twice, 1 goes to 0 and back to 1, so 1 is written and no message
    // follows.
    const Case cases[] = {
        {"untouched, OK", 0, {Click(IDOK)}, {0}, {}},
        {"checked, OK", 0, {Click(IDC_CHK_LIGHT_LOAD), Click(IDOK)}, {1}, {kReconnect}},
        {"cleared, Enter", 1, {Click(IDC_CHK_LIGHT_LOAD), PressEnter()}, {0}, {kReconnect}},
        {"toggled twice, OK", 1, {Click(IDC_CHK_LIGHT_LOAD), Click(IDC_CHK_LIGHT_LOAD), Click(IDOK)}, {1}, {}},
        {"checked, Cancel", 0, {Click(IDC_CHK_LIGHT_LOAD), Click(IDCANCEL)}, {}, {}},
        {"checked, Escape", 0, {Click(IDC_CHK_LIGHT_LOAD), PressEscape()}, {}, {}},
    };
    for (const Case& c : cases) {
        units::Attach(1, {}, c.stored);
        // The check runs before its click, so with two toggles the second inspection proves that
        // the first one sent nothing. A script with a single action skips the loop.
        for (size_t i = 0; i + 1 < c.script.size(); ++i)
            Queue(Inspect([](Screen&) { EXPECT_EQ(units::UnitsOf(units::kSet).size(), 0u) << "a click sends nothing"; },
                          c.script[i]));
        Queue(c.script.back());
        RunProgram();
        EXPECT_EQ(WrittenMidiInLite(), c.written) << c.what;
        EXPECT_EQ(MessageTexts(), c.messages) << c.what;
        for (const MessageBoxRecord& m : MessageBoxes()) EXPECT_NE(m.owner, nullptr) << "over the dialog";
        units::Detach(1);
        units::ClearLog();
        // Message boxes add up over runs, so the session is reset before the next case compares
        // its own. The language then has to be set again, as SetUp did.
        ResetUserMode();
        SetUiLanguage(0x0409);
    }
}

TEST_F(SettingsDialogTest, ReconnectMessageComesAgainUntilTheUnitRestarts) {
    // The unit starts with 0 active and stays attached for the three runs. Attaching it again
    // would count as a restart and end the messages.
    units::Attach(1);
    Queue(Click(IDC_CHK_LIGHT_LOAD));
    Queue(Click(IDOK));
    RunProgram();
    // Later runs read the new value; the driver still compares with what was active at start.
    Queue(Inspect([](Screen& s) { EXPECT_TRUE(s.Checked(IDC_CHK_LIGHT_LOAD)); }, Click(IDOK)));
    RunProgram();
    Queue(Click(IDOK));
    RunProgram();
    // Each run writes 1 while 0 is still what was active at start, so the driver answers 2 three
    // times, even though the later runs change nothing.
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>(3, kReconnect)));
    EXPECT_EQ(WrittenMidiInLite(), (std::vector<uint32_t>{1, 1, 1}));
}

TEST_F(SettingsDialogTest, TwoUnitsShowTheFirstAndWriteItsRecordToBoth) {
    // Both units receive unit 1's record with the value 1. Unit 1 started with 1 and answers 0,
    // unit 2 started with 0 and answers 2, and the combined 2 gives a single message.
    units::Attach(1, {}, 1);
    units::Attach(2, {}, 0);
    Queue(Inspect([](Screen& s) { EXPECT_TRUE(s.Checked(IDC_CHK_LIGHT_LOAD)); }, Click(IDOK)));
    RunProgram();
    EXPECT_EQ(units::StoredRecord(2), units::StoredRecord(1));
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{kReconnect}) << "unit 2 changed: one message for the OK";
}

TEST_F(SettingsDialogTest, ReadmeButtonOpensTheReadmeAndKeepsTheDialogOpen) {
    InstallPackage();
    units::Attach(1);
    const std::string readme = std::string(kPackageFolder) + "\\Readme\\Readme_EN.htm";
    Queue(Click(IDC_BTN_README));
    // This second idle point proves that the dialog survived the first click. The file is removed
    // just before the second click, so the program has to look for it at the click and not rely on
    // the state found at start.
    Queue(Inspect(
        [&](Screen& s) {
            EXPECT_TRUE(IsWindowVisible(s.Window()));
            RemoveFile(readme);
        },
        Click(IDC_BTN_README)));  // still enabled, but the file has gone: nothing happens
    Queue(Inspect([](Screen& s) { EXPECT_TRUE(s.Enabled(IDC_BTN_README)); }, Click(IDCANCEL)));
    RunProgram();
    ASSERT_EQ(ShellExecutes().size(), 1u);
    const ShellExecuteRecord& r = ShellExecutes()[0];
    EXPECT_EQ(r.owner, nullptr);
    EXPECT_EQ(Narrow(r.operation), "open");
    EXPECT_EQ(Narrow(r.file), readme);
    // Parameters and directory are passed as empty strings, which the record tells apart from null
    // pointers.
    EXPECT_FALSE(r.parametersNull);
    EXPECT_EQ(Narrow(r.parameters), "");
    EXPECT_FALSE(r.directoryNull);
    EXPECT_EQ(Narrow(r.directory), "");
    EXPECT_EQ(r.show, SW_SHOW);
    EXPECT_TRUE(units::UnitsOf(units::kSet).empty());
}

TEST_F(SettingsDialogTest, MinimisedDialogPaintsItsIconInTheMiddle) {
    units::Attach(1);
    Queue(Inspect(
        [](Screen& s) {
            HICON icon = WindowIcon(s.Window(), ICON_BIG);
            EXPECT_EQ(reinterpret_cast<HICON>(s.Send(WM_QUERYDRAGICON)), icon);
            s.Paint();
            // Must be checked before minimising, as the list is expected to hold just the two icon
            // operations afterwards.
            EXPECT_TRUE(PaintOps(s.Window()).empty()) << "not minimised: the normal painting";
            ShowWindow(s.Window(), SW_MINIMIZE);
            s.Paint();
            RECT client;
            GetClientRect(s.Window(), &client);
            std::vector<PaintOp> ops = PaintOps(s.Window());
            ASSERT_EQ(ops.size(), 2u);
            EXPECT_EQ(ops[0].kind, PaintOp::EraseIconBackground);
            EXPECT_EQ(ops[1].kind, PaintOp::DrawIcon);
            // The + 1 rounds an odd remainder up: a client width of 101 gives (101 - 32 + 1) / 2 =
            // 35, and 100 gives 34.
            EXPECT_EQ(ops[1].x, (client.right - client.left - 32 + 1) / 2);
            EXPECT_EQ(ops[1].y, (client.bottom - client.top - 32 + 1) / 2);
            EXPECT_EQ(ops[1].icon, icon);
            // Restores the dialog so that the queued Cancel click meets it in its normal state.
            s.SysCommand(SC_RESTORE);
        },
        Click(IDCANCEL)));
    RunProgram();
}

TEST_F(SettingsDialogTest, DialogHasNoCloseBoxItsOwnTaskbarButtonAndTabOrder) {
    // Without the README the button would be disabled, and Tab passes over disabled controls, so
    // the order below would be one stop shorter.
    InstallPackage();
    units::Attach(1);
    Queue(Inspect(
        [](Screen& s) {
            DWORD style = static_cast<DWORD>(GetWindowLongPtrW(s.Window(), GWL_STYLE));
            const DWORD frame = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
            EXPECT_EQ(style & frame, frame);
            EXPECT_EQ(style & WS_SYSMENU, 0u) << "no system menu, no close box";
            EXPECT_EQ(GetWindowLongPtrW(s.Window(), GWL_EXSTYLE) & WS_EX_APPWINDOW, WS_EX_APPWINDOW);
            // The list starts with the focused control, and four Tabs over four stops lead back to
            // it, which shows that no other control takes the focus.
            std::vector<int> order{s.FocusId()};
            for (int i = 0; i < 4; ++i) {
                s.PressTab();
                order.push_back(s.FocusId());
            }
            EXPECT_EQ(order, (std::vector<int>{IDC_CHK_LIGHT_LOAD, IDOK, IDCANCEL, IDC_BTN_README,
                                               IDC_CHK_LIGHT_LOAD}));
        },
        Click(IDCANCEL)));
    RunProgram();
}

// ---- The no-device dialog ----

TEST_F(SettingsDialogTest, WithoutAUnitOnlyTheNoDeviceDialogShows) {
    InstallPackage();
    std::vector<Seen> seen;
    int titlesBehind = 0;
    Queue(Inspect([&](Screen& s) {
        seen.push_back(Look(s));
        EXPECT_EQ(GetWindowLongPtrW(s.Window(), GWL_STYLE) & WS_SYSMENU, 0);
        EXPECT_EQ(WindowIcon(s.Window(), ICON_BIG), WindowIcon(s.Window(), ICON_SMALL));
        EXPECT_TRUE(DescribeIcon(WindowIcon(s.Window(), ICON_BIG)).valid);
        // Counts visible windows other than the dialog itself, so a settings dialog showing behind
        // it would be noticed.
        for (HWND w : TopLevelWindows())
            if (w != s.Window() && IsWindowVisible(w)) ++titlesBehind;
    }, Click(IDC_BTN_README)));
    // Escape comes at the next idle point, so the script is used up only if the README click left
    // the dialog open.
    Queue(PressEscape());
    EXPECT_EQ(RunProgram(), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, kEnglishTitle);
    EXPECT_EQ(seen[0].text, (std::map<int, std::string>{
                                {IDOK, "OK"},
                                {IDC_STC_NODEV, "To make settings, connect the device and then execute once again."},
                                {IDC_BTN_README, "Show \"README\""},
                            }));
    EXPECT_TRUE(seen[0].readmeEnabled);
    EXPECT_EQ(seen[0].focus, IDOK);
    EXPECT_EQ(titlesBehind, 0) << "the settings dialog is never shown";
    ASSERT_EQ(ShellExecutes().size(), 1u);
    EXPECT_EQ(Narrow(ShellExecutes()[0].file), std::string(kPackageFolder) + "\\Readme\\Readme_EN.htm");
    // The program finds no name to open, so not even a read is logged.
    EXPECT_TRUE(units::Requests().empty());
}

TEST_F(SettingsDialogTest, ReadmeButtonIsDisabledWithoutTheUsersReadme) {
    struct Case {
        const char* what;
        std::function<void()> install;
    };
    const std::string english = std::string(kPackageFolder) + "\\Readme\\Readme_EN.htm";
    // The folder case shows that an existing path is not enough, it has to be a file. The last
    // case keeps the key but empties its default value, which names the package folder.
    const Case cases[] = {
        {"no package key", [] {}},
        {"only another language's README",
         [&] {
             InstallPackage();
             RemoveFile(english);
         }},
        {"README path names a folder",
         [&] {
             InstallPackage();
             RemoveFile(english);
             AddFile(english, true);
         }},
        {"empty package folder",
         [&] {
             InstallPackage();
             SetPackageValue("", "");
         }},
    };
    for (const Case& c : cases) {
        // Removes the values set by the previous case, since install only adds to what is there.
        kvsim::registry::DeleteKey(kPackageKey);
        c.install();
        // Without a unit the no-device dialog shows, with one the settings dialog, so each case
        // covers the button in both.
        for (bool attached : {false, true}) {
            if (attached) units::Attach(1);
            // Starts as true so that the check below fails if the inspection never runs.
            bool enabled = true;
            // Click and Escape share one idle point, and Escape closes either dialog, so the same
            // script fits both. The click on the disabled button must open nothing, which is
            // checked after both runs.
            Queue(Inspect([&](Screen& s) { enabled = s.Enabled(IDC_BTN_README); },
                      [](Screen& s) { s.Click(IDC_BTN_README); s.PressEscape(); }));
            RunProgram();
            EXPECT_FALSE(enabled) << c.what << (attached ? " (settings dialog)" : " (no-device dialog)");
            if (attached) units::Detach(1);
        }
        EXPECT_TRUE(ShellExecutes().empty()) << c.what;
    }
}

}  // namespace
}  // namespace drvprop_test
