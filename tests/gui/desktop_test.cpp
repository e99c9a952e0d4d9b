// The GTK front end in process, on the user-mode test resources: a script acts through the
// widgets and the window's keys, and the dialog procedure must see what the headless user's
// actions make it see; controls sit at their template rectangles in pixels; message boxes show
// their buttons and answer as the headless desktop does; a window saves as a PNG of its size;
// no GL driver is loaded while windows are up.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvsim/gtk_desktop.h"
#include "kvsim/user_test.h"
#include "test_resources.h"

using namespace kvsim::user;
using kvsim::user::gtk::Desktop;
using kvsim::user::gtk::Key;
using kvsim::user::gtk::ShownControl;
using kvsim::user::gtk::ShownWindow;
using kvsim::user::gtk::View;

namespace {

// A dialog procedure is a plain function and can't reach the fixture, so the log goes through this
// pointer. SetUp points it at the running test's own vector, which means LoggingProc may run only
// under this fixture.
std::vector<std::pair<int, int>>* g_commands = nullptr;

// Ends on OK and Cancel; logs every command (id, notification).
INT_PTR CALLBACK LoggingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
    // TRUE leaves the first focus to the dialog manager, and the key tests rely on that: they
    // expect the check box to have it at the first idle point.
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg != WM_COMMAND) return FALSE;
    // Logged before the dialog is ended, so the command that closes it is the last entry. The
    // dialog's result is the ID of that command.
    g_commands->emplace_back(LOWORD(wParam), HIWORD(wParam));
    if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(hwnd, LOWORD(wParam));
    return TRUE;
}

// The result refers into `w`, so use it within the same expression when `w` is a temporary such as
// v.Shown(). An unknown ID records a failure and yields an empty control, which lets the test run
// on and close its window.
const ShownControl& ControlOf(const ShownWindow& w, int id) {
    for (const ShownControl& c : w.controls)
        if (c.id == id) return c;
    static const ShownControl none;
    ADD_FAILURE() << "no control " << id;
    return none;
}

// Gives 0 when no control has the focus, a value that no expected list in these tests contains.
int FocusedId(const ShownWindow& w) {
    for (const ShownControl& c : w.controls)
        if (c.focused) return c.id;
    return 0;
}

using Step = std::function<void(View&)>;

// Opens a desktop for each test and drives it by script: call Script first, then start the dialog
// or message box, which blocks until a step closes it. The commands the dialog received are in
// `commands` afterwards.
class GtkDesktopTest : public test::UserModeTest {
protected:
    void SetUp() override {
        UserModeTest::SetUp();
        g_commands = &commands;
        std::string why;
        // Open reports its reason in `why` when it yields no desktop, for instance for want of a
        // display. The assertion then keeps Attach from being called through a null pointer.
        desktop = Desktop::Open(why);
        ASSERT_TRUE(desktop) << why;
        desktop->Attach();
    }
    void TearDown() override {
        // The desktop goes first, while the user-mode session it is attached to still exists; the
        // base class ends that session.
        desktop.reset();
        UserModeTest::TearDown();
    }

    // Each idle point runs the next step, which must act; with no step left the script has
    // gone wrong, and Escape ends the window.
    void Script(std::vector<Step> steps) {
        // Starting again from step 0 lets a test call Script once per case on the same desktop.
        steps_ = std::move(steps);
        next_ = 0;
        desktop->SetWatcher([this](View& v) {
            // The index moves on before the step runs, so a step belongs to exactly one idle
            // point. A step that doesn't act leaves the dialog waiting for input.
            if (next_ < steps_.size()) return steps_[next_++](v);
            ADD_FAILURE() << "the script has no step for idle point " << next_ + 1;
            v.Press(Key::Escape);
        });
    }
    // Returns once the dialog has ended. The check on the index catches a dialog that closed too
    // early, which would otherwise skip the expectations inside the remaining steps.
    INT_PTR RunDialog(int id = IDD_TEST) {
        INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), nullptr, LoggingProc, 0);
        EXPECT_EQ(next_, steps_.size()) << "steps left unused";
        return result;
    }

    std::unique_ptr<Desktop> desktop;
    std::vector<std::pair<int, int>> commands;

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
};

