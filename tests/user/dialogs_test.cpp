// The dialog manager: dialogs built from DLGTEMPLATEEX and DLGTEMPLATE resources, the modal
// loop driven by the headless user, keyboard and mouse, and message boxes.
#include <map>

#include "kvsim/user_test.h"
#include "kvsim/verifier.h"
#include "test_resources.h"

using namespace kvsim::user;

namespace {

// A dialog procedure that ends on OK and Cancel and logs the notifications it gets.
struct Log {
    std::vector<std::pair<int, int>> commands;  // (id, code)
    HWND initFocus = nullptr;
    LPARAM initParam = 0;
    bool endInInit = false;
    int destroyed = 0;
};
// TestProc uses this without a null check, so it must point at a live Log before a dialog runs.
// The fixture's SetUp sets it, which leaves the dialog's init parameter free for the tests.
Log* g_log = nullptr;

INT_PTR CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_INITDIALOG:
        g_log->initFocus = reinterpret_cast<HWND>(wParam);
        g_log->initParam = lParam;
        // 77 is neither IDOK nor IDCANCEL, so a test can tell this early end from a button press.
        if (g_log->endInInit) EndDialog(hwnd, 77);
        // TRUE leaves the focus to the dialog manager, which gives it to the control it passed in
        // wParam. The focus checks in the tests below rely on that.
        return TRUE;
    case WM_COMMAND:
        g_log->commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
        // The button's id becomes the result of the modal call. Other ids are only logged and the
        // dialog stays open, so a script can click them and carry on.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
    case WM_DESTROY:
        ++g_log->destroyed;
        return FALSE;
    default:
        return FALSE;
    }
}

// A .res file with one resource of ordinal type and name, language-neutral.
std::vector<BYTE> ResFile(WORD type, WORD name, const std::vector<BYTE>& data) {
    // The file opens with an empty 32-byte entry; the resize below fills its second half with
    // zeros. The real resource header follows it.
    std::vector<BYTE> v = {0, 0, 0, 0, 32, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0};
    v.resize(32, 0);
    // Both helpers write the low byte first, so 32 becomes the bytes 32, 0, 0, 0.
    auto put32 = [&](DWORD x) { for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(x >> (8 * i))); };
    auto put16 = [&](WORD x) { v.push_back(static_cast<BYTE>(x)); v.push_back(static_cast<BYTE>(x >> 8)); };
    put32(static_cast<DWORD>(data.size()));
    // The header size counts itself: 8 bytes for the two sizes, 8 for type and name and 16 for the
    // remaining fields make 32. Adding or dropping a field means changing this value too.
    put32(32);
    // 0xFFFF says that an ordinal follows instead of a string, once for the type and once for the
    // name.
    put16(0xFFFF); put16(type); put16(0xFFFF); put16(name);
    put32(0); put16(0x30); put16(0); put32(0); put32(0);
    // The data is padded to a multiple of 4, but the size field keeps the unpadded length: a
    // 50-byte template gets two zero bytes and is still recorded as 50.
    v.insert(v.end(), data.begin(), data.end());
    while (v.size() % 4) v.push_back(0);
    return v;
}

// Googletest builds a new fixture for each test, so the log starts empty every time and g_log is
// pointed at the new one before the test body runs.
class DialogsTest : public test::UserModeTest {
protected:
    void SetUp() override {
        UserModeTest::SetUp();
        g_log = &log;
    }
    // The call is modal and returns only when the dialog has ended, so a test must queue the
    // user's actions first. What it wants to see of the open dialog has to be checked inside a
    // queued Inspect.
    INT_PTR Run(int id = IDD_TEST, LPARAM param = 0) {
        return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), nullptr, TestProc, param);
    }
    Log log;
};

