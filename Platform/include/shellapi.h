// shell32: opening a document with the program associated with its type.
#pragma once

#include "windef.h"

#ifndef RC_INVOKED
#ifdef __cplusplus
extern "C" {
#endif
// Returns a value greater than 32 on success.
SHSTDAPI_(HINSTANCE) ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                   LPCWSTR lpDirectory, INT nShowCmd);
#ifdef __cplusplus
}
#endif
#define ShellExecute ShellExecuteW
#endif  // RC_INVOKED

#define SE_ERR_FNF          2
#define SE_ERR_PNF          3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC      31
