// The framework over the simulated user mode: message maps, data exchange both ways, the
// OK/Cancel defaults, painting the minimised icon, nested modal dialogs, the application
// object with its title and start, and message boxes.
#include <afxwin.h>

#include "kvsim/user_test.h"
#include "test_resources.h"

using namespace kvsim::user;

namespace {

// Drives framework dialogs, message maps, the application object and message boxes through
// scripted user input. Every test first runs the application object once with RunApp, and most
// then queue actions and call DoModal, which plays them and returns the dialog's result. CTestDlg
// counts what its handlers receive and mirrors one check box in m_light, so tests compare those
// members once the modal loop has ended. Actions play in the order queued, so they must be in
// place before the DoModal that is to consume them.
class CTestDlg : public CDialog {
public:
    // The icon comes from the application object, so one must exist before any CTestDlg is built;
    // the fixture's SetUp provides it.
    CTestDlg() : CDialog(IDD_TEST) { m_hIcon = AfxGetApp()->LoadIconW(IDI_TEST); }

    int m_light = 0;
    CButton m_readme;
    HICON m_hIcon;
    int readmeClicks = 0, lightClicks = 0, paints = 0, sysCommands = 0;
    // Makes DoDataExchange ask for a control the dialog lacks. Set it from onInit, after the first
    // exchange has succeeded.
    bool failExchange = false;
    // Called at the end of OnInitDialog, when the controls are attached but the dialog is not yet
    // visible.
    std::function<void(CTestDlg&)> onInit;

protected:
    // Serves both directions, with pDX telling which: opening copies m_light to the check box, OK
    // copies it back. Cancel never gets here, so m_light keeps its old value.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Check(pDX, IDC_LIGHT, m_light);
        DDX_Control(pDX, IDC_README, m_readme);
        if (failExchange) DDX_Check(pDX, 4711, m_light);
    }
    BOOL OnInitDialog() override {
        // The base class runs the first data exchange, which attaches m_readme. It must precede
        // onInit, which may use that control.
        CDialog::OnInitDialog();
        SetIcon(m_hIcon, TRUE);
        SetIcon(m_hIcon, FALSE);
        SetWindowText(L"Tarsel Keyboard Driver Settings");
        if (onInit) onInit(*this);
        // TRUE leaves the initial focus to the dialog manager; the exchange test expects it on
        // IDC_LIGHT.
        return TRUE;
    }
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam) {
        ++sysCommands;
        // Without this call the command would be counted but not carried out, and SC_MINIMIZE
        // would leave the window as it was.
        CDialog::OnSysCommand(nID, lParam);
    }
    afx_msg void OnPaint() {
        ++paints;
        if (IsIconic()) {
            // Built only in this branch, because its constructor begins painting; in the other
            // branch the base class must do that itself.
            CPaintDC dc(this);
            SendMessageW(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
            int cxIcon = GetSystemMetrics(SM_CXICON), cyIcon = GetSystemMetrics(SM_CYICON);
            CRect rect;
            GetClientRect(&rect);
            // The + 1 rounds an odd gap up: a client width of 37 and an icon width of 32 give (37
            // - 32 + 1) / 2 = 3.
            dc.DrawIcon((rect.Width() - cxIcon + 1) / 2, (rect.Height() - cyIcon + 1) / 2, m_hIcon);
        } else {
            CDialog::OnPaint();
        }
    }
    afx_msg HCURSOR OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }
    afx_msg void OnLight() { ++lightClicks; }
    afx_msg void OnReadme() { ++readmeClicks; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_LIGHT, &CTestDlg::OnLight)
    ON_BN_CLICKED(IDC_README, &CTestDlg::OnReadme)
END_MESSAGE_MAP()

