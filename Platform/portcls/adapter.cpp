// Adapter devices: PcInitializeAdapterDriver, PcAddAdapterDevice, PcDispatchIrp with the PnP
// and power requests turned into StartDevice and IAdapterPowerManagement calls, the creation
// and closing of filter and pin handles, and the power-management registration.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kvsim/machine_part.h"
#include "kvsim/midi_apps.h"
#include "kvsim/portcls_hooks.h"
#include "kvsim/verifier.h"
#include "pc_internal.h"

namespace kvsim::portcls_detail {
namespace {

IO_COMPLETION_ROUTINE SignalForwarded;
// Stops the completion here, so the IRP is still valid when ForwardAndWait wakes up, and its
// caller must complete it again.
NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for it; the IRP stays with the caller. PASSIVE_LEVEL.
NTSTATUS ForwardAndWait(AdapterData* adapter, PIRP irp) {
    // The event is on this stack, so the function must not return while the completion routine may
    // still signal it. Either the routine has already run inside IoCallDriver or the wait below
    // covers it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copied rather than skipped, because the completion routine is stored in the next stack
    // location and needs one of its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalForwarded, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(adapter->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // IoCallDriver only said that the request was pending; the final result is in the IRP.
        status = irp->IoStatus.Status;
    }
    return status;
}

// Callers that must keep the byte count or pointer left by a lower driver pass the IRP's own
// Information; otherwise it becomes 0. The IRP must not be touched after this call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the IRP over for good: the lower driver reuses this stack location, no completion routine
// is set, and the IRP may be gone on return.
NTSTATUS PassDown(AdapterData* adapter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter->lower, irp);
}

// One adapter power call at a time, at PASSIVE_LEVEL.
class PowerCall {
public:
    // powerLock is an auto-reset event that starts signalled, so the wait takes it and the
    // destructor gives it back. It does not know its owner: a second PowerCall on the same thread
    // while the first lives waits forever, as would happen if a power callback called
    // PcRegisterAdapterPowerManagement.
    explicit PowerCall(AdapterData* adapter) : adapter_(adapter) {
        KeWaitForSingleObject(&adapter_->powerLock, Executive, KernelMode, FALSE, nullptr);
    }
    ~PowerCall() { KeSetEvent(&adapter_->powerLock, IO_NO_INCREMENT, FALSE); }
    // A copy would signal the event twice and let two callers in.
    PowerCall(const PowerCall&) = delete;
    PowerCall& operator=(const PowerCall&) = delete;
    // Null when no interface is registered. The pointer is good only while this object lives,
    // since registration changes take the same lock.
    PADAPTERPOWERMANAGEMENT Target() const { return adapter_->power; }

private:
    AdapterData* adapter_;
};

// Safe to repeat in the sense that a second call finds a null pointer and releases nothing, as
// when a removal follows a stop.
void ReleasePowerRegistration(AdapterData* adapter) {
    PADAPTERPOWERMANAGEMENT power;
    {
        // The pointer is taken out under the lock but released after it, because the last Release
        // may run driver code that needs the power lock itself.
        PowerCall call(adapter);
        power = adapter->power;
        adapter->power = nullptr;
    }
    if (power != nullptr) power->Release();
}

// Stop and removal: the subdevices go, with them the ports and miniports, then the power
// registration. PASSIVE_LEVEL.
void Teardown(AdapterData* adapter) {
    UnregisterSubdevices(adapter);
    ReleasePowerRegistration(adapter);
    adapter->started = FALSE;
}

