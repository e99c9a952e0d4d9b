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

// Stable rule names of the I/O, object, registry and PnP checks (documented in kvsim/io_manager.h).
namespace rule {
inline constexpr char kIrqlTooHigh[] = "IRQL_NOT_LESS_OR_EQUAL";
inline constexpr char kSpinLockHeldAcrossCall[] = "SPINLOCK_HELD_ACROSS_CALL";
inline constexpr char kIrpCompletedTwice[] = "IRP_COMPLETED_TWICE";
inline constexpr char kIrpCompletedWithCancelRoutine[] = "IRP_COMPLETED_WITH_CANCEL_ROUTINE";
inline constexpr char kIrpCompletedWithPending[] = "IRP_COMPLETED_WITH_STATUS_PENDING";
inline constexpr char kPendingNotMarked[] = "PENDING_NOT_MARKED";
inline constexpr char kPendingMarkedNotReturned[] = "PENDING_MARKED_NOT_RETURNED";
inline constexpr char kIrpFreedWhileInUse[] = "IRP_FREED_WHILE_IN_USE";
inline constexpr char kIrpUnknown[] = "IRP_UNKNOWN";
inline constexpr char kNoMoreStackLocations[] = "NO_MORE_IRP_STACK_LOCATIONS";
inline constexpr char kObjectUnknown[] = "OBJECT_UNKNOWN";
inline constexpr char kReferenceFromZero[] = "OBJECT_REFERENCE_FROM_ZERO";
inline constexpr char kDeviceObjectLeak[] = "DEVICE_OBJECT_LEAK";
inline constexpr char kSymbolicLinkLeak[] = "SYMBOLIC_LINK_LEAK";
inline constexpr char kRegistryHandleLeak[] = "REGISTRY_HANDLE_LEAK";
inline constexpr char kIrpLeak[] = "IRP_LEAK";
inline constexpr char kInvalidHandle[] = "INVALID_HANDLE";
inline constexpr char kDeviceDeletedWithIrps[] = "DEVICE_DELETED_WITH_IRPS_IN_FLIGHT";
inline constexpr char kDeviceDeletedAttached[] = "DEVICE_DELETED_WHILE_ATTACHED";
inline constexpr char kFreeOfBuiltIrp[] = "IRP_BUILT_BY_IO_MANAGER_FREED";
inline constexpr char kNotPdo[] = "DEVICE_OBJECT_NOT_PDO";
}  // namespace rule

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