class CTestApp : public CWinApp {
public:
    std::function<BOOL()> init;
    int helps = 0;
    // With no init set, FALSE ends the application before its message loop, so RunApp returns at
    // once and the test can open dialogs itself.
    BOOL InitInstance() override { return init ? init() : FALSE; }
    afx_msg void OnTestHelp() { ++helps; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
    ON_COMMAND(ID_HELP, &CTestApp::OnTestHelp)
    ON_COMMAND(ID_HELP + 1, &CWinApp::OnHelp)
END_MESSAGE_MAP()

class AfxTest : public test::UserModeTest {
protected:
    // The simulated user mode has to be up before the application object is built, and TearDown
    // undoes the two in reverse order.
    void SetUp() override {
        UserModeTest::SetUp();
        app = std::make_unique<CTestApp>();
    }
    void TearDown() override {
        app.reset();
        UserModeTest::TearDown();
    }
    int RunApp() { return AfxWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOWNORMAL); }
    std::unique_ptr<CTestApp> app;
};

TEST_F(AfxTest, ApplicationStartsAndTakesItsTitleFromTheStringTable) {
    bool ran = false;
    app->init = [&] {
        // A return value of 0 alone would not prove that InitInstance ran.
        ran = true;
        EXPECT_EQ(AfxGetApp(), app.get());
        EXPECT_EQ(Narrow(W(AfxGetAppName())), " ");
        EXPECT_EQ(AfxGetResourceHandle(), GetModuleHandleW(nullptr));
        return FALSE;
    };
    EXPECT_EQ(RunApp(), 0);
    EXPECT_TRUE(ran);
    CTestApp named;  // a later application object replaces the first
    EXPECT_EQ(AfxGetApp(), &named);
}

TEST_F(AfxTest, DataExchangeBothWaysAndOkCancel) {
    RunApp();
    struct Case {
        const char* what;
        int initial;
        std::vector<Action> script;
        INT_PTR result;
        int after;
    };
    const std::vector<Case> cases = {
        {"the member sets the check box; Enter reads it back", 1, {PressEnter()}, IDOK, 1},
        {"a click clears it; OK saves", 1, {Click(IDC_LIGHT), Click(IDOK)}, IDOK, 0},
        {"a click sets it; Enter saves", 0, {Click(IDC_LIGHT), PressEnter()}, IDOK, 1},
        {"Escape forgets the change", 0, {Click(IDC_LIGHT), PressEscape()}, IDCANCEL, 0},
    };
    for (const Case& c : cases) {
        CTestDlg dlg;
        dlg.m_light = c.initial;
        // Queued ahead of the script, so it sees the check box as the first exchange left it,
        // before any click.
        Queue(Inspect([&](Screen& s) {
            EXPECT_EQ(s.Checked(IDC_LIGHT), c.initial == 1) << c.what;
            EXPECT_EQ(s.FocusId(), IDC_LIGHT) << c.what;
        }));
        for (const Action& a : c.script) Queue(a);
        EXPECT_EQ(dlg.DoModal(), c.result) << c.what;
        EXPECT_EQ(dlg.m_light, c.after) << c.what;
        EXPECT_EQ(dlg.m_hWnd, nullptr);
        EXPECT_EQ(dlg.m_readme.m_hWnd, nullptr) << "controls are detached when the dialog ends";
    }
}

TEST_F(AfxTest, MessageMapsRouteNotificationsPaintingAndCommands) {
    RunApp();
    CTestDlg dlg;
    dlg.onInit = [](CTestDlg& d) {
        d.m_readme.EnableWindow(FALSE);
        // ModifyStyle returns nonzero only when the style really changes, which is why the same
        // removal succeeds once and then fails.
        EXPECT_TRUE(d.ModifyStyle(0, WS_SYSMENU, SWP_FRAMECHANGED));
        EXPECT_TRUE(d.GetStyle() & WS_SYSMENU);
        EXPECT_TRUE(d.ModifyStyle(WS_SYSMENU, 0));
        EXPECT_FALSE(d.ModifyStyle(WS_SYSMENU, 0));  // nothing to change
    };
    Queue([&](Screen& s) {
        EXPECT_EQ(Narrow(s.Title()), "Tarsel Keyboard Driver Settings");
        EXPECT_FALSE(s.Enabled(IDC_README));
        EXPECT_FALSE(s.Style(0) & WS_SYSMENU);
        EXPECT_FALSE(GetWindowLongPtrW(s.Window(), GWL_STYLE) & WS_SYSMENU);
        EXPECT_EQ(WindowIcon(s.Window(), ICON_BIG), dlg.m_hIcon);
        EXPECT_EQ(WindowIcon(s.Window(), ICON_SMALL), dlg.m_hIcon);
        s.Click(IDC_README);  // disabled: nothing
        // Enabling the control lets the next click through, so of the two clicks on IDC_README
        // only the second is counted.
        EnableWindow(s.Control(IDC_README), TRUE);
        s.Click(IDC_README);
        s.Click(IDC_LIGHT);
        EXPECT_EQ(s.Send(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(dlg.m_hIcon));

        s.Paint();  // not minimised: the default painting, nothing drawn
        EXPECT_TRUE(PaintOps(s.Window()).empty());
        s.SysCommand(SC_MINIMIZE);  // the handler passes it on to the default: minimised
        EXPECT_TRUE(IsIconic(s.Window()));
        s.Paint();
        auto ops = PaintOps(s.Window());
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].kind, PaintOp::EraseIconBackground);
        RECT client;
        GetClientRect(s.Window(), &client);
        // Repeats the centring sum from OnPaint with an icon size of 32.
        EXPECT_EQ(ops[1].x, (client.right - 32 + 1) / 2);
        EXPECT_EQ(ops[1].y, (client.bottom - 32 + 1) / 2);
        EXPECT_EQ(ops[1].icon, dlg.m_hIcon);
        s.SysCommand(SC_RESTORE);

        // Commands the dialog does not map reach the application object.
        s.Send(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
        // Mapped to the handler inherited from CWinApp, so it does not add to helps.
        s.Send(WM_COMMAND, MAKEWPARAM(ID_HELP + 1, 0), 0);
        s.Send(WM_COMMAND, MAKEWPARAM(4242, 0), 0);  // nobody's: ignored
    });
    Queue(PressEscape());
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.readmeClicks, 1);
    EXPECT_EQ(dlg.lightClicks, 1);
    // One for each explicit Paint call, before and after minimising; showing and restoring the
    // dialog add none.
    EXPECT_EQ(dlg.paints, 2);
    EXPECT_EQ(dlg.sysCommands, 2);
    EXPECT_EQ(app->helps, 1);
}

