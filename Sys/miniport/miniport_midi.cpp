/*
 * Implements the miniport object that the port driver calls to describe the filter, initialise it
 * and open streams, together with the stream helpers shared by both directions. A miniport is
 * created, then bound to its subdevice record, then given its port by Init; that record decides
 * which filter descriptor and which stream directions it offers. NewStream hands the actual work
 * to the capture or render creator. Open streams are counted per port under a lock supplied by the
 * caller, and each counted stream also holds one use of the unit's timer resolution.
 */
#include "miniport/miniport_midi.h"

#include "codec/spin_lock_guard.h"
#include "miniport/filter_descriptors.h"
#include "miniport/timer_resolution.h"

namespace {

// Pool tag of the objects handed to the framework.
constexpr ULONG kMiniportTag = 'rCcP';  // "PcCr"

// Clearing the pointer makes a repeated release harmless: after a failed Init the destructor
// visits the same members again and finds them null.
template <class Interface>
VOID ReleaseAndClear(Interface*& Object) {
    if (Object != nullptr) Object->Release();
    Object = nullptr;
}

// PASSIVE_LEVEL, start-device.
NTSTATUS CreateMiniportMidi(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    PAGED_CODE();
    *Unknown = nullptr;
    // A CUnknown object starts with a count of zero, so the AddRef below is what gives the caller
    // its one reference.
    auto* miniport = new (PoolType, kMiniportTag) MiniportMidi(OuterUnknown);
    if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = static_cast<IMiniportMidi*>(miniport);
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, right after CreateMiniportMidi.
VOID BindMiniportMidi(PUNKNOWN Miniport, MidiSubdevice* Record) {
    // Retraces the cast made in CreateMiniportMidi, so only a pointer that came from there may be
    // passed in.
    static_cast<MiniportMidi*>(static_cast<IMiniportMidi*>(Miniport))->subdevice = Record;
}

}  // namespace

const MidiSubdeviceOps MiniportMidiOps = {CreateMiniportMidi, BindMiniportMidi};

// Any of the three may be null here, when Init never ran or failed. The subdevice record is not
// released because no reference to it was taken.
MiniportMidi::~MiniportMidi() {
    ReleaseAndClear(serviceGroup);
    ReleaseAndClear(port);
    ReleaseAndClear(adapter);
}

STDMETHODIMP_(NTSTATUS) MiniportMidi::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    // One pointer answers all three identifiers, since IMiniportMidi derives from IMiniport and
    // that from IUnknown.
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniport) ||
        IsEqualGUIDAligned(Iid, IID_IMiniportMidi)) {
        *Object = static_cast<IMiniportMidi*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// PASSIVE_LEVEL, after registration.
STDMETHODIMP_(NTSTATUS) MiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    // Before binding there is no record, so both flags are FALSE and the call fails instead of
    // following a null pointer.
    const BOOLEAN out = subdevice != nullptr && subdevice->OutPort != nullptr;
    const BOOLEAN in = subdevice != nullptr && subdevice->InPort != nullptr;
    if (!out && !in) return STATUS_INVALID_PARAMETER;
    // Both ports are tested first, otherwise a two-way record would be described as render only. A
    // record with just an OUT port gets FilterDescriptorOut.
    const PCFILTER_DESCRIPTOR* description = out && in ? &FilterDescriptorInOut : out ? &FilterDescriptorOut : &FilterDescriptorIn;
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(description);
    return STATUS_SUCCESS;
}

// This status leaves the intersection to the port driver's own default handling.
STDMETHODIMP_(NTSTATUS) MiniportMidi::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

