// The spin-lock check shared by the I/O routines, and the driver context of a thread.
#include <cstdio>

#include "io_internal.h"

namespace kvsim::io_detail {
namespace {
thread_local PDRIVER_OBJECT t_currentDriver = nullptr;
}

bool SpinLockHeldAcross(const char* routine, const Site& site, const void* device) {
    if (!Verifier::Enabled()) return false;
    int held = SpinLocksHeld();
    if (held == 0) return false;
    Verifier::Get().Report(rule::kSpinLockHeldAcrossCall, site,
                           std::string(routine) + " called with " + std::to_string(held) + " spin lock(s) held", device);
    return true;
}

PDRIVER_OBJECT CurrentDriver() { return t_currentDriver; }

DriverScope::DriverScope(PDRIVER_OBJECT driver) : previous_(t_currentDriver) { t_currentDriver = driver; }
DriverScope::~DriverScope() { t_currentDriver = previous_; }

std::string Hex(uint64_t value, int digits) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace kvsim::io_detail
