#include "core/control_device.h"

#include "core/adapter_handles.h"
#include "core/control_requests.h"
#include "core/device_context.h"
#include "core/device_extension.h"

namespace {

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// PASSIVE_LEVEL. An open is accepted while the unit runs or sleeps. Its reference is taken
// first, under the lock that guards the device's link, so the record stays alive for the rest
// of the open whatever a last release on another thread does meanwhile; a record whose count
// has already reached zero is not revived. The state is then read under ControlRequestEvent,
// where the teardown marks the unit TornDown, so no open is accepted once a teardown has begun.
// A refused open gives its reference back after completing: that may be the last release,
// which deletes this device object.
NTSTATUS OpenControlDevice(PDEVICE_OBJECT ControlDevice, PIRP Irp) {
    BOOLEAN linked = FALSE;
    DeviceContext* device = ReferenceLinkedRecord(ControlDevice, &linked);
    if (device == nullptr) return CompleteWith(Irp, linked ? STATUS_DELETE_PENDING : STATUS_UNSUCCESSFUL);
    KeWaitForSingleObject(&device->ControlRequestEvent, Executive, KernelMode, FALSE, nullptr);
    const BOOLEAN accepted = AcceptsOpens(device);
    KeSetEvent(&device->ControlRequestEvent, IO_NO_INCREMENT, FALSE);
    if (accepted) return CompleteWith(Irp, STATUS_SUCCESS);
    CompleteWith(Irp, STATUS_DELETE_PENDING);
    ReleaseReference(device);
    return STATUS_DELETE_PENDING;
}

// PASSIVE_LEVEL. The request is completed before the reference goes: the last release
// deletes this device object.
NTSTATUS CloseControlDevice(DeviceContext* Device, PIRP Irp) {
    CompleteWith(Irp, STATUS_SUCCESS);
    ReleaseReference(Device);
    return STATUS_SUCCESS;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS CreateControlLink(DeviceContext* Device) {
    PAGED_CODE();
    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&Device->ControlLinkName, &Device->ControlDeviceName);
    Device->ControlLinkCreated = NT_SUCCESS(status);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID DeleteControlDevice(DeviceContext* Device) {
    PAGED_CODE();
    if (Device->ControlLinkCreated) IoDeleteSymbolicLink(&Device->ControlLinkName);
    Device->ControlLinkCreated = FALSE;
    if (Device->ControlDevice != nullptr) IoDeleteDevice(Device->ControlDevice);
    Device->ControlDevice = nullptr;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchControlDevice(PDEVICE_OBJECT ControlDevice, PIRP Irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) return OpenControlDevice(ControlDevice, Irp);
    // Every other request that uses the record comes through a handle, whose reference keeps
    // the record and its link.
    DeviceContext* device = FromDeviceObject(ControlDevice);
    if (device == nullptr) return CompleteWith(Irp, STATUS_UNSUCCESSFUL);
    switch (major) {
        case IRP_MJ_CLOSE:
            return CloseControlDevice(device, Irp);
        case IRP_MJ_CLEANUP:
            return CompleteWith(Irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL: {
            // Also after the teardown: a handle opened earlier stays usable. The settings store
            // is driver-wide, and the requests that would reach the unit's USB device find
            // UsbTarget cleared once it may be gone (the teardown clears it under this event).
            KeWaitForSingleObject(&device->ControlRequestEvent, Executive, KernelMode, FALSE, nullptr);
            const NTSTATUS status = HandleControlRequest(device, Irp);
            KeSetEvent(&device->ControlRequestEvent, IO_NO_INCREMENT, FALSE);
            return status;
        }
        case IRP_MJ_POWER:
        case IRP_MJ_PNP:
            return CompleteWith(Irp, STATUS_NOT_IMPLEMENTED);
        default:
            return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
