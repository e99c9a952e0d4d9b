// user32: windows, messages, dialogs built from templates, buttons, message boxes, icons,
// strings from resources, painting and the system metrics.
#pragma once

#include "windef.h"

// Resource names and types.
#ifndef RC_INVOKED
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// Truncates the number to 16 bits and widens it with zeros, so the result lies below 0x10000,
// which is how IS_INTRESOURCE tells it from a real string. Such a value must not be dereferenced
// or passed to a string routine.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define RT_CURSOR       MAKEINTRESOURCEW(1)
#define RT_BITMAP       MAKEINTRESOURCEW(2)
#define RT_ICON         MAKEINTRESOURCEW(3)
#define RT_MENU         MAKEINTRESOURCEW(4)
#define RT_DIALOG       MAKEINTRESOURCEW(5)
#define RT_STRING       MAKEINTRESOURCEW(6)
#define RT_RCDATA       MAKEINTRESOURCEW(10)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
// A group type is its single-image type plus 11: icons 3 + 11 = 14, cursors 1 + 11 = 12. The group
// lists the available sizes, and the images themselves are separate resources.
#define RT_GROUP_ICON   MAKEINTRESOURCEW(14)
#define RT_VERSION      MAKEINTRESOURCEW(16)
#define RT_MANIFEST     MAKEINTRESOURCEW(24)
// Shares its number with IDC_ARROW; the resource type that the loading function asks for keeps
// them apart. Predefined icons are loaded with a NULL instance.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDC_ARROW       MAKEINTRESOURCEW(32512)
#define IDC_WAIT        MAKEINTRESOURCEW(32514)
#define HWND_TOP        ((HWND)0)
#define HWND_BOTTOM     ((HWND)1)
// The HWND_ values are markers for the hWndInsertAfter argument of SetWindowPos, not windows that
// can receive messages.
#define HWND_TOPMOST    ((HWND)-1)
#define HWND_NOTOPMOST  ((HWND)-2)
#define CREATEPROCESS_MANIFEST_RESOURCE_ID MAKEINTRESOURCEW(1)
#else
// Resource scripts need a bare number here, because the resource compiler can't evaluate the
// pointer casts in MAKEINTRESOURCEW.
#define CREATEPROCESS_MANIFEST_RESOURCE_ID 1
#endif
#define RT_MANIFEST_ID 24

// Messages.
#define WM_NULL            0x0000
#define WM_CREATE          0x0001
#define WM_DESTROY         0x0002
#define WM_MOVE            0x0003
#define WM_SIZE            0x0005
#define WM_ACTIVATE        0x0006
#define WM_SETFOCUS        0x0007
#define WM_KILLFOCUS       0x0008
#define WM_ENABLE          0x000A
#define WM_SETTEXT         0x000C
#define WM_GETTEXT         0x000D
#define WM_GETTEXTLENGTH   0x000E
#define WM_PAINT           0x000F
#define WM_CLOSE           0x0010
#define WM_QUIT            0x0012
#define WM_ERASEBKGND      0x0014
#define WM_SHOWWINDOW      0x0018
#define WM_ICONERASEBKGND  0x0027
#define WM_NEXTDLGCTL      0x0028
#define WM_SETFONT         0x0030
#define WM_GETFONT         0x0031
#define WM_QUERYDRAGICON   0x0037
#define WM_HELP            0x0053
#define WM_GETICON         0x007F
#define WM_SETICON         0x0080
#define WM_NCDESTROY       0x0082
#define WM_GETDLGCODE      0x0087
#define WM_KEYDOWN         0x0100
#define WM_KEYUP           0x0101
#define WM_CHAR            0x0102
// Arrives before the dialog is shown. Returning TRUE lets the dialog manager set the default
// focus; a procedure that calls SetFocus itself returns FALSE.
#define WM_INITDIALOG      0x0110
#define WM_COMMAND         0x0111
#define WM_SYSCOMMAND      0x0112
#define WM_TIMER           0x0113
// The WM_CTLCOLOR messages expect a brush as their answer. A dialog procedure returns that brush
// directly, not through DWLP_MSGRESULT.
#define WM_CTLCOLORMSGBOX  0x0132
#define WM_CTLCOLOREDIT    0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN     0x0135
#define WM_CTLCOLORDLG     0x0136
#define WM_CTLCOLORSCROLLBAR 0x0137
#define WM_CTLCOLORSTATIC  0x0138
#define WM_LBUTTONDOWN     0x0201
#define WM_LBUTTONUP       0x0202
// Values from here to 0x7FFF belong to the window class that receives them, so the same number can
// mean different things to different windows.
#define WM_USER            0x0400
#define WM_APP             0x8000

