// AdapterCommon: one per started unit, a reference-counted component that the framework and
// the unit's ports hold. It answers the framework's power-management calls for the unit; its
// destruction (the last Release) is the unit's teardown.
#pragma once

#include <portcls.h>
#include <stdunk.h>

struct DeviceContext;

// {088A7975-11E9-45F0-85D1-20C0C0587C3E}
extern const GUID IID_IAdapterPrivate;

DECLARE_INTERFACE_(IAdapterPrivate, IUnknown) {
    // PASSIVE_LEVEL. Ties the object to the unit whose record the adapter device's Context
    // names; the resource list is not used.
    STDMETHOD_(NTSTATUS, Init)(THIS_ PRESOURCELIST ResourceList, PDEVICE_OBJECT AdapterDevice) PURE;
};

// PASSIVE_LEVEL, from start-device. Creates the unit's AdapterCommon, initialises it, registers
// it for power management and leaves its private interface, with one reference, in the
// record's Adapter. FALSE when the object cannot be allocated.
BOOLEAN CreateAdapterCommon(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice);

// PASSIVE_LEVEL, from the teardown and from a stop of the adapter device. Stops everything of
// the unit that uses the hardware: the recovery timer, the worker and both engines, and undoes
// its USB configuration; the settings are saved and State becomes TornDown. A stop does this
// at once, even while a handle keeps the unit's objects (and so its teardown) alive: a restart
// configures the device again for a new record, which the old engines and a late
// unconfiguration would otherwise disturb. Running it again finds everything stopped.
VOID StopUnitHardware(DeviceContext* Device);
