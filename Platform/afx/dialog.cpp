// CDialog: modal dialogs from templates, run by DialogBoxParamW with AfxDlgProc routing the
// messages to the object.
#include <vector>

#include "afximpl.h"

namespace {

// A local static is built on first use, whatever the order of static initialisation. The innermost
// dialog is at the back.
std::vector<CDialog*>& ModalStack() {
    static std::vector<CDialog*> stack;
    return stack;
}

// Messages whose result a dialog procedure returns directly instead of in DWLP_MSGRESULT.
bool DirectResult(UINT message) {
    return message == WM_INITDIALOG || message == WM_QUERYDRAGICON ||
           (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC);
}

}  // namespace

CDialog* AfxActiveModalDialog() { return ModalStack().empty() ? nullptr : ModalStack().back(); }

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        CDialog* dlg = reinterpret_cast<CDialog*>(lParam);
        // DoModal passed the object as lParam. Attaching comes first because OnInitDialog already
        // needs m_hWnd; messages that arrive before WM_INITDIALOG find no object below and get the
        // default handling.
        dlg->Attach(hWnd);
        return dlg->OnInitDialog();
    }
    CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
    if (!wnd) return FALSE;
    LRESULT result = 0;
    if (!wnd->OnWndMsg(message, wParam, lParam, &result)) return FALSE;  // the dialog manager's default
    if (DirectResult(message)) return (INT_PTR)result;
    ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_lpszTemplateName(MAKEINTRESOURCEW(nIDTemplate)), m_pParentWnd(pParentWnd) {}

INT_PTR CDialog::DoModal() {
    HWND parent = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    // Must be settled before this dialog is pushed, or it would find itself as its parent. A
    // dialog started from another one's OnInitDialog is owned by that one.
    if (!parent && AfxActiveModalDialog()) parent = AfxActiveModalDialog()->m_hWnd;
    if (!parent && AfxGetMainWnd() && AfxGetMainWnd() != this) parent = AfxGetMainWnd()->GetSafeHwnd();
    ModalStack().push_back(this);
    // Returns only once the dialog has ended, or with -1 if it could not be created; the pop and
    // Detach below follow in both cases.
    INT_PTR result = ::DialogBoxParamW(AfxGetResourceHandle(), m_lpszTemplateName, parent, AfxDlgProc, (LPARAM)this);
    ModalStack().pop_back();
    Detach();
    AfxSweepHandleMaps();
    return result;
}

// The system closes the dialog only after the running handler returns, so code after this call
// still executes and must return early if it should do no more.
void CDialog::EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

// Commands the dialog does not handle go on to the application object.
BOOL CDialog::OnCmdMsg(UINT nID, int nCode) {
    // The dialog's own map chain comes first, so the application sees only commands left unhandled
    // there.
    if (CWnd::OnCmdMsg(nID, nCode)) return TRUE;
    return AfxGetApp() ? AfxGetApp()->OnCmdMsg(nID, nCode) : FALSE;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // A failed data exchange leaves the dialog open.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
