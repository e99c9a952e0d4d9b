// The numbers a campaign's short form takes from the environment, so that scripts/soak can run
// its long form: the variable's decimal value when it is set and above 0, else the default.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace kvsim::test {

inline uint64_t PositiveEnvOr(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    const long long n = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint64_t>(n) : fallback;
}

}  // namespace kvsim::test
