// Bounded 16-bit string routines (host build). Each one always terminates the destination
// when it has room for at least one character, and returns STATUS_BUFFER_OVERFLOW when the
// result was truncated, STATUS_INVALID_PARAMETER for a zero or oversized destination.
#pragma once

#include "nt/rtl.h"

#define NTSTRSAFE_MAX_CCH 2147483647
#define NTSTRSAFE_UNICODE_STRING_MAX_CCH 32767

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, size_t CchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR Dest, size_t CbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, size_t CchDest, PCWSTR Format, __builtin_va_list Args);
NTSTATUS RtlStringCchCopyW(PWSTR Dest, size_t CchDest, PCWSTR Src);
NTSTATUS RtlStringCbCopyW(PWSTR Dest, size_t CbDest, PCWSTR Src);
NTSTATUS RtlStringCchCatW(PWSTR Dest, size_t CchDest, PCWSTR Src);
NTSTATUS RtlStringCbCatW(PWSTR Dest, size_t CbDest, PCWSTR Src);
// Characters before the terminator; STATUS_INVALID_PARAMETER when none within CchMax.
NTSTATUS RtlStringCchLengthW(PCWSTR Psz, size_t CchMax, size_t* PcchLength);
NTSTATUS RtlStringCbLengthW(PCWSTR Psz, size_t CbMax, size_t* PcbLength);
