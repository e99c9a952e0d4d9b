// Basic NT types for the host build of the simulated kernel.
// Layouts follow x64 Windows: ULONG is 32 bits, pointers and ULONG_PTR are 64 bits,
// WCHAR is 16 bits (all project code is compiled with -fshort-wchar).
// Numeric constants in these headers carry no L suffix: long is 32 bits on Windows and 64 here,
// and an unsuffixed literal has here the type (int, or unsigned int above 0x7FFFFFFF) that
// Windows gives the suffixed one, so an expression with a constant has the same type in both builds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "driverspecs.h"

// Supplies the scalar, string, list and GUID types and the status and record macros that the other
// headers build on. The scalars come first because the structures below are laid out from them.
// Assertions here and at the end stop the build if the compiler's sizes would break those layouts.
static_assert(sizeof(wchar_t) == 2, "project code must be compiled with -fshort-wchar");

#ifndef VOID
#define VOID void
#endif

typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef unsigned char UCHAR, *PUCHAR;
typedef short SHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT;
// Built on int32_t because plain long is 64 bits on LP64 hosts.
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG;
typedef int64_t LONG64, *PLONG64;
typedef uint64_t ULONG64, *PULONG64;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONG_PTR, *PLONG_PTR;
typedef uint64_t ULONG_PTR, *PULONG_PTR;
typedef ULONG_PTR SIZE_T, *PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
// One byte wide, so storing a mask result such as 0x100 truncates to 0; compare with zero first.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef UCHAR BYTE, *PBYTE;
typedef wchar_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef const wchar_t* PCWSTR, *LPCWSTR;
typedef PVOID HANDLE, *PHANDLE;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
typedef UCHAR KIRQL, *PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define FASTCALL
#define STDMETHODCALLTYPE
#define DECLSPEC_NOTHROW
#define DECLSPEC_NOVTABLE
#define FORCEINLINE inline __attribute__((always_inline))
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define ANYSIZE_ARRAY 1

// Tests the sign bit, so informational codes such as 0x40000000 pass while warnings such as
// 0x80000005 do not.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The ULONG cast keeps the shift from copying the sign: 0xC000000D >> 30 gives 3, not -1.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Needs a real array; a PWSTR would silently give 8 / 2 = 4.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
// Steps back by the field's offset in bytes, hence the PCHAR cast: a field at offset 16 and
// address 0x1010 yields a record at 0x1000. A null address does not yield null unless the offset
// is 0.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)(&((type*)0)->field)))

// LowPart comes first to match little-endian order: QuadPart 0x100000002 reads as HighPart 1,
// LowPart 2. HighPart carries the sign.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Characters are Length / sizeof(WCHAR), so "abc" has Length 6. Don't rely on a terminator in
// Buffer.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
#endif
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 8 && sizeof(WCHAR) == 2, "x64 layouts");
// Two USHORTs take 4 bytes, then 4 bytes of padding align Buffer at offset 8.
static_assert(sizeof(UNICODE_STRING) == 16, "x64 UNICODE_STRING");
static_assert(sizeof(LIST_ENTRY) == 16, "x64 LIST_ENTRY");
static_assert(sizeof(GUID) == 16, "GUID");
