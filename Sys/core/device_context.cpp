#include "core/device_context.h"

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
    auto* device = static_cast<DeviceContext*>(ExAllocatePool(NonPagedPoolNx, sizeof(DeviceContext)));
    if (device == nullptr) return nullptr;
    RtlZeroMemory(device, sizeof(*device));
    device->State = NotStarted;
    InitializeOutPipe(&device->OutPipe);
    InitializeInPipe(&device->InPipe);
    KeInitializeSpinLock(&device->TimerResolutionLock);
    KeInitializeEvent(&device->ControlRequestEvent, SynchronizationEvent, TRUE);

    AdapterFields* fields = AdapterDeviceFields(AdapterDevice);
    fields->Common.Context = device;
    device->DriverObject = fields->DriverObject;
    device->PhysicalDeviceObject = fields->PhysicalDeviceObject;
    return device;
}

DeviceContext* FromDeviceObject(PDEVICE_OBJECT Device) { return DriverFields(Device)->Context; }

VOID AddReference(DeviceContext* Device) { InterlockedIncrement(&Device->ReferenceCount); }

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ReleaseReference(DeviceContext* Device) {
    if (InterlockedDecrement(&Device->ReferenceCount) != 0) return;
    DeleteControlDevice(Device);
    ExFreePoolWithTag(Device, 0);
}