NTSTATUS StartAdapter(AdapterData* adapter, PIRP irp) {
    // The lower drivers must have started before the adapter touches its device. If they fail, the
    // adapter's start routine is not called.
    NTSTATUS status = ForwardAndWait(adapter, irp);
    if (NT_SUCCESS(status)) {
        PRESOURCELIST resources = nullptr;
        status = NewEmptyResourceList(&resources);
        if (NT_SUCCESS(status)) {
            // Set before the start routine runs, so a later request for D0 counts as no change and
            // does not reach the adapter.
            adapter->devicePower = PowerDeviceD0;
            status = adapter->startDevice(adapter->device, irp, resources);
            // Drops the creator's reference; a driver that keeps the list needs its own.
            resources->Release();
            // Subdevices registered before a failure stay until the stop or removal that follows.
            adapter->started = NT_SUCCESS(status);
        }
    }
    // Reached on success and on failure, since ForwardAndWait left the IRP uncompleted.
    return Complete(irp, status, irp->IoStatus.Information);
}

NTSTATUS DispatchPnp(AdapterData* adapter, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return StartAdapter(adapter, irp);
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
            // Any open filter or pin vetoes the request, which then never reaches the lower
            // drivers.
            if (adapter->openHandles != 0) return Complete(irp, STATUS_DEVICE_BUSY);
            // A PnP request this driver has handled goes down with a success status already set.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(adapter, irp);
        case IRP_MN_STOP_DEVICE:
            Teardown(adapter);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(adapter, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // Only marks the adapter, so that DispatchCreate refuses new handles; the teardown is
            // left to the removal request.
            adapter->surpriseRemoved = TRUE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(adapter, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // The ports and the power interface go while the lower drivers are still there to
            // serve them.
            Teardown(adapter);
            adapter->removed = TRUE;
            RemoveAdapter(adapter);
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = adapter->lower;
            PDEVICE_OBJECT device = adapter->device;
            // The IRP must go down before the detach, which ends the link to the lower device.
            // From here on only the saved status is used, not the IRP.
            NTSTATUS status = PassDown(adapter, irp);
            // The table lock keeps CreateFilter from reading the subdevice array while it is
            // freed. With the magic cleared, AdapterOf no longer accepts the device.
            LockTable();
            if (adapter->subdevices != nullptr) ExFreePoolWithTag(adapter->subdevices, kTagSubdevices);
            adapter->subdevices = nullptr;
            adapter->magic = 0;
            UnlockTable();
            IoDetachDevice(lower);
            // Comes last, because the adapter record lives in the extension of this device.
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            // The lower drivers fill in the capabilities first and the adapter then amends them.
            // Its answer replaces the status.
            NTSTATUS status = ForwardAndWait(adapter, irp);
            PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
            if (NT_SUCCESS(status) && caps != nullptr) {
                PowerCall call(adapter);
                if (call.Target() != nullptr) status = call.Target()->QueryDeviceCapabilities(caps);
            }
            return Complete(irp, status, irp->IoStatus.Information);
        }
        default:
            return PassDown(adapter, irp);
    }
}

// Device power: going down, the adapter hears of it before the request goes on; coming back
// to D0, after the lower drivers have powered up. A query asks the adapter first.
NTSTATUS DispatchPower(AdapterData* adapter, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Must be called while the current stack location is still this driver's, so before any skip,
    // copy or completion.
    PoStartNextPowerIrp(irp);
    // System power requests and the other minor codes go down without the adapter hearing of them.
    if (sp->Parameters.Power.Type != DevicePowerState ||
        (sp->MinorFunction != IRP_MN_SET_POWER && sp->MinorFunction != IRP_MN_QUERY_POWER)) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(adapter->lower, irp);
    }
    POWER_STATE state = sp->Parameters.Power.State;
    if (sp->MinorFunction == IRP_MN_QUERY_POWER) {
        NTSTATUS status = STATUS_SUCCESS;
        {
            PowerCall call(adapter);
            if (call.Target() != nullptr) status = call.Target()->QueryPowerChangeState(state);
        }
        // A refusal ends the request here. The scope above has already released the power lock, so
        // it is not held while the IRP is completed or sent on.
        if (!NT_SUCCESS(status)) return Complete(irp, status);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(adapter->lower, irp);
    }
    if (state.DeviceState == PowerDeviceD0 && adapter->devicePower != PowerDeviceD0) {
        NTSTATUS status = ForwardAndWait(adapter, irp);
        // If the lower drivers fail to power up, the adapter is not told and the recorded state
        // stays as it was.
        if (NT_SUCCESS(status)) {
            PowerCall call(adapter);
            if (call.Target() != nullptr) call.Target()->PowerChangeState(state);
            adapter->devicePower = PowerDeviceD0;
            PoSetPowerState(adapter->device, DevicePowerState, state);
        }
        return Complete(irp, status);
    }
    // Only a move to a lower-power state or between such states gets here, as a return to D0 was
    // handled above. A repeated request for the current state skips the block, so the adapter is
    // told of each change once.
    if (state.DeviceState != adapter->devicePower) {
        PowerCall call(adapter);
        if (call.Target() != nullptr) call.Target()->PowerChangeState(state);
        adapter->devicePower = state.DeviceState;
        PoSetPowerState(adapter->device, DevicePowerState, state);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter->lower, irp);
}

