// Start-up: common controls, one instance per logon session through the instance mutex, a
// second start raising the first instance's window (or any window whose title begins with the
// program's title, if it comes first), and a program that runs without its mutex.
#include "drvprop_test.h"

namespace drvprop_test {
namespace {

const WCHAR kMutexName[] = L"org.kvmd420.Kvsp4420.exe";

class StartupTest : public DrvPropTest {
protected:
    // Runs a second start of the program in `session` from inside the first instance's
    // modal loop; returns its exit code.
    static int StartAgain(ULONG session = 1) {
        Process second(session);
        ProcessScope in(second);
        return AfxWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOWNORMAL);
    }
};

TEST_F(StartupTest, RegistersTheCommonControlsAndHoldsTheMutexWhileItRuns) {
    EXPECT_EQ(AfxGetApp(), &theApp);
    bool mutexSeen = false;
    Queue(Inspect(
        [&](Screen&) {
            Process other;
            ProcessScope in(other);
            HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName);
            mutexSeen = h != nullptr;
            if (h) CloseHandle(h);
        },
        PressEscape()));
    EXPECT_EQ(RunProgram(), 0);  // no unit: the no-device dialog
    EXPECT_TRUE(mutexSeen);
    EXPECT_EQ(CommonControlsInits(), (std::vector<std::pair<DWORD, DWORD>>{{8u, 0xFFu}}));
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName), nullptr) << "the mutex goes with the process";
}

struct RaiseCase {
    const char* what;
    bool unitAttached;         // the first instance shows the settings dialog, else the no-device one
    const char* foreignTitle;  // another program's hidden top-level window
    bool foreignFirst;         // created after the first instance's dialog, so it comes first
    bool foreignRaised;
};

class SecondStartTest : public StartupTest, public testing::WithParamInterface<RaiseCase> {};

TEST_P(SecondStartTest, RaisesTheMatchingWindowAndShowsNothing) {
    const RaiseCase& c = GetParam();
    if (c.unitAttached) units::Attach(1);
    Process otherProgram;
    HWND foreign = nullptr;
    auto createForeign = [&] {
        ProcessScope in(otherProgram);
        foreign = CreateTestWindow(Widen(c.foreignTitle), false);
    };
    if (!c.foreignFirst) createForeign();

    HWND first = nullptr;
    int secondExit = -1;
    size_t requestsBefore = 0;
    Queue(Inspect(
        [&](Screen& s) {
            first = s.Window();
            if (c.foreignFirst) createForeign();
            requestsBefore = units::Requests().size();
            Process second;
            {
                ProcessScope in(second);
                secondExit = AfxWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOWNORMAL);
                for (HWND w : TopLevelWindows()) EXPECT_NE(WindowProcess(w), second.Id()) << "the second start shows a window";
            }
            HWND raised = c.foreignRaised ? foreign : first;
            EXPECT_EQ(GetForegroundWindow(), raised);
            EXPECT_EQ(TopLevelWindows().front(), raised);
            EXPECT_TRUE(IsWindowVisible(raised));
            if (!c.foreignRaised) {
                EXPECT_FALSE(IsWindowVisible(foreign));
            }
            EXPECT_EQ(units::Requests().size(), requestsBefore) << "the second start talks to no unit";
        },
        PressEscape()));
    RunProgram(1, false);
    EXPECT_EQ(secondExit, 0);
    EXPECT_TRUE(MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondStartTest,
    testing::Values(RaiseCase{"SettingsDialog", true, "Notepad", true, false},
                    RaiseCase{"NoDeviceDialog", false, "Notepad", true, false},
                    RaiseCase{"ForeignWithTitlePrefixFirst", true, "Tarsel Keyboard Driver Settings - copy", true, true},
                    RaiseCase{"ForeignWithTitlePrefixBehind", true, "Tarsel Keyboard Driver Settings - copy", false, false},
                    RaiseCase{"ForeignWithShorterTitle", false, "Tarsel Keyboard Driver", true, false}),
    [](const testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.what); });

TEST_F(StartupTest, SecondStartMatchesTheTitleInTheUsersLanguage) {
    // A German user's second start looks for the German title: a window with the English
    // title is not raised, the first instance's is.
    SetUiLanguage(0x0407);
    Process otherProgram;
    HWND foreign;
    {
        ProcessScope in(otherProgram);
        foreign = CreateTestWindow(u"Tarsel Keyboard Driver Settings", false);
    }
    Queue(Inspect(
        [&](Screen& s) {
            ProcessScope in(otherProgram);
            SetForegroundWindow(foreign);
            EXPECT_EQ(StartAgain(), 0);
            EXPECT_EQ(GetForegroundWindow(), s.Window()) << "the German title matched the first instance";
            EXPECT_FALSE(IsWindowVisible(foreign));
        },
        PressEscape()));
    RunProgram(1, false);
}

TEST_F(StartupTest, EachLogonSessionHasItsOwnInstance) {
    int dialogs = 0;
    Queue(Inspect([&](Screen&) {
        ++dialogs;
        Queue(Inspect([&](Screen&) { ++dialogs; }, PressEscape()));
        EXPECT_EQ(StartAgain(2), 0);
        Queue(PressEscape());
    }));
    RunProgram();
    EXPECT_EQ(dialogs, 2);
}

TEST_F(StartupTest, RunsWithoutTheMutexWhenItCannotBeCreated) {
    FailMutexCreation(ERROR_ACCESS_DENIED);
    units::Attach(1);
    int dialogs = 0;
    Queue(Inspect([&](Screen& s) {
        ++dialogs;
        EXPECT_EQ(Narrow(s.Title()), kEnglishTitle);
        // Unprotected: a second start in the same session runs its own dialog.
        Queue(Inspect([&](Screen&) { ++dialogs; }, PressEscape()));
        EXPECT_EQ(StartAgain(), 0);
        Queue(PressEscape());
    }));
    RunProgram();
    EXPECT_EQ(dialogs, 2);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName), nullptr);
}

}  // namespace
}  // namespace drvprop_test
