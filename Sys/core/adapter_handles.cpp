#include "core/adapter_handles.h"

#include "core/device_context.h"
#include "core/device_extension.h"

struct AdapterHandle {
    LIST_ENTRY Link;
    PFILE_OBJECT File;
    PDEVICE_OBJECT AdapterDevice;  // the device the create was sent to
    DeviceContext* Referenced;     // the record whose handle reference this open holds, or null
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
AdapterHandle* AllocateAdapterHandle(PFILE_OBJECT File, PDEVICE_OBJECT AdapterDevice) {
    PAGED_CODE();
    auto* entry = static_cast<AdapterHandle*>(ExAllocatePool(NonPagedPoolNx, sizeof(AdapterHandle)));
    if (entry == nullptr) return nullptr;
    entry->File = File;
    entry->AdapterDevice = AdapterDevice;
    entry->Referenced = nullptr;
    return entry;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID FinishAdapterCreate(AdapterHandle* Entry, NTSTATUS Status) {
    if (!NT_SUCCESS(Status) || Entry->File == nullptr) {
        ExFreePoolWithTag(Entry, 0);
        return;
    }
    SpinLockGuard held(&TableLock);
    DeviceContext* device = FromDeviceObject(Entry->AdapterDevice);
    // A record that is not yet or no longer counted (start-device links it before the unit's
    // own reference) is not revived by a handle.
    Entry->Referenced = device != nullptr && AddReferenceIfAlive(device) ? device : nullptr;
    InsertTailList(&Handles, &Entry->Link);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
DeviceContext* ForgetAdapterHandle(PFILE_OBJECT File) {
    AdapterHandle* entry;
    {
        SpinLockGuard held(&TableLock);
        entry = File != nullptr ? FindLocked(File) : nullptr;
        if (entry != nullptr) RemoveEntryList(&entry->Link);
    }
    if (entry == nullptr) return nullptr;
    DeviceContext* referenced = entry->Referenced;
    ExFreePoolWithTag(entry, 0);
    return referenced;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
DeviceContext* ReferenceLinkedRecord(PDEVICE_OBJECT Device, BOOLEAN* Linked) {
    DeviceContext* device;
    BOOLEAN referenced;
    {
        SpinLockGuard held(&TableLock);
        device = FromDeviceObject(Device);
        referenced = device != nullptr && AddReferenceIfAlive(device);
    }
    if (Linked != nullptr) *Linked = device != nullptr;
    return referenced ? device : nullptr;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID LinkAdapterRecord(PDEVICE_OBJECT AdapterDevice, DeviceContext* Device) {
    SpinLockGuard held(&TableLock);
    AdapterDeviceFields(AdapterDevice)->Common.Context = Device;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID UnlinkAdapterRecord(PDEVICE_OBJECT AdapterDevice, DeviceContext* Device) {
    SpinLockGuard held(&TableLock);
    ExtensionFields* fields = &AdapterDeviceFields(AdapterDevice)->Common;
    if (fields->Context == Device) fields->Context = nullptr;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID LinkControlRecord(PDEVICE_OBJECT ControlDevice, DeviceContext* Device) {
    SpinLockGuard held(&TableLock);
    DriverFields(ControlDevice)->Context = Device;
}
