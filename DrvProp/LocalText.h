// Localised texts and the README: string lookup in the user's language, the placeholders
// "__MODEL__" and "__VERSION__", the package key's values, the version and copyright lines
// and the README of the user's language.
#pragma once

#include <windows.h>

// Room for any text the program builds (string table entries are far shorter).
#define KVSP_TEXT_CHARS 1024
// A package value must be shorter than this many bytes (terminator included).
#define KVSP_PACKAGE_VALUE_BYTES 360
// README path: the package folder (shorter than KVSP_PACKAGE_VALUE_BYTES / 2), a backslash and
// the file name.
#define KVSP_PATH_CHARS 520

// The text of a string ID in the user's language; FALSE (and an empty text) when the ID has
// none there. An entry of length 0 counts as none.
BOOL LoadLocalText(UINT id, LPWSTR text, int cchText);

// Replaces every occurrence of `placeholder`, left to right, without overlap; the text put in
// is not scanned again. The result is cut at cchOut - 1 characters. Returns its length.
int ReplacePlaceholder(LPCWSTR text, LPCWSTR placeholder, LPCWSTR value, LPWSTR out, int cchOut);

// A string with every "__MODEL__" replaced by the model name; empty (FALSE) without text.
BOOL LoadModelText(UINT id, LPWSTR text, int cchText);

// The package key's path under HKEY_CLASSES_ROOT, "CLSID\{...}\KVID0420" (ProductNames.h), into
// `keyPath` of MAX_PATH characters.
void PackageKey(LPWSTR keyPath);

// A value of the package key (nullptr for the default value); FALSE when the key or value is
// missing or unreadable, or the value has KVSP_PACKAGE_VALUE_BYTES bytes or more. The type is
// not examined. `text` needs KVSP_PACKAGE_VALUE_BYTES / 2 + 1 characters; it is always
// terminated.
BOOL ReadPackageValue(LPCWSTR name, LPWSTR text);

// IDC_STC_VERSION's text: the version string with the package's version; empty when either is
// missing.
void BuildVersionLine(LPWSTR line, int cchLine);

// Sets a control to the copyright line: the package's "copyright" value (even when empty), else
// the string table's notice; with neither the control keeps its text.
void SetCopyrightLine(HWND control);

// The README of the user's language under the package folder; FALSE when there is none.
BOOL ReadmePath(LPWSTR path, int cchPath);

// TRUE when the README path names an existing file (not a folder).
BOOL ReadmeExists();

// Opens the README with the program the user's system associates with it, when it exists.
void OpenReadme();
