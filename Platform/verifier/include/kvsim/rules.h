// The verifier's rule names: the one table every layer of the simulated machine reports from.
// A name is a short stable identifier; tests expect and count reports by it. What each rule
// means is documented beside the layer that checks it (kvsim/verifier.h for the kernel core,
// kvsim/io_manager.h for the I/O, object, registry and PnP managers, kvsim/usb_bus.h,
// the port-class and user-mode headers for theirs).
#pragma once

namespace kvsim::rule {

// ---- Kernel core: IRQL, locks, pool, DPCs, timers, threads ----
inline constexpr char kIrqlTooHigh[] = "IRQL_NOT_LESS_OR_EQUAL";
inline constexpr char kIrqlTooLow[] = "IRQL_NOT_GREATER_OR_EQUAL";
inline constexpr char kBadRaise[] = "IRQL_BAD_RAISE";
inline constexpr char kBadLower[] = "IRQL_BAD_LOWER";
inline constexpr char kNotRestored[] = "IRQL_NOT_RESTORED";
inline constexpr char kLockHeldOnReturn[] = "SPINLOCK_HELD_ON_RETURN";
inline constexpr char kPagedCode[] = "PAGED_CODE_ABOVE_APC_LEVEL";
inline constexpr char kLockRecursion[] = "SPINLOCK_RECURSION";
inline constexpr char kLockNotOwner[] = "SPINLOCK_NOT_OWNER";
inline constexpr char kLockNotHeld[] = "SPINLOCK_NOT_HELD";
inline constexpr char kLockOrder[] = "SPINLOCK_ORDER_CYCLE";
inline constexpr char kMutexOrder[] = "MUTEX_ORDER_CYCLE";
inline constexpr char kLowerHoldingLock[] = "IRQL_LOWERED_HOLDING_SPINLOCK";
inline constexpr char kReleaseIrqlMismatch[] = "SPINLOCK_RELEASE_IRQL_MISMATCH";
inline constexpr char kCriticalRegionOnReturn[] = "CRITICAL_REGION_HELD_ON_RETURN";
inline constexpr char kCriticalRegionUnbalanced[] = "CRITICAL_REGION_UNBALANCED";
inline constexpr char kMutexNotOwner[] = "MUTEX_NOT_OWNER";
inline constexpr char kDoubleFree[] = "POOL_DOUBLE_FREE";
inline constexpr char kBadFree[] = "POOL_BAD_FREE";
inline constexpr char kTagMismatch[] = "POOL_TAG_MISMATCH";
inline constexpr char kFreedDpc[] = "FREED_QUEUED_DPC";
inline constexpr char kFreedTimer[] = "FREED_SET_TIMER";
inline constexpr char kFreedWaited[] = "FREED_WAITED_OBJECT";
inline constexpr char kUseAfterFree[] = "POOL_USE_AFTER_FREE";
inline constexpr char kZeroAllocation[] = "POOL_ZERO_BYTE_ALLOCATION";
inline constexpr char kTimerInitializedWhileSet[] = "TIMER_INITIALIZED_WHILE_SET";
inline constexpr char kDpcInitializedWhileQueued[] = "DPC_INITIALIZED_WHILE_QUEUED";
inline constexpr char kPoolAtUnload[] = "POOL_LEAK_AT_UNLOAD";
inline constexpr char kTimerAtUnload[] = "TIMER_SET_AT_UNLOAD";
inline constexpr char kDpcAtUnload[] = "DPC_QUEUED_AT_UNLOAD";
inline constexpr char kThreadAtUnload[] = "THREAD_RUNNING_AT_UNLOAD";
inline constexpr char kNullPointer[] = "NULL_POINTER";
inline constexpr char kBadObject[] = "BAD_OBJECT";
inline constexpr char kTooManyWaits[] = "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
inline constexpr char kAssert[] = "ASSERTION_FAILED";
inline constexpr char kBugCheck[] = "BUGCHECK";
inline constexpr char kLeak[] = "LEAK";

// ---- I/O, object, registry and PnP managers ----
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

// ---- USB bus and the USBD library ----
inline constexpr char kBusInterfaceMisuse[] = "USB_BUS_INTERFACE_MISUSE";
// A configuration set handed to select-configuration or the USBD parse routines whose
// wTotalLength runs past the end of the pool block holding it.
inline constexpr char kDescriptorPastBuffer[] = "USB_DESCRIPTOR_PAST_BUFFER";
inline constexpr char kUsbdInvalidParameter[] = "USBD_INVALID_PARAMETER";

// ---- Port class ----
inline constexpr char kPortClsNotAdapter[] = "PORTCLS_NOT_ADAPTER";
inline constexpr char kPortClsReadOverrun[] = "PORTCLS_READ_OVERRUN";
inline constexpr char kPortClsWriteOverrun[] = "PORTCLS_WRITE_OVERRUN";

// ---- User mode (scripted dialogs, waits) ----
inline constexpr char kUserScriptLoop[] = "USER_SCRIPT_LOOP";
inline constexpr char kUserScriptExhausted[] = "USER_SCRIPT_EXHAUSTED";
inline constexpr char kUserScriptMismatch[] = "USER_SCRIPT_MISMATCH";
inline constexpr char kUserWaitDeadlock[] = "USER_WAIT_DEADLOCK";

}  // namespace kvsim::rule
