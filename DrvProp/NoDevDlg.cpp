#include "NoDevDlg.h"

#include "LocalText.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CDrvPropNoDevDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_README, &CDrvPropNoDevDlg::OnBnClickedReadme)
END_MESSAGE_MAP()

CDrvPropNoDevDlg::CDrvPropNoDevDlg() : CDialog(IDD_NODEV_DIALOG) { m_hIcon = AfxGetApp()->LoadIconW(IDR_MAINFRAME); }

CDrvPropNoDevDlg::~CDrvPropNoDevDlg() = default;

BOOL CDrvPropNoDevDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // No system menu, so no close box: OK and Escape end the dialog.
    ModifyStyle(WS_SYSMENU, 0);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // The title is set even without a text; it is then empty.
    WCHAR text[KVSP_TEXT_CHARS];
    LoadModelText(IDS_STR_TITLE, text, KVSP_TEXT_CHARS);
    SetWindowText(text);

    if (GetDlgItem(IDC_STC_NODEV) && LoadLocalText(IDS_MSG_NODEV, text, KVSP_TEXT_CHARS))
        SetDlgItemText(IDC_STC_NODEV, text);
    if (CWnd* readme = GetDlgItem(IDC_BTN_README)) {
        if (LoadLocalText(IDS_README, text, KVSP_TEXT_CHARS)) readme->SetWindowText(text);
        readme->EnableWindow(ReadmeExists());
    }
    if (GetDlgItem(IDOK) && LoadLocalText(IDS_OK, text, KVSP_TEXT_CHARS)) SetDlgItemText(IDOK, text);
    return TRUE;  // the focus goes to the first tab stop, OK
}

void CDrvPropNoDevDlg::OnBnClickedReadme() { OpenReadme(); }