TEST_F(GtkDesktopTest, KeysTakeTheDialogManagersPaths) {
    std::vector<int> focus;
    std::vector<bool> lightChecked;
    // Records the state before the step's key is pressed, so each entry shows the effect of the
    // key before it and the first entry shows the dialog as it opened.
    auto look = [&](View& v) {
        ShownWindow w = v.Shown();
        focus.push_back(FocusedId(w));
        lightChecked.push_back(ControlOf(w, IDC_LIGHT).checked);
    };
    Script({
        [&](View& v) { look(v), v.Press(Key::Space); },     // the check box has the focus
        [&](View& v) { look(v), v.Press(Key::Tab); },
        [&](View& v) { look(v), v.Press(Key::Tab); },
        [&](View& v) { look(v), v.Press(Key::ShiftTab); },
        [&](View& v) { look(v), v.Press(Key::ShiftTab); },
        [&](View& v) { look(v), v.Press(Key::Enter); },     // not a push button: the default one
    });
    EXPECT_EQ(RunDialog(), IDOK);
    // Space keeps the focus on the check box, two Tabs lead to OK and Cancel, and two Shift+Tabs
    // lead back. Enter on the check box then presses OK, the default button.
    EXPECT_EQ(focus, (std::vector<int>{IDC_LIGHT, IDC_LIGHT, IDOK, IDCANCEL, IDOK, IDC_LIGHT}));
    EXPECT_EQ(lightChecked, (std::vector<bool>{false, true, true, true, true, true}));
    // Moving the focus sends no command: of the six keys only Space and Enter leave an entry.
    EXPECT_EQ(commands, (std::vector<std::pair<int, int>>{{IDC_LIGHT, BN_CLICKED}, {IDOK, BN_CLICKED}}));
}

// Keys typed on the X server (xdotool), not activated from inside: the window's own key
// bindings must turn them into the dialog manager's Space, Tab and Enter.
TEST_F(GtkDesktopTest, KeysTypedOnTheXServerReachTheDialog) {
    std::vector<int> focus;
    // xdotool finds the window by its exact title, so the pattern must match the one set in the
    // dialog procedure below. The --sync options make it wait for the window to appear and to get
    // the focus before it sends the key.
    auto type = [&](View& v, const char* keys) {
        focus.push_back(FocusedId(v.Shown()));
        std::string command = std::string("xdotool search --sync --name '^Typed$' windowfocus --sync key ") + keys;
        if (std::system(command.c_str()) == 0) return;
        ADD_FAILURE() << command << " failed (is the xdotool package installed?)";
        v.Press(Key::Escape);  // the dialog would wait for those keys for ever
    };
    Script({
        [&](View& v) { type(v, "space"); },
        [&](View& v) { type(v, "Tab"); },
        [&](View& v) { type(v, "Tab"); },
        [&](View& v) { type(v, "shift+Tab"); },
        [&](View& v) { type(v, "Return"); },
    });
    // Captures nothing, so that it converts to a plain dialog procedure. The title is set during
    // WM_INITDIALOG because the first step already searches for it.
    auto proc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> INT_PTR {
        if (msg == WM_INITDIALOG) {
            SetWindowTextW(hwnd, L"Typed");
            return TRUE;
        }
        return LoggingProc(hwnd, msg, wParam, lParam);
    };
    // Called directly because RunDialog passes LoggingProc and would leave the title unset. Steps
    // left unused show up in the focus list instead, which has one entry for each of the five
    // keys.
    EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TEST), nullptr, proc, 0), IDOK);
    EXPECT_EQ(focus, (std::vector<int>{IDC_LIGHT, IDC_LIGHT, IDOK, IDCANCEL, IDOK}));
    EXPECT_EQ(commands, (std::vector<std::pair<int, int>>{{IDC_LIGHT, BN_CLICKED}, {IDOK, BN_CLICKED}}));
}

