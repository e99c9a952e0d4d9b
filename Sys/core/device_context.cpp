#include "core/device_context.h"

#include "core/adapter_handles.h"
#include "core/control_device.h"
#include "core/device_extension.h"

namespace {

ULONG ReportsTrue(const ExtensionFields*) { return 1; }
ULONG ReportsFalse(const ExtensionFields*) { return 0; }

}  // namespace

const DeviceKindTable AdapterKindTable = {ReportsFalse, ReportsTrue};
const DeviceKindTable ControlKindTable = {ReportsTrue, ReportsFalse};

_IRQL_requires_max_(PASSIVE_LEVEL)
DeviceContext* CreateDeviceContext(PDEVICE_OBJECT AdapterDevice) {
    PAGED_CODE();
    // Value-initialised: zeroed, and the ring's operations table set.
    auto* device = new (NonPagedPoolNx) DeviceContext();
    if (device == nullptr) return nullptr;
    SetState(device, NotStarted);
    InitializeOutPipe(&device->OutPipe);
    InitializeInPipe(&device->InPipe);
    KeInitializeSpinLock(&device->TimerResolutionLock);
    KeInitializeEvent(&device->ControlRequestEvent, SynchronizationEvent, TRUE);
    InitWorker(&device->Worker, device);
    InitRecoveryTimer(&device->RecoveryTimer, device);

    AdapterFields* fields = AdapterDeviceFields(AdapterDevice);
    LinkAdapterRecord(AdapterDevice, device);
    device->DriverObject = fields->DriverObject;
    device->PhysicalDeviceObject = fields->PhysicalDeviceObject;
    return device;
}

DeviceContext* FromDeviceObject(PDEVICE_OBJECT Device) { return DriverFields(Device)->Context; }

VOID AddReference(DeviceContext* Device) {
    const LONG count = InterlockedIncrement(&Device->ReferenceCount);
    NT_ASSERT(count > 0);
    (VOID)count;  // read only by the assertion
}

BOOLEAN AddReferenceIfAlive(DeviceContext* Device) {
    LONG count = Device->ReferenceCount;
    while (count > 0) {
        // Stores count + 1 only if the count is still the one read: with 2 read but 1 seen, the
        // loop retries from 1; with 0 seen it ends.
        const LONG seen = InterlockedCompareExchange(&Device->ReferenceCount, count + 1, count);
        if (seen == count) return TRUE;
        count = seen;
    }
    return FALSE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ReleaseReference(DeviceContext* Device) {
    const LONG count = InterlockedDecrement(&Device->ReferenceCount);
    NT_ASSERT(count >= 0);  // a release without its reference would free the record twice
    if (count != 0) return;
    // An open that reads the control device's link from now on finds none; one that read it
    // before the count reached zero took no reference (AddReferenceIfAlive) and is refused.
    if (Device->ControlDevice != nullptr) LinkControlRecord(Device->ControlDevice, nullptr);
    DeleteControlDevice(Device);
    ExFreePoolWithTag(Device, 0);
}