// "\<subdevice name>" opens a filter; a name below an open filter opens a pin (see
// kvsim/midi_apps.h for its form).
NTSTATUS CreateFilter(AdapterData* adapter, PFILE_OBJECT file) {
    // Opens a filter for a registered subdevice and stores it in the file object. The filter owns
    // a port reference and the instances array, both given up in DispatchClose.
    const UNICODE_STRING& name = file->FileName;
    // Length is in bytes and the text need not end in a zero, so the comparison is bounded by n.
    ULONG n = name.Length / sizeof(WCHAR);
    const WCHAR* text = name.Buffer;
    if (n != 0 && text[0] == L'\\') {
        ++text;
        --n;
    }
    CPortMidi* port = nullptr;
    LockTable();
    for (ULONG i = 0; i < adapter->subdeviceCount && port == nullptr; ++i) {
        const WCHAR* candidate = adapter->subdevices[i].name;
        ULONG k = 0;
        while (k < n && candidate[k] != 0 && candidate[k] == text[k]) ++k;
        // Both strings must end together: the name \"Wave\" is no match for a subdevice \"Wave2\",
        // where k stops at 4 but the candidate goes on. Case matters.
        if (k == n && candidate[k] == 0) port = adapter->subdevices[i].port;
    }
    // Taken under the table lock, so the port cannot be unregistered and freed between finding it
    // and using it.
    if (port != nullptr) port->AddRef();
    UnlockTable();
    if (port == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

    // A port without a description counts as having no pins, and its filter gets no instances
    // array.
    const ULONG pinCount = port->Description() ? port->Description()->PinCount : 0;
    auto* filter = static_cast<Filter*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Filter), kTagFilter));
    ULONG* instances = pinCount == 0 ? nullptr
                                     : static_cast<ULONG*>(ExAllocatePoolWithTag(
                                           NonPagedPoolNx, pinCount * sizeof(ULONG), kTagFilter));
    // Undoes whatever was obtained, including the port reference. A null array is a failure only
    // when there are pins.
    if (filter == nullptr || (pinCount != 0 && instances == nullptr)) {
        if (filter != nullptr) ExFreePoolWithTag(filter, kTagFilter);
        if (instances != nullptr) ExFreePoolWithTag(instances, kTagFilter);
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (instances != nullptr) std::memset(instances, 0, pinCount * sizeof(ULONG));
    *filter = Filter{ObjectKind::Filter, adapter, port, instances};
    file->FsContext = filter;
    return STATUS_SUCCESS;
}

// Accepts an optional backslash, the pin prefix, a backslash and at least one decimal digit, with
// nothing after the digits. pinId is written only on success.
bool ParsePinName(const UNICODE_STRING& name, ULONG* pinId) {
    const ULONG n = name.Length / sizeof(WCHAR);
    const WCHAR* text = name.Buffer;
    const WCHAR* prefix = midi::kPinCreateName;
    ULONG i = 0;
    if (n != 0 && text[0] == L'\\') ++i;
    for (; *prefix != 0; ++prefix, ++i)
        if (i >= n || text[i] != *prefix) return false;
    if (i >= n || text[i] != L'\\') return false;
    ++i;
    if (i >= n) return false;
    ULONG value = 0;
    for (; i < n; ++i) {
        // The limit is tested before the next digit is added, so the value cannot overflow: 100000
        // may still grow to 1000009, but 100001 followed by another digit is refused.
        if (text[i] < L'0' || text[i] > L'9' || value > 100000) return false;
        value = value * 10 + ULONG(text[i] - L'0');
    }
    *pinId = value;
    return true;
}

