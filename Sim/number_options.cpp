/*
 * Builds validators that check an option's text before the parser converts it. Each returns an
 * empty string to accept or one line naming the range, and captures its limits by value because it
 * outlives the call that made it.
 */
#include "number_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "quoted.h"

namespace kvmdsim {

CLI::Validator WholeNumber(uint64_t min, uint64_t max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](const std::string& text) -> std::string {
            const std::string wanted = Quoted(text) + " is not a whole number from " + range;
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return wanted;
            // strtoull sets errno only on failure, so an old ERANGE has to be cleared first.
            // 18446744073709551616 (2^64) sets it.
            errno = 0;
            unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
            if (errno == ERANGE) return Quoted(text) + " is past 64 bits; the range is " + range;
            return value < min || value > max ? wanted : "";
        },
        range);
}

CLI::Validator DecimalNumber(double min, double max, const char* unit) {
    std::ostringstream out;
    out << min << " to " << max << " " << unit;
    const std::string range = out.str();
    return CLI::Validator(
        [min, max, range](const std::string& text) -> std::string {
            const std::string wanted = Quoted(text) + " is not a number from " + range;
            // Decimal only: no hex floats, no "nan" or "inf".
            if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return wanted;
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            // A leftover character rejects "1e" and "1.2.3", which pass the character test;
            // isfinite rejects "1e999", which overflows to infinity.
            if (*end != '\0' || !std::isfinite(value) || value < min || value > max) return wanted;
            return "";
        },
        range);
}

}  // namespace kvmdsim
