// KVSP420's application object: the start-up with its one-instance-per-logon-session rule.
#pragma once

#include <afxwin.h>

class CDrvPropApp : public CWinApp {
public:
    CDrvPropApp();
    ~CDrvPropApp() override;

    // Runs the program: raises a running instance's window, or runs the settings dialog.
    // Always FALSE, so the framework ends the process without a message loop.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CDrvPropApp theApp;
