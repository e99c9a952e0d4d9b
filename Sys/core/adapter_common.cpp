#include "core/adapter_common.h"

#include "core/adapter_handles.h"
#include "core/device_context.h"
#include "core/device_extension.h"
#include "core/settings_store.h"
#include "miniport/start_midi.h"
#include "usb/usb_config.h"
#include "usb/usb_request.h"

const GUID IID_IAdapterPrivate = {0x088A7975, 0x11E9, 0x45F0, {0x85, 0xD1, 0x20, 0xC0, 0xC0, 0x58, 0x7C, 0x3E}};

namespace {

class AdapterCommon : public IAdapterPrivate, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit AdapterCommon(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~AdapterCommon();

    STDMETHODIMP_(NTSTATUS) Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT AdapterDevice);
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState);
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery);
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps);

private:
    DeviceContext* device = nullptr;
    PDEVICE_OBJECT adapterDevice = nullptr;
    DEVICE_POWER_STATE powerState = PowerDeviceUnspecified;
};

NTSTATUS AdapterCommon::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IAdapterPrivate)) {
        *Object = static_cast<IAdapterPrivate*>(this);
    } else if (IsEqualGUIDAligned(Iid, IID_IAdapterPowerManagement)) {
        *Object = static_cast<IAdapterPowerManagement*>(this);
    } else {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AdapterCommon::Init(PRESOURCELIST, PDEVICE_OBJECT AdapterDevice) {
    PAGED_CODE();
    adapterDevice = AdapterDevice;
    device = FromDeviceObject(AdapterDevice);
    powerState = PowerDeviceD0;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, one call at a time per adapter. Leaving D0 stops the timer, the worker and
// both engines; returning restarts them, but only while the keyboard is still there (a unit
// that is gone stays stopped until it is removed). A change between low-power states runs
// the stop again, which finds everything stopped.
STDMETHODIMP_(void) AdapterCommon::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    const DEVICE_POWER_STATE state = NewState.DeviceState;
    if (state == powerState || device == nullptr) return;
    switch (state) {
        case PowerDeviceD0:
            powerState = PowerDeviceD0;
            if (!IsPortConnected(device)) return;
            ResumeEngines(device);
            if (device->State == Waking || device->State == LowPower) SetState(device, Running);
            if (device->MidiInitialized) StartRecoveryTimer(&device->RecoveryTimer);
            return;
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            powerState = state;
            StopRecoveryTimer(&device->RecoveryTimer);
            SaveRequested(device->Settings);
            if (device->State == Running || device->State == Waking) SetState(device, LowPower);
            StopEngines(device);
            return;
        default:
            return;
    }
}

STDMETHODIMP_(NTSTATUS) AdapterCommon::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    const DEVICE_POWER_STATE state = NewStateQuery.DeviceState;
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) AdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    PowerDeviceCaps->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

// The unit's teardown, PASSIVE_LEVEL: the framework has let go of the last reference. It runs
// under ControlRequestEvent, so a control request in progress finishes first and none that
// follows sees a record naming the adapter or the USB device, which may go with the hardware.
AdapterCommon::~AdapterCommon() {
    if (device == nullptr) return;
    StopUnitHardware(device);
    KeWaitForSingleObject(&device->ControlRequestEvent, Executive, KernelMode, FALSE, nullptr);
    StopMidi(device);
    device->Adapter = nullptr;
    // A restart of the adapter device may have linked a new record meanwhile (a handle kept
    // this object alive past the stop): that link is not this teardown's to clear.
    UnlinkAdapterRecord(adapterDevice, device);
    device->UsbTarget = nullptr;
    device->DriverObject = nullptr;
    device->PhysicalDeviceObject = nullptr;
    KeSetEvent(&device->ControlRequestEvent, IO_NO_INCREMENT, FALSE);
    ReleaseReference(device);
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopUnitHardware(DeviceContext* Device) {
    PAGED_CODE();
    StopRecoveryTimer(&Device->RecoveryTimer);
    SaveRequested(Device->Settings);
    // Under ControlRequestEvent: a control request in progress finishes before the USB
    // configuration it may read goes.
    KeWaitForSingleObject(&Device->ControlRequestEvent, Executive, KernelMode, FALSE, nullptr);
    if (Device->State != NotStarted) SetState(Device, TornDown);
    StopEngines(Device);
    UnconfigureDevice(Device);
    KeSetEvent(&Device->ControlRequestEvent, IO_NO_INCREMENT, FALSE);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN CreateAdapterCommon(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice) {
    PAGED_CODE();
    auto* object = new (NonPagedPoolNx, 'rCcP') AdapterCommon(nullptr);
    if (object == nullptr) return FALSE;
    auto* unknown = reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(object));
    unknown->AddRef();  // the creation reference
    IAdapterPrivate* adapter = nullptr;
    if (NT_SUCCESS(unknown->QueryInterface(IID_IAdapterPrivate, reinterpret_cast<PVOID*>(&adapter))) &&
        NT_SUCCESS(adapter->Init(nullptr, AdapterDevice))) {
        PcRegisterAdapterPowerManagement(reinterpret_cast<PUNKNOWN>(adapter), AdapterDevice);
    }
    Device->Adapter = adapter;
    unknown->Release();
    return TRUE;
}