TEST_F(DialogsTest, TemplateBuildsTheControls) {
    // The checks run while the dialog is up, and the Escape given as the second argument then
    // closes it. Without a closing action the dialog would be left waiting for a user.
    Queue(Inspect([](Screen& s) {
        EXPECT_EQ(ClassName(s.Window()), u"#32770");
        EXPECT_EQ(Narrow(s.Title()), "");
        DWORD style = static_cast<DWORD>(GetWindowLongPtrW(s.Window(), GWL_STYLE));
        EXPECT_EQ(style & (WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE), WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE);
        EXPECT_FALSE(style & WS_SYSMENU);
        EXPECT_EQ(GetWindowLongPtrW(s.Window(), GWL_EXSTYLE) & WS_EX_APPWINDOW, WS_EX_APPWINDOW);

        struct Expect { int id; const char16_t* cls; DWORD type; RECT du; const char* text; };
        // The rectangles are left, top, right and bottom in dialog units, not position and size:
        // the README button at 54, 42 measuring 90 x 14 is written as 54, 42, 144, 56.
        const Expect controls[] = {
            {IDC_GROUP, u"Button", BS_GROUPBOX, {24, 6, 174, 36}, "MIDI IN Setting"},
            {IDC_LIGHT, u"Button", BS_AUTOCHECKBOX, {36, 18, 162, 28}, "Light Load"},
            {IDC_VERSION, u"Static", SS_CENTER, {12, 60, 186, 68}, "__MODEL__ Driver Ver.x.x.x"},
            {IDOK, u"Button", BS_DEFPUSHBUTTON, {24, 90, 84, 104}, "OK"},
            {IDCANCEL, u"Button", BS_PUSHBUTTON, {114, 90, 174, 104}, "Cancel"},
            {IDC_README, u"Button", BS_PUSHBUTTON, {54, 42, 144, 56}, "Show \"README\""},
        };
        for (const Expect& e : controls) {
            HWND c = s.Control(e.id);
            // A failed ASSERT returns from the lambda only, not from the test, so the checks after
            // Run() are still made.
            ASSERT_NE(c, nullptr) << e.id;
            EXPECT_EQ(ClassName(c), e.cls) << e.id;
            EXPECT_EQ(s.Style(e.id) & 0xF, e.type) << e.id;
            RECT du = WindowRectInDialogUnits(c);
            EXPECT_TRUE(du.left == e.du.left && du.top == e.du.top && du.right == e.du.right && du.bottom == e.du.bottom)
                << e.id;
            EXPECT_EQ(Narrow(s.Text(e.id)), e.text);
            EXPECT_EQ(GetDlgCtrlID(c), e.id);
        }
        EXPECT_TRUE(s.Style(IDC_LIGHT) & WS_TABSTOP);
        EXPECT_TRUE(s.Style(IDC_VERSION) & WS_GROUP);
        EXPECT_EQ(s.FocusId(), IDC_LIGHT);  // first tab stop, since WM_INITDIALOG returned TRUE
        RECT client;
        ASSERT_TRUE(GetClientRect(s.Window(), &client));
        // The template's size of 196 x 110 units describes the client area, without caption and
        // frame. The rectangle starts at 0, so its mapped right and bottom are the width and
        // height.
        RECT mapped{0, 0, 196, 110};
        ASSERT_TRUE(MapDialogRect(s.Window(), &mapped));
        EXPECT_EQ(client.right, mapped.right);
        EXPECT_EQ(client.bottom, mapped.bottom);
    }, PressEscape()));
    EXPECT_EQ(Run(IDD_TEST, 1234), IDCANCEL);
    EXPECT_EQ(log.initParam, 1234);
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_TRUE(TopLevelWindows().empty());
}

