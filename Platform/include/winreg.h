// advapi32: reading the registry.
#pragma once

#include "windef.h"

#ifndef RC_INVOKED
// Opens a key below a predefined root, reads its values and closes it again, with each call
// returning its error code directly instead of through the last error.
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

// The LONG cast makes the value negative, so widening sign-extends it: HKEY_LOCAL_MACHINE becomes
// 0xFFFFFFFF80000002.
#define HKEY_CLASSES_ROOT   ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER   ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE  ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS          ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#ifdef __cplusplus
extern "C" {
#endif
WINADVAPI LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                       PHKEY phkResult);
// lpcbData counts bytes, not characters: buffer size on entry, data size on return.
WINADVAPI LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                          LPBYTE lpData, LPDWORD lpcbData);
WINADVAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);
#ifdef __cplusplus
}
#endif

#define RegOpenKeyEx RegOpenKeyExW
#define RegQueryValueEx RegQueryValueExW
#endif  // RC_INVOKED