// Without a related file object the create is for a filter; with one, it is for a pin of the
// filter that the related object holds.
NTSTATUS DispatchCreate(AdapterData* adapter, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = sp->FileObject;
    if (file == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (adapter->surpriseRemoved || adapter->removed) return Complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    NTSTATUS status;
    PFILE_OBJECT parent = file->RelatedFileObject;
    if (parent == nullptr) {
        status = CreateFilter(adapter, file);
    } else {
        auto* filter = static_cast<Filter*>(parent->FsContext);
        ULONG pinId = 0;
        // The parent may itself be a pin or carry no context; neither can have pins.
        if (filter == nullptr || filter->kind != ObjectKind::Filter)
            status = STATUS_INVALID_PARAMETER;
        else if (!ParsePinName(file->FileName, &pinId))
            status = STATUS_OBJECT_NAME_INVALID;
        else {
            Pin* pin = nullptr;
            status = filter->port->CreatePin(filter, pinId, &pin);
            // Set only on success, so a failed create leaves no pin for DispatchClose to find.
            if (NT_SUCCESS(status)) file->FsContext = pin;
        }
    }
    // Filters and pins both count. The total holds off stop and remove queries until DispatchClose
    // has brought it back to zero.
    if (NT_SUCCESS(status)) InterlockedIncrement(&adapter->openHandles);
    return Complete(irp, status);
}

// kvsim::portcls::HoldNextCreate's create: asked for, then held until the test completes it.
class HeldCreate final : public SingletonPart<HeldCreate> {
public:
    void Reset() override {
        std::lock_guard lock(mutex);
        armed = false;
        irp = nullptr;
        adapter = nullptr;
    }

    // Takes the create when one is asked for; true when it is held.
    bool Take(AdapterData* a, PIRP i) {
        std::lock_guard lock(mutex);
        if (!armed) return false;
        // Disarmed at once, so one HoldNextCreate holds a single create and the next goes through
        // as usual.
        armed = false;
        adapter = a;
        irp = i;
        // Needed because PcDispatchIrp returns STATUS_PENDING for a held create. It is done before
        // the mutex is released, since another thread may complete the IRP right after that.
        IoMarkIrpPending(i);
        held.notify_all();
        return true;
    }

    // Guards the fields below. They are public because the test functions at the end of the file
    // lock and change them directly.
    std::mutex mutex;
    std::condition_variable held;
    bool armed = false;
    // Non-null while a create is held; WaitForHeldCreate waits for exactly this.
    PIRP irp = nullptr;
    AdapterData* adapter = nullptr;
};

NTSTATUS DispatchClose(AdapterData* adapter, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    void* context = file != nullptr ? file->FsContext : nullptr;
    // A file object without a context was never counted in openHandles, so the decrement is
    // skipped along with the cleanup.
    if (context != nullptr) {
        // The kind can be read before the type is known because filters and pins both begin with
        // it.
        if (*static_cast<ObjectKind*>(context) == ObjectKind::Pin) {
            auto* pin = static_cast<Pin*>(context);
            // The port is reached through the filter, so a filter must outlive its pins.
            pin->filter->port->ClosePin(pin);
        } else {
            auto* filter = static_cast<Filter*>(context);
            // Gives back the reference CreateFilter took.
            filter->port->Release();
            if (filter->instances != nullptr) ExFreePoolWithTag(filter->instances, kTagFilter);
            ExFreePoolWithTag(filter, kTagFilter);
        }
        // Cleared so that the freed object cannot be reached through the file object again.
        file->FsContext = nullptr;
        InterlockedDecrement(&adapter->openHandles);
    }
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace

AdapterData* AdapterOf(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
    // A device whose extension is too small for the framework's record is no adapter, and
    // reading a record there would run past the extension of someone else's device.
    if (size_t{device->Size} < sizeof(DEVICE_OBJECT) + sizeof(AdapterData)) return nullptr;
    auto* adapter = static_cast<AdapterData*>(device->DeviceExtension);
    // The magic is zeroed on removal, and the back pointer must name this very device, so a record
    // copied into another extension is refused.
    return adapter->magic == kAdapterMagic && adapter->device == device ? adapter : nullptr;
}

}  // namespace kvsim::portcls_detail

using namespace kvsim::portcls_detail;

// PASSIVE_LEVEL, from DriverEntry. Every request of the driver's devices comes to the framework
// until the driver puts its own routine in front.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    (void)RegistryPathName;
    if (DriverObject == nullptr || AddDevice == nullptr) return STATUS_INVALID_PARAMETER;
    // Major functions the framework does not handle also come here and are failed by
    // PcDispatchIrp.
    for (PDRIVER_DISPATCH& entry : DriverObject->MajorFunction) entry = PcDispatchIrp;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, from AddDevice.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr || MaxObjects == 0)
        return STATUS_INVALID_PARAMETER;
    // Zero asks for the minimum. A smaller size is refused because the framework keeps its record
    // at the start of the extension; a driver's own data goes behind
    // PORT_CLASS_DEVICE_EXTENSION_SIZE.
    if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;

    auto* subdevices = static_cast<Subdevice*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, MaxObjects * sizeof(Subdevice), kTagSubdevices));
    if (subdevices == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(subdevices, 0, MaxObjects * sizeof(Subdevice));

    // Adapter devices get generated names, as FILE_AUTOGENERATED_DEVICE_NAME would give them.
    const ULONG number = NextAdapterNumber();
    WCHAR nameBuffer[24];
    // Number 3 gives \\Device\\00000003. Eight characters, at most eight hex digits and the
    // terminator make 17, within the 24 available.
    _snwprintf(nameBuffer, 24, L"\\Device\\%08lx", static_cast<unsigned long>(number));
    UNICODE_STRING name;
    // The string points into nameBuffer, which must stay alive until IoCreateDevice returns.
    RtlInitUnicodeString(&name, nameBuffer);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, &name, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(subdevices, kTagSubdevices);
        return status;
    }
    auto* adapter = static_cast<AdapterData*>(device->DeviceExtension);
    std::memset(adapter, 0, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    adapter->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    // Nothing is attached at this point, so deleting the device and freeing the array undoes
    // everything.
    if (adapter->lower == nullptr) {
        IoDeleteDevice(device);
        ExFreePoolWithTag(subdevices, kTagSubdevices);
        return STATUS_NO_SUCH_DEVICE;
    }
    // From here AdapterOf accepts the device, once the back pointer on the next line is set too.
    adapter->magic = kAdapterMagic;
    adapter->device = device;
    adapter->pdo = PhysicalDeviceObject;
    adapter->startDevice = StartDevice;
    adapter->maxSubdevices = MaxObjects;
    adapter->subdevices = subdevices;
    // Counts as powered off until StartAdapter records D0.
    adapter->devicePower = PowerDeviceD3;
    adapter->number = number;
    std::memcpy(adapter->deviceName, nameBuffer, sizeof(nameBuffer));
    // Auto-reset and initially signalled: the first PowerCall gets through, and each release lets
    // one waiter in.
    KeInitializeEvent(&adapter->powerLock, SynchronizationEvent, TRUE);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // One stack location more than the lower device needs, for this device's own: above a stack of
    // 2 it is 3.
    device->StackSize = CCHAR(adapter->lower->StackSize + 1);
    // The device can be opened once this flag is clear, so the record is filled in first.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    AddAdapter(adapter);
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AdapterData* adapter = AdapterOf(DeviceObject);
    if (Irp == nullptr) return STATUS_INVALID_PARAMETER;
    // The request is still completed, as its sender would otherwise wait for it without end.
    if (adapter == nullptr) {
        kvsim::ReportViolation(kvsim::rule::kPortClsNotAdapter, kvsim::Site::current(),
                               "PcDispatchIrp for a device that PcAddAdapterDevice did not create", DeviceObject);
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return DispatchPnp(adapter, Irp);
        case IRP_MJ_POWER:
            return DispatchPower(adapter, Irp);
        case IRP_MJ_CREATE:
            // Once Take returns true the IRP belongs to the test and must not be touched here.
            if (HeldCreate::Get().Take(adapter, Irp)) return STATUS_PENDING;
            return DispatchCreate(adapter, Irp);
        case IRP_MJ_CLOSE:
            return DispatchClose(adapter, Irp);
        case IRP_MJ_CLEANUP:
            // Nothing is released on cleanup; filters and pins go in DispatchClose.
            return Complete(Irp, STATUS_SUCCESS);
        case IRP_MJ_SYSTEM_CONTROL:
            return PassDown(adapter, Irp);
        default:
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    (void)DeviceObject;
    if (Irp == nullptr) return STATUS_INVALID_PARAMETER;
    // Keeps the Information the driver has put in the IRP.
    return Complete(Irp, Status, Irp->IoStatus.Information);
}

// PASSIVE_LEVEL, from StartDevice. The framework holds the interface until stop or removal.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    AdapterData* adapter = AdapterOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (adapter == nullptr || Unknown == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID power = nullptr;
    // A successful query returns a reference, which passes to adapter->power and is dropped on
    // replacement, unregistration, stop or removal.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
    if (!NT_SUCCESS(status)) return status;
    if (power == nullptr) return STATUS_INVALID_PARAMETER;
    // A second registration replaces the first. The old interface is released after the power lock
    // is free, as in ReleasePowerRegistration.
    PADAPTERPOWERMANAGEMENT old;
    {
        PowerCall call(adapter);
        old = adapter->power;
        adapter->power = static_cast<PADAPTERPOWERMANAGEMENT>(power);
    }
    if (old != nullptr) old->Release();
    return STATUS_SUCCESS;
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject) {
    AdapterData* adapter = AdapterOf(DeviceObject);
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    // Also succeeds when nothing is registered.
    ReleasePowerRegistration(adapter);
    return STATUS_SUCCESS;
}

