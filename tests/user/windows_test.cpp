// The desktop: Z order, raising, enumeration across processes, window data, minimising,
// painting and icons.
#include "kvsim/user_test.h"
#include "test_resources.h"

using namespace kvsim::user;

namespace {

class WindowsTest : public test::UserModeTest {};

// A plain callback cannot capture, so the vector travels through lParam and must outlive the
// enumeration. Titles are appended, and TRUE asks for the next window.
BOOL CALLBACK Collect(HWND hwnd, LPARAM lParam) {
    reinterpret_cast<std::vector<std::string>*>(lParam)->push_back(Narrow(WindowText(hwnd)));
    return TRUE;
}

// The handle is stored before the title is tested, so after a stop the caller's variable holds the
// window that caused it.
BOOL CALLBACK StopAtB(HWND hwnd, LPARAM lParam) {
    *reinterpret_cast<HWND*>(lParam) = hwnd;
    return WindowText(hwnd) == u"B" ? FALSE : TRUE;
}

// New windows go on top, so creating A, B, C enumerates as C, B, A. Raising A then gives A, C, B:
// the others keep their relative order.
TEST_F(WindowsTest, EnumerationFollowsZOrderAndRaising) {
    HWND a = CreateTestWindow(u"A");
    Process other;
    HWND b, c;
    {
        // Within this block windows are created on behalf of the other process. The scope ends
        // before enumeration starts, and the handles are declared outside so they stay usable.
        ProcessScope in(other);
        b = CreateTestWindow(u"B", false);  // hidden windows are enumerated too
        c = CreateTestWindow(u"C");
    }
    std::vector<std::string> order;
    ASSERT_TRUE(EnumWindows(Collect, reinterpret_cast<LPARAM>(&order)));
    EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));

    EXPECT_TRUE(BringWindowToTop(a));
    // Collect only appends, so without this the second order would follow the first in the same
    // vector.
    order.clear();
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&order));
    EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "B"}));

    // ShowWindow returns the earlier visibility, not success, so FALSE is the right answer for a
    // window created hidden.
    EXPECT_FALSE(ShowWindow(b, SW_SHOW));  // was hidden
    EXPECT_TRUE(IsWindowVisible(b));
    // Taking the foreground also raises the window, which is why B is expected first in the Z
    // order without a separate BringWindowToTop.
    EXPECT_TRUE(SetForegroundWindow(b));
    EXPECT_EQ(GetForegroundWindow(), b);
    EXPECT_EQ(TopLevelWindows().front(), b);

    HWND last = nullptr;
    EXPECT_FALSE(EnumWindows(StopAtB, reinterpret_cast<LPARAM>(&last)));  // the callback stopped it
    EXPECT_EQ(last, b);

    // Another process's title is read without a message; ending it removes its windows.
    WCHAR title[8];
    EXPECT_EQ(GetWindowTextW(c, title, 8), 1);
    EXPECT_EQ(WindowProcess(c), other.Id());
    // Ending the process destroys B, which had the foreground, and C. The foreground must then
    // pass to A, the one window left.
    other.End();
    EXPECT_FALSE(IsWindow(b));
    EXPECT_EQ(TopLevelWindows(), std::vector<HWND>{a});
    EXPECT_EQ(GetForegroundWindow(), a);

    SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_TRUE(DestroyWindow(a));
    // A missing callback is refused with an error of its own, unlike an enumeration the callback
    // stops, which also returns FALSE.
    EXPECT_FALSE(EnumWindows(nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Each closure returns true when its call gives that function's failure value. Several of these
// values, such as 0 from SendMessageW, can also be ordinary results, so the last error is what
// really shows the handle was refused.
TEST_F(WindowsTest, UnknownWindowsGiveTheWindowsError) {
    HWND bogus = reinterpret_cast<HWND>(0xDEAD0);
    // The closures capture this buffer and the rectangle by reference, so both must live until the
    // loop has run.
    WCHAR buf[4];
    RECT r;
    const std::vector<std::function<bool()>> calls = {
        [&] { return GetWindowTextW(bogus, buf, 4) == 0; },
        [&] { return SetWindowTextW(bogus, L"x") == FALSE; },
        [&] { return ShowWindow(bogus, SW_SHOW) == FALSE; },
        [&] { return BringWindowToTop(bogus) == FALSE; },
        [&] { return SetForegroundWindow(bogus) == FALSE; },
        [&] { return EnableWindow(bogus, TRUE) == FALSE; },
        [&] { return GetClientRect(bogus, &r) == FALSE; },
        [&] { return GetDlgItem(bogus, 1) == nullptr; },
        [&] { return SendMessageW(bogus, WM_CLOSE, 0, 0) == 0; },
        [&] { return GetWindowLongPtrW(bogus, GWL_STYLE) == 0; },
        [&] { return EndDialog(bogus, 1) == FALSE; },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SetLastError(0);
        EXPECT_TRUE(calls[i]()) << i;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE)) << i;
    }
    // These two are queries for which FALSE is a full answer, so they stay out of the table and no
    // error is required.
    EXPECT_FALSE(IsIconic(bogus));
    EXPECT_FALSE(IsWindow(nullptr));
}

