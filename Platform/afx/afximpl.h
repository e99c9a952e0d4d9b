// Framework internals shared between its source files.
#pragma once

#include <afxwin.h>

// Forgets windows that no longer exist (temporary objects are freed, attached ones detached).
void AfxSweepHandleMaps();
// The innermost dialog that DoModal is running, or NULL.
CDialog* AfxActiveModalDialog();
