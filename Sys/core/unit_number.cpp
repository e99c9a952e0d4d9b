#include "core/adapter_handles.h"
#include "core/control_device.h"
#include "core/device_context.h"
#include "core/device_extension.h"

namespace {

// PASSIVE_LEVEL. Names the unit's control device and link after `number` and tries to create
// the device under that name; a name another unit holds makes creation fail.
NTSTATUS TryCreateControlDevice(DeviceContext* Device, int number) {
    _snwprintf(Device->ControlDeviceNameBuffer, KVMD_CONTROL_NAME_CHARS, KVMD_CONTROL_DEVICE_FORMAT,
               KVMD_CONTROL_BASE_NAME, number);
    _snwprintf(Device->ControlLinkNameBuffer, KVMD_CONTROL_NAME_CHARS, KVMD_CONTROL_LINK_FORMAT,
               KVMD_CONTROL_BASE_NAME, number);
    Device->ControlDeviceNameBuffer[KVMD_CONTROL_NAME_CHARS - 1] = 0;
    Device->ControlLinkNameBuffer[KVMD_CONTROL_NAME_CHARS - 1] = 0;
    RtlInitUnicodeString(&Device->ControlDeviceName, Device->ControlDeviceNameBuffer);
    RtlInitUnicodeString(&Device->ControlLinkName, Device->ControlLinkNameBuffer);

    PDEVICE_OBJECT control = nullptr;
    NTSTATUS status = IoCreateDevice(Device->DriverObject, KVMD_CONTROL_EXTENSION_SIZE, &Device->ControlDeviceName,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, &control);
    if (!NT_SUCCESS(status)) return status;
    ExtensionFields* fields = DriverFields(control);
    fields->KindTable = &ControlKindTable;
    LinkControlRecord(control, Device);
    control->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    control->Flags &= ~DO_DEVICE_INITIALIZING;
    Device->ControlDevice = control;
    return STATUS_SUCCESS;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN AssignUnitNumber(DeviceContext* Device) {
    PAGED_CODE();
    for (int number = 1; number <= KVMD_MAX_UNITS; ++number) {
        // Any failure moves on to the next number, not just a taken name. If 1 is taken and 2 is
        // free, the name carries 2 and UnitIndex becomes 1.
        if (NT_SUCCESS(TryCreateControlDevice(Device, number))) {
            Device->UnitIndex = static_cast<USHORT>(number - 1);
            return TRUE;
        }
    }
    return FALSE;
}
