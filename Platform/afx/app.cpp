// CWinApp, the program's start (AfxWinMain) and the application-wide helpers.
#include "afximpl.h"

namespace {

// Set by the CWinApp constructor, so a global application object is registered before AfxWinMain
// looks for it.
CWinApp* g_app = nullptr;

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppNameGiven(lpszAppName) {
    m_pszAppName = lpszAppName;
    g_app = this;
}

CWinApp::~CWinApp() {
    // Cleared only when it still points here, so destroying one object does not unregister another
    // constructed later.
    if (g_app == this) g_app = nullptr;
}

// Has to run before InitInstance: resource lookups use m_hInstance. A name given to the
// constructor wins over the title string.
void CWinApp::SetCurrentHandles(HINSTANCE hInstance, LPWSTR lpCmdLine, int nCmdShow) {
    m_hInstance = hInstance;
    m_lpCmdLine = lpCmdLine;
    m_nCmdShow = nCmdShow;
    if (m_pszAppNameGiven) {
        m_pszAppName = m_pszAppNameGiven;
        return;
    }
    // The result is a character count, so a title of a single blank gives 1 and is kept; only a
    // missing or empty string takes the fallback.
    if (::LoadStringW(hInstance, AFX_IDS_APP_TITLE, m_szAppName, 256) <= 0) {
        // No title string: the module's name serves.
        ::lstrcpynW(m_szAppName, L"Application", 256);
    }
    m_pszAppName = m_szAppName;
}

int CWinApp::DoMessageBox(LPCWSTR lpszPrompt, UINT nType, UINT nIDPrompt) {
    // The innermost modal dialog owns the box and is disabled while it is open; the main window
    // serves only when no dialog is running.
    HWND owner = nullptr;
    if (CDialog* active = AfxActiveModalDialog()) owner = active->m_hWnd;
    else if (m_pMainWnd) owner = m_pMainWnd->m_hWnd;
    return ::MessageBoxW(owner, lpszPrompt, AfxGetAppName(), nType);
}

HICON CWinApp::LoadIconW(UINT nIDResource) const {
    return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

HICON CWinApp::LoadIconW(LPCWSTR lpszResourceName) const {
    return ::LoadIconW(AfxGetResourceHandle(), lpszResourceName);
}

CWinApp* AFXAPI AfxGetApp() { return g_app; }

HINSTANCE AFXAPI AfxGetInstanceHandle() {
    // Until SetCurrentHandles has stored a handle, the executable's own module handle serves.
    return g_app && g_app->m_hInstance ? g_app->m_hInstance : ::GetModuleHandleW(nullptr);
}

HINSTANCE AFXAPI AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

CWnd* AFXAPI AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

LPCWSTR AFXAPI AfxGetAppName() { return g_app && g_app->m_pszAppName ? g_app->m_pszAppName : L""; }

int AFXAPI AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT nIDHelp) {
    if (g_app) return g_app->DoMessageBox(lpszText, nType, nIDHelp);
    return ::MessageBoxW(nullptr, lpszText, nullptr, nType);
}

int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    WCHAR text[1024];
    if (::LoadStringW(AfxGetResourceHandle(), nIDPrompt, text, 1024) <= 0) text[0] = 0;
    // A help ID of -1 means none was given, and the prompt's ID takes its place.
    return AfxMessageBox(text, nType, nIDHelp == (UINT)-1 ? nIDPrompt : nIDHelp);
}

int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    app->SetCurrentHandles(hInstance, lpCmdLine, nCmdShow);
    if (!app->InitApplication()) return app->ExitInstance();
    // FALSE skips Run, and the exit code comes from ExitInstance. A program whose whole work is a
    // modal dialog inside InitInstance ends this way.
    if (!app->InitInstance()) {
        if (app->m_pMainWnd) app->m_pMainWnd = nullptr;
        return app->ExitInstance();
    }
    return app->Run();
}
