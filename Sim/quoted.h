// A word of the user's input quoted in an error line: cut when it is long, so that a huge
// line or option is never echoed whole, and with bytes that do not print shown as \xNN.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace kvmdsim {

inline constexpr size_t kLongestQuote = 24;

inline std::string Quoted(const std::string& word) {
    std::string out = "\"";
    for (size_t i = 0; i < word.size() && i < kLongestQuote; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            out += escaped;
        }
    }
    if (word.size() <= kLongestQuote) return out + "\"";
    return out + "...\" (" + std::to_string(word.size()) + " characters)";
}

}  // namespace kvmdsim
