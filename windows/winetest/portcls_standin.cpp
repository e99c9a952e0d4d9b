// The Wine run's stand-in for portcls.sys: exports exactly the port-class routines KVMD420.sys
// imports. PcInitializeAdapterDriver does what the framework does (every dispatch entry to the
// framework's dispatch, the adapter's add-device routine into the driver extension) and
// records what it was given; from then on the fixture watches what the driver holds
// (driver_watch.h). Every other routine is reported as an unexpected call ("unexpected") and
// fails with STATUS_NOT_SUPPORTED: Wine attaches no unit, so none of them has a caller.
//
// The environment switch KVMD420_FIXTURE_INIT_STATUS (a hexadecimal NTSTATUS, e.g. C000009A)
// makes PcInitializeAdapterDriver fail with that status before it changes the driver object.
//
// The routines are declared here with the x64 argument layout of the framework's (interface
// pointers as PVOID), not through <portcls.h>, which declares them as imports.
#include "core/settings_store.h"
#include "driver_watch.h"
#include "fixture_report.h"

extern "C" NTSYSAPI PVOID NTAPI RtlPcToFileHeader(PVOID PcValue, PVOID* BaseOfImage);
// From ntdll: Wine runs kernel drivers in a user process whose environment the switch is in.
extern "C" NTSYSAPI NTSTATUS NTAPI RtlQueryEnvironmentVariable_U(PWSTR Environment, PUNICODE_STRING Name,
                                                                 PUNICODE_STRING Value);

namespace {

LONGLONG InitializeCalls = 0;

// The failure status the environment asks for, or STATUS_SUCCESS.
NTSTATUS RequestedInitializeStatus() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"KVMD420_FIXTURE_INIT_STATUS");
    WCHAR text[16];
    UNICODE_STRING value = {0, sizeof(text), text};
    const NTSTATUS found = RtlQueryEnvironmentVariable_U(nullptr, &name, &value);
    if (found == STATUS_VARIABLE_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(found) || value.Length == 0) {
        ReportText("bad_switch", "1");
        return STATUS_SUCCESS;
    }
    ULONG status = 0;
    for (USHORT i = 0; i < value.Length / sizeof(WCHAR); ++i) {
        const WCHAR c = text[i];
        ULONG digit = 0;
        if (c >= L'0' && c <= L'9') {
            digit = static_cast<ULONG>(c - L'0');
        } else if (c >= L'A' && c <= L'F') {
            digit = static_cast<ULONG>(c - L'A' + 10);
        } else if (c >= L'a' && c <= L'f') {
            digit = static_cast<ULONG>(c - L'a' + 10);
        } else {
            ReportText("bad_switch", "1");
            return STATUS_SUCCESS;
        }
        status = status << 4 | digit;
    }
    return static_cast<NTSTATUS>(status);
}

VOID ReportRegistryPath(PCUNICODE_STRING Path) {
    char text[200];
    ULONG length = 0;
    for (USHORT i = 0; i < Path->Length / sizeof(WCHAR) && length + 1 < sizeof(text); ++i) {
        const WCHAR c = Path->Buffer[i];
        text[length++] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    text[length] = 0;
    ReportText("registry_path", text);
}

// Reads MidiInLite from the service key the driver was given, with the driver's own registry
// code (Sys/core/settings_registry.cpp is compiled into this stand-in): the value the driver
// will act on when a unit starts. -1 stays when the registry could not be read at all.
VOID ReportMidiInLite(PCUNICODE_STRING RegistryPath) {
    SettingsRecord record;
    RtlZeroMemory(&record, sizeof(record));
    record.MidiInLite = -1;
    SaveRegistryPath(RegistryPath);
    ReadMidiInLite(&record);
    FreeRegistryPath();
    ReportNumber("midiinlite_read", record.MidiInLite);
}

VOID Unexpected(const char* Routine) { ReportAppend("unexpected", Routine); }

}  // namespace

extern "C" NTSTATUS PcDispatchIrp(PDEVICE_OBJECT, PIRP Irp) {
    Unexpected("PcDispatchIrp");
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

extern "C" NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                              PDRIVER_ADD_DEVICE AddDevice) {
    if (InitializeCalls == 0) ReportStart();
    ReportNumber("init_calls", ++InitializeCalls);
    ReportRegistryPath(RegistryPathName);
    // Where the add-device routine lies: its offset in the image it belongs to, which the
    // script compares with the link map, and whether that image is the driver's.
    PVOID image = nullptr;
    RtlPcToFileHeader(reinterpret_cast<PVOID>(AddDevice), &image);
    char offset[24];
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(AddDevice);
    _snprintf(offset, sizeof(offset), "0x%llx", static_cast<unsigned long long>(address - reinterpret_cast<ULONG_PTR>(image)));
    ReportText("add_device_offset", offset);
    ReportText("add_device_image", image != nullptr && image == DriverObject->DriverStart ? "driver" : "other");
    if (!WatchDriver(DriverObject->DriverStart)) ReportText("watch_failed", "1");
    ReportMidiInLite(RegistryPathName);

    const NTSTATUS status = RequestedInitializeStatus();
    ReportStatus("init_status", status);
    if (!NT_SUCCESS(status)) return status;
    for (PDRIVER_DISPATCH& entry : DriverObject->MajorFunction) entry = PcDispatchIrp;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT, PDEVICE_OBJECT, PVOID, ULONG, ULONG) {
    Unexpected("PcAddAdapterDevice");
    return STATUS_NOT_SUPPORTED;
}

extern "C" NTSTATUS PcNewPort(PVOID* OutPort, const GUID*) {
    Unexpected("PcNewPort");
    *OutPort = nullptr;
    return STATUS_NOT_SUPPORTED;
}

extern "C" NTSTATUS PcNewServiceGroup(PVOID* OutServiceGroup, PVOID) {
    Unexpected("PcNewServiceGroup");
    *OutServiceGroup = nullptr;
    return STATUS_NOT_SUPPORTED;
}

extern "C" NTSTATUS PcRegisterAdapterPowerManagement(PVOID, PVOID) {
    Unexpected("PcRegisterAdapterPowerManagement");
    return STATUS_NOT_SUPPORTED;
}

extern "C" NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT, PWSTR, PVOID) {
    Unexpected("PcRegisterSubdevice");
    return STATUS_NOT_SUPPORTED;
}

// Wine calls a module's entry point when it maps and unmaps it. Unmapped on its own (Reserved
// null), the stand-in goes because Wine unloaded KVMD420.sys, the only module importing it,
// after its unload routine; otherwise the service process is ending with the module mapped.
extern "C" BOOL WINAPI StandInEntry(PVOID, ULONG Reason, PVOID Reserved) {
    if (Reason == 0 /* DLL_PROCESS_DETACH */ && InitializeCalls != 0)
        ReportText("standin_unloaded", Reserved == nullptr ? "module" : "process_exit");
    return TRUE;
}