TEST_F(GtkDesktopTest, EnterOnAFocusedPushButtonPressesIt) {
    Script({
        [](View& v) { v.Press(Key::Tab), v.Press(Key::Tab); },  // the first one counts
        [](View& v) {
            // Had both Tabs of the first step counted, the focus would already be on Cancel.
            EXPECT_EQ(FocusedId(v.Shown()), IDOK);
            v.Press(Key::Tab);
        },
        [](View& v) { v.Press(Key::Enter); },
    });
    // OK is the default button, yet Enter presses Cancel because a focused push button takes
    // precedence over it.
    EXPECT_EQ(RunDialog(), IDCANCEL);
    EXPECT_EQ(commands, (std::vector<std::pair<int, int>>{{IDCANCEL, BN_CLICKED}}));
}

TEST_F(GtkDesktopTest, ClicksEscapeAndTheCloseButton) {
    struct Case {
        const char* what;
        int dialog;
        std::vector<Step> steps;
        INT_PTR result;
        std::vector<std::pair<int, int>> commands;
    };
    // Where a step makes two calls, the first is expected to have no effect: a click on a disabled
    // button, or Close without a system menu. The second call is what moves the script on, and the
    // command list shows that the first one sent nothing.
    const std::vector<Case> cases = {
        {"Escape cancels", IDD_TEST, {[](View& v) { v.Press(Key::Escape); }}, IDCANCEL, {{IDCANCEL, BN_CLICKED}}},
        {"a click on OK", IDD_TEST, {[](View& v) { v.Click(IDOK); }}, IDOK, {{IDOK, BN_CLICKED}}},
        {"a disabled button ignores the click; the README button takes it",
         IDD_TEST,
         {[](View& v) { v.Click(IDC_DISABLED), v.Click(IDC_README); }, [](View& v) {
              // A click moves the focus as well as pressing the button, and README doesn't end the
              // dialog, so a second step is needed to close it.
              EXPECT_EQ(FocusedId(v.Shown()), IDC_README);
              EXPECT_FALSE(ControlOf(v.Shown(), IDC_DISABLED).enabled);
              v.Press(Key::Escape);
          }},
         IDCANCEL,
         {{IDC_README, BN_CLICKED}, {IDCANCEL, BN_CLICKED}}},
        {"a radio button turns the other one of its group off",
         IDD_TEST,
         {[](View& v) { v.Click(IDC_RADIO_B); }, [](View& v) {
              EXPECT_TRUE(ControlOf(v.Shown(), IDC_RADIO_B).checked);
              EXPECT_FALSE(ControlOf(v.Shown(), IDC_RADIO_A).checked);
              v.Click(IDC_RADIO_A);
          }, [](View& v) {
              EXPECT_TRUE(ControlOf(v.Shown(), IDC_RADIO_A).checked);
              EXPECT_FALSE(ControlOf(v.Shown(), IDC_RADIO_B).checked);
              v.Click(IDCANCEL);
          }},
         IDCANCEL,
         {{IDC_RADIO_B, BN_CLICKED}, {IDC_RADIO_A, BN_CLICKED}, {IDCANCEL, BN_CLICKED}}},
        {"the close button of a dialog with a system menu cancels", IDD_PLAIN, {[](View& v) { v.Close(); }}, IDCANCEL,
         {{IDCANCEL, BN_CLICKED}}},
        {"a dialog without a system menu has no close button to press",
         IDD_TEST,
         {[](View& v) { v.Close(), v.Click(IDOK); }},
         IDOK,
         {{IDOK, BN_CLICKED}}},
    };
    for (const Case& c : cases) {
        // The log belongs to the fixture and outlives a dialog, so without this each case would
        // also see the commands of the cases before it.
        commands.clear();
        Script(c.steps);
        EXPECT_EQ(RunDialog(c.dialog), c.result) << c.what;
        EXPECT_EQ(commands, c.commands) << c.what;
    }
}

