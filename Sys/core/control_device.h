// The unit's named control device: a plain device object outside the unit's plug-and-play
// stack through which user programs reach the settings requests (core/control_requests.cpp).
#pragma once

#include <wdm.h>

struct DeviceContext;

// PASSIVE_LEVEL. Takes the first free unit number 1 to 4 by creating the control device under
// its name; sets ControlDevice, both names and UnitIndex. FALSE when no number is free.
BOOLEAN AssignUnitNumber(DeviceContext* Device);
// PASSIVE_LEVEL. The control device's symbolic link, the last step of a unit's start.
NTSTATUS CreateControlLink(DeviceContext* Device);
// PASSIVE_LEVEL. Deletes the link (when created) and the control device (when it exists).
VOID DeleteControlDevice(DeviceContext* Device);
// Any thread, PASSIVE_LEVEL. Every request that reaches the control device; completes it.
NTSTATUS DispatchControlDevice(PDEVICE_OBJECT ControlDevice, PIRP Irp);
