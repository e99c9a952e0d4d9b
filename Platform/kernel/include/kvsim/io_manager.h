// The I/O manager as tests and the simulated buses see it: completing a request from another
// context, and what the object table holds.
//
// Rules the I/O, object and registry routines report (stable names):
//   IRQL_NOT_LESS_OR_EQUAL            a PASSIVE_LEVEL routine (IoCreateDevice, IoDeleteDevice,
//                                     IoCreateSymbolicLink, IoBuildDeviceIoControlRequest, the Zw
//                                     registry routines ...) or a <= DISPATCH_LEVEL one
//                                     (IoCallDriver, IoCompleteRequest, IoAllocateIrp ...) called
//                                     above its level
//   SPINLOCK_HELD_ACROSS_CALL         IoCallDriver / IoCompleteRequest with a spin lock held
//   IRP_COMPLETED_TWICE               IoCompleteRequest of an IRP already completed (one that a
//                                     completion routine kept with STATUS_MORE_PROCESSING_REQUIRED
//                                     may be completed again)
//   IRP_COMPLETED_WITH_CANCEL_ROUTINE IoCompleteRequest while a cancel routine is still set
//   IRP_COMPLETED_WITH_STATUS_PENDING IoCompleteRequest with IoStatus.Status STATUS_PENDING
//   PENDING_NOT_MARKED                a dispatch routine returned STATUS_PENDING and its stack
//                                     location was not marked pending when completion passed it
//   PENDING_MARKED_NOT_RETURNED       a stack location marked pending whose dispatch routine
//                                     returned another status
//   IRP_FREED_WHILE_IN_USE            IoFreeIrp / IoReuseIrp of an IRP a lower driver still holds,
//                                     or a completion routine that freed or reused the IRP and
//                                     did not return STATUS_MORE_PROCESSING_REQUIRED
//   IRP_UNKNOWN                       an IRP routine given NULL, a freed IRP or no IRP
//   NO_MORE_IRP_STACK_LOCATIONS       IoCallDriver with no stack location left
//   OBJECT_UNKNOWN                    a routine given no (or a destroyed) device, driver or object
//   OBJECT_REFERENCE_FROM_ZERO        ObfReferenceObject / ObfDereferenceObject of an object whose
//                                     count already reached zero
//   INVALID_HANDLE                    ZwClose of a handle that is not open
//   DEVICE_DELETED_WITH_IRPS_IN_FLIGHT IoDeleteDevice of a device that IRPs were sent to and that
//                                     completion has not passed (the one whose dispatch routine
//                                     deletes it aside); the object lives until they are done
//   DEVICE_DELETED_WHILE_ATTACHED     IoDeleteDevice of a device still attached to a lower one
//                                     (it is detached, so the lower device leads nowhere freed)
//   IRP_BUILT_BY_IO_MANAGER_FREED     IoFreeIrp of an IRP from IoBuildDeviceIoControlRequest or of
//                                     the I/O manager's own (it is left alone)
//   DEVICE_OBJECT_NOT_PDO             IoOpenDeviceRegistryKey on a device object that is not a PDO
//   DEVICE_OBJECT_LEAK, SYMBOLIC_LINK_LEAK, REGISTRY_HANDLE_LEAK, IRP_LEAK
//                                     what a driver still holds at device removal or unload
//                                     (kvsim/pnp_manager.h)
// The kernel's IrqlGuard around every dispatch and completion routine adds IRQL_NOT_RESTORED
// and SPINLOCK_HELD_ON_RETURN. Reports about a device carry its last IRPs (major, minor,
// control code, status).
#pragma once

#include <cstddef>
#include <string>

#include <wdm.h>

namespace kvsim::io {

// Sets the IRP's status and information and completes it from a DPC on `processor`; returns at
// once (the DPC runs on the processor's DPC thread; Machine::Settle waits for it).
void CompleteOnDpc(PIRP irp, NTSTATUS status, ULONG_PTR information, int processor = 0);
// The same from a new system thread at PASSIVE_LEVEL.
void CompleteOnSystemThread(PIRP irp, NTSTATUS status, ULONG_PTR information);

// IRPs allocated and not yet freed.
size_t LiveIrps();
// Device objects not yet destroyed (deleted ones that are still referenced included).
size_t LiveDeviceObjects();
// The device a name leads to through symbolic links, or NULL.
PDEVICE_OBJECT ResolveName(const wchar_t* name);
// The device's recent IRPs as the verifier prints them.
std::string History(PDEVICE_OBJECT device);
// The device's reference count (0 once destroyed).
long ReferenceCount(PDEVICE_OBJECT device);

}  // namespace kvsim::io
