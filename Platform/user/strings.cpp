// kernel32's lstr* string routines. Like Windows they survive null pointers: a bad pointer
// gives 0 or NULL instead of a fault.
#include <windows.h>

namespace {

// Works on single UTF-16 units with fixed rules and no locale. The two compare routines share one
// loop, and lstrcatW is built from lstrlenW and lstrcpyW.
WCHAR Upper(WCHAR c) {
    // The second range is the Latin-1 lower case, so 0xE9 becomes 0xC9; 0xF7 is the division sign
    // and has no upper case.
    if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<WCHAR>(c - 0x20);
    return c;
}

// Null compares as an empty string, so two nulls are equal.
int Compare(LPCWSTR a, LPCWSTR b, bool ignoreCase) {
    if (!a) a = L"";
    if (!b) b = L"";
    for (;; ++a, ++b) {
        WCHAR x = ignoreCase ? Upper(*a) : *a, y = ignoreCase ? Upper(*b) : *b;
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

}  // namespace

extern "C" {

int WINAPI lstrlenW(LPCWSTR lpString) {
    if (!lpString) return 0;
    int n = 0;
    while (lpString[n]) ++n;
    return n;
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2) return nullptr;
    if (iMaxLength <= 0) return lpString1;
    int i = 0;
    // Leaves room for the terminator: a maximum of 5 copies "abcd" from "abcdef", and 1 gives an
    // empty string.
    for (; i + 1 < iMaxLength && lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    int i = 0;
    for (; lpString2[i]; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2) return nullptr;
    lstrcpyW(lpString1 + lstrlenW(lpString1), lpString2);
    return lpString1;
}

int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) { return Compare(lpString1, lpString2, false); }
int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) { return Compare(lpString1, lpString2, true); }

}  // extern "C"