// Dialog manager messages.
#define DM_GETDEFID  (WM_USER + 0)
// Lies in the class-private range, so it has this meaning only when sent to a dialog window.
#define DM_SETDEFID  (WM_USER + 1)
// DM_GETDEFID returns this in the high word and the button identifier in the low word; a result of
// 0 means the dialog has no default button.
#define DC_HASDEFID  0x534B

// Button notifications, messages, states and styles.
#define BN_CLICKED       0
#define BN_PAINT         1
#define BN_DISABLE       4
#define BN_DOUBLECLICKED 5
#define BN_SETFOCUS      6
#define BN_KILLFOCUS     7
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK    0x00F5
#define BST_UNCHECKED     0x0000
#define BST_CHECKED       0x0001
#define BST_INDETERMINATE 0x0002
// This bit and BST_FOCUS come from BM_GETSTATE, combined with the check state, so mask with 3
// before comparing that result with BST_CHECKED.
#define BST_PUSHED        0x0004
#define BST_FOCUS         0x0008
#define BS_PUSHBUTTON      0x00000000
#define BS_DEFPUSHBUTTON   0x00000001
#define BS_CHECKBOX        0x00000002
#define BS_AUTOCHECKBOX    0x00000003
#define BS_RADIOBUTTON     0x00000004
#define BS_3STATE          0x00000005
#define BS_AUTO3STATE      0x00000006
#define BS_GROUPBOX        0x00000007
#define BS_USERBUTTON      0x00000008
#define BS_AUTORADIOBUTTON 0x00000009
#define BS_OWNERDRAW       0x0000000B
// Button types are consecutive numbers, not flags. Mask first and then compare for equality:
// BS_AUTORADIOBUTTON is 9, so testing its bit 0 would mistake it for BS_DEFPUSHBUTTON.
#define BS_TYPEMASK        0x0000000F
#define BS_LEFTTEXT        0x00000020
#define BS_TEXT            0x00000000
#define BS_LEFT            0x00000100
#define BS_RIGHT           0x00000200
// Equals BS_LEFT | BS_RIGHT, so testing for either bit alone also matches centred text.
#define BS_CENTER          0x00000300
#define BS_MULTILINE       0x00002000
// Without this style a button doesn't send its parent the focus notifications BN_SETFOCUS and
// BN_KILLFOCUS; BN_CLICKED arrives either way.
#define BS_NOTIFY          0x00004000
#define BS_FLAT            0x00008000

// Static control styles.
#define SS_LEFT         0x00000000
#define SS_CENTER       0x00000001
#define SS_RIGHT        0x00000002
#define SS_ICON         0x00000003
#define SS_TYPEMASK     0x0000001F
// Keeps an ampersand as a literal character instead of turning it into an underlined shortcut
// letter, which matters for text such as file names.
#define SS_NOPREFIX     0x00000080
#define SS_NOTIFY       0x00000100
#define SS_CENTERIMAGE  0x00000200
#define SS_SUNKEN       0x00001000

// Edit control styles.
#define ES_LEFT        0x0000
#define ES_MULTILINE   0x0004
#define ES_AUTOHSCROLL 0x0080
#define ES_READONLY    0x0800

// Window styles.
#define WS_OVERLAPPED   0x00000000
#define WS_POPUP        0x80000000
#define WS_CHILD        0x40000000
#define WS_MINIMIZE     0x20000000
#define WS_VISIBLE      0x10000000
#define WS_DISABLED     0x08000000
#define WS_CLIPSIBLINGS 0x04000000
#define WS_CLIPCHILDREN 0x02000000
#define WS_MAXIMIZE     0x01000000
// Combines WS_BORDER and WS_DLGFRAME (0x00800000 + 0x00400000), so a caption is present only if
// both bits are set.
#define WS_CAPTION      0x00C00000
#define WS_BORDER       0x00800000
#define WS_DLGFRAME     0x00400000
#define WS_VSCROLL      0x00200000
#define WS_HSCROLL      0x00100000
#define WS_SYSMENU      0x00080000
#define WS_THICKFRAME   0x00040000
#define WS_GROUP        0x00020000
#define WS_TABSTOP      0x00010000
// Reuses the bit of WS_GROUP, just as WS_MAXIMIZEBOX reuses that of WS_TABSTOP. Controls read
// these bits as group and tab stop, top-level windows as caption buttons.
#define WS_MINIMIZEBOX  0x00020000
#define WS_MAXIMIZEBOX  0x00010000
#define WS_ICONIC       WS_MINIMIZE
#define WS_CHILDWINDOW  WS_CHILD
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME  0x00000001
#define WS_EX_NOPARENTNOTIFY 0x00000004
#define WS_EX_TOPMOST        0x00000008
#define WS_EX_TRANSPARENT    0x00000020
#define WS_EX_TOOLWINDOW     0x00000080
#define WS_EX_WINDOWEDGE     0x00000100
#define WS_EX_CLIENTEDGE     0x00000200
#define WS_EX_CONTEXTHELP    0x00000400
// Makes the dialog manager descend into this window's children when it moves the focus with Tab.
#define WS_EX_CONTROLPARENT  0x00010000
#define WS_EX_STATICEDGE     0x00020000
#define WS_EX_APPWINDOW      0x00040000

