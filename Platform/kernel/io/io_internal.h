// Shared pieces of the simulated I/O manager, object manager, registry and PnP manager:
// the rule names they report, the IRQL checks, and the driver on whose behalf the calling
// thread runs (used to charge devices, links, IRPs and registry handles to a driver so that
// its unload can find what it left behind).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <wdm.h>

#include "kvsim/machine.h"
#include "kvsim/verifier.h"

namespace kvsim::internal {
bool IrqlAbove(KIRQL max, const char* routine, const Site& site);  // spinlock.cpp
const void* DriverContext();                                       // spinlock.cpp
void SetDriverContext(const void* driver);
using Findings = std::vector<std::pair<const char*, std::string>>;
// What the unloaded driver left in the kernel core: pool, set timers, queued DPCs, running
// system threads (rule, detail); its timers are cancelled and its DPCs dequeued.
void CollectDriverRemnants(const void* driver, Findings& found);    // machine.cpp
}

namespace kvsim::io_detail {

// The kernel core's IRQL check: reports when the caller runs above `max`; true when the rule
// was broken.
using internal::IrqlAbove;

// Reports a spin lock held across `routine`; true when the rule was broken.
bool SpinLockHeldAcross(const char* routine, const Site& site, const void* device);

// The driver on whose behalf this thread runs now (dispatch routines, completion routines,
// AddDevice, DriverEntry, DriverUnload, and the DPCs and system threads the driver set up);
// NULL on plain test threads. The kernel charges pool, timers, DPCs and threads to it.
PDRIVER_OBJECT CurrentDriver();

class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT previous_;
};

std::string Hex(uint64_t value, int digits = 8);

// Registry handles still open that the driver opened (for its unload check).
std::vector<std::string> RegistryHandlesOf(PDRIVER_OBJECT driver);

}  // namespace kvsim::io_detail
