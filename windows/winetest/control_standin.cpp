// The package check's stand-in for one unit's control device, a test fixture of the Windows
// build (never part of the package). Wine attaches no keyboard, so KVMD420.sys creates no
// control device there; this kernel service creates \Device\Kvmd4420001 with its link
// \DosDevices\Kvmd4420001 and answers the settings read with the driver's defaults, so that
// KVSP420.exe, started from the installed package, finds a unit and shows its settings dialog
// with the version line, the copyright line and the README button. Every other request is
// refused; nothing is written anywhere.
#include <wdm.h>

#include "public/kvmd_control.h"

namespace {

UNICODE_STRING deviceName;
UNICODE_STRING linkName;

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Create, cleanup and close: always granted.
NTSTATUS Open(PDEVICE_OBJECT, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS, 0); }

NTSTATUS Control(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const auto& request = stack->Parameters.DeviceIoControl;
    if (request.IoControlCode != IOCTL_KVMD_GET_SETTINGS) return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (request.InputBufferLength < sizeof(SettingsBlock) || request.OutputBufferLength < sizeof(SettingsBlock))
        return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto* block = static_cast<SettingsBlock*>(Irp->AssociatedIrp.SystemBuffer);
    InitDefaultSettings(&block->Record);
    block->ResultWord = KVMD_RESULT_READ_DONE;
    return Complete(Irp, STATUS_SUCCESS, sizeof(SettingsBlock));
}

void Unload(PDRIVER_OBJECT Driver) {
    IoDeleteSymbolicLink(&linkName);
    if (Driver->DeviceObject) IoDeleteDevice(Driver->DeviceObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    RtlInitUnicodeString(&deviceName, L"\\Device\\Kvmd4420001");
    RtlInitUnicodeString(&linkName, L"\\DosDevices\\Kvmd4420001");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(Driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    Driver->MajorFunction[IRP_MJ_CREATE] = Open;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = Open;
    Driver->MajorFunction[IRP_MJ_CLOSE] = Open;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    Driver->DriverUnload = Unload;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
