/*
 * A small driver whose device control requests are answered by a handler the test supplies.
 * LoadControlDriver stores the handler and loads the driver, and must come before
 * AddControlDevice, which creates devices on that driver object. Each device keeps its number in
 * its extension, which is how the dispatch routines find its entry in the shared map or tell the
 * handler which device was asked.
 */
#include "test_control_driver.h"

#include <map>
#include <vector>

#include "kvsim/pnp_manager.h"

namespace kvsim::test {
namespace {

struct ControlDevice {
    PDEVICE_OBJECT device = nullptr;
    std::vector<WCHAR> link;  // zero-terminated; empty once deleted
    int creates = 0;
    int closes = 0;
};

PDRIVER_OBJECT g_driver = nullptr;
ControlHandler g_handler;
// Entries outlive their devices, so a test can still read the counts after a removal; loading,
// unloading or adding the same number again resets them.
std::map<int, ControlDevice> g_devices;

int NumberOf(PDEVICE_OBJECT device) { return *static_cast<int*>(device->DeviceExtension); }

// A writable copy with its terminator. RtlInitUnicodeString only points at the buffer, so the copy
// must outlive the UNICODE_STRING.
std::vector<WCHAR> Terminated(PCWSTR text) {
    std::vector<WCHAR> out;
    for (; *text != 0; ++text) out.push_back(*text);
    out.push_back(0);
    return out;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter, because the IRP may be gone once it has been completed.
    return status;
}

NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
    ControlDevice& d = g_devices[NumberOf(device)];
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Cleanup requests arrive here too and succeed without being counted.
    if (major == IRP_MJ_CREATE) ++d.creates;
    if (major == IRP_MJ_CLOSE) ++d.closes;
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ControlRequest request{NumberOf(device), stack->Parameters.DeviceIoControl.IoControlCode,
                                 static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
                                 stack->Parameters.DeviceIoControl.InputBufferLength,
                                 stack->Parameters.DeviceIoControl.OutputBufferLength};
    // The handler sets this to the number of bytes it wrote; 0 returns no data.
    ULONG_PTR information = 0;
    const NTSTATUS status = g_handler(request, &information);
    return Complete(irp, status, information);
}

VOID Unload(PDRIVER_OBJECT) {
    // Removal keeps the map entry, so the loop's iterators stay valid.
    for (auto& [number, d] : g_devices) RemoveControlDevice(number);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace

void LoadControlDriver(const std::string& serviceName, ControlHandler handler) {
    g_devices.clear();
    g_handler = std::move(handler);
    kvsim::pnp::LoadDriver(serviceName, Entry, &g_driver);
}

void UnloadControlDriver() {
    // Must run before the map is cleared, since Unload finds the remaining devices there.
    if (g_driver != nullptr) kvsim::pnp::UnloadDriver(g_driver);
    g_driver = nullptr;
    g_devices.clear();
    g_handler = nullptr;
}

bool AddControlDevice(int number, PCWSTR deviceName, PCWSTR linkName) {
    RemoveControlDevice(number);
    ControlDevice& d = g_devices[number];
    d = ControlDevice{};
    std::vector<WCHAR> name = Terminated(deviceName);
    std::vector<WCHAR> link = Terminated(linkName);
    UNICODE_STRING nameString, linkString;
    RtlInitUnicodeString(&nameString, name.data());
    RtlInitUnicodeString(&linkString, link.data());
    if (!NT_SUCCESS(IoCreateDevice(g_driver, sizeof(int), &nameString, FILE_DEVICE_UNKNOWN, 0, FALSE, &d.device))) {
        d.device = nullptr;
        return false;
    }
    *static_cast<int*>(d.device->DeviceExtension) = number;
    d.device->Flags |= DO_BUFFERED_IO;
    // Needed for devices created outside the driver's entry routine; while the flag is set they
    // cannot be opened.
    d.device->Flags &= ~DO_DEVICE_INITIALIZING;
    // On this failure the device stays in the map without a link, and RemoveControlDevice or
    // Unload deletes it.
    if (!NT_SUCCESS(IoCreateSymbolicLink(&linkString, &nameString))) return false;
    d.link = std::move(link);
    return true;
}

void RemoveControlLink(int number) {
    auto it = g_devices.find(number);
    if (it == g_devices.end() || it->second.link.empty()) return;
    UNICODE_STRING linkString;
    RtlInitUnicodeString(&linkString, it->second.link.data());
    IoDeleteSymbolicLink(&linkString);
    // The empty link marks it as deleted, so a second call does nothing.
    it->second.link.clear();
}

void RemoveControlDevice(int number) {
    RemoveControlLink(number);
    auto it = g_devices.find(number);
    if (it == g_devices.end() || it->second.device == nullptr) return;
    IoDeleteDevice(it->second.device);
    it->second.device = nullptr;
}

int ControlCreates(int number) {
    auto it = g_devices.find(number);
    return it == g_devices.end() ? 0 : it->second.creates;
}

int ControlCloses(int number) {
    auto it = g_devices.find(number);
    return it == g_devices.end() ? 0 : it->second.closes;
}

}  // namespace kvsim::test
