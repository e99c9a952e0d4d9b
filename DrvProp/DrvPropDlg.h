// The settings dialog (IDD_DRVPROP_DIALOG): shows the "Light Load" setting of the first unit that
// answers, the driver's version and the copyright lines and the README button; OK writes the
// setting to every unit and tells the user what must happen before it takes effect.
#pragma once

#include <afxwin.h>

#include "DeviceAccess.h"

class CDrvPropDlg : public CDialog {
public:
    CDrvPropDlg();
    ~CDrvPropDlg() override;

    DeviceNameTable m_deviceNames;  // filled by the caller before DoModal

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    // Writes the kept record with the checkbox's setting to every unit and shows the message
    // that the combined answer calls for.
    void ApplySettings();
    // Sets a control's text from a string; FALSE (nothing changed) when either is missing.
    BOOL SetControlText(int nIDControl, UINT nIDString);
    // Runs the no-device dialog, then ends this one with IDCANCEL.
    void EndWithNoDevice();

    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnBnClickedLightLoad();
    afx_msg void OnBnClickedReadme();

    SettingsRecord m_settings;        // the record the read returned
    int m_lightLoad;                  // IDC_CHK_LIGHT_LOAD: 0 unchecked, 1 checked
    CButton m_readmeButton;
    HICON m_hIcon;
    BOOL m_ended;  // the dialog has already been ended (no unit answered the write)

    DECLARE_MESSAGE_MAP()
};