TEST_F(WindowsTest, WindowDataAndStyles) {
    HWND w = CreateTestWindow(u"Main");
    LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    // SetWindowLongPtrW returns the value it replaces, so the old style with WS_SYSMENU still set
    // is expected here and the change shows only on the next read.
    EXPECT_EQ(SetWindowLongPtrW(w, GWL_STYLE, style & ~WS_SYSMENU), style);
    EXPECT_FALSE(GetWindowLongPtrW(w, GWL_STYLE) & WS_SYSMENU);
    SetWindowLongPtrW(w, GWLP_USERDATA, 99);
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 99);
    // Dialog slots exist only on dialogs.
    EXPECT_EQ(GetWindowLongPtrW(w, DWLP_USER), 0);
    // Zero is also a legal slot value, so only the error tells a refused index from an empty slot.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongPtrW(w, 12345), 0);

    // Minimising through the system command, restoring through ShowWindow.
    SendMessageW(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    // The minimised state must appear both in IsIconic and in the WS_MINIMIZE style bit, so code
    // reading either sees the same window.
    EXPECT_TRUE(IsIconic(w));
    EXPECT_TRUE(GetWindowLongPtrW(w, GWL_STYLE) & WS_MINIMIZE);
    ShowWindow(w, SW_SHOW);  // SW_SHOW keeps it minimised
    EXPECT_TRUE(IsIconic(w));
    ShowWindow(w, SW_RESTORE);
    EXPECT_FALSE(IsIconic(w));

    EXPECT_EQ(GetWindowTextLengthW(w), 4);
    WCHAR small[3];
    EXPECT_EQ(GetWindowTextW(w, small, 3), 2);  // truncated and terminated
    EXPECT_EQ(Narrow(W(small)), "Ma");
    EXPECT_EQ(GetWindowTextW(w, nullptr, 3), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
    EXPECT_EQ(GetSystemMetrics(SM_CYSMICON), 16);
    EXPECT_EQ(GetSystemMetrics(9999), 0);
    SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);  // a plain window closes by being destroyed
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(WindowsTest, PaintingAnIconAndSettingIcons) {
    HWND w = CreateTestWindow(u"Paint");
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TEST));
    // WM_SETICON returns the icon it replaces, which is none the first time. Big and small icons
    // have separate slots, so the small one stays null below.
    EXPECT_EQ(SendMessageW(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)), 0);
    EXPECT_EQ(WindowIcon(w, ICON_BIG), icon);
    EXPECT_EQ(SendMessageW(w, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
    EXPECT_EQ(WindowIcon(w, ICON_SMALL), nullptr);

    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(SendMessageW(w, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0), 1);
    EXPECT_TRUE(DrawIcon(dc, 5, 6, icon));
    // A refused draw must leave no trace: of the four erase and draw calls in this test, only the
    // two that succeed appear in the recorded operations.
    EXPECT_FALSE(DrawIcon(dc, 5, 6, reinterpret_cast<HICON>(0x42)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));
    EXPECT_TRUE(EndPaint(w, &ps));
    EXPECT_FALSE(DrawIcon(dc, 0, 0, icon));  // the paint context has ended
    // The first EndPaint used up the paint session, so a second one with the same structure has
    // nothing to end.
    EXPECT_FALSE(EndPaint(w, &ps));

    // The operations are kept per window and can still be read after painting ends. The size is
    // asserted first because the checks below index both entries.
    auto ops = PaintOps(w);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, PaintOp::EraseIconBackground);
    EXPECT_EQ(ops[1].kind, PaintOp::DrawIcon);
    EXPECT_EQ(ops[1].x, 5);
    EXPECT_EQ(ops[1].y, 6);
    EXPECT_EQ(ops[1].icon, icon);
    DestroyWindow(w);
}

}  // namespace