// Dialog styles.
#define DS_ABSALIGN      0x01
#define DS_SYSMODAL      0x02
#define DS_3DLOOK        0x04
#define DS_FIXEDSYS      0x08
#define DS_NOFAILCREATE  0x10
#define DS_LOCALEDIT     0x20
// Changes the template's binary layout: font fields follow the title only when this bit is set, so
// a parser must test it before it looks for the first item.
#define DS_SETFONT       0x40
#define DS_MODALFRAME    0x80
#define DS_NOIDLEMSG     0x100
#define DS_SETFOREGROUND 0x200
#define DS_CONTROL       0x0400
#define DS_CENTER        0x0800
#define DS_CENTERMOUSE   0x1000
#define DS_CONTEXTHELP   0x2000
// Evaluates to 0x48. It contains DS_SETFONT, so the font fields are present with it too.
#define DS_SHELLFONT     (DS_SETFONT | DS_FIXEDSYS)

// ShowWindow commands.
#define SW_HIDE            0
#define SW_SHOWNORMAL      1
#define SW_NORMAL          1
#define SW_SHOWMINIMIZED   2
#define SW_SHOWMAXIMIZED   3
#define SW_MAXIMIZE        3
#define SW_SHOWNOACTIVATE  4
#define SW_SHOW            5
#define SW_MINIMIZE        6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA          8
#define SW_RESTORE         9
#define SW_SHOWDEFAULT     10

// Message boxes.
#define MB_OK                0x00000000
#define MB_OKCANCEL          0x00000001
#define MB_ABORTRETRYIGNORE  0x00000002
#define MB_YESNOCANCEL       0x00000003
#define MB_YESNO             0x00000004
#define MB_RETRYCANCEL       0x00000005
#define MB_CANCELTRYCONTINUE 0x00000006
#define MB_ICONHAND          0x00000010
#define MB_ICONQUESTION      0x00000020
// Its value, 0x30, contains the bits of MB_ICONHAND and MB_ICONQUESTION, so icons must be compared
// after masking with MB_ICONMASK.
#define MB_ICONEXCLAMATION   0x00000030
#define MB_ICONASTERISK      0x00000040
#define MB_ICONWARNING       MB_ICONEXCLAMATION
#define MB_ICONERROR         MB_ICONHAND
#define MB_ICONINFORMATION   MB_ICONASTERISK
#define MB_ICONSTOP          MB_ICONHAND
#define MB_DEFBUTTON1        0x00000000
#define MB_DEFBUTTON2        0x00000100
#define MB_DEFBUTTON3        0x00000200
#define MB_DEFBUTTON4        0x00000300
#define MB_APPLMODAL         0x00000000
#define MB_SYSTEMMODAL       0x00001000
#define MB_TASKMODAL         0x00002000
#define MB_HELP              0x00004000
#define MB_SETFOREGROUND     0x00010000
#define MB_TOPMOST           0x00040000
// The masks split uType into independent fields. MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 is
// 0x124, which separates into type 4, icon 0x20 and default button 0x100.
#define MB_TYPEMASK          0x0000000F
#define MB_ICONMASK          0x000000F0
#define MB_DEFMASK           0x00000F00
#define MB_MODEMASK          0x00003000

// Dialog box command IDs.
#define IDOK       1
// The dialog manager also sends this identifier for Esc and for the close box, so a dialog needs
// to handle it even without a Cancel button.
#define IDCANCEL   2
#define IDABORT    3
#define IDRETRY    4
#define IDIGNORE   5
#define IDYES      6
#define IDNO       7
#define IDCLOSE    8
#define IDHELP     9
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// System commands.
#define SC_SIZE     0xF000
#define SC_MOVE     0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
// The system uses the low four bits of wParam in WM_SYSCOMMAND internally; mask with 0xFFF0 before
// comparing with an SC_ value.
#define SC_CLOSE    0xF060
#define SC_KEYMENU  0xF100
#define SC_RESTORE  0xF120
#define SC_ICON     SC_MINIMIZE

