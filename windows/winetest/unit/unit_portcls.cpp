// The fixture's port class: what KVMD420's miniport and adapter code call, done the way the
// framework does it, with a MIDI port driver reduced to one stream per handle.
//   PcInitializeAdapterDriver  every dispatch entry to PcDispatchIrp, AddDevice into the driver
//                              extension; the supplied kernel routines; the bus.
//   PcAddAdapterDevice         the adapter device on the keyboard's device, named so that a
//                              process can open it, with the start routine in its reserved bytes.
//   PcDispatchIrp              start (the keyboard's device first, then StartDevice), surprise
//                              removal and removal (each port drops its miniport, as the
//                              framework does, or the miniport and port would hold each other
//                              for ever), device power (PowerChangeState), and a handle's pin:
//                              NewStream and SetState(RUN) at its open request, Write offered
//                              the bytes not taken again, Read from the bus thread after Notify.
//   PcNewPort (MIDI), PcNewServiceGroup, PcRegisterSubdevice, PcRegisterAdapterPowerManagement.
// The exports are defined under Fixture... names (unit_portcls.def names them): <portcls.h>
// declares the real ones as imports.
#define INITGUID
#include <portcls.h>

#include "../fixture_report.h"
#include "../spin_hold.h"
#include "unit_fixture.h"

namespace {

constexpr ULONG kTag = 0x4B765575u;  // "uUvK"
constexpr ULONG kCaptureBytes = 256 * 1024;

const GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

BOOLEAN Same(REFIID A, const GUID& B) { return RtlCompareMemory(&A, &B, sizeof(GUID)) == sizeof(GUID); }

PVOID Allocate(SIZE_T Bytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, kTag);
    if (block != nullptr) RtlZeroMemory(block, Bytes);
    return block;
}

// What the fixture keeps in the adapter device's reserved extension bytes.
struct AdapterReserved {
    PCPFNSTARTDEVICE StartDevice;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
};
static_assert(sizeof(AdapterReserved) <= PORT_CLASS_DEVICE_EXTENSION_SIZE, "reserved bytes");

AdapterReserved* ReservedOf(PDEVICE_OBJECT Adapter) { return static_cast<AdapterReserved*>(Adapter->DeviceExtension); }

PDRIVER_ADD_DEVICE DriverAddDevice = nullptr;
PDEVICE_OBJECT Adapter = nullptr;
LONG PortsLive = 0;
LONG StreamsLive = 0;
LONG CaptureNotifies = 0;

// IUnknown for the fixture's objects: one count; the last release runs the object's Final
// and frees its block. Self::Accepts names the interfaces besides IUnknown.
template <class Self, class Interface>
class CountedObject : public Interface {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) {
        if (Same(Iid, kIidUnknown) || Self::Accepts(Iid)) {
            *Object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references)); }
    STDMETHODIMP_(ULONG) Release() {
        const LONG left = InterlockedDecrement(&references);
        if (left == 0) {
            static_cast<Self*>(this)->Final();
            ExFreePoolWithTag(this, kTag);
        }
        return static_cast<ULONG>(left);
    }

private:
    LONG references = 0;
};

class ServiceGroup : public CountedObject<ServiceGroup, IServiceGroup> {
public:
    static BOOLEAN Accepts(REFIID Iid) { return Same(Iid, IID_IServiceSink) || Same(Iid, IID_IServiceGroup); }
    VOID Final() {}
    STDMETHODIMP_(void) RequestService() { WakeBusThread(); }
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK) { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK) {}
    STDMETHODIMP_(void) SupportDelayedService() {}
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG) {}
    STDMETHODIMP_(void) CancelDelayedService() {}
};

