#include "echo_driver.h"

#include <wdm.h>

#include <cstring>

#include "kvsim/pnp_manager.h"

namespace echo {
namespace {

PDRIVER_OBJECT g_driver = nullptr;
PDEVICE_OBJECT g_device = nullptr;
int g_creates = 0, g_closes = 0;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CREATE) ++g_creates;
    if (major == IRP_MJ_CLOSE) ++g_closes;
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kReverse:
        if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        for (ULONG i = 0; i < in / 2; ++i) {
            UCHAR t = buffer[i];
            buffer[i] = buffer[in - 1 - i];
            buffer[in - 1 - i] = t;
        }
        return Complete(irp, STATUS_SUCCESS, in);
    case kEight: {
        const UCHAR eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ULONG n = out < 8 ? out : 8;
        std::memcpy(buffer, eight, n);
        return Complete(irp, out < 8 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
    }
    default:
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
}

void DriverUnload(PDRIVER_OBJECT) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\KvEcho001");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_device);
    g_device = nullptr;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = DriverUnload;
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\KvEcho");
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\KvEcho001");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status)) return status;
    g_device->Flags |= DO_BUFFERED_IO;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return IoCreateSymbolicLink(&link, &name);
}

}  // namespace

void Load() {
    g_creates = g_closes = 0;
    kvsim::pnp::LoadDriver("KvEcho", Entry, &g_driver);
}

void Unload() {
    kvsim::pnp::UnloadDriver(g_driver);
    g_driver = nullptr;
}

int Creates() { return g_creates; }
int Closes() { return g_closes; }

}  // namespace echo