// PASSIVE_LEVEL, inside the port's Init. On failure every reference this call took or handed
// out is released again, the returned service group's included, and *ServiceGroup is null.
STDMETHODIMP_(NTSTATUS) MiniportMidi::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTMIDI Port,
                                           PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    *ServiceGroup = nullptr;
    port = Port;
    port->AddRef();
    PSERVICEGROUP group = nullptr;
    NTSTATUS status = PcNewServiceGroup(&group, nullptr);
    // The member takes over the creation reference; the caller's copy gets a second one below, so
    // each side can release its own.
    serviceGroup = group;
    if (NT_SUCCESS(status) && group != nullptr) {
        *ServiceGroup = group;
        group->AddRef();
        port->RegisterServiceGroup(group);
        PVOID queried = nullptr;
        status = UnknownAdapter != nullptr ? UnknownAdapter->QueryInterface(IID_IAdapterPrivate, &queried)
                                           : STATUS_INVALID_PARAMETER;
        // The reference added by QueryInterface stays with the member until the destructor or the
        // failure path below gives it back.
        adapter = static_cast<IAdapterPrivate*>(queried);
        if (NT_SUCCESS(status) && adapter != nullptr) return STATUS_SUCCESS;
        // Success without a pointer must still be reported as a failure, because the references
        // are dropped below.
        if (NT_SUCCESS(status)) status = STATUS_INVALID_PARAMETER;
        // The port keeps the group it was given to register; it releases that with itself.
    } else if (NT_SUCCESS(status)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller's reference goes first and its pointer becomes null; clearing the members as well
    // keeps the destructor from releasing them twice.
    ReleaseAndClear(*ServiceGroup);
    ReleaseAndClear(serviceGroup);
    ReleaseAndClear(port);
    ReleaseAndClear(adapter);
    return status;
}

STDMETHODIMP_(void) MiniportMidi::Service() {}

// PASSIVE_LEVEL, an application opens a pin.
STDMETHODIMP_(NTSTATUS) MiniportMidi::NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE, ULONG,
                                                BOOLEAN Capture, PKSDATAFORMAT, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    *Stream = nullptr;
    *ServiceGroup = nullptr;
    if (Capture) {
        // Capture also needs the service group, because NotifyPort passes it to the port whenever
        // data arrives. Render streams return none, so *ServiceGroup stays null for them.
        if (subdevice == nullptr || subdevice->InPort == nullptr || serviceGroup == nullptr)
            return STATUS_INVALID_PARAMETER;
        const NTSTATUS status = NewCaptureStream(this, OuterUnknown, Stream);
        if (NT_SUCCESS(status)) {
            *ServiceGroup = serviceGroup;
            // The caller receives a reference of its own, and only on success, so a failed open
            // leaves nothing to release.
            serviceGroup->AddRef();
        }
        return status;
    }
    if (subdevice == nullptr || subdevice->OutPort == nullptr) return STATUS_INVALID_PARAMETER;
    return NewRenderStream(this, OuterUnknown, Stream);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN CountStreamOpen(PKSPIN_LOCK Lock, LONG* OpenCount, DeviceContext* Device) {
    PAGED_CODE();
    BOOLEAN full;
    {
        // The test and the increment share one hold of the lock, so two opens racing at a count of
        // 3 cannot both succeed: one makes it 4, the other finds 4 >= 4 and is refused.
        SpinLockGuard held(Lock);
        full = *OpenCount >= kMaxStreamsPerPort;
        if (!full) ++*OpenCount;
    }
    if (full) return FALSE;
    // Called after the inner scope has ended, because the spin lock raises the IRQL and this
    // routine needs PASSIVE_LEVEL.
    AddTimerResolutionUser(Device);
    return TRUE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID CountStreamRelease(PKSPIN_LOCK Lock, LONG* OpenCount, DeviceContext* Device) {
    PAGED_CODE();
    BOOLEAN wasOpen;
    {
        SpinLockGuard held(Lock);
        // Remembered under the lock so that a timer user is removed only for a count that was
        // really taken down.
        wasOpen = *OpenCount > 0;
        NT_ASSERT(wasOpen);  // released once per open that counted
        *OpenCount = wasOpen ? *OpenCount - 1 : 0;
    }
    if (wasOpen) RemoveTimerResolutionUser(Device);
}

NTSTATUS QueryStreamInterface(IMiniportMidiStream* Stream, REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniportMidiStream)) {
        *Object = Stream;
        Stream->AddRef();
        return STATUS_SUCCESS;
    }
    *Object = nullptr;
    return STATUS_INVALID_PARAMETER;
}
