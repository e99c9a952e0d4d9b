// Run-time library: memory and string helpers, doubly linked lists, assertions and the
// PAGED_CODE check (host build of the simulated kernel).
//
// Routines that can break a rule take a trailing call-site argument with a default value;
// callers never pass it. The verifier uses it to name the line that broke the rule.
#pragma once

#include <version>

#include "../ntdef.h"
#include "../ntstatus.h"

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace kvsim {
using Site = std::source_location;
}  // namespace kvsim
#else
// Compilers whose library lacks std::source_location (clang 14 for the fuzz targets) get the
// same interface from the builtins.
namespace kvsim {
struct Site {
    static constexpr Site current(const char* file = __builtin_FILE(),
                                  const char* function = __builtin_FUNCTION(),
                                  unsigned line = __builtin_LINE()) noexcept {
        Site s;
        s.file_ = file;
        s.function_ = function;
        s.line_ = line;
        return s;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return 0; }
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
};
}  // namespace kvsim
#endif

#define KV_SITE_ARG kvsim::Site kvSite = kvsim::Site::current()

// ---- Memory ---------------------------------------------------------------------------------

#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!__builtin_memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) RtlZeroMemory((Destination), (Length))

// Number of leading bytes that are equal.
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// ---- Counted 16-bit strings -------------------------------------------------------------------

// Points the string at a zero-terminated source (or sets it empty for NULL); no copy.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
// Copies as much as fits; NULL source gives an empty destination.
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL when the result would not fit (destination unchanged).
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);
// Decimal, or with the given base (2, 8, 10, 16); a "0x", "0o", "0b" prefix selects the base
// when Base is 0. Leading blanks and a sign are accepted.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

#define RTL_CONSTANT_STRING(s) \
    { sizeof(s) - sizeof((s)[0]), sizeof(s), const_cast<PWSTR>(s) }

// Formats into Buffer (Count characters). Supports %s and %ls (16-bit strings), %S and %hs
// (8-bit strings), %c, %d, %i, %u, %x, %X, %p, %%, with flags '-', '0', width, precision, and
// the size prefixes l, ll, I64, z. Returns the number of characters written without the
// terminator, or -1 when they do not fit (the buffer is then filled, not terminated), as the
// Windows routine does.
int _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...);
int _vsnwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, __builtin_va_list Args);

namespace kvsim {
// 16-bit string helpers under our own names (never the C library's wide functions).
size_t WideLength(const WCHAR* s);
// Case-insensitive (ASCII and Latin-1 letters) comparison of zero-terminated strings: <0, 0, >0.
int WideCompareNoCase(const WCHAR* a, const WCHAR* b);
int WideCompare(const WCHAR* a, const WCHAR* b);
}  // namespace kvsim

// ---- Doubly and singly linked lists ---------------------------------------------------------

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return Flink == Blink;
}
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    RemoveEntryList(Entry);
    return Entry;
}
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY First = ListHead->Next;
    if (First != NULL) ListHead->Next = First->Next;
    return First;
}
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// ---- Assertions and the pageable-code check -------------------------------------------------

namespace kvsim {
// Reports "ASSERTION_FAILED" to the verifier; execution continues.
void AssertFailed(const char* expression, Site site = Site::current());
// Reports "PAGED_CODE_ABOVE_APC_LEVEL" when the calling thread runs above APC_LEVEL.
void CheckPagedCode(Site site = Site::current());
}  // namespace kvsim

#define ASSERT(exp) ((exp) ? (void)0 : kvsim::AssertFailed(#exp))
#define ASSERTMSG(msg, exp) ((exp) ? (void)0 : kvsim::AssertFailed(msg))
#define NT_ASSERT(exp) ASSERT(exp)
#define NT_ASSERTMSG(msg, exp) ASSERTMSG(msg, exp)
#define NT_VERIFY(exp) ((exp) ? TRUE : (kvsim::AssertFailed(#exp), FALSE))
#define PAGED_CODE() kvsim::CheckPagedCode()
#define PAGED_CODE_LOCKED() ((void)0)

// The driver writes no log; debug output compiles to nothing.
#define KdPrint(x) ((void)0)
#define KdPrintEx(x) ((void)0)
#define DbgPrint(...) ((void)0)
#define DbgBreakPoint() ((void)0)
