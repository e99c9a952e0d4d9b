#include "DrvProp.h"

#include <commctrl.h>

#include "DrvPropDlg.h"
#include "LocalText.h"
#include "ProductNames.h"
#include "resource.h"

namespace {

// GetWindowTextW reads at most this many characters of a window's title.
const int kWindowTitleChars = 515;

// EnumWindows callback: raises the first window whose title begins with the title text.
BOOL CALLBACK RaiseMatchingWindow(HWND hWnd, LPARAM lParam) {
    LPCWSTR titleText = reinterpret_cast<LPCWSTR>(lParam);
    WCHAR windowTitle[kWindowTitleChars + 1];
    windowTitle[0] = 0;
    ::GetWindowTextW(hWnd, windowTitle, kWindowTitleChars);
    for (int i = 0; titleText[i]; ++i)
        if (titleText[i] != windowTitle[i]) return TRUE;  // a shorter title ends at its terminator
    ::ShowWindow(hWnd, SW_SHOW);
    ::BringWindowToTop(hWnd);
    ::SetForegroundWindow(hWnd);
    return FALSE;
}

}  // namespace

CDrvPropApp theApp;

BEGIN_MESSAGE_MAP(CDrvPropApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

// No application name: the framework takes the title (a blank) from AFX_IDS_APP_TITLE.
CDrvPropApp::CDrvPropApp() = default;

CDrvPropApp::~CDrvPropApp() = default;

BOOL CDrvPropApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);

    // A running instance in this logon session: bring its window forward and end.
    HANDLE running = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, KVSP_INSTANCE_MUTEX_NAME);
    if (running) {
        ::CloseHandle(running);
        WCHAR title[KVSP_TEXT_CHARS];
        if (LoadModelText(IDS_STR_TITLE, title, KVSP_TEXT_CHARS) && title[0])
            ::EnumWindows(RaiseMatchingWindow, reinterpret_cast<LPARAM>(title));
        return FALSE;
    }

    // Held until the process ends, when the system removes it; without it the program still
    // runs, only unprotected against a second start.
    ::CreateMutexW(nullptr, FALSE, KVSP_INSTANCE_MUTEX_NAME);

    CDrvPropDlg dlg;
    FillDeviceNameTable(dlg.m_deviceNames);
    dlg.DoModal();
    return FALSE;
}
