// Framework resource identifiers, usable from resource scripts and from C++.
#pragma once

#include <windows.h>

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#define AFX_IDS_APP_TITLE 0xE000  // 57344: the application's title
#define ID_HELP           0xE146  // 57670: the standard help command
#define ID_CONTEXT_HELP   0xE145
#define ID_DEFAULT_HELP   0xE147
