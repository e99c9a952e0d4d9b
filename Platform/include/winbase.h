// kernel32: files and device I/O control, handles and last error, mutexes, waiting,
// file search, resources, modules, language and the lstr* string routines.
#pragma once

#include "windef.h"
#include "winerror.h"

// Declares the part of kernel32 that user-mode code builds against: constants, the structures
// passed across the API, C-linkage prototypes and the macros that map unsuffixed names to the wide
// versions. Structure sizes are asserted at compile time, because callers and the implementation
// exchange them as raw memory. Under RC_INVOKED everything from INVALID_HANDLE_VALUE onward
// disappears, which leaves only numeric macros for resource scripts.
#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_OVERLAPPED       0x40000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

#define INFINITE       0xFFFFFFFF
#define WAIT_OBJECT_0  0x00000000
#define WAIT_ABANDONED 0x00000080
// Has the same bits as INFINITE; one is a wait result and the other a timeout argument, so the two
// don't clash.
#define WAIT_FAILED    ((DWORD)0xFFFFFFFF)

#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS   MUTANT_ALL_ACCESS

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#ifndef RC_INVOKED
// The cast through LONG_PTR widens -1 to all 64 bits. CreateFileW and FindFirstFileW fail with
// this value, whereas CreateMutexW and OpenMutexW fail with NULL, so each needs its own test.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Alignment of the pointer gives 4 + 4 padding + 8 + 4 + 4 tail padding = 24 bytes.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The size is (high << 32) | low: high 1 and low 0 mean 4 GiB.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAW LPWIN32_FIND_DATA;

static_assert(sizeof(SECURITY_ATTRIBUTES) == 24 && sizeof(OVERLAPPED) == 32, "x64 layouts");
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "x64 WIN32_FIND_DATAW");

#ifdef __cplusplus
extern "C" {
#endif

// Handles and errors.
WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode);
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);

// Device files.
WINBASEAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// Mutexes and waiting.
WINBASEAPI HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex);
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);
// Milliseconds in 32 bits wrap after about 49.7 days. Unsigned subtraction still gives the elapsed
// time: 5 - 0xFFFFFFFB = 10.
WINBASEAPI DWORD WINAPI GetTickCount(void);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void);

// File search.
WINBASEAPI HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
// Search handles are closed here, not with CloseHandle.
WINBASEAPI BOOL WINAPI FindClose(HANDLE hFindFile);

// Modules and resources.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINBASEAPI HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// Takes the type before the name, the reverse of FindResourceW; both are LPCWSTR, so the compiler
// won't notice a swap.
WINBASEAPI HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
WINBASEAPI HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI LPVOID WINAPI LockResource(HGLOBAL hResData);
WINBASEAPI DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI BOOL WINAPI FreeResource(HGLOBAL hResData);

// Language.
WINBASEAPI LANGID WINAPI GetUserDefaultUILanguage(void);
WINBASEAPI LANGID WINAPI GetSystemDefaultUILanguage(void);

// Strings.
WINBASEAPI int WINAPI lstrlenW(LPCWSTR lpString);
WINBASEAPI LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
// iMaxLength counts the terminator: copying "abcdef" with 4 yields "abc".
WINBASEAPI LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
WINBASEAPI LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

#ifdef __cplusplus
}
#endif

// The C runtime's wide formatting (declared by <stdio.h> on Windows), which the host's C
// library lacks; the simulated kernel's runtime provides it.
int _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...);
// Stands outside the extern "C" block, so in C++ the definition must have C++ linkage too. The
// builtin list type spares this header <stdarg.h>.
int _vsnwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, __builtin_va_list Args);

// These are plain text substitutions, so they also rename any member or function that shares one
// of these names.
#define CreateFile CreateFileW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define GetModuleHandle GetModuleHandleW
#define FindResource FindResourceW
#define FindResourceEx FindResourceExW
#define lstrlen lstrlenW
#define lstrcpy lstrcpyW
#define lstrcpyn lstrcpynW
#define lstrcat lstrcatW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
#endif  // RC_INVOKED
