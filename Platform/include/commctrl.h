// comctl32: registration of the common-control window classes.
#pragma once

#include "windef.h"

// Groups the common-control window classes into bits, so that a program registers just the ones it
// needs. The caller ORs ICC_ values into dwICC and passes the structure to InitCommonControlsEx
// before it creates such windows.
#define ICC_LISTVIEW_CLASSES   0x00000001
#define ICC_TREEVIEW_CLASSES   0x00000002
#define ICC_BAR_CLASSES        0x00000004
#define ICC_TAB_CLASSES        0x00000008
#define ICC_UPDOWN_CLASS       0x00000010
#define ICC_PROGRESS_CLASS     0x00000020
#define ICC_HOTKEY_CLASS       0x00000040
#define ICC_ANIMATE_CLASS      0x00000080
// Sum of the eight bits above: 0x01 through 0x80 give 0xFF.
#define ICC_WIN95_CLASSES      0x000000FF
#define ICC_DATE_CLASSES       0x00000100
#define ICC_USEREX_CLASSES     0x00000200
#define ICC_COOL_CLASSES       0x00000400
#define ICC_STANDARD_CLASSES   0x00004000
#define ICC_LINK_CLASS         0x00008000

#ifndef RC_INVOKED
typedef struct tagINITCOMMONCONTROLSEX {
    // Set by the caller to sizeof(INITCOMMONCONTROLSEX), 8 bytes.
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8, "INITCOMMONCONTROLSEX");

#ifdef __cplusplus
extern "C" {
#endif
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
void WINAPI InitCommonControls(void);
#ifdef __cplusplus
}
#endif
#endif  // RC_INVOKED