TEST_F(AfxTest, FailedExchangeKeepsTheDialogOpen) {
    RunApp();
    CTestDlg dlg;
    dlg.onInit = [](CTestDlg& d) { d.failExchange = true; };
    Queue(PressEnter());  // OnOK: the exchange fails (no control 4711), the dialog stays
    Queue(Inspect([](Screen& s) { EXPECT_TRUE(IsWindow(s.Window())); }, PressEscape()));
    // IDCANCEL shows that Escape ended the dialog; had Enter closed it, the result would be IDOK.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(AfxTest, NestedDialogFromInitEndsTheOuterUnseen) {
    RunApp();
    CTestDlg outer;
    bool innerShown = false;
    outer.onInit = [&](CTestDlg& d) {
        CTestDlg inner;
        // Queued while the outer dialog is still initialising, so the inner DoModal below plays
        // it.
        Queue(Inspect([&](Screen& s) {
            innerShown = true;
            EXPECT_EQ(GetParent(s.Window()), d.m_hWnd);
            EXPECT_FALSE(IsWindowVisible(d.m_hWnd));
        }, PressEnter()));
        EXPECT_EQ(inner.DoModal(), IDOK);
        // Ending the dialog during its own initialisation makes the outer DoModal return without
        // ever showing it.
        d.EndDialog(IDCANCEL);
    };
    EXPECT_EQ(outer.DoModal(), IDCANCEL);
    EXPECT_TRUE(innerShown);
    EXPECT_TRUE(TopLevelWindows().empty());
}

TEST_F(AfxTest, MessageBoxesUseTheApplicationTitle) {
    RunApp();
    CTestDlg dlg;
    // This call blocks inside the action until the box closes, so the next queued action is the
    // one that inspects and answers it.
    Queue([](Screen&) { AfxMessageBox(IDS_README_NAME, MB_OK | MB_ICONWARNING); });
    Queue(Inspect([](Screen& s) { EXPECT_TRUE(s.IsMessageBox()); }, Answer(IDOK)));
    Queue([&](Screen& s) {
        // The null caption falls back to the application title. With no answer waiting in the
        // queue, the box is answered by default.
        dlg.MessageBox(L"From the dialog", nullptr, MB_OK | MB_ICONINFORMATION);  // nothing queued for it
        s.PressEscape();
    });
    // Selects the language of the readme name expected below; it must come before DoModal, since
    // the string is loaded when the box opens.
    SetUiLanguage(0x0407);
    dlg.DoModal();
    const auto& boxes = MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(Narrow(boxes[0].caption), " ");
    EXPECT_EQ(Narrow(boxes[0].text), "Readme\\Readme_DE.htm");
    EXPECT_EQ(boxes[0].icon(), static_cast<UINT>(MB_ICONWARNING));
    EXPECT_EQ(boxes[0].buttons(), static_cast<UINT>(MB_OK));
    EXPECT_FALSE(boxes[0].answeredByDefault);
    EXPECT_NE(boxes[0].owner, nullptr);  // over the running dialog
    EXPECT_EQ(Narrow(boxes[1].caption), " ");
    EXPECT_TRUE(boxes[1].answeredByDefault);
}

}  // namespace
