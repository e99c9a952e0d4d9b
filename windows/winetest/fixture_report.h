// The Wine run's fixture report: named facts the stand-in modules observed while KVMD420.sys
// was loaded, run and unloaded by Wine's kernel emulation. The whole report is written again
// after every change, so it is complete whatever moment the service process ends at; the
// Windows build's script reads it from the prefix's C: drive (C:\kvmd420-fixture.txt).
// Wine only: Wine runs kernel drivers in a user process at no real IRQL, so the file is
// written from whatever routine records a fact.
#pragma once

#include <wdm.h>

// Once, before the first fact: empties the report and its file.
VOID ReportStart();
// Sets a fact to a text, a number (decimal) or a status (hexadecimal), and rewrites the file.
VOID ReportText(const char* Name, const char* Value);
VOID ReportNumber(const char* Name, LONGLONG Value);
VOID ReportStatus(const char* Name, NTSTATUS Value);
// Appends a word to a space-separated list fact.
VOID ReportAppend(const char* Name, const char* Word);

// ntoskrnl.exe's formatter, which the DDK headers do not declare.
extern "C" int __cdecl _snprintf(char* Buffer, size_t Count, const char* Format, ...);