// Window data indices.
#define GWL_WNDPROC      (-4)
#define GWL_STYLE        (-16)
#define GWL_EXSTYLE      (-20)
#define GWL_ID           (-12)
// Negative indices name fields the system keeps for every window, while indices from 0 upward are
// byte offsets into the window's extra memory.
#define GWLP_WNDPROC     (-4)
#define GWLP_HINSTANCE   (-6)
#define GWLP_HWNDPARENT  (-8)
#define GWLP_ID          (-12)
#define GWLP_USERDATA    (-21)
#define DWLP_MSGRESULT   0
// The dialog slots are byte offsets on x64: an 8-byte message result at 0, the 8-byte procedure
// pointer at 8 and the caller's own data at 16.
#define DWLP_DLGPROC     8
#define DWLP_USER        16

#define ICON_SMALL  0
#define ICON_BIG    1
#define ICON_SMALL2 2

// System metrics.
#define SM_CXSCREEN    0
#define SM_CYSCREEN    1
#define SM_CXDLGFRAME  7
#define SM_CYDLGFRAME  8
#define SM_CXICON      11
#define SM_CYICON      12
#define SM_CYCAPTION   4
#define SM_CXSMICON    49
#define SM_CYSMICON    50

// SetWindowPos flags.
#define SWP_NOSIZE         0x0001
// The SWP_NO flags make SetWindowPos ignore the matching arguments, so passing 0 for uFlags moves,
// resizes, reorders and activates the window.
#define SWP_NOMOVE         0x0002
#define SWP_NOZORDER       0x0004
#define SWP_NOREDRAW       0x0008
#define SWP_NOACTIVATE     0x0010
#define SWP_FRAMECHANGED   0x0020
#define SWP_SHOWWINDOW     0x0040
#define SWP_HIDEWINDOW     0x0080
#define SWP_NOOWNERZORDER  0x0200

// Virtual keys.
#define VK_TAB    0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE  0x20
#define VK_F1     0x70

#ifndef RC_INVOKED
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// Returns TRUE if it handled the message and FALSE to let the dialog manager act. It must not call
// DefWindowProcW; for most messages the actual result goes into DWLP_MSGRESULT.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
// Returning FALSE stops the enumeration.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);

// The members take 8 + 4 + 16 + 4 + 4 + 32 = 68 bytes, and the 8-byte alignment of the handle
// rounds that up to 72.
typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *PPAINTSTRUCT, *LPPAINTSTRUCT;
static_assert(sizeof(PAINTSTRUCT) == 72, "x64 PAINTSTRUCT");

// In-memory dialog templates are packed on 2-byte boundaries. The DIALOGEX form
// (DLGTEMPLATEEX, DLGITEMTEMPLATEEX) has no declaration in the system headers; the fixed
// heads below describe its documented binary layout. Each head is followed by
// variable-length fields: for the dialog the menu, class and title (each a 0xFFFF ordinal or
// a terminated UTF-16 string) and, with DS_SETFONT, the point size, weight, italic flag,
// character set and typeface; for each item (aligned on 4 bytes) the class, the title and a
// WORD count of creation data bytes that follow.
#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    // Positions and sizes in templates are dialog units, a quarter of the font's average character
    // width and an eighth of its height; MapDialogRect converts them to pixels.
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE, *LPDLGTEMPLATEW;
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;

// Occupies 18 bytes, which isn't a multiple of 4. The position after an item's variable fields
// must therefore be rounded up before the next head is read.
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE;

