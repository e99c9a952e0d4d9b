// Basic Windows types: BOOL, DWORD, handles, RECT and POINT, with their x64 layouts.
#pragma once

#include "winnt.h"

#ifndef RC_INVOKED
// Lays down the fixed-width integers, handle types and small structures that the other Win32
// headers build on, then the macros that pack and split message parameters. The calling-convention
// and import macros expand to nothing, so Windows-style prototypes compile as ordinary host
// functions.
typedef int BOOL, *PBOOL, *LPBOOL;
typedef uint16_t WORD, *PWORD, *LPWORD;
typedef uint32_t DWORD, *PDWORD, *LPDWORD;
typedef uint64_t DWORD64, DWORD_PTR, *PDWORD_PTR;
typedef int64_t INT_PTR, *PINT_PTR;
typedef uint64_t UINT_PTR, *PUINT_PTR;
typedef BYTE* LPBYTE;
typedef int* LPINT;
typedef LONG* LPLONG;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef float FLOAT;
typedef HANDLE* LPHANDLE;

// Gives each handle kind its own struct pointer, so passing an HICON where an HRSRC is expected
// fails to compile although both are plain pointers.
#define DECLARE_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__* name
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HRSRC);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HFONT);
DECLARE_HANDLE(HBITMAP);
DECLARE_HANDLE(HMONITOR);
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HKEY* PHKEY;
typedef DWORD COLORREF;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

// Two DWORD halves keep the alignment at 4 bytes; a single 64-bit member would shift the fields of
// WIN32_FIND_DATAW.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(WPARAM) == 8 && sizeof(LPARAM) == 8,
              "x64 Win32 base types");
static_assert(sizeof(RECT) == 16 && sizeof(POINT) == 8, "x64 RECT and POINT");
#endif  // RC_INVOKED

#define WINAPI
#define CALLBACK
#define APIENTRY
#define WINAPIV
#define WINBASEAPI
#define WINUSERAPI
#define WINADVAPI
#define SHSTDAPI_(type) type
#define MAX_PATH 260

#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b) & 0xff))) << 8))
// The low word comes first: MAKELONG(0x5678, 0x1234) is 0x12345678.
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a) & 0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
// The cast to WORD drops everything above bit 31 and the sign; cast the result to short for
// coordinates that may be negative.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))
// Passing through DWORD stops sign extension: a high word of 0x8000 gives 0x80000000, not
// 0xFFFFFFFF80000000.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))