TEST_F(DialogsTest, EnterEscapeAndClicks) {
    struct Case {
        const char* what;
        std::vector<Action> script;
        INT_PTR result;
        std::vector<std::pair<int, int>> commands;
    };
    // The expected commands list every click in order, including the one that ends the dialog. In
    // the README case the click logs it once, Enter logs it again because the button has the
    // focus, and Escape adds IDCANCEL.
    const std::vector<Case> cases = {
        {"Enter presses the default button", {PressEnter()}, IDOK, {{IDOK, BN_CLICKED}}},
        {"Escape cancels", {PressEscape()}, IDCANCEL, {{IDCANCEL, BN_CLICKED}}},
        {"click on Cancel", {Click(IDCANCEL)}, IDCANCEL, {{IDCANCEL, BN_CLICKED}}},
        {"a clicked push button has the focus, so Enter presses it",
         {Click(IDC_README), PressEnter(), PressEscape()}, IDCANCEL,
         {{IDC_README, BN_CLICKED}, {IDC_README, BN_CLICKED}, {IDCANCEL, BN_CLICKED}}},
        {"a disabled button ignores the click", {Click(IDC_DISABLED), PressEnter()}, IDOK, {{IDOK, BN_CLICKED}}},
        {"Space on the focused check box clicks it", {[](Screen& s) { s.PressSpace(); }, PressEnter()}, IDOK,
         {{IDC_LIGHT, BN_CLICKED}, {IDOK, BN_CLICKED}}},
        {"the system close command cancels", {[](Screen& s) { s.SysCommand(SC_CLOSE); }}, IDCANCEL,
         {{IDCANCEL, BN_CLICKED}}},
    };
    for (const Case& c : cases) {
        // The log is cleared by assignment, so g_log goes on pointing at the same object.
        log = Log{};
        for (const Action& a : c.script) Queue(a);
        EXPECT_EQ(Run(), c.result) << c.what;
        EXPECT_EQ(log.commands, c.commands) << c.what;
        // A leftover action would be played into the next case's dialog and make that one fail
        // instead.
        EXPECT_EQ(QueuedActions(), 0u) << c.what;
    }
}

// Tab and Shift+Tab walk the enabled, visible tab stops in template order and wrap around;
// the disabled "Never" button (a tab stop too) is skipped.
TEST_F(DialogsTest, TabOrderBothWays) {
    // The lambda fills these by reference while Run() is on the stack; they are compared after it
    // returns.
    std::vector<int> forward, backward;
    Queue(Inspect([&](Screen& s) {
        EXPECT_EQ(s.FocusId(), IDC_LIGHT);
        // There are four stops, so the fifth Tab shows the wrap: from the check box to OK, Cancel,
        // README, the check box and OK again.
        for (int i = 0; i < 5; ++i) {
            s.PressTab();
            forward.push_back(s.FocusId());
        }
        // Starts where the forward walk ended, on OK. The first step back is therefore the check
        // box, and the second wraps to README.
        for (int i = 0; i < 5; ++i) {
            s.PressShiftTab();
            backward.push_back(s.FocusId());
        }
    }, PressEscape()));
    EXPECT_EQ(Run(), IDCANCEL);
    EXPECT_EQ(forward, (std::vector<int>{IDOK, IDCANCEL, IDC_README, IDC_LIGHT, IDOK}));
    EXPECT_EQ(backward, (std::vector<int>{IDC_LIGHT, IDC_README, IDCANCEL, IDOK, IDC_LIGHT}));
}

