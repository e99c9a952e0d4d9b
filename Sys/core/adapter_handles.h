// Which unit record each handle on an adapter device references. A unit's adapter device
// outlives its records: a stop tears the record down and a restart links a new one, while a
// handle opened before the stop may still be open. Each handle therefore releases exactly the
// record it took its reference on, not whatever the adapter device names at its close.
//
// The table is driver-wide, keyed by file object, under one spin lock that also guards every
// change of a device object's Context, on the adapter devices and on the control devices: a
// record read from Context under the lock still holds a reference (the last release clears
// the control device's link, and the unit's own reference is dropped only after the adapter
// device's link is cleared), so taking a reference there never touches a freed record.
#pragma once

#include <wdm.h>

struct DeviceContext;
struct AdapterHandle;

// PASSIVE_LEVEL, from DriverEntry.
VOID InitializeAdapterHandles();

// PASSIVE_LEVEL. The entry for a create of `File` on `AdapterDevice` about to be sent to the
// framework; null without pool (the create is then refused before the framework sees it).
AdapterHandle* AllocateAdapterHandle(PFILE_OBJECT File, PDEVICE_OBJECT AdapterDevice);
// <= DISPATCH_LEVEL, when the framework has completed the create (at once or after pending
// it) with `Status`. A success takes a handle reference on the record the adapter device names
// now, when it is alive, and remembers it (or that none was taken) for the close; a failure,
// or a create without a file object, frees the entry. Takes ownership of `Entry`.
VOID FinishAdapterCreate(AdapterHandle* Entry, NTSTATUS Status);
// <= DISPATCH_LEVEL, at the close of `File`: forgets the handle and returns the record whose
// reference it holds, which the caller releases; null when it holds none.
DeviceContext* ForgetAdapterHandle(PFILE_OBJECT File);

// <= DISPATCH_LEVEL. The record either kind of device object names, with a reference taken
// for the caller (who releases it with ReleaseReference); null when it names none (*Linked
// FALSE) or the record's count has already reached zero (*Linked TRUE). Linked is optional.
DeviceContext* ReferenceLinkedRecord(PDEVICE_OBJECT Device, BOOLEAN* Linked = nullptr);

// <= DISPATCH_LEVEL. Links `Device` (or null) as the adapter device's record.
VOID LinkAdapterRecord(PDEVICE_OBJECT AdapterDevice, DeviceContext* Device);
// <= DISPATCH_LEVEL. Clears the adapter device's link when it still names `Device`: a restart
// may have linked a newer record that is not the caller's to clear.
VOID UnlinkAdapterRecord(PDEVICE_OBJECT AdapterDevice, DeviceContext* Device);
// <= DISPATCH_LEVEL. Links `Device` (or null) as the control device's record: set when the
// device is created, cleared by the last release before the record is freed, so that a later
// open finds no record.
VOID LinkControlRecord(PDEVICE_OBJECT ControlDevice, DeviceContext* Device);