class MidiPort : public CountedObject<MidiPort, IPortMidi> {
public:
    static BOOLEAN Accepts(REFIID Iid) { return Same(Iid, IID_IPort) || Same(Iid, IID_IPortMidi); }
    VOID Final() {
        DropMiniport();
        InterlockedDecrement(&PortsLive);
    }
    // PASSIVE_LEVEL. The miniport's Init with this port; the port keeps the miniport and the
    // service group it returns.
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                                 PRESOURCELIST ResourceList) {
        PVOID queried = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportMidi, &queried);
        if (!NT_SUCCESS(status)) return status;
        auto* candidate = static_cast<PMINIPORTMIDI>(queried);
        PSERVICEGROUP group = nullptr;
        status = candidate->Init(UnknownAdapter, ResourceList, this, &group);
        if (!NT_SUCCESS(status)) {
            candidate->Release();
            return status;
        }
        PPCFILTER_DESCRIPTOR description = nullptr;
        if (!NT_SUCCESS(candidate->GetDescription(&description)) || description == nullptr)
            ReportAppend("port_problem", "no_description");
        miniport = candidate;
        serviceGroup = group;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) {
        ReportAppend("unexpected", "GetDeviceProperty");
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) {
        ReportAppend("unexpected", "NewRegistryKey");
        return STATUS_NOT_SUPPORTED;
    }
    // DISPATCH_LEVEL, under the driver's reader lock: only wakes the thread that reads.
    STDMETHODIMP_(VOID) Notify(PSERVICEGROUP) {
        InterlockedIncrement(&CaptureNotifies);
        WakeBusThread();
    }
    STDMETHODIMP_(NTSTATUS) RegisterServiceGroup(PSERVICEGROUP Group) {
        if (registeredGroup != nullptr) registeredGroup->Release();
        registeredGroup = Group;
        if (Group != nullptr) Group->AddRef();
        return STATUS_SUCCESS;
    }
    // PASSIVE_LEVEL, at removal and at the last release: what the port holds of the miniport.
    VOID DropMiniport() {
        PMINIPORTMIDI held = miniport;
        miniport = nullptr;
        if (serviceGroup != nullptr) serviceGroup->Release();
        serviceGroup = nullptr;
        if (registeredGroup != nullptr) registeredGroup->Release();
        registeredGroup = nullptr;
        if (held != nullptr) held->Release();
    }

    PMINIPORTMIDI miniport = nullptr;
    PSERVICEGROUP serviceGroup = nullptr;
    PSERVICEGROUP registeredGroup = nullptr;
};

// The registered subdevices of the unit, each holding its port.
struct Subdevice {
    WCHAR Name[KVUNIT_NAME_CHARS];
    MidiPort* Port;
};
Subdevice Subdevices[KVUNIT_MAX_SUBDEVICES];
ULONG SubdeviceCount = 0;

// A handle on the adapter device: one stream of one subdevice. The capture bytes collect here
// until the test program reads them. Pins and their list are guarded by PinLock, a spin lock
// that Read is called under (Read takes the driver's reader lock inside it; nothing the driver
// calls with that lock held takes PinLock). Not a kernel mutex: under contention between the
// request thread and the bus thread, Wine 8.0 left the bus thread waiting for one.
struct Pin {
    LIST_ENTRY Link;
    PMINIPORTMIDISTREAM Stream;
    ULONG Capture;
    ULONG Captured;
    UCHAR Bytes[kCaptureBytes];
};
KSPIN_LOCK PinLock;
LIST_ENTRY Pins;
BOOLEAN CaptureOverflow = FALSE;

class PinHold : public SpinHold {
public:
    PinHold() : SpinHold(&PinLock) {}
};

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL. The request in the current location to the lower device, and its status.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT Lower, PIRP Irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Lower, Irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

PIO_STACK_LOCATION Stack(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp); }

IAdapterPowerManagement* PowerManagement = nullptr;

