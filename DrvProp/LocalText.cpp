/*
 * Builds the dialogs' texts from string-table entries and values of the package's registry key,
 * and locates and opens the README. Raw text comes from LoadLocalText or ReadPackageValue,
 * ReplacePlaceholder fills in the model or version, and the result lands in a buffer the caller
 * owns. No state is kept between calls, so each one reads its sources afresh and no order of calls
 * is needed.
 */
#include "LocalText.h"

#include <afxwin.h>
#include <shellapi.h>

#include "ProductNames.h"
#include "resource.h"

namespace {

const WCHAR kModelPlaceholder[] = L"__MODEL__";
const WCHAR kVersionPlaceholder[] = L"__VERSION__";

// A text shorter than the prefix fails at its own terminator, so nothing past its end is read. An
// empty prefix matches everywhere.
BOOL StartsWith(LPCWSTR text, LPCWSTR prefix) {
    for (; *prefix; ++text, ++prefix)
        if (*text != *prefix) return FALSE;
    return TRUE;
}

}  // namespace

BOOL LoadLocalText(UINT id, LPWSTR text, int cchText) {
    // LoadStringW treats a size of 0 as a request for a pointer to the resource, not a copy, so it
    // must not get that far.
    if (cchText <= 0) return FALSE;
    text[0] = 0;
    return ::LoadStringW(AfxGetResourceHandle(), id, text, cchText) > 0;
}

int ReplacePlaceholder(LPCWSTR text, LPCWSTR placeholder, LPCWSTR value, LPWSTR out, int cchOut) {
    if (cchOut <= 0) return 0;
    const int placeholderLength = ::lstrlenW(placeholder);
    int n = 0;
    // Drops whatever no longer fits and keeps the last slot for the terminator: with cchOut 4,
    // "ABCDE" becomes "ABC" and the length is 3.
    auto put = [&](WCHAR c) {
        if (n < cchOut - 1) out[n++] = c;
    };
    while (*text) {
        // An empty placeholder would match without moving `text` forward, and the loop would never
        // end.
        if (placeholderLength > 0 && StartsWith(text, placeholder)) {
            for (LPCWSTR v = value; *v; ++v) put(*v);
            text += placeholderLength;
        } else {
            put(*text++);
        }
    }
    out[n] = 0;
    return n;
}

BOOL LoadModelText(UINT id, LPWSTR text, int cchText) {
    // A separate source buffer is needed because the model name (15 characters) is longer than
    // "__MODEL__" (9); replacing in place would overwrite text not yet read.
    WCHAR raw[KVSP_TEXT_CHARS];
    if (!LoadLocalText(id, raw, KVSP_TEXT_CHARS)) {
        if (cchText > 0) text[0] = 0;
        return FALSE;
    }
    ReplacePlaceholder(raw, kModelPlaceholder, KVSP_MODEL_NAME, text, cchText);
    return TRUE;
}

void PackageKey(LPWSTR keyPath) {
    ::wsprintfW(keyPath, KVSP_PACKAGE_KEY_FORMAT, KVSP_PACKAGE_KEY_CLSID, KVSP_PACKAGE_KEY_GUID,
                KVSP_PACKAGE_KEY_LEAF);
}

BOOL ReadPackageValue(LPCWSTR name, LPWSTR text) {
    text[0] = 0;
    WCHAR keyPath[MAX_PATH];
    PackageKey(keyPath);
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size >= KVSP_PACKAGE_VALUE_BYTES) {
        ::RegCloseKey(key);
        return FALSE;
    }
    // One character more than the value may fill, so a value stored without its terminator
    // (or with an odd number of bytes) still ends in one.
    WCHAR buffer[KVSP_PACKAGE_VALUE_BYTES / 2 + 1] = {0};
    // The size is both input and output, so it is set back to the capacity. A value that has
    // meanwhile grown beyond 360 bytes fails here with ERROR_MORE_DATA.
    size = KVSP_PACKAGE_VALUE_BYTES;
    LSTATUS status = ::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) return FALSE;
    ::lstrcpynW(text, buffer, KVSP_PACKAGE_VALUE_BYTES / 2 + 1);
    return TRUE;
}

void BuildVersionLine(LPWSTR line, int cchLine) {
    line[0] = 0;
    WCHAR version[KVSP_PACKAGE_VALUE_BYTES / 2 + 1];
    if (!ReadPackageValue(L"version", version)) return;
    WCHAR pattern[KVSP_TEXT_CHARS];
    if (!LoadModelText(IDS_PROP_VER, pattern, KVSP_TEXT_CHARS)) return;
    // The version goes in last, so a "__MODEL__" inside the registry value stays as it is.
    ReplacePlaceholder(pattern, kVersionPlaceholder, version, line, cchLine);
}

void SetCopyrightLine(HWND control) {
    WCHAR copyright[KVSP_TEXT_CHARS];
    if (ReadPackageValue(L"copyright", copyright) || LoadLocalText(IDS_PROP_COPYR, copyright, KVSP_TEXT_CHARS))
        ::SetWindowTextW(control, copyright);
}

BOOL ReadmePath(LPWSTR path, int cchPath) {
    path[0] = 0;
    WCHAR folder[KVSP_PACKAGE_VALUE_BYTES / 2 + 1];
    // An empty folder would give "\name", a path at the root of the current drive.
    if (!ReadPackageValue(nullptr, folder) || folder[0] == 0) return FALSE;
    WCHAR name[MAX_PATH];
    if (!LoadLocalText(IDS_README_NAME, name, MAX_PATH)) return FALSE;
    // wsprintfW writes at most KVSP_TEXT_CHARS characters: the folder is shorter than
    // KVSP_PACKAGE_VALUE_BYTES / 2 and the name than MAX_PATH.
    WCHAR joined[KVSP_TEXT_CHARS];
    ::wsprintfW(joined, L"%s\\%s", folder, name);
    ::lstrcpynW(path, joined, cchPath);
    return TRUE;
}

BOOL ReadmeExists() {
    WCHAR path[KVSP_PATH_CHARS];
    if (!ReadmePath(path, KVSP_PATH_CHARS)) return FALSE;
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(path, &found);
    if (find == INVALID_HANDLE_VALUE) return FALSE;
    ::FindClose(find);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void OpenReadme() {
    // Tested again at the click, since the file may have gone after the dialog enabled its button.
    if (!ReadmeExists()) return;
    WCHAR path[KVSP_PATH_CHARS];
    ReadmePath(path, KVSP_PATH_CHARS);
    // The shell's answer is not examined; the dialog stays open either way.
    ::ShellExecuteW(nullptr, L"open", path, L"", L"", SW_SHOW);
}
