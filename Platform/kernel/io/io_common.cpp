// The spin-lock check shared by the I/O routines, and the driver context of a thread.
#include <cstdio>

#include "io_internal.h"

namespace kvsim::io_detail {

bool SpinLockHeldAcross(const char* routine, const Site& site, const void* device) {
    // With the verifier off the result is false even while locks are held, so false alone does not
    // prove that none is.
    if (!Verifier::Enabled()) return false;
    int held = SpinLocksHeld();
    if (held == 0) return false;
    ReportViolation(rule::kSpinLockHeldAcrossCall, site,
                    std::string(routine) + " called with " + std::to_string(held) + " spin lock(s) held", device);
    return true;
}

PDRIVER_OBJECT CurrentDriver() {
    return static_cast<PDRIVER_OBJECT>(const_cast<void*>(internal::DriverContext()));
}

// The initialiser saves the old context before the body overwrites it, so nested scopes unwind
// correctly in reverse order.
DriverScope::DriverScope(PDRIVER_OBJECT driver) : previous_(CurrentDriver()) { internal::SetDriverContext(driver); }
DriverScope::~DriverScope() { internal::SetDriverContext(previous_); }

std::string Hex(uint64_t value, int digits) {
    char buffer[24];
    // The width is a minimum: 0x1F with 8 digits gives 0x0000001F, and larger values keep every
    // digit. The buffer holds at most 21 digits after the prefix.
    std::snprintf(buffer, sizeof(buffer), "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace kvsim::io_detail
