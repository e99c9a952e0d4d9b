// Run-time library: counted strings, the formatter the driver names its devices with, and the
// bounded ntstrsafe.h routines.
#include <gtest/gtest.h>

#include <ntstrsafe.h>

#include "wide_string.h"
#include "kernel_test_util.h"

namespace kvsim::test {
namespace {

// Calls the formatter, the bounded string routines and the counted-string routines with fixed
// input and checks both the text they leave in the buffer and the value they return. The first two
// tests cover _snwprintf, including its return value when the buffer is exactly full or too small.
// The third covers the Rtl string routines, which must leave a terminator even when they cut the
// text short. The last covers UNICODE_STRING, number parsing and comparison. Within a test the
// steps often share one buffer, so their order matters.
TEST(Rtl, FormatsTheConversionsTheDriverUses) {
    struct Case {
        const wchar_t* expected;
        // Each row needs its own argument types, so it holds a whole call; lambdas without
        // captures convert to this plain pointer.
        int (*format)(wchar_t* buffer, size_t count);
    };
    const Case cases[] = {
        {L"\\Device\\Kvmd4420001", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"\\Device\\%s%03d", L"Kvmd4420", 1); }},
        {L"\\\\.\\Kvmd4420004", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"\\\\.\\%s00%d", L"Kvmd4420", 4); }},
        {L"-42|4294967254|ffffffd6|FFD6", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%d|%u|%x|%hX", -42, -42, -42, short(-42)); }},
        {L"[  7][7  ][007][-07]", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"[%3d][%-3d][%03d][%03d]", 7, 7, 7, -7); }},
        {L"wide|narrow|x|Y|%", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%ls|%hs|%c|%C|%%", L"wide", "narrow", L'x', 'Y'); }},
        {L"ab|  ab|ab  ", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%.2s|%4.2s|%-4.2s", L"abc", L"abc", L"abc"); }},
        {L"12345678901|-5|0x1f", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%I64d|%ld|%#x", 12345678901LL, -5, 31); }},
        {L"00000000DEADBEEF", [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%p", reinterpret_cast<void*>(0xDEADBEEF)); }},
    };
    for (const Case& c : cases) {
        wchar_t buffer[64];
        int n = c.format(buffer, 64);
        EXPECT_EQ(Narrow(buffer), Narrow(c.expected));
        // The result counts characters without the terminator, so the row of four bracketed fields
        // gives 20.
        EXPECT_EQ(n, int(WideLength(c.expected)));
    }
}

TEST(Rtl, SnwprintfReportsTruncationAsWindowsDoes) {
    wchar_t buffer[8];
    // The filler shows at index 4 whether a call with a count of 4 wrote past its limit.
    for (wchar_t& ch : buffer) ch = L'#';
    EXPECT_EQ(_snwprintf(buffer, 4, L"%d", 1234), 4) << "exactly full: no terminator";
    // The length is given because a full buffer has no terminator to stop at.
    EXPECT_EQ(Narrow(buffer, 5), "1234#");
    EXPECT_EQ(_snwprintf(buffer, 4, L"%d", 12345), -1);
    EXPECT_EQ(Narrow(buffer, 5), "1234#");
    EXPECT_EQ(_snwprintf(buffer, 8, L"%d", 12), 2);
    EXPECT_EQ(Narrow(buffer), "12");
}

TEST(Rtl, StrSafeRoutinesAlwaysTerminateAndReportOverflow) {
    wchar_t buffer[6];
    EXPECT_EQ(RtlStringCchPrintfW(buffer, 6, L"%s%03d", L"Ab", 7), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(buffer), "Ab007");
    // This form counts bytes, not characters. "Abc007" needs seven elements with its terminator
    // and there are six, so five characters stay.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof buffer, L"%s%03d", L"Abc", 7), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Narrow(buffer), "Abc00");
    EXPECT_EQ(RtlStringCchCopyW(buffer, 6, L"toolong"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Narrow(buffer), "toolo");
    EXPECT_EQ(RtlStringCchCopyW(buffer, 6, L"ab"), STATUS_SUCCESS);
    // Appends at the terminator left by the copy above.
    EXPECT_EQ(RtlStringCchCatW(buffer, 6, L"cd"), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(buffer), "abcd");
    size_t length = 0;
    EXPECT_EQ(RtlStringCchLengthW(buffer, 6, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    // With no room even for a terminator the size itself is refused, which differs from an
    // overflow.
    EXPECT_EQ(RtlStringCchCopyW(buffer, 0, L"x"), STATUS_INVALID_PARAMETER);
}

TEST(Rtl, CountedStrings) {
    UNICODE_STRING a, b, empty;
    RtlInitUnicodeString(&a, L"Kvmd4420");
    RtlInitUnicodeString(&b, L"KVMD4420");
    RtlInitUnicodeString(&empty, nullptr);
    // Lengths are in bytes: 8 characters make 16, and the terminator brings the maximum to 18.
    EXPECT_EQ(a.Length, 16);
    EXPECT_EQ(a.MaximumLength, 18);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.Buffer, nullptr);
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));

    WCHAR storage[12];
    // Room for 24 bytes: 16 for the name and 6 for "001" make 22, so the 4 bytes of "XY" no longer
    // fit.
    UNICODE_STRING dest = {0, sizeof storage, storage};
    RtlCopyUnicodeString(&dest, &a);
    EXPECT_EQ(Narrow(dest.Buffer, dest.Length / 2), "Kvmd4420");
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"001"), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(dest.Buffer, dest.Length / 2), "Kvmd4420001");
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, L"XY"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 22) << "unchanged when it does not fit";

    UNICODE_STRING small = {0, 6, storage};
    RtlCopyUnicodeString(&small, &a);
    EXPECT_EQ(small.Length, 6) << "copies what fits";

    ULONG value = 0;
    UNICODE_STRING number;
    RtlInitUnicodeString(&number, L"  0x1F");
    // Base 0 lets the prefix decide: the blanks are skipped, 0x selects base 16, and 1F gives 31.
    EXPECT_EQ(RtlUnicodeStringToInteger(&number, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 31u);

    const unsigned char x[] = {1, 2, 3, 4}, y[] = {1, 2, 9, 4};
    // Counts equal bytes up to the first difference, so the matching fourth byte does not count.
    EXPECT_EQ(RtlCompareMemory(x, y, 4), 2u);
    EXPECT_EQ(WideCompareNoCase(L"Abc\u00e9", L"aBC\u00c9"), 0);
    EXPECT_LT(WideCompare(L"ab", L"abc"), 0);
}

}  // namespace
}  // namespace kvsim::test