// Removal: what the framework holds of the unit's objects goes, the ports drop their miniports
// (and with them the adapter), then the adapter device.
VOID ReleaseUnitObjects() {
    for (ULONG i = 0; i < SubdeviceCount; ++i) {
        MidiPort* port = Subdevices[i].Port;
        Subdevices[i].Port = nullptr;
        if (port != nullptr) {
            port->DropMiniport();
            port->Release();
        }
    }
    SubdeviceCount = 0;
    if (PowerManagement != nullptr) PowerManagement->Release();
    PowerManagement = nullptr;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    AdapterReserved* reserved = ReservedOf(Device);
    switch (Stack(Irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(reserved->Lower, Irp);
            if (NT_SUCCESS(status)) status = reserved->StartDevice(Device, Irp, nullptr);
            return Complete(Irp, status);
        }
        case IRP_MN_REMOVE_DEVICE: {
            ReleaseUnitObjects();
            const NTSTATUS status = ForwardAndWait(reserved->Lower, Irp);
            Complete(Irp, status);
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, KVUNIT_ADAPTER_LINK);
            IoDeleteSymbolicLink(&link);
            IoDetachDevice(reserved->Lower);
            if (Adapter == Device) Adapter = nullptr;
            IoDeleteDevice(Device);
            return status;
        }
        default: {
            const NTSTATUS status = ForwardAndWait(reserved->Lower, Irp);
            return Complete(Irp, status, Irp->IoStatus.Information);
        }
    }
}

NTSTATUS DispatchPower(PIRP Irp) {
    PIO_STACK_LOCATION stack = Stack(Irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
        PowerManagement != nullptr) {
        POWER_STATE state;
        state.DeviceState = stack->Parameters.Power.State.DeviceState;
        PowerManagement->PowerChangeState(state);
    }
    return Complete(Irp, STATUS_SUCCESS);
}

Pin* PinOf(PIRP Irp) {
    PFILE_OBJECT file = Stack(Irp)->FileObject;
    return file != nullptr ? static_cast<Pin*>(file->FsContext2) : nullptr;
}