typedef struct {
    WORD dlgVer;     // 1
    // Tells the two template forms apart. Read as one DWORD, version 1 and this signature give
    // 0xFFFF0001, where a plain DLGTEMPLATE has its style.
    WORD signature;  // 0xFFFF
    DWORD helpID;
    // The extended form puts exStyle before style, the reverse of DLGTEMPLATE, so code can't share
    // offsets between the two.
    DWORD exStyle;
    DWORD style;
    WORD cDlgItems;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATEEX;

typedef struct {
    DWORD helpID;
    DWORD exStyle;
    DWORD style;
    short x;
    short y;
    short cx;
    short cy;
    // Four bytes wide here but only two in DLGITEMTEMPLATE.
    DWORD id;
} DLGITEMTEMPLATEEX;
#pragma pack(pop)
// Without the 2-byte packing both structures would be padded to 20 bytes, and a parser that steps
// by sizeof would land two bytes too far.
static_assert(sizeof(DLGTEMPLATE) == 18 && sizeof(DLGITEMTEMPLATE) == 18, "DLGTEMPLATE layout");
static_assert(sizeof(DLGTEMPLATEEX) == 26 && sizeof(DLGITEMTEMPLATEEX) == 24, "DLGTEMPLATEEX layout");
#define LPCDLGTEMPLATE LPCDLGTEMPLATEW

#ifdef __cplusplus
extern "C" {
#endif

// Dialogs.
WINUSERAPI INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                          DLGPROC lpDialogFunc, LPARAM dwInitParam);
WINUSERAPI INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate,
                                                  HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam);
// Only marks the dialog for closing; the box goes away after the dialog procedure returns. nResult
// becomes the return value of the DialogBox call that is still running.
WINUSERAPI BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
WINUSERAPI HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
WINUSERAPI int WINAPI GetDlgCtrlID(HWND hWnd);
WINUSERAPI BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
WINUSERAPI UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax);
WINUSERAPI BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
WINUSERAPI UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton);
WINUSERAPI BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect);

// Windows and messages.
WINUSERAPI LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINUSERAPI LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINUSERAPI BOOL WINAPI IsWindow(HWND hWnd);
WINUSERAPI BOOL WINAPI DestroyWindow(HWND hWnd);
WINUSERAPI HWND WINAPI GetParent(HWND hWnd);
WINUSERAPI BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString);
WINUSERAPI int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
WINUSERAPI int WINAPI GetWindowTextLengthW(HWND hWnd);
WINUSERAPI BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
WINUSERAPI BOOL WINAPI IsWindowEnabled(HWND hWnd);
WINUSERAPI BOOL WINAPI IsWindowVisible(HWND hWnd);
WINUSERAPI LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
// Returns the previous value, which may itself be 0. To detect failure, call SetLastError(0) first
// and check GetLastError when 0 comes back.
WINUSERAPI LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// Reports whether the window was visible before the call, not whether the call succeeded.
WINUSERAPI BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
WINUSERAPI BOOL WINAPI BringWindowToTop(HWND hWnd);
WINUSERAPI BOOL WINAPI SetForegroundWindow(HWND hWnd);
WINUSERAPI HWND WINAPI GetForegroundWindow(void);
WINUSERAPI BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
WINUSERAPI BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
WINUSERAPI BOOL WINAPI IsIconic(HWND hWnd);
WINUSERAPI BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
WINUSERAPI BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
WINUSERAPI HWND WINAPI SetFocus(HWND hWnd);
WINUSERAPI HWND WINAPI GetFocus(void);
WINUSERAPI int WINAPI GetSystemMetrics(int nIndex);

// Painting.
WINUSERAPI HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
// Must follow each successful BeginPaint, with the same structure. BeginPaint also validates the
// update region; a WM_PAINT handler that skips it keeps receiving the message.
WINUSERAPI BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
WINUSERAPI BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
WINUSERAPI BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon);

// Message boxes, icons and strings.
WINUSERAPI int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
WINUSERAPI HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
// String tables are stored in blocks of 16: identifier 100 is entry 4 of block 100 / 16 + 1 = 7. A
// cchBufferMax of 0 stores a pointer to the resource text in lpBuffer, and that text isn't
// necessarily terminated.
WINUSERAPI int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// Takes no buffer size; the documented output limit is 1024 characters, so the destination must
// have room for that. Variable arguments are the reason for WINAPIV instead of WINAPI.
WINUSERAPI int WINAPIV wsprintfW(LPWSTR, LPCWSTR, ...);

#ifdef __cplusplus
}
#endif

#define DialogBoxParam DialogBoxParamW
#define DialogBoxIndirectParam DialogBoxIndirectParamW
#define SetDlgItemText SetDlgItemTextW
#define GetDlgItemText GetDlgItemTextW
#define SendMessage SendMessageW
#define DefWindowProc DefWindowProcW
#define SetWindowText SetWindowTextW
#define GetWindowText GetWindowTextW
#define GetWindowTextLength GetWindowTextLengthW
#define GetWindowLongPtr GetWindowLongPtrW
#define SetWindowLongPtr SetWindowLongPtrW
#define MessageBox MessageBoxW
#define LoadIcon LoadIconW
#define LoadString LoadStringW
#define wsprintf wsprintfW
#endif  // RC_INVOKED