namespace kvsim::portcls {

using portcls_detail::HeldCreate;

void HoldNextCreate() {
    HeldCreate& h = HeldCreate::Get();
    std::lock_guard lock(h.mutex);
    h.armed = true;
}

void WaitForHeldCreate() {
    HeldCreate& h = HeldCreate::Get();
    std::unique_lock lock(h.mutex);
    // Returns at once if a create is already held. Without an earlier HoldNextCreate no create is
    // taken, and the wait goes on.
    h.held.wait(lock, [&] { return h.irp != nullptr; });
}

void CompleteHeldCreate(NTSTATUS status) {
    HeldCreate& h = HeldCreate::Get();
    PIRP irp = nullptr;
    portcls_detail::AdapterData* adapter = nullptr;
    {
        std::lock_guard lock(h.mutex);
        // Taking the IRP out under the mutex makes sure that it is completed once; a second call
        // finds null and returns.
        std::swap(irp, h.irp);
        std::swap(adapter, h.adapter);
    }
    if (irp == nullptr) return;
    // A success status lets the real create run, and the IRP gets that result rather than the
    // status passed in. DispatchCreate is called directly, so the request cannot be held a second
    // time.
    if (NT_SUCCESS(status))
        portcls_detail::DispatchCreate(adapter, irp);
    else
        portcls_detail::Complete(irp, status);
}

}  // namespace kvsim::portcls
