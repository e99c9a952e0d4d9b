// Text helpers of the I/O, object and registry code: UTF-16 names from UNICODE_STRINGs,
// case-insensitive comparison as the object manager and the registry do it, and UTF-8 for
// test-facing APIs and the hive file.
#pragma once

#include <string>
#include <string_view>

#include "ntdef.h"

namespace kvsim::io_detail {

inline char16_t UpcaseChar(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);  // Latin-1
    return c;
}

inline std::u16string Upcase(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = UpcaseChar(c);
    return out;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpcaseChar(a[i]) != UpcaseChar(b[i])) return false;
    return true;
}

inline std::u16string_view View(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return {reinterpret_cast<const char16_t*>(s->Buffer), static_cast<size_t>(s->Length / sizeof(WCHAR))};
}

inline std::u16string_view View(PCWSTR s) {
    if (s == nullptr) return {};
    size_t n = 0;
    while (s[n] != 0) ++n;
    return {reinterpret_cast<const char16_t*>(s), n};
}

std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);

}  // namespace kvsim::io_detail