NTSTATUS OpenPin(Pin* PinRecord, const KvUnitPinOpen* Request) {
    if (PinRecord->Stream != nullptr) return STATUS_INVALID_DEVICE_STATE;
    for (ULONG i = 0; i < SubdeviceCount; ++i) {
        Subdevice& subdevice = Subdevices[i];
        if (_wcsnicmp(subdevice.Name, Request->Name, KVUNIT_NAME_CHARS) != 0) continue;
        if (subdevice.Port == nullptr || subdevice.Port->miniport == nullptr) return STATUS_DEVICE_NOT_CONNECTED;
        PMINIPORTMIDISTREAM stream = nullptr;
        PSERVICEGROUP group = nullptr;
        const NTSTATUS status = subdevice.Port->miniport->NewStream(&stream, nullptr, NonPagedPool,
                                                                    Request->Capture ? 1 : 0, Request->Capture != 0,
                                                                    nullptr, &group);
        if (group != nullptr) group->Release();
        if (!NT_SUCCESS(status)) return status;
        stream->SetState(KSSTATE_ACQUIRE);
        stream->SetState(KSSTATE_PAUSE);
        stream->SetState(KSSTATE_RUN);
        PinHold hold;
        PinRecord->Stream = stream;
        PinRecord->Capture = Request->Capture != 0;
        InterlockedIncrement(&StreamsLive);
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The port driver's write: the bytes not taken are offered again until the stream takes none.
ULONG WritePin(Pin* PinRecord, PUCHAR Bytes, ULONG Length) {
    ULONG taken = 0;
    while (taken < Length) {
        ULONG written = 0;
        if (!NT_SUCCESS(PinRecord->Stream->Write(Bytes + taken, Length - taken, &written)) || written == 0) break;
        taken += written;
    }
    return taken;
}

// Under PinLock: the capture stream's Read until it returns nothing; an overflow is reported
// after the lock (the report writes a file).
VOID DrainPinLocked(Pin* PinRecord) {
    if (PinRecord->Stream == nullptr || !PinRecord->Capture) return;
    for (;;) {
        ULONG read = 0;
        UCHAR chunk[256];
        if (!NT_SUCCESS(PinRecord->Stream->Read(chunk, sizeof(chunk), &read)) || read == 0) return;
        if (read > kCaptureBytes - PinRecord->Captured) {
            CaptureOverflow = TRUE;
            read = kCaptureBytes - PinRecord->Captured;
        }
        RtlCopyMemory(PinRecord->Bytes + PinRecord->Captured, chunk, read);
        PinRecord->Captured += read;
    }
}

NTSTATUS DispatchPinControl(PIRP Irp) {
    Pin* pin = PinOf(Irp);
    PIO_STACK_LOCATION stack = Stack(Irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    if (pin == nullptr) return Complete(Irp, STATUS_INVALID_HANDLE);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KVUNIT_PIN_OPEN: {
            if (in < sizeof(KvUnitPinOpen) || out < sizeof(NTSTATUS)) return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
            KvUnitPinOpen request;
            RtlCopyMemory(&request, buffer, sizeof(request));
            request.Name[KVUNIT_NAME_CHARS - 1] = 0;
            const NTSTATUS status = OpenPin(pin, &request);
            RtlCopyMemory(buffer, &status, sizeof(status));
            return Complete(Irp, STATUS_SUCCESS, sizeof(status));
        }
        case IOCTL_KVUNIT_PIN_WRITE: {
            if (pin->Stream == nullptr || pin->Capture) return Complete(Irp, STATUS_INVALID_DEVICE_STATE);
            if (out < sizeof(ULONG)) return Complete(Irp, STATUS_BUFFER_TOO_SMALL);
            const ULONG taken = WritePin(pin, buffer, in);
            RtlCopyMemory(buffer, &taken, sizeof(taken));
            return Complete(Irp, STATUS_SUCCESS, sizeof(taken));
        }
        case IOCTL_KVUNIT_PIN_READ: {
            if (pin->Stream == nullptr || !pin->Capture) return Complete(Irp, STATUS_INVALID_DEVICE_STATE);
            PinHold hold;
            DrainPinLocked(pin);
            const ULONG bytes = pin->Captured < out ? pin->Captured : out;
            RtlCopyMemory(buffer, pin->Bytes, bytes);
            RtlMoveMemory(pin->Bytes, pin->Bytes + bytes, pin->Captured - bytes);
            pin->Captured -= bytes;
            return Complete(Irp, STATUS_SUCCESS, bytes);
        }
        default:
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DispatchCreate(PIRP Irp) {
    PFILE_OBJECT file = Stack(Irp)->FileObject;
    if (file == nullptr) return Complete(Irp, STATUS_INVALID_PARAMETER);
    auto* pin = static_cast<Pin*>(Allocate(sizeof(Pin)));
    if (pin == nullptr) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES);
    {
        PinHold hold;
        InsertTailList(&Pins, &pin->Link);
    }
    file->FsContext2 = pin;
    return Complete(Irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PIRP Irp) {
    Pin* pin = PinOf(Irp);
    if (pin != nullptr) {
        Stack(Irp)->FileObject->FsContext2 = nullptr;
        PMINIPORTMIDISTREAM stream = nullptr;
        {
            PinHold hold;
            RemoveEntryList(&pin->Link);
            stream = pin->Stream;
        }
        if (stream != nullptr) {
            stream->SetState(KSSTATE_PAUSE);
            stream->SetState(KSSTATE_ACQUIRE);
            stream->SetState(KSSTATE_STOP);
            stream->Release();
            InterlockedDecrement(&StreamsLive);
        }
        ExFreePoolWithTag(pin, kTag);
    }
    return Complete(Irp, STATUS_SUCCESS);
}

}  // namespace

VOID DrainCaptureStreams() {
    PinHold hold;
    for (PLIST_ENTRY link = Pins.Flink; link != &Pins; link = link->Flink) DrainPinLocked(CONTAINING_RECORD(link, Pin, Link));
}

VOID ReadPortState(KvUnitState* State) {
    if (CaptureOverflow) ReportText("capture_overflow", "1");
    State->Started = Adapter != nullptr;
    State->Subdevices = SubdeviceCount;
    for (ULONG i = 0; i < SubdeviceCount && i < KVUNIT_MAX_SUBDEVICES; ++i)
        RtlCopyMemory(State->Names[i], Subdevices[i].Name, sizeof(State->Names[i]));
    State->PortsLive = static_cast<ULONG>(PortsLive);
    State->StreamsLive = static_cast<ULONG>(StreamsLive);
    State->CaptureNotifies = static_cast<ULONG>(CaptureNotifies);
}

PDEVICE_OBJECT UnitAdapterDevice() { return Adapter; }

NTSTATUS SendToAdapter(PDEVICE_OBJECT Device, UCHAR Major, UCHAR Minor, ULONG PowerState) {
    PIRP irp = IoAllocateIrp(Device->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = Major;
    next->MinorFunction = Minor;
    if (Major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(PowerState);
    }
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Device, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

extern "C" NTSTATUS FixturePcDispatchIrp(PDEVICE_OBJECT Device, PIRP Irp) {
    switch (Stack(Irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return DispatchPnp(Device, Irp);
        case IRP_MJ_POWER:
            return DispatchPower(Irp);
        case IRP_MJ_CREATE:
            return DispatchCreate(Irp);
        case IRP_MJ_CLOSE:
            return DispatchClose(Irp);
        case IRP_MJ_CLEANUP:
            return Complete(Irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL:
            return DispatchPinControl(Irp);
        default:
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

extern "C" NTSTATUS FixturePcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING,
                                                     PDRIVER_ADD_DEVICE AddDevice) {
    ReportStart();
    KeInitializeSpinLock(&PinLock);
    InitializeListHead(&Pins);
    if (!SupplyKernelRoutines(DriverObject->DriverStart)) ReportText("watch_failed", "1");
    for (PDRIVER_DISPATCH& entry : DriverObject->MajorFunction) entry = FixturePcDispatchIrp;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverAddDevice = AddDevice;
    const NTSTATUS status = StartBus(DriverObject);
    ReportStatus("bus_status", status);
    return status;
}

extern "C" NTSTATUS FixturePcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                              PCPFNSTARTDEVICE StartDevice, ULONG, ULONG DeviceExtensionSize) {
    if (Adapter != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KVUNIT_ADAPTER_DEVICE);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, &name, FILE_DEVICE_KS, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    RtlZeroMemory(device->DeviceExtension, DeviceExtensionSize);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, KVUNIT_ADAPTER_LINK);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    AdapterReserved* reserved = ReservedOf(device);
    reserved->StartDevice = StartDevice;
    reserved->Pdo = PhysicalDeviceObject;
    reserved->Lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    Adapter = device;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FixturePcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    *OutPort = nullptr;
    if (!Same(ClassId, CLSID_PortMidi)) {
        ReportAppend("unexpected", "PcNewPort(class)");
        return STATUS_NOT_SUPPORTED;
    }
    PVOID block = Allocate(sizeof(MidiPort));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* port = new (block) MidiPort();
    port->AddRef();
    InterlockedIncrement(&PortsLive);
    *OutPort = port;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FixturePcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN) {
    *OutServiceGroup = nullptr;
    PVOID block = Allocate(sizeof(ServiceGroup));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* group = new (block) ServiceGroup();
    group->AddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FixturePcRegisterSubdevice(PDEVICE_OBJECT, PWSTR Name, PUNKNOWN Unknown) {
    if (SubdeviceCount == KVUNIT_MAX_SUBDEVICES) return STATUS_INSUFFICIENT_RESOURCES;
    PVOID queried = nullptr;
    const NTSTATUS status = Unknown->QueryInterface(IID_IPortMidi, &queried);
    if (!NT_SUCCESS(status)) return status;
    Subdevice& subdevice = Subdevices[SubdeviceCount++];
    RtlZeroMemory(subdevice.Name, sizeof(subdevice.Name));
    for (ULONG i = 0; i + 1 < KVUNIT_NAME_CHARS && Name[i] != 0; ++i) subdevice.Name[i] = Name[i];
    subdevice.Port = static_cast<MidiPort*>(static_cast<IPortMidi*>(queried));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FixturePcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PDEVICE_OBJECT) {
    PVOID queried = nullptr;
    const NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &queried);
    if (!NT_SUCCESS(status)) return status;
    if (PowerManagement != nullptr) PowerManagement->Release();
    PowerManagement = static_cast<IAdapterPowerManagement*>(queried);
    return STATUS_SUCCESS;
}

// Wine calls a module's entry point when it maps and unmaps it; there is nothing to do.
extern "C" BOOL WINAPI StandInEntry(PVOID, ULONG, PVOID) { return TRUE; }