// A front end that draws with real fonts sizes the dialog from its own measure of the
// template's font; the controls follow, and MapDialogRect agrees.
TEST_F(DialogsTest, FrontEndMeasuresTheDialogFont) {
    std::vector<DialogFont> asked;
    // Stands in for a front end's font measurement: it notes each font it is asked about and
    // answers with base units of 7 x 15 pixels.
    SetDialogBaseUnitsSource([&](const DialogFont& font) {
        asked.push_back(font);
        return SIZE{7, 15};
    });
    Queue(Inspect([](Screen& s) {
        EXPECT_EQ(DialogBaseUnits(s.Window()).cx, 7);
        EXPECT_EQ(DialogBaseUnits(s.Window()).cy, 15);
        DialogFont font = WindowDialogFont(s.Window());
        EXPECT_EQ(Narrow(font.typeface), "MS Shell Dlg");
        EXPECT_EQ(font.pointSize, 8);
        RECT client;
        ASSERT_TRUE(GetClientRect(s.Window(), &client));
        // A horizontal unit is a quarter of the base width and a vertical one an eighth of the
        // base height, rounded down: 196 * 7 / 4 is 343, and 110 * 15 / 8 is 206.
        EXPECT_EQ(client.right, 196 * 7 / 4);
        EXPECT_EQ(client.bottom, 110 * 15 / 8);
        std::vector<HWND> children = ChildWindows(s.Window());
        ASSERT_EQ(children.size(), 9u);
        EXPECT_EQ(children[0], s.Control(IDC_GROUP)) << "template order";
        // Each edge is scaled by itself, not the size: left 94 and right 252 give a width of 158
        // pixels, while scaling the 90 units directly would give 157. MapDialogRect below must
        // round the same way.
        RECT readme = WindowRectInParent(s.Control(IDC_README));  // 54, 42, 90 x 14 units
        EXPECT_TRUE(readme.left == 54 * 7 / 4 && readme.top == 42 * 15 / 8 && readme.right == 144 * 7 / 4 &&
                    readme.bottom == 56 * 15 / 8);
        RECT mapped{54, 42, 144, 56};
        ASSERT_TRUE(MapDialogRect(s.Window(), &mapped));
        EXPECT_TRUE(mapped.left == readme.left && mapped.top == readme.top && mapped.right == readme.right &&
                    mapped.bottom == readme.bottom);
    }, PressEscape()));
    Run();
    // One dialog asks for its font once, although its size, its controls and MapDialogRect all
    // depend on the answer.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].weight, 0);
    EXPECT_FALSE(asked[0].italic);

    // The reset goes back to the fixed metrics: 8 points are 6 x 13 pixels.
    ResetUserMode();
    Queue(Inspect([](Screen& s) {
        EXPECT_EQ(DialogBaseUnits(s.Window()).cx, 6);
        EXPECT_EQ(DialogBaseUnits(s.Window()).cy, 13);
    }, PressEscape()));
    Run();
    // Still one: after the reset the second dialog did not consult the source.
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(DialogsTest, CheckBoxesAndRadioButtons) {
    Queue(Inspect([](Screen& s) {
        EXPECT_FALSE(s.Checked(IDC_LIGHT));
        s.Click(IDC_LIGHT);
        EXPECT_TRUE(s.Checked(IDC_LIGHT));
        EXPECT_EQ(IsDlgButtonChecked(s.Window(), IDC_LIGHT), static_cast<UINT>(BST_CHECKED));
        s.Click(IDC_LIGHT);
        EXPECT_FALSE(s.Checked(IDC_LIGHT));
        // Setting the state from code sends no WM_COMMAND, unlike a click. The expected log at the
        // end depends on this.
        CheckDlgButton(s.Window(), IDC_LIGHT, BST_CHECKED);
        EXPECT_EQ(SendMessageW(s.Control(IDC_LIGHT), BM_GETCHECK, 0, 0), BST_CHECKED);
        SendMessageW(s.Control(IDC_LIGHT), BM_SETCHECK, BST_UNCHECKED, 0);
        EXPECT_FALSE(s.Checked(IDC_LIGHT));
        // Push buttons have no check state; radio buttons of one group exclude each other.
        CheckDlgButton(s.Window(), IDOK, BST_CHECKED);
        // The CheckDlgButton call on OK had no effect, so the state reads as 0.
        EXPECT_EQ(IsDlgButtonChecked(s.Window(), IDOK), 0u);
        // A is clicked first so that the click on B has a checked button to clear.
        s.Click(IDC_RADIO_A);
        s.Click(IDC_RADIO_B);
        EXPECT_FALSE(s.Checked(IDC_RADIO_A));
        EXPECT_TRUE(s.Checked(IDC_RADIO_B));
        // Disabling takes the state away from clicks, and the focus away from the control.
        SetFocus(s.Control(IDC_LIGHT));
        EnableWindow(s.Control(IDC_LIGHT), FALSE);
        EXPECT_FALSE(s.Enabled(IDC_LIGHT));
        EXPECT_EQ(GetFocus(), nullptr);
        s.Click(IDC_LIGHT);
        EXPECT_FALSE(s.Checked(IDC_LIGHT));
    }, PressEnter()));
    // The focus was lost when the check box was disabled, yet Enter still presses the default
    // button.
    EXPECT_EQ(Run(), IDOK);
    // Only real clicks appear: two on the check box, one on each radio button and the final Enter.
    // The two state changes made from code and the click on the disabled box add nothing.
    const std::vector<std::pair<int, int>> expected = {{IDC_LIGHT, BN_CLICKED}, {IDC_LIGHT, BN_CLICKED},
                                                       {IDC_RADIO_A, BN_CLICKED}, {IDC_RADIO_B, BN_CLICKED},
                                                       {IDOK, BN_CLICKED}};
    EXPECT_EQ(log.commands, expected);
}

TEST_F(DialogsTest, EndingInInitNeverShowsTheDialog) {
    log.endInInit = true;
    bool shown = false;
    // The handler only notes that it was called. A dialog ended during WM_INITDIALOG must never
    // get as far as waiting for the user, so the flag has to stay false.
    SetIdleHandler([&](Screen&) { return shown = true; });
    EXPECT_EQ(Run(), 77);
    EXPECT_FALSE(shown);
}

TEST_F(DialogsTest, PlainDialogTemplateAndNoDefaultButton) {
    Queue(Inspect([](Screen& s) {
        EXPECT_EQ(Narrow(s.Title()), "Plain");
        EXPECT_EQ(s.Style(IDCANCEL) & WS_TABSTOP, static_cast<DWORD>(WS_TABSTOP));
        // 0 means that the template names no default button, so Enter depends on the focus alone.
        EXPECT_EQ(SendMessageW(s.Window(), DM_GETDEFID, 0, 0), 0);
        EXPECT_EQ(s.FocusId(), IDCANCEL);
        s.PressEnter();  // Enter presses the focused push button
        SetFocus(nullptr);
    }, PressEnter()));  // no default button and no focus: Enter sends IDOK
    // Both presses make TestProc call EndDialog, first with IDCANCEL and then with IDOK. The later
    // result wins, and the log shows both.
    EXPECT_EQ(Run(IDD_PLAIN), IDOK);
    EXPECT_EQ(log.commands, (std::vector<std::pair<int, int>>{{IDCANCEL, BN_CLICKED}, {IDOK, BN_CLICKED}}));
}

TEST_F(DialogsTest, BadTemplatesAndMissingScript) {
    EXPECT_EQ(Run(999), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    // A DLGTEMPLATEEX that says it has three items but ends after the header.
    const BYTE truncated[] = {1, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC8, 0x80,
                              3, 0, 0, 0, 0, 0, 50, 0, 20, 0, 0, 0, 0, 0, 0, 0};
    // An item whose class is an unknown ordinal.
    const BYTE badClass[] = {0, 0, 0xC8, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 50, 0, 20, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0x50, 0, 0, 0, 0, 1, 0, 1, 0, 10, 0, 10, 0, 1, 0, 0xFF, 0xFF, 0x99, 0,
                             0, 0, 0, 0};
    // In the pair an array becomes a plain pointer and loses its length, so the size travels with
    // it. It also gives both pairs the same type, which the loop's list needs.
    for (auto [data, size] : {std::pair{truncated, sizeof(truncated)}, std::pair{badClass, sizeof(badClass)}}) {
        std::vector<BYTE> res = ResFile(5 /* RT_DIALOG */, 7, std::vector<BYTE>(data, data + size));
        // Each bad template gets a module of its own, removed at the end of the pass, so the same
        // resource name 7 can be used again for the next one.
        HMODULE module = AddResourceModule(res.data(), res.size(), "bad_dialogs");
        ASSERT_NE(module, nullptr);
        // Cleared first, so that the error code checked below must come from this call and not
        // from an earlier failure.
        SetLastError(0);
        EXPECT_EQ(DialogBoxParamW(module, MAKEINTRESOURCEW(7), nullptr, TestProc, 0), -1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        RemoveResourceModule(module);
    }
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, nullptr, nullptr, TestProc, 0), -1);
    // The template is good here; only the parent handle is not a window, and that alone must make
    // the call fail.
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), reinterpret_cast<HWND>(0x5), TestProc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // A dialog waiting for a user with nothing to do ends with -1 and a report.
    kvsim::Verifier::Get().Expect("USER_SCRIPT_EXHAUSTED");
    EXPECT_EQ(Run(), -1);
    EXPECT_TRUE(kvsim::Verifier::Get().UnmetExpectations().empty());
    EXPECT_TRUE(TopLevelWindows().empty());

    // Answering a dialog as if it were a message box is a script error.
    kvsim::Verifier::Get().Expect("USER_SCRIPT_MISMATCH");
    Queue(Answer(IDYES));
    Queue(PressEscape());
    // The mismatched answer is reported and used up without closing the dialog; the Escape queued
    // after it does that.
    EXPECT_EQ(Run(), IDCANCEL);
}

