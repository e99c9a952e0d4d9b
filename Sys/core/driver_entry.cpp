// The driver's entry points: load, add-device, start-device, shutdown and unload.
#include <portcls.h>

#include "core/adapter_common.h"
#include "core/adapter_handles.h"
#include "core/control_device.h"
#include "core/device_context.h"
#include "core/device_extension.h"
#include "core/dispatch_hook.h"
#include "core/settings_store.h"
#include "miniport/start_midi.h"
#include "usb/usb_config.h"
#include "usb/usb_request.h"

namespace {

// The framework's limit of subdevices per adapter device (two MIDI OUT, one MIDI IN, spare).
constexpr ULONG kMaxSubdevices = 4;

// PASSIVE_LEVEL. The unit's USB configuration, number, settings, interface and pipes, and
// the control device's link; FALSE (with the configuration and control device undone) when a
// step fails.
BOOLEAN InitializeUnit(DeviceContext* Device) {
    Device->Settings = DriverSettings;
    Device->HighSpeed = 0;
    Device->ConfigurationHandle = nullptr;
    Device->UsbTarget = Device->PhysicalDeviceObject;
    if (!ConfigureDevice(Device)) {
        UnconfigureDevice(Device);
        return FALSE;
    }
    if (!AssignUnitNumber(Device)) return FALSE;
    Device->TimerResolutionUsers = 0;
    LoadAtStart(Device->Settings);
    QueryHighSpeed(Device, Device->PhysicalDeviceObject);
    if (SelectMidiInterface(Device, ActiveMidiInLite(Device->Settings)) && BindPipe(&Device->OutPipe, Device) &&
        BindPipe(&Device->InPipe, Device) && NT_SUCCESS(CreateControlLink(Device)))
        return TRUE;
    UnconfigureDevice(Device);
    DeleteControlDevice(Device);
    return FALSE;
}

// PASSIVE_LEVEL. A unit whose initialisation failed stays started, without ports or control
// device; its record goes at once.
VOID AbandonUnit(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice) {
    UnconfigureDevice(Device);
    Device->DriverObject = nullptr;
    Device->PhysicalDeviceObject = nullptr;
    UnlinkAdapterRecord(AdapterDevice, Device);
    ReleaseReference(Device);
}

// PASSIVE_LEVEL, from the framework's start of the adapter device.
NTSTATUS StartDevice(PDEVICE_OBJECT AdapterDevice, PIRP Irp, PRESOURCELIST) {
    PAGED_CODE();
    LinkAdapterRecord(AdapterDevice, nullptr);
    DeviceContext* device = CreateDeviceContext(AdapterDevice);
    if (device == nullptr) return STATUS_SUCCESS;
    const BOOLEAN initialized = InitializeUnit(device);
    AddReference(device);  // the unit's own reference
    if (!initialized) {
        AbandonUnit(device, AdapterDevice);
        return STATUS_SUCCESS;
    }
    if (!CreateAdapterCommon(device, AdapterDevice)) {
        // Without the object nothing would ever tear this unit down: undo it as a failed
        // initialisation is undone (the last release deletes the control device and link).
        AbandonUnit(device, AdapterDevice);
        return STATUS_UNSUCCESSFUL;
    }
    IAdapterPrivate* adapter = device->Adapter;
    // What a failed start left behind goes with the adapter object's teardown.
    const BOOLEAN started = StartMidi(device, AdapterDevice, Irp, adapter);
    if (started) StartRecoveryTimer(&device->RecoveryTimer);
    if (adapter != nullptr) adapter->Release();
    return started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// PASSIVE_LEVEL, from the PnP manager.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, kMaxSubdevices, KVMD_ADAPTER_EXTENSION_SIZE);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT adapter = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    AdapterFields* fields = AdapterDeviceFields(adapter);
    fields->Common.KindTable = &AdapterKindTable;
    fields->Common.Context = nullptr;
    fields->DriverObject = DriverObject;
    fields->PhysicalDeviceObject = PhysicalDeviceObject;
    // Shutdown needs nothing of this driver, so a failed registration costs the unit nothing:
    // failing here would leave the framework's adapter device attached with no one to remove it.
    IoRegisterShutdownNotification(adapter);
    ObDereferenceObject(adapter);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Nothing is saved or stopped at shutdown.
NTSTATUS DispatchShutdown(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. Every unit is gone by now.
VOID UnloadDriver(PDRIVER_OBJECT) {
    PAGED_CODE();
    FreeRegistryPath();
    FreeSettingsStore(DriverSettings);
    DriverSettings = nullptr;
}

}  // namespace

// PASSIVE_LEVEL, once per load.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    InitializeAdapterHandles();
    const NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    // Every request reaches the hook: it answers the control device's itself and hands the
    // adapter device's to the framework.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) DriverObject->MajorFunction[major] = DispatchHook;
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    DriverObject->DriverUnload = UnloadDriver;
    SaveRegistryPath(RegistryPath);
    if (DriverSettings == nullptr) DriverSettings = CreateSettingsStore();
    // Without its store the driver cannot serve a unit. A failed load leaves nothing behind.
    NTSTATUS result = status;
    if (NT_SUCCESS(result) && DriverSettings == nullptr) result = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(result)) UnloadDriver(DriverObject);
    return result;
}
