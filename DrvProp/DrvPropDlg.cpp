#include "DrvPropDlg.h"

#include <string.h>

#include "LocalText.h"
#include "NoDevDlg.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_CHK_LIGHT_LOAD, &CDrvPropDlg::OnBnClickedLightLoad)
    ON_BN_CLICKED(IDC_BTN_README, &CDrvPropDlg::OnBnClickedReadme)
END_MESSAGE_MAP()

CDrvPropDlg::CDrvPropDlg() : CDialog(IDD_DRVPROP_DIALOG), m_lightLoad(0), m_ended(FALSE) {
    memset(&m_deviceNames, 0, sizeof(m_deviceNames));
    InitDefaultSettings(&m_settings);
    m_hIcon = AfxGetApp()->LoadIconW(IDR_MAINFRAME);
}

CDrvPropDlg::~CDrvPropDlg() = default;

void CDrvPropDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Check(pDX, IDC_CHK_LIGHT_LOAD, m_lightLoad);
    DDX_Control(pDX, IDC_BTN_README, m_readmeButton);
}

BOOL CDrvPropDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // Without a unit that answers, the user sees only the no-device dialog.
    if (ProbeUnits(m_deviceNames) == 0 || !ReadSettings(m_deviceNames, m_settings)) {
        EndWithNoDevice();
        return TRUE;
    }

    WCHAR text[KVSP_TEXT_CHARS];
    LoadModelText(IDS_STR_TITLE, text, KVSP_TEXT_CHARS);
    SetWindowText(text);
    BuildVersionLine(text, KVSP_TEXT_CHARS);
    SetDlgItemText(IDC_STC_VERSION, text);
    if (CWnd* copyright = GetDlgItem(IDC_STC_COPYRIGHT)) SetCopyrightLine(copyright->m_hWnd);

    SetControlText(IDC_GRP_MIDI_IN_SETTING, IDS_GRP_MIDI_IN_TYPE);
    SetControlText(IDC_CHK_LIGHT_LOAD, IDS_BN_MIDI_IN_TYPE);
    SetControlText(IDC_BTN_README, IDS_README);
    SetControlText(IDOK, IDS_OK);
    SetControlText(IDCANCEL, IDS_CANCEL);

    // The driver takes any non-zero value as "on"; the two-state box shows it as checked.
    m_lightLoad = m_settings.MidiInLite != 0 ? 1 : 0;
    UpdateData(FALSE);

    m_readmeButton.EnableWindow(ReadmeExists());
    return TRUE;  // the focus goes to the first tab stop, the checkbox
}

void CDrvPropDlg::OnOK() {
    ApplySettings();
    if (m_ended) return;  // no unit answered: the no-device dialog has ended this one
    CDialog::OnOK();
}

void CDrvPropDlg::OnCancel() { CDialog::OnCancel(); }

void CDrvPropDlg::ApplySettings() {
    UpdateData(TRUE);
    // A checked box keeps the driver's own non-zero value, so an untouched box sends back
    // exactly what the read returned.
    if (m_lightLoad == 0) m_settings.MidiInLite = 0;
    else if (m_settings.MidiInLite == 0) m_settings.MidiInLite = 1;

    ULONG combined = KVSP_WRITE_NO_CHANGE;
    if (!WriteSettings(m_deviceNames, m_settings, &combined)) {
        EndWithNoDevice();
        return;
    }
    if (combined == KVSP_WRITE_IN_USE) {
        // The device was busy: one more try after a short pause; only a second "busy" is
        // worth telling the user.
        ::Sleep(100);
        if (!WriteSettings(m_deviceNames, m_settings, &combined)) {
            EndWithNoDevice();
            return;
        }
        if (combined == KVSP_WRITE_IN_USE) AfxMessageBox(IDS_CONF_WAVE, MB_OK | MB_ICONWARNING);
    } else if (combined == KVSP_WRITE_RECONNECT) {
        AfxMessageBox(IDS_CONF_MIDI_CABLE, MB_OK | MB_ICONWARNING);
    }
}

BOOL CDrvPropDlg::SetControlText(int nIDControl, UINT nIDString) {
    CWnd* control = GetDlgItem(nIDControl);
    WCHAR text[KVSP_TEXT_CHARS];
    if (!control || !LoadLocalText(nIDString, text, KVSP_TEXT_CHARS)) return FALSE;
    control->SetWindowText(text);
    return TRUE;
}

void CDrvPropDlg::EndWithNoDevice() {
    CDrvPropNoDevDlg noDevice;
    noDevice.DoModal();
    EndDialog(IDCANCEL);
    m_ended = TRUE;
}

void CDrvPropDlg::OnSysCommand(UINT nID, LPARAM lParam) { CDialog::OnSysCommand(nID, lParam); }

// Minimised, the dialog shows its icon in the middle of the client area.
void CDrvPropDlg::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessageW(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    int cxIcon = ::GetSystemMetrics(SM_CXICON);
    int cyIcon = ::GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    dc.DrawIcon((rect.Width() - cxIcon + 1) / 2, (rect.Height() - cyIcon + 1) / 2, m_hIcon);
}

HCURSOR CDrvPropDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

// The check state is read only when OK is pressed.
void CDrvPropDlg::OnBnClickedLightLoad() {}

void CDrvPropDlg::OnBnClickedReadme() { OpenReadme(); }