TEST_F(DialogsTest, MessageBoxesAreRecordedAndAnswered) {
    HWND owner = CreateTestWindow(u"Owner");
    // The box is inspected while MessageBoxW is still running, the only time the owner can be seen
    // disabled. The answer that follows closes it.
    Queue(Inspect([&](Screen& s) {
        ASSERT_TRUE(s.IsMessageBox());
        EXPECT_EQ(Narrow(s.Title()), " ");
        EXPECT_EQ(TopLevelWindows().front(), s.Window());
        EXPECT_FALSE(IsWindowEnabled(owner));  // the owner is disabled while the box is up
    }, Answer(IDNO)));
    EXPECT_EQ(MessageBoxW(owner, L"Really?", L" ", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_TRUE(IsWindowEnabled(owner));

    Queue(PressEscape());
    EXPECT_EQ(MessageBoxW(owner, L"Going on", L"Cap", MB_OKCANCEL | MB_ICONWARNING), IDCANCEL);
    Queue(PressEscape());  // a lone OK button answers Escape with IDOK
    EXPECT_EQ(MessageBoxW(nullptr, L"Note", nullptr, MB_OK | MB_ICONINFORMATION), IDOK);
    // Nothing is queued, so the box takes its default: the second of Yes, No and Cancel, which is
    // No. Its record is marked answeredByDefault.
    EXPECT_EQ(MessageBoxW(nullptr, L"Default", L"Cap", MB_YESNOCANCEL | MB_DEFBUTTON2), IDNO);

    kvsim::Verifier::Get().Expect("USER_SCRIPT_MISMATCH");
    Queue(Answer(IDYES));  // no such button: reported, then the default answers
    EXPECT_EQ(MessageBoxW(nullptr, L"Only OK", L"Cap", MB_OK), IDOK);

    const auto& boxes = MessageBoxes();
    // One record for each of the five calls above, in call order, so index 3 is the box that
    // nobody answered.
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].owner, owner);
    EXPECT_EQ(Narrow(boxes[0].text), "Really?");
    EXPECT_EQ(boxes[0].icon(), static_cast<UINT>(MB_ICONQUESTION));
    EXPECT_EQ(boxes[0].buttons(), static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(boxes[1].icon(), static_cast<UINT>(MB_ICONWARNING));
    EXPECT_EQ(Narrow(boxes[2].caption), "Error");  // no caption given
    EXPECT_TRUE(boxes[3].answeredByDefault);
    EXPECT_FALSE(boxes[0].answeredByDefault);

    // A call that fails returns 0, which is no button's id, and sets the last error. Here the
    // owner is not a window; in the next call the button set is not a known one.
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x3), L"x", L"y", MB_OK), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(MessageBoxW(nullptr, L"x", L"y", 0x0F), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DestroyWindow(owner);
}

// A message box over a dialog, from the dialog's own button handler.
INT_PTR CALLBACK AskingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
    // Only the init message and OK are handled. Cancel falls through to FALSE, so Escape would not
    // end this dialog.
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // The message box runs its own loop inside this handler, and EndDialog is not called until
        // it has been answered. The button chosen there becomes the dialog's result.
        EndDialog(hwnd, MessageBoxW(hwnd, L"Sure?", L" ", MB_YESNO | MB_ICONWARNING));
        return TRUE;
    }
    return FALSE;
}

TEST_F(DialogsTest, NestedMessageBoxBlocksTheDialog) {
    // The queue is shared by both windows: Enter goes to the dialog and opens the box, and the
    // next action then finds the box in front.
    Queue(PressEnter());
    Queue(Inspect([](Screen& s) {
        ASSERT_TRUE(s.IsMessageBox());
        // The box's owner is the dialog, which must be disabled until the box has been answered.
        EXPECT_FALSE(IsWindowEnabled(s.Box()->owner));
    }, Answer(IDYES)));
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, AskingProc, 0), IDYES);
    ASSERT_EQ(MessageBoxes().size(), 1u);
    EXPECT_EQ(Narrow(MessageBoxes()[0].text), "Sure?");
}

}  // namespace
