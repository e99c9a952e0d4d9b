// Formatted output into 16-bit strings: _snwprintf and the bounded ntstrsafe.h routines. The
// conversions follow the Windows wide-character rules: %s and %c take 16-bit strings and
// characters, %S, %hs and %hc 8-bit ones; the "l" size is 32 bits as Windows' long.
#include <cstdarg>

#include <ntstrsafe.h>

#include "kernel_internal.h"

namespace {

// Writes at most `cap` characters to `out` and counts every character produced.
class Sink {
public:
    Sink(wchar_t* out, size_t cap) : out_(out), cap_(cap) {}
    void Put(wchar_t c) {
        if (n_ < cap_) out_[n_] = c;
        ++n_;
    }
    void Repeat(wchar_t c, int count) {
        for (int i = 0; i < count; ++i) Put(c);
    }
    size_t Count() const { return n_; }

private:
    wchar_t* out_;
    size_t cap_;
    size_t n_ = 0;
};

struct Conversion {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: precision 0 cuts a string to nothing
    // and prints the number zero without digits.
    int precision = -1;
};

template <typename Char>
void PutString(Sink& sink, const Conversion& conv, const Char* s, size_t length) {
    if (conv.precision >= 0 && size_t(conv.precision) < length) length = size_t(conv.precision);
    int pad = conv.width > int(length) ? conv.width - int(length) : 0;
    if (!conv.left) sink.Repeat(L' ', pad);
    // The cast to unsigned prevents sign extension: the 8-bit character 0xE9 becomes 0x00E9 and
    // not 0xFFE9.
    for (size_t i = 0; i < length; ++i) sink.Put(wchar_t(static_cast<std::make_unsigned_t<Char>>(s[i])));
    if (conv.left) sink.Repeat(L' ', pad);
}

void PutNumber(Sink& sink, const Conversion& conv, uint64_t magnitude, bool negative, unsigned base, bool upper) {
    // Filled from the lowest digit up and printed backwards. The longest case, a 64-bit value in
    // octal, needs 22 digits.
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (conv.precision == 0 && n == 1 && digits[0] == '0') n = 0;
    int precisionZeros = conv.precision > n ? conv.precision - n : 0;
    char sign = negative ? '-' : conv.plus ? '+' : conv.space ? ' ' : 0;
    const char* prefix = conv.alt && base == 16 ? (upper ? "0X" : "0x") : "";
    int prefixLength = int(__builtin_strlen(prefix));
    int body = n + precisionZeros + (sign ? 1 : 0) + prefixLength;
    int pad = conv.width > body ? conv.width - body : 0;
    // Zero padding gives way to left alignment and to an explicit precision. It goes after the
    // sign, so -5 with %05d has a body of 2 and a pad of 3 and prints -0005.
    bool zeroPad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroPad) sink.Repeat(L' ', pad);
    if (sign) sink.Put(wchar_t(sign));
    for (int i = 0; i < prefixLength; ++i) sink.Put(wchar_t(prefix[i]));
    if (zeroPad) sink.Repeat(L'0', pad);
    sink.Repeat(L'0', precisionZeros);
    while (n > 0) sink.Put(wchar_t(digits[--n]));
    if (conv.left) sink.Repeat(L' ', pad);
}

enum class Size { Default, Short, Char, Long32, Long64, Pointer };

