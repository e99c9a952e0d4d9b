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

// `line` with every word (a run without spaces) longer than `longest` shortened to its ends,
// as "<first 24>...<last 24> (N characters)": an error line that repeats an argument (an option's
// value, a path) stays one short line however long the argument was.
inline std::string ShortenLongWords(const std::string& line, size_t longest = 256) {
    std::string out;
    for (size_t at = 0; at < line.size();) {
        size_t end = line.find_first_of(" \n", at);
        if (end == std::string::npos) end = line.size();
        size_t n = end - at;
        if (n > longest && n > 2 * kLongestQuote) {
            out += line.substr(at, kLongestQuote) + "..." + line.substr(end - kLongestQuote, kLongestQuote) + " (" +
                   std::to_string(n) + " characters)";
        } else {
            out += line.substr(at, n);
        }
        if (end < line.size()) out += line[end];
        at = end + 1;
    }
    return out;
}

}  // namespace kvmdsim
