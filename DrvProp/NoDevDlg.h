// The no-device dialog (IDD_NODEV_DIALOG): asks the user to connect the device and start the
// program again, and offers the README.
#pragma once

#include <afxwin.h>

class CDrvPropNoDevDlg : public CDialog {
public:
    CDrvPropNoDevDlg();
    ~CDrvPropNoDevDlg() override;

protected:
    BOOL OnInitDialog() override;
    afx_msg void OnBnClickedReadme();

    HICON m_hIcon;

    DECLARE_MESSAGE_MAP()
};
