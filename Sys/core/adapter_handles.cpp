#include "core/adapter_handles.h"

#include "core/device_context.h"
#include "core/device_extension.h"

struct AdapterHandle {
    LIST_ENTRY Link;
    PFILE_OBJECT File;
    DeviceContext* Referenced;  // the record whose handle reference this open holds, or null
};

namespace {

// Every open adapter-device handle of the driver, and the lock over them and over the Context
// links of every device object (adapter and control devices). Set up by DriverEntry before
// any device exists.
KSPIN_LOCK TableLock;
LIST_ENTRY Handles;

// Under TableLock.
AdapterHandle* FindLocked(PFILE_OBJECT File) {
    for (PLIST_ENTRY link = Handles.Flink; link != &Handles; link = link->Flink) {
        AdapterHandle* entry = CONTAINING_RECORD(link, AdapterHandle, Link);
        if (entry->File == File) return entry;
    }
    return nullptr;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID InitializeAdapterHandles() {
    KeInitializeSpinLock(&TableLock);
    InitializeListHead(&Handles);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
AdapterHandle* AllocateAdapterHandle() {
    PAGED_CODE();
    return static_cast<AdapterHandle*>(ExAllocatePool(NonPagedPoolNx, sizeof(AdapterHandle)));
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID FreeAdapterHandle(AdapterHandle* Entry) { ExFreePoolWithTag(Entry, 0); }

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID TrackAdapterHandle(AdapterHandle* Entry, PFILE_OBJECT File, PDEVICE_OBJECT AdapterDevice) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&TableLock);
    DeviceContext* device = FromDeviceObject(AdapterDevice);
    // A record that is not yet or no longer counted (start-device links it before the unit's
    // own reference) is not revived by a handle.
    Entry->File = File;
    Entry->Referenced = device != nullptr && AddReferenceIfAlive(device) ? device : nullptr;
    InsertTailList(&Handles, &Entry->Link);
    KeReleaseSpinLock(&TableLock, irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
DeviceContext* ForgetAdapterHandle(PFILE_OBJECT File) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&TableLock);
    AdapterHandle* entry = File != nullptr ? FindLocked(File) : nullptr;
    if (entry != nullptr) RemoveEntryList(&entry->Link);
    KeReleaseSpinLock(&TableLock, irql);
    if (entry == nullptr) return nullptr;
    DeviceContext* referenced = entry->Referenced;
    FreeAdapterHandle(entry);
    return referenced;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
DeviceContext* ReferenceLinkedRecord(PDEVICE_OBJECT Device, BOOLEAN* Linked) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&TableLock);
    DeviceContext* device = FromDeviceObject(Device);
    const BOOLEAN referenced = device != nullptr && AddReferenceIfAlive(device);
    KeReleaseSpinLock(&TableLock, irql);
    if (Linked != nullptr) *Linked = device != nullptr;
    return referenced ? device : nullptr;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID LinkAdapterRecord(PDEVICE_OBJECT AdapterDevice, DeviceContext* Device) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&TableLock);
    AdapterDeviceFields(AdapterDevice)->Common.Context = Device;
    KeReleaseSpinLock(&TableLock, irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID UnlinkAdapterRecord(PDEVICE_OBJECT AdapterDevice, DeviceContext* Device) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&TableLock);
    ExtensionFields* fields = &AdapterDeviceFields(AdapterDevice)->Common;
    if (fields->Context == Device) fields->Context = nullptr;
    KeReleaseSpinLock(&TableLock, irql);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID LinkControlRecord(PDEVICE_OBJECT ControlDevice, DeviceContext* Device) {
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&TableLock);
    DriverFields(ControlDevice)->Context = Device;
    KeReleaseSpinLock(&TableLock, irql);
}
