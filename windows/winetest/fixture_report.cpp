// See fixture_report.h.
#include "fixture_report.h"

namespace {

constexpr ULONG kMaxFacts = 32;
constexpr ULONG kNameChars = 32;
constexpr ULONG kValueChars = 512;
// The 2 covers '=' and the line end, giving 32 * 290 = 9280 characters. Full facts use at most 31
// + 255 + 2 = 288 each, 9216 in all, which leaves 64 for the overflow line.
constexpr ULONG kFileChars = kMaxFacts * (kNameChars + kValueChars + 2);

struct Fact {
    char Name[kNameChars];
    char Value[kValueChars];
};

// The facts in the order they were first set. Guarded by ReportLock: the driver's load and
// unload run one after the other, but the stand-ins' routines may be called from any thread.
Fact Facts[kMaxFacts];
ULONG FactCount = 0;
// Set when a fact did not fit; the report then says so, and the script fails on it.
BOOLEAN Overflow = FALSE;
KSPIN_LOCK ReportLock;  // not a kernel mutex, for the reason driver_watch.cpp gives
char FileText[kFileChars];

// Room includes the terminator and must be at least 1. With Room 4, "abcde" is stored as "abc" and
// Overflow is set.
VOID CopyText(char* To, ULONG Room, const char* From) {
    ULONG at = 0;
    while (From[at] != 0 && at + 1 < Room) {
        To[at] = From[at];
        ++at;
    }
    To[at] = 0;
    if (From[at] != 0) Overflow = TRUE;
}

// Returns null once 32 different names are in use. Names must fit in 31 characters, because the
// lookup compares against the stored copy.
Fact* FindOrAdd(const char* Name) {
    for (ULONG i = 0; i < FactCount; ++i) {
        if (strcmp(Facts[i].Name, Name) == 0) return &Facts[i];
    }
    if (FactCount == kMaxFacts) {
        Overflow = TRUE;
        return nullptr;
    }
    Fact* fact = &Facts[FactCount++];
    CopyText(fact->Name, kNameChars, Name);
    fact->Value[0] = 0;
    return fact;
}

// Replaces the file with the current facts, one "name=value" line each.
VOID WriteFileLocked() {
    ULONG length = 0;
    for (ULONG i = 0; i < FactCount; ++i) {
        const int written = _snprintf(FileText + length, kFileChars - length, "%s=%s\n", Facts[i].Name, Facts[i].Value);
        // _snprintf returns a negative number when the text does not fit, and the full count
        // without a terminator when it fits exactly. Both mean there is no room left.
        if (written < 0 || static_cast<ULONG>(written) >= kFileChars - length) {
            Overflow = TRUE;
            break;
        }
        length += static_cast<ULONG>(written);
    }
    // Written last so that it also reports an overflow found in the loop above. The line is 11
    // characters long, and the test for 16 leaves space for its terminator.
    if (Overflow && length + 16 < kFileChars) {
        CopyText(FileText + length, kFileChars - length, "overflow=1\n");
        length += 11;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, L"\\??\\C:\\kvmd420-fixture.txt");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    // FILE_OVERWRITE_IF creates the file or empties the old one, so a shorter report leaves no old
    // text behind it. The synchronous option lets the write finish before the handle is closed.
    NTSTATUS status = ZwCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return;
    ZwWriteFile(file, nullptr, nullptr, nullptr, &io, FileText, length, nullptr, nullptr);
    ZwClose(file);
}

VOID Set(const char* Name, const char* Value, BOOLEAN Append) {
    KIRQL irql;
    KeAcquireSpinLock(&ReportLock, &irql);
    Fact* fact = FindOrAdd(Name);
    if (fact != nullptr) {
        if (!Append || fact->Value[0] == 0) {
            CopyText(fact->Value, kValueChars, Value);
        } else {
            const ULONG used = static_cast<ULONG>(strlen(fact->Value));
            if (used + 1 < kValueChars) {
                fact->Value[used] = ' ';
                CopyText(fact->Value + used + 1, kValueChars - used - 1, Value);
            } else {
                Overflow = TRUE;
            }
        }
    }
    WriteFileLocked();
    KeReleaseSpinLock(&ReportLock, irql);
}

}  // namespace

VOID ReportStart() {
    KeInitializeSpinLock(&ReportLock);
    FactCount = 0;
    Overflow = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&ReportLock, &irql);
    WriteFileLocked();
    KeReleaseSpinLock(&ReportLock, irql);
}

VOID ReportText(const char* Name, const char* Value) { Set(Name, Value, FALSE); }

VOID ReportNumber(const char* Name, LONGLONG Value) {
    // The longest value, -9223372036854775808, takes 20 characters and a terminator.
    char text[24];
    _snprintf(text, sizeof(text), "%lld", Value);
    Set(Name, text, FALSE);
}

VOID ReportStatus(const char* Name, NTSTATUS Value) {
    char text[16];
    _snprintf(text, sizeof(text), "0x%08lx", static_cast<unsigned long>(Value));
    Set(Name, text, FALSE);
}

VOID ReportAppend(const char* Name, const char* Word) { Set(Name, Word, TRUE); }
