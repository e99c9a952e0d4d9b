// Run-time library routines on memory and counted 16-bit strings.
#include "kernel_internal.h"

namespace kvsim {

// A null pointer counts as length 0, which is what lets RtlInitUnicodeString take a null source.
size_t WideLength(const WCHAR* s) {
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return n;
}

// Orders by the numeric value of the code units. The terminator takes part in the comparison and
// sorts below everything else, so a prefix comes first: "ab" against "abc" meets 0 against 'c' and
// gives -1. Neither pointer may be null.
int WideCompare(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

int WideCompareNoCase(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        WCHAR x = RtlUpcaseUnicodeChar(*a), y = RtlUpcaseUnicodeChar(*b);
        if (x != y) return x < y ? -1 : 1;
        // No non-zero character upcases to 0, so a zero here means both strings ended together.
        if (x == 0) return 0;
    }
}

}  // namespace kvsim

// The result is the count of equal leading bytes, not an ordering; the blocks are equal exactly
// when it is Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= L'a' && c <= L'z') return WCHAR(c - 0x20);
    // The lower-case Latin-1 letters sit 0x20 above their capitals, so 0xE9 becomes 0xC9. 0xF7 is
    // the division sign and must stay as it is, or it would turn into the multiplication sign at
    // 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 0x20);
    // The capital of this letter lies outside Latin-1, so the fixed offset does not work for it.
    if (c == 0xFF) return 0x178;
    return c;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) return;
    size_t bytes = kvsim::WideLength(SourceString) * sizeof(WCHAR);
    // The cap is even and leaves room for the terminator in a USHORT: 0xFFFC + 2 = 0xFFFE. Without
    // it a long source would wrap both length fields.
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    // The characters are not copied, so the source must outlive the descriptor.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = SourceString != nullptr ? USHORT(bytes + sizeof(WCHAR)) : 0;
}

// Only the sign of the result matters. The first differing unit decides; if the shorter string is
// a prefix of the other, the lengths do, so "ab" against "abc" gives 2 - 3 = -1. Lengths are in
// bytes and are halved to units, and no terminator is needed.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n1 && i < n2; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) return LONG(a) - LONG(b);
    }
    return LONG(n1) - LONG(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Upcasing maps one unit to one unit, so strings of different length cannot be equal even
    // without case.
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // A source that does not fit is cut short without an error.
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                            : DestinationString->MaximumLength;
    // Keeps whole characters only: with MaximumLength 7 and a 10-byte source, 7 becomes 6.
    bytes &= USHORT(~1u);
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // The terminator is written only if it fits and is never counted in Length.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

namespace {
// Appends all or nothing: on failure the destination is untouched. The sum is done in size_t, so
// it cannot wrap as a USHORT would. With Length 4 and MaximumLength 10, 6 more bytes fit exactly
// and leave no terminator, while 8 are refused.
NTSTATUS Append(PUNICODE_STRING Destination, const WCHAR* source, size_t bytes) {
    if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    RtlMoveMemory(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, source, bytes);
    Destination->Length = USHORT(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) return STATUS_SUCCESS;
    return Append(Destination, Source, kvsim::WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == nullptr || Source->Length == 0) return STATUS_SUCCESS;
    return Append(Destination, Source->Buffer, Source->Length);
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (String == nullptr || Value == nullptr) return STATUS_INVALID_PARAMETER;
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    const WCHAR* p = String->Buffer;
    const WCHAR* end = p + String->Length / sizeof(WCHAR);
    while (p < end && *p <= L' ') ++p;
    bool negative = false;
    if (p < end && (*p == L'-' || *p == L'+')) negative = *p++ == L'-';
    // A prefix is recognised only for base 0 and only in lower case. With an explicit base 16,
    // "0x1F" yields 0, because parsing stops at the 'x'.
    if (Base == 0) {
        Base = 10;
        if (end - p >= 2 && p[0] == L'0') {
            switch (p[1]) {
            case L'x': Base = 16; p += 2; break;
            case L'o': Base = 8; p += 2; break;
            case L'b': Base = 2; p += 2; break;
            default: break;
            }
        }
    }
    ULONG v = 0;
    for (; p < end; ++p) {
        ULONG d;
        WCHAR c = *p;
        if (c >= L'0' && c <= L'9') {
            d = c - L'0';
        } else if (c >= L'a' && c <= L'f') {
            d = c - L'a' + 10;
        } else if (c >= L'A' && c <= L'F') {
            d = c - L'A' + 10;
        } else {
            break;
        }
        // A digit too large for the base ends the number just as a foreign character does: "129"
        // in base 8 gives 1 * 8 + 2 = 10.
        if (d >= Base) break;
        v = v * Base + d;
    }
    *Value = negative ? ULONG(0u - v) : v;
    return STATUS_SUCCESS;
}
