// CWnd: the handle maps, message dispatch through the maps, data exchange and the paint
// context.
#include "afximpl.h"

#include <map>
#include <memory>

namespace {

// Objects attached to windows, and temporary objects for windows that have none.
std::map<HWND, CWnd*>& PermanentMap() {
    // A function-local static is built on first call, so a window object attached during another
    // file's static initialisation still finds a constructed map.
    static std::map<HWND, CWnd*> map;
    return map;
}

std::map<HWND, std::unique_ptr<CWnd>>& TemporaryMap() {
    // The map owns these objects: erasing an entry deletes its CWnd, so pointers from FromHandle
    // must not be kept across a sweep.
    static std::map<HWND, std::unique_ptr<CWnd>> map;
    return map;
}

}  // namespace

// Drops temporary objects of windows that are gone and detaches objects whose windows are.
void AfxSweepHandleMaps() {
    for (auto it = TemporaryMap().begin(); it != TemporaryMap().end();) {
        if (::IsWindow(it->first)) {
            ++it;
        } else {
            it->second->m_hWnd = nullptr;
            // erase returns the following iterator, which is why the loop header has no increment.
            it = TemporaryMap().erase(it);
        }
    }
    for (auto it = PermanentMap().begin(); it != PermanentMap().end();) {
        if (::IsWindow(it->first)) {
            ++it;
        } else {
            // The map does not own these objects, so clearing the handle is enough, and Attach
            // will then accept the object again.
            it->second->m_hWnd = nullptr;
            it = PermanentMap().erase(it);
        }
    }
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
    auto it = PermanentMap().find(m_hWnd);
    // The identity check protects another object's entry: a temporary object, or one whose entry
    // was replaced by a later Attach, carries a handle that is not its own in this map.
    if (it != PermanentMap().end() && it->second == this) PermanentMap().erase(it);
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    auto it = PermanentMap().find(hWnd);
    return it == PermanentMap().end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd) return nullptr;
    if (CWnd* p = FromHandlePermanent(hWnd)) return p;
    // operator[] inserts an empty slot for a new handle, which the next lines fill; later calls
    // return the same object.
    auto& temp = TemporaryMap()[hWnd];
    if (!temp) {
        temp = std::make_unique<CWnd>();
        temp->m_hWnd = hWnd;
    }
    return temp.get();
}

BOOL CWnd::Attach(HWND hWndNew) {
    // An object holds one window at a time, so Detach must come before attaching to another.
    if (!hWndNew || m_hWnd) return FALSE;
    m_hWnd = hWndNew;
    PermanentMap()[hWndNew] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h) PermanentMap().erase(h);
    m_hWnd = nullptr;
    return h;
}

CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags) {
    DWORD style = GetStyle();
    // Removal comes first, so a bit named in both masks ends up set: style 5, remove 4, add 6
    // gives 1, then 7.
    DWORD newStyle = (style & ~dwRemove) | dwAdd;
    // FALSE here means that the style already had the requested value.
    if (style == newStyle) return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, (LONG_PTR)newStyle);
    if (nFlags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | nFlags);
    return TRUE;
}

int CWnd::MessageBoxW(LPCWSTR lpszText, LPCWSTR lpszCaption, UINT nType) {
    return ::MessageBoxW(m_hWnd, lpszText, lpszCaption ? lpszCaption : AfxGetAppName(), nType);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return dx.m_bFailed ? FALSE : TRUE;
}

// The low word is the ID and the high word the notification code: 0x00010002 gives ID 2, code 1.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) { return OnCmdMsg(LOWORD(wParam), HIWORD(wParam)); }

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    // A handler may send this window another message before calling Default(). Saving and
    // restoring these fields keeps Default() on the outer message after the nested one returns.
    UINT savedMsg = m_currentMsg;
    WPARAM savedW = m_currentWParam;
    LPARAM savedL = m_currentLParam;
    m_currentMsg = message;
    m_currentWParam = wParam;
    m_currentLParam = lParam;
    BOOL handled = FALSE;
    LRESULT result = 0;
    if (message == WM_COMMAND) {
        handled = OnCommand(wParam, lParam);
    } else if (const AFX_MSGMAP_ENTRY* e = FindMessageEntry(message, 0, 0)) {
        result = e->pfn(this, wParam, lParam);
        handled = TRUE;
    }
    m_currentMsg = savedMsg;
    m_currentWParam = savedW;
    m_currentLParam = savedL;
    // Written even when nothing handled the message, so a zero result has meaning only together
    // with the return value.
    if (pResult) *pResult = result;
    return handled;
}

LRESULT CWnd::Default() { return ::DefWindowProcW(m_hWnd, m_currentMsg, m_currentWParam, m_currentLParam); }

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
CPaintDC::~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }

// ---- Data exchange ----

HWND CDataExchange::PrepareCtrl(int nIDC) {
    HWND h = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    // The mark makes UpdateData return FALSE, but the remaining exchanges still run.
    if (!h) Fail();
    return h;
}

void AFXAPI DDX_Check(CDataExchange* pDX, int nIDC, int& value) {
    HWND h = pDX->PrepareCtrl(nIDC);
    if (!h) return;
    if (pDX->m_bSaveAndValidate) {
        value = (int)::SendMessageW(h, BM_GETCHECK, 0, 0);
    } else {
        // The member itself is corrected, since value is a reference: 5 becomes 0 before it is
        // sent.
        if (value < 0 || value > 2) value = 0;
        ::SendMessageW(h, BM_SETCHECK, (WPARAM)value, 0);
    }
}

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // Repeated UpdateData calls, in either direction, leave an attached control alone.
    if (rControl.m_hWnd) return;
    HWND h = pDX->PrepareCtrl(nIDC);
    if (h) rControl.Attach(h);
}