TEST_F(GtkDesktopTest, ControlsSitAtTheirTemplateRectanglesInPixels) {
    // Japanese draws with another font, so other base units; the rectangles follow them.
    for (LANGID language : {LANGID(0x0409), LANGID(0x0411)}) {
        SetUiLanguage(language);
        ShownWindow shown;
        // The layout is copied while the dialog is up, because it can't be asked for once Escape
        // has ended it.
        Script({[&](View& v) { shown = v.Shown(), v.Press(Key::Escape); }});
        RunDialog();
        SIZE base = shown.baseUnits;
        // Zero base units would shrink every expected rectangle to nothing, and the comparisons
        // below would prove little.
        ASSERT_GT(base.cx, 0);
        // Only the English font has its size fixed here. For Japanese the rectangles are checked
        // against whatever base units the window reports.
        if (language == 0x0409) {
            EXPECT_TRUE(base.cx == 6 && base.cy == 13) << "8-point dialog font: " << base.cx << "x" << base.cy;
        }
        // A base unit spans 4 dialog units across and 8 down, with fractions dropped. With 6x13
        // the client area is 196 * 6 / 4 = 294 by 110 * 13 / 8 = 178 pixels.
        EXPECT_EQ(shown.client.cx, 196 * base.cx / 4) << language;
        EXPECT_EQ(shown.client.cy, 110 * base.cy / 8) << language;
        // The test dialog's controls as the template places them (dialog units).
        const std::map<int, RECT> layout = {
            {IDC_GROUP, {24, 6, 174, 36}},   {IDC_LIGHT, {36, 18, 162, 28}},  {IDC_VERSION, {12, 60, 186, 68}},
            {IDOK, {24, 90, 84, 104}},       {IDCANCEL, {114, 90, 174, 104}}, {IDC_README, {54, 42, 144, 56}},
            {IDC_DISABLED, {0, 0, 10, 10}},  {IDC_RADIO_A, {0, 70, 20, 80}},  {IDC_RADIO_B, {30, 70, 50, 80}},
        };
        // Equal counts together with the lookup by ID below, which throws for an unknown one, keep
        // a missing or an extra control from going unnoticed.
        ASSERT_EQ(shown.controls.size(), layout.size());
        for (const ShownControl& c : shown.controls) {
            RECT du = layout.at(c.id);
            // Each edge is converted by itself, not the width and height. With 6x13, OK runs from
            // 90 * 13 / 8 = 146 to 104 * 13 / 8 = 169 and is 23 pixels high, whereas converting
            // its height of 14 units would give 22.
            RECT want{du.left * base.cx / 4, du.top * base.cy / 8, du.right * base.cx / 4, du.bottom * base.cy / 8};
            EXPECT_TRUE(c.rect.left == want.left && c.rect.top == want.top && c.rect.right == want.right &&
                        c.rect.bottom == want.bottom)
                << language << " control " << c.id << ": " << c.rect.left << "," << c.rect.top << "," << c.rect.right
                << "," << c.rect.bottom << " wanted " << want.left << "," << want.top << "," << want.right << ","
                << want.bottom;
        }
        EXPECT_EQ(ControlOf(shown, IDC_GROUP).kind, "group");
        EXPECT_EQ(ControlOf(shown, IDC_LIGHT).kind, "check");
        EXPECT_EQ(ControlOf(shown, IDC_VERSION).kind, "text");
        EXPECT_EQ(ControlOf(shown, IDOK).kind, "default-button");
        EXPECT_EQ(ControlOf(shown, IDCANCEL).kind, "button");
        EXPECT_EQ(ControlOf(shown, IDC_RADIO_A).kind, "radio");
    }
}

