// Checks of kvmd-sim's number options, stricter than the command-line parser's own conversion
// (which takes hex, wraps -1 into an unsigned option, saturates past 64 bits and lets NaN
// through a range): plain decimal text within the range, or one line that says what is wanted.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>

namespace kvmdsim {

// A whole number in decimal digits, from `min` to `max`.
CLI::Validator WholeNumber(uint64_t min, uint64_t max);
// A finite decimal number (digits, a point, an exponent), from `min` to `max`; `unit` follows
// the range in the message ("seconds").
CLI::Validator DecimalNumber(double min, double max, const char* unit);

}  // namespace kvmdsim