// Returns the full length of the text, even beyond cap, and writes no terminator; callers compare
// the result with their size to detect truncation and end the string themselves.
size_t Format(wchar_t* out, size_t cap, const wchar_t* format, va_list args) {
    Sink sink(out, cap);
    if (format == nullptr) return 0;
    for (const wchar_t* f = format; *f != 0; ++f) {
        if (*f != L'%') {
            sink.Put(*f);
            continue;
        }
        ++f;
        Conversion conv;
        // Flags may come in any order. A leading 0 is taken here as a flag, so the width starts at
        // the next digit.
        for (;; ++f) {
            if (*f == L'-') conv.left = true;
            else if (*f == L'0') conv.zero = true;
            else if (*f == L'+') conv.plus = true;
            else if (*f == L' ') conv.space = true;
            else if (*f == L'#') conv.alt = true;
            else break;
        }
        if (*f == L'*') {
            conv.width = va_arg(args, int);
            // A negative width argument means left alignment: -6 acts as the flag - with width 6.
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++f;
        } else {
            while (*f >= L'0' && *f <= L'9') conv.width = conv.width * 10 + (*f++ - L'0');
        }
        if (*f == L'.') {
            ++f;
            conv.precision = 0;
            if (*f == L'*') {
                // A negative argument stays negative and so acts as if no precision was given.
                conv.precision = va_arg(args, int);
                ++f;
            } else {
                while (*f >= L'0' && *f <= L'9') conv.precision = conv.precision * 10 + (*f++ - L'0');
            }
        }
        Size size = Size::Default;
        bool narrow = false, wide = false;
        if (f[0] == L'I' && f[1] == L'6' && f[2] == L'4') {
            size = Size::Long64;
            f += 3;
        } else if (f[0] == L'I' && f[1] == L'3' && f[2] == L'2') {
            size = Size::Long32;
            f += 3;
        } else if (*f == L'I' || *f == L'z') {
            size = Size::Pointer;
            ++f;
        } else if (f[0] == L'l' && f[1] == L'l') {
            size = Size::Long64;
            f += 2;
        } else if (*f == L'l') {
            size = Size::Long32;
            wide = true;
            ++f;
        } else if (*f == L'w') {
            wide = true;
            ++f;
        } else if (f[0] == L'h' && f[1] == L'h') {
            size = Size::Char;
            f += 2;
        } else if (*f == L'h') {
            size = Size::Short;
            narrow = true;
            ++f;
        }
        // Takes one argument per call, with the width the size prefix names. Short and char values
        // arrive promoted to int and are cut back here: 65535 with %hd prints -1.
        auto signedArg = [&]() -> int64_t {
            switch (size) {
            case Size::Long64:
            case Size::Pointer: return va_arg(args, int64_t);
            case Size::Short: return short(va_arg(args, int));
            case Size::Char: return static_cast<signed char>(va_arg(args, int));
            default: return va_arg(args, int);
            }
        };
        auto unsignedArg = [&]() -> uint64_t {
            switch (size) {
            case Size::Long64:
            case Size::Pointer: return va_arg(args, uint64_t);
            case Size::Short: return static_cast<unsigned short>(va_arg(args, unsigned));
            case Size::Char: return static_cast<unsigned char>(va_arg(args, unsigned));
            default: return va_arg(args, unsigned);
            }
        };
        switch (*f) {
        case L'%':
            sink.Put(L'%');
            break;
        case L'c':
        case L'C': {
            int c = va_arg(args, int);
            // %c keeps 16 bits and %C keeps 8, unless l or w widens it; h forces 8 bits for both.
            // So 0x0141 printed with %C becomes 0x41.
            wchar_t ch = (*f == L'C' && !wide) || narrow ? wchar_t(static_cast<unsigned char>(c)) : wchar_t(c);
            PutString(sink, conv, &ch, 1);
            break;
        }
        case L's':
        case L'S': {
            if (*f == L's' && !narrow) {
                const wchar_t* s = va_arg(args, const wchar_t*);
                if (s == nullptr) s = L"(null)";
                PutString(sink, conv, s, kvsim::WideLength(s));
            } else if (*f == L'S' && wide) {
                const wchar_t* s = va_arg(args, const wchar_t*);
                if (s == nullptr) s = L"(null)";
                PutString(sink, conv, s, kvsim::WideLength(s));
            } else {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) s = "(null)";
                PutString(sink, conv, s, __builtin_strlen(s));
            }
            break;
        }
        case L'Z': {
            const UNICODE_STRING* u = va_arg(args, const UNICODE_STRING*);
            if (u == nullptr || u->Buffer == nullptr) {
                PutString(sink, conv, L"(null)", 6);
            } else {
                // Length counts bytes, so 10 means 5 characters. The buffer needs no terminator.
                PutString(sink, conv, u->Buffer, u->Length / sizeof(WCHAR));
            }
            break;
        }
        case L'd':
        case L'i': {
            int64_t v = signedArg();
            // Negated as unsigned, because the lowest int64_t has no positive counterpart and
            // negating it as signed would overflow.
            PutNumber(sink, conv, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v), v < 0, 10, false);
            break;
        }
        case L'u':
            PutNumber(sink, conv, unsignedArg(), false, 10, false);
            break;
        case L'x':
        case L'X':
            PutNumber(sink, conv, unsignedArg(), false, 16, *f == L'X');
            break;
        case L'o':
            PutNumber(sink, conv, unsignedArg(), false, 8, false);
            break;
        case L'p': {
            Conversion p = conv;
            // Precision 16 pads with leading zeros to the full 64-bit width, so 0x1F prints as
            // 000000000000001F.
            p.precision = 16;
            PutNumber(sink, p, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true);
            break;
        }
        case 0:
            // The format ended inside a conversion. Going on would let the loop step past the
            // terminator.
            return sink.Count();
        default:
            // An unknown conversion prints its letter and takes no argument.
            sink.Put(*f);
            break;
        }
    }
    return sink.Count();
}

bool BadCch(size_t cch) { return cch == 0 || cch > NTSTRSAFE_MAX_CCH; }