TEST_F(GtkDesktopTest, MessageBoxesShowTheirButtonsAndAnswerAsHeadless) {
    struct Case {
        const char* what;
        UINT type;
        Step step;
        int answer;
        std::vector<std::string> buttons;
        std::string icon;
    };
    // MB_DEFBUTTON2 makes No the default, so Enter answers No, and one Tab leads on to Cancel. In
    // a message box both keys of a step count, unlike the two Tabs in the dialog test above.
    const std::vector<Case> cases = {
        {"Enter takes the default button", MB_YESNOCANCEL | MB_DEFBUTTON2 | MB_ICONQUESTION,
         [](View& v) { v.Press(Key::Enter); }, IDNO, {"Yes", "No", "Cancel"}, "question"},
        {"Tab moves on from the default button, Space presses the button it reached", MB_YESNOCANCEL | MB_DEFBUTTON2,
         [](View& v) { v.Press(Key::Tab), v.Press(Key::Space); }, IDCANCEL, {"Yes", "No", "Cancel"}, ""},
        {"Escape answers Cancel", MB_OKCANCEL | MB_ICONWARNING, [](View& v) { v.Press(Key::Escape); }, IDCANCEL,
         {"OK", "Cancel"}, "warning"},
        {"a click on a button answers it", MB_YESNO | MB_ICONERROR, [](View& v) { v.Click(IDNO); }, IDNO,
         {"Yes", "No"}, "error"},
        {"the close button of an OK box answers OK", MB_OK | MB_ICONINFORMATION, [](View& v) { v.Close(); }, IDOK,
         {"OK"}, "information"},
    };
    for (const Case& c : cases) {
        ShownWindow shown;
        // Takes the picture before the case's own step, since that step answers the box and closes
        // it.
        Script({[&](View& v) {
            shown = v.Shown();
            c.step(v);
        }});
        EXPECT_EQ(MessageBoxW(nullptr, L"Remove the device?", L"Keyboard", c.type), c.answer) << c.what;
        EXPECT_TRUE(shown.messageBox) << c.what;
        EXPECT_EQ(shown.title, "Keyboard") << c.what;
        EXPECT_EQ(shown.text, "Remove the device?") << c.what;
        EXPECT_EQ(shown.buttons, c.buttons) << c.what;
        EXPECT_EQ(shown.icon, c.icon) << c.what;
        // Shows that the answer came from the step and was not filled in for a box that nobody
        // answered.
        EXPECT_FALSE(MessageBoxes().back().answeredByDefault) << c.what;
    }
}

TEST_F(GtkDesktopTest, AWindowSavesAsAPngOfItsSize) {
    std::string path = testing::TempDir() + "gui_window.png";
    ShownWindow shown;
    bool saved = false;
    Script({[&](View& v) {
        shown = v.Shown();
        // Saved before Escape, while there is still a window to draw.
        saved = v.SavePng(path);
        v.Press(Key::Escape);
    }});
    RunDialog();
    ASSERT_TRUE(saved);
    std::ifstream in(path, std::ios::binary);
    // A PNG starts with an 8-byte signature, then the length and type of its first chunk, 4 bytes
    // each; width and height follow at bytes 16 and 20, so 24 bytes are enough. The zeros make a
    // file that is too short fail the comparison with "PNG".
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(header + 1), 3), "PNG");
    // PNG numbers have their highest byte first: a width of 294 is stored as 00 00 01 26, which is
    // 256 + 38.
    auto be32 = [&](int at) { return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3]; };
    EXPECT_EQ(be32(16), shown.client.cx) << "as wide as the dialog";
    // The height of the title bar depends on the theme, so the picture only has to be taller than
    // the client area.
    EXPECT_GT(be32(20), shown.client.cy) << "the dialog and its title bar";
    std::remove(path.c_str());
}

// What the windows show must not depend on the machine's graphics stack: no GL driver is
// loaded into the process while a window is up (GDK would load Mesa's swrast_dri.so through
// EGL on a machine without a GPU, which the leak check then reports).
TEST_F(GtkDesktopTest, AShownWindowLoadsNoGlDriver) {
    std::vector<std::string> glModules;
    // The map of loaded modules is read inside the step because the window must be up at that
    // moment; before or after the dialog the check would say nothing about drawing.
    Script({[&](View& v) {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("_dri.so") != std::string::npos || line.find("libEGL_mesa") != std::string::npos ||
                line.find("libGLX_mesa") != std::string::npos)
                glModules.push_back(line);
        v.Press(Key::Escape);
    }});
    RunDialog();
    // The message after the check is evaluated only when it fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(glModules.empty()) << "mapped: " << glModules.front();
}

}  // namespace
