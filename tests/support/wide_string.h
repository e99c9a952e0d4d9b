// Wide strings in tests: project code uses 16-bit wchar_t, which gtest's wide printers do not
// understand, so tests compare and print the UTF-16 text converted to UTF-8 (ASCII and Latin-1
// are enough for the texts tests check).
#pragma once

#include <string>

namespace kvsim::test {

inline std::string Narrow(const wchar_t* s, size_t count = std::string::npos) {
    std::string out;
    if (s == nullptr) return "(null)";
    for (size_t i = 0; i < count && s[i] != 0; ++i) {
        unsigned c = static_cast<unsigned short>(s[i]);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace kvsim::test