NTSTATUS BoundedPrintf(PWSTR dest, size_t cch, PCWSTR format, va_list args) {
    if (dest == nullptr || BadCch(cch)) return STATUS_INVALID_PARAMETER;
    // One character is kept back for the terminator. With cch 5, abcd fits exactly; abcdef gives n
    // 6, stores abcd and returns STATUS_BUFFER_OVERFLOW.
    size_t n = Format(dest, cch - 1, format, args);
    dest[n < cch - 1 ? n : cch - 1] = 0;
    return n < cch ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS BoundedCopy(PWSTR dest, size_t cch, size_t start, PCWSTR src) {
    if (dest == nullptr || BadCch(cch)) return STATUS_INVALID_PARAMETER;
    // The caller must pass a start below cch. A NULL src is treated as an empty string.
    size_t i = start;
    for (; src != nullptr && *src != 0; ++src) {
        // The last place is kept for the terminator: copying abcd with cch 4 stops at i 3 and
        // leaves abc, terminated.
        if (i + 1 >= cch) {
            dest[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        dest[i++] = *src;
    }
    dest[i] = 0;
    return STATUS_SUCCESS;
}

size_t BoundedLength(PCWSTR s, size_t cchMax) {
    // Returns cchMax when no terminator lies within the limit, which callers use to tell an
    // unterminated string.
    size_t n = 0;
    while (n < cchMax && s[n] != 0) ++n;
    return n;
}

}  // namespace

int _vsnwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, va_list Args) {
    // The parameter Format hides the function of that name, hence the :: in front.
    size_t n = ::Format(Buffer, Count, Format, Args);
    // With Count 4, abc is terminated and returns 3. abcd fills the buffer without a terminator
    // and returns 4. abcde returns -1, also without a terminator.
    if (n < Count) {
        Buffer[n] = 0;
        return int(n);
    }
    return n == Count ? int(n) : -1;
}

int _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...) {
    va_list args;
    va_start(args, Format);
    int n = _vsnwprintf(Buffer, Count, Format, args);
    va_end(args);
    return n;
}

NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, size_t CchDest, PCWSTR Format, va_list Args) {
    return BoundedPrintf(Dest, CchDest, Format, Args);
}

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, size_t CchDest, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = BoundedPrintf(Dest, CchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, size_t CbDest, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    // The size in bytes is rounded down to whole characters: 9 bytes give 4. A single byte gives
    // 0, which BoundedPrintf refuses.
    NTSTATUS status = BoundedPrintf(Dest, CbDest / sizeof(WCHAR), Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR Dest, size_t CchDest, PCWSTR Src) { return BoundedCopy(Dest, CchDest, 0, Src); }

NTSTATUS RtlStringCbCopyW(PWSTR Dest, size_t CbDest, PCWSTR Src) {
    return BoundedCopy(Dest, CbDest / sizeof(WCHAR), 0, Src);
}

NTSTATUS RtlStringCchCatW(PWSTR Dest, size_t CchDest, PCWSTR Src) {
    if (Dest == nullptr || BadCch(CchDest)) return STATUS_INVALID_PARAMETER;
    size_t start = BoundedLength(Dest, CchDest);
    // No terminator was found within the buffer, so there is no end to append to.
    if (start == CchDest) return STATUS_INVALID_PARAMETER;
    // CchDest is the size of the whole buffer and not the room left, because BoundedCopy counts
    // from its beginning.
    return BoundedCopy(Dest, CchDest, start, Src);
}

NTSTATUS RtlStringCbCatW(PWSTR Dest, size_t CbDest, PCWSTR Src) {
    return RtlStringCchCatW(Dest, CbDest / sizeof(WCHAR), Src);
}

NTSTATUS RtlStringCchLengthW(PCWSTR Psz, size_t CchMax, size_t* PcchLength) {
    if (Psz == nullptr || BadCch(CchMax)) return STATUS_INVALID_PARAMETER;
    size_t n = BoundedLength(Psz, CchMax);
    // A string without a terminator in range stores length 0 along with the error. The earlier
    // return for bad parameters leaves the output untouched.
    if (PcchLength != nullptr) *PcchLength = n < CchMax ? n : 0;
    return n < CchMax ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS RtlStringCbLengthW(PCWSTR Psz, size_t CbMax, size_t* PcbLength) {
    // Starts at 0 so that a refused call, which does not write cch, still reports a length of 0
    // bytes.
    size_t cch = 0;
    NTSTATUS status = RtlStringCchLengthW(Psz, CbMax / sizeof(WCHAR), &cch);
    if (PcbLength != nullptr) *PcbLength = cch * sizeof(WCHAR);
    return status;
}
