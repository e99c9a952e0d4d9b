// The MIDI port driver: binds a miniport (Init), owns the subdevice's pins and their streams,
// answers Notify by reading the running capture streams on its DPC until each returns nothing,
// and offers the bytes of a render pin to the stream's Write again on a timer until it has
// taken them all.
#include <cstring>

#include "kvsim/verifier.h"
#include "pc_internal.h"

namespace kvsim::portcls_detail {
namespace {

// Moves bytes between a miniport's streams and the application side. Init binds the miniport and
// FetchDescription reads its pin table; CreatePin needs both and gives the pin a stream of its
// own. Input starts with Notify, which queues ServiceDpc to read the running capture pins and pass
// the bytes to their sinks. Output starts with BeginWrite, which copies the data and queues
// WriteDpc, repeated by a timer. lock_ covers the pin list, pin states, sinks and instance counts,
// while a pin's writeLock covers the progress of its write.
constexpr ULONG kReadChunk = 256;
// A stream that keeps returning bytes is not read for ever in one service pass.
constexpr int kMaxReadsPerPass = 4096;

// Steps back from the list entry embedded in a Pin to the start of that Pin. The list head pins_
// is not inside a Pin and must not be passed.
Pin* PinFromLink(PLIST_ENTRY link) {
    return reinterpret_cast<Pin*>(reinterpret_cast<PUCHAR>(link) - offsetof(Pin, link));
}

}  // namespace

CPortMidi::CPortMidi(PUNKNOWN outer) : CUnknown(outer) {
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&pins_);
    KeInitializeDpc(&serviceDpc_, ServiceDpc, this);
}

CPortMidi::~CPortMidi() {
    // Takes out a pass that is queued but not begun. This comes before the children are released,
    // since a pass works on the port's lock and pin list.
    KeRemoveQueueDpc(&serviceDpc_);
    // A service pass that another processor has already begun must end before the port's
    // memory goes (at PASSIVE_LEVEL, where the last release of a port comes from teardown).
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    // ReleaseChildren clears what it releases, so this does nothing if teardown has already called
    // it.
    ReleaseChildren();
    if (globalInstances_ != nullptr) ExFreePoolWithTag(globalInstances_, kTagPort);
}

STDMETHODIMP_(NTSTATUS) CPortMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // The public identifiers answer with the IPortMidi base and the private one with the CPortMidi
    // itself. The two addresses may differ, so a caller must cast the result back to exactly the
    // type it asked for.
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IPort) ||
        IsEqualGUIDAligned(iid, IID_IPortMidi)) {
        *object = PVOID(static_cast<IPortMidi*>(this));
    } else if (IsEqualGUIDAligned(iid, IID_IKvPortMidiPrivate)) {
        *object = PVOID(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// Called by the adapter's StartDevice path at PASSIVE_LEVEL. The miniport's Init runs inside.
STDMETHODIMP_(NTSTATUS) CPortMidi::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                        PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    (void)Irp;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        ReportViolation(rule::kIrqlTooHigh, Site::current(), "IPortMidi::Init above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (initialized_) return STATUS_INVALID_DEVICE_REQUEST;
    if (AdapterOf(DeviceObject) == nullptr || UnknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportMidi, &miniport);
    if (!NT_SUCCESS(status) || miniport == nullptr) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    miniport_ = static_cast<PMINIPORTMIDI>(miniport);
    if (UnknownAdapter != nullptr) {
        adapter_ = UnknownAdapter;
        adapter_->AddRef();
    }
    initialized_ = TRUE;
    PSERVICEGROUP group = nullptr;
    status = miniport_->Init(UnknownAdapter, ResourceList, this, &group);
    if (!NT_SUCCESS(status)) {
        if (group != nullptr) group->Release();
        ReleaseChildren();
        initialized_ = FALSE;
        return status;
    }
    initGroup_ = group;
    return STATUS_SUCCESS;
}

// Not modelled: the driver reads no device property and opens no key through its port.
STDMETHODIMP_(NTSTATUS) CPortMidi::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG ResultLength) {
    if (ResultLength != nullptr) *ResultLength = 0;
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CPortMidi::NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK,
                                                  POBJECT_ATTRIBUTES, ULONG, PULONG) {
    if (OutRegistryKey != nullptr) *OutRegistryKey = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(void) CPortMidi::RegisterServiceGroup(PSERVICEGROUP ServiceGroup) {
    // The new group is referenced before the old one is released, so registering the same group
    // again cannot take its count to zero in between. Null just removes the current group.
    if (ServiceGroup != nullptr) ServiceGroup->AddRef();
    PSERVICEGROUP old = registeredGroup_;
    registeredGroup_ = ServiceGroup;
    if (old != nullptr) old->Release();
}

// May come at DISPATCH_LEVEL with the caller's spin lock held: only queues the DPC.
STDMETHODIMP_(void) CPortMidi::Notify(PSERVICEGROUP ServiceGroup) {
    (void)ServiceGroup;
    // Queueing a DPC that is already queued has no effect, so several calls before the pass begins
    // become one pass. The group can be ignored because a pass visits all running capture pins.
    KeInsertQueueDpc(&serviceDpc_, nullptr, nullptr);
}

VOID CPortMidi::ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* port = static_cast<CPortMidi*>(context);
    KeAcquireSpinLockAtDpcLevel(&port->lock_);
    port->ReadCaptureStreamsLocked();
    KeReleaseSpinLockFromDpcLevel(&port->lock_);
}

// Reads each running capture stream until a Read returns no byte. The port's lock keeps the
// pins from being closed meanwhile.
void CPortMidi::ReadCaptureStreamsLocked() {
    UCHAR buffer[kReadChunk];
    for (PLIST_ENTRY e = pins_.Flink; e != &pins_; e = e->Flink) {
        Pin* pin = PinFromLink(e);
        if (!pin->capture || pin->state != KSSTATE_RUN) continue;
        for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
            ULONG got = 0;
            NTSTATUS status = pin->stream->Read(buffer, kReadChunk, &got);
            if (!NT_SUCCESS(status) || got == 0) break;
            if (got > kReadChunk) {
                ReportViolation(rule::kPortClsReadOverrun, Site::current(),
                                "a capture stream's Read reported more bytes than the buffer holds");
                break;
            }
            if (pin->sink != nullptr) pin->sink(pin->sinkContext, buffer, got, KeQueryInterruptTime());
        }
    }
}

NTSTATUS CPortMidi::FetchDescription() {
    if (!initialized_ || miniport_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PPCFILTER_DESCRIPTOR description = nullptr;
    NTSTATUS status = miniport_->GetDescription(&description);
    if (!NT_SUCCESS(status)) return status;
    // PinSize is the distance between table entries and may exceed PCPIN_DESCRIPTOR, but a smaller
    // value would make the entries overlap.
    if (description == nullptr || (description->PinCount != 0 && description->Pins == nullptr) ||
        description->PinSize < sizeof(PCPIN_DESCRIPTOR))
        return STATUS_INVALID_PARAMETER;
    ULONG* counts = nullptr;
    if (description->PinCount != 0) {
        counts = static_cast<ULONG*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, description->PinCount * sizeof(ULONG), kTagPort));
        if (counts == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(counts, 0, description->PinCount * sizeof(ULONG));
    }
    // The old array is freed only once the new one exists, so a failure above leaves the port
    // unchanged. The counts begin again at zero, so this belongs before any pin is opened.
    if (globalInstances_ != nullptr) ExFreePoolWithTag(globalInstances_, kTagPort);
    globalInstances_ = counts;
    description_ = description;
    return STATUS_SUCCESS;
}

const PCPIN_DESCRIPTOR* CPortMidi::PinDescriptor(ULONG pinId) const {
    if (description_ == nullptr || pinId >= description_->PinCount) return nullptr;
    // Indexing by type would go wrong when the miniport uses larger entries. With a PinSize of
    // 200, pin 3 starts 600 bytes into the table.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(description_->Pins) +
                                                     SIZE_T(pinId) * description_->PinSize);
}

void CPortMidi::ReleaseChildren() {
    PMINIPORTMIDI miniport = miniport_;
    PSERVICEGROUP initGroup = initGroup_, registered = registeredGroup_;
    PUNKNOWN adapter = adapter_;
    // The members are cleared before the first Release, because a Release can run miniport code
    // that comes back into the port and should find null there. globalInstances_ stays, since pins
    // closed later still count down in it.
    miniport_ = nullptr;
    initGroup_ = registeredGroup_ = nullptr;
    adapter_ = nullptr;
    description_ = nullptr;
    if (miniport != nullptr) miniport->Release();
    if (initGroup != nullptr) initGroup->Release();
    if (registered != nullptr) registered->Release();
    if (adapter != nullptr) adapter->Release();
}

NTSTATUS CPortMidi::CreatePin(Filter* filter, ULONG pinId, Pin** out) {
    *out = nullptr;
    const PCPIN_DESCRIPTOR* descriptor = PinDescriptor(pinId);
    if (descriptor == nullptr || miniport_ == nullptr) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = descriptor->KsPinDescriptor;
    if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_SOURCE &&
        ks.Communication != KSPIN_COMMUNICATION_BOTH)
        return STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin is no stream endpoint
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // Both limits are tested and both counts raised under one hold of the lock, so two opens
    // cannot share the last place. With a limit of 1, the first open raises the count from 0 to 1
    // and the second finds 1 >= 1. The place is taken in advance because NewStream is called
    // without the spin lock.
    const bool busy = filter->instances[pinId] >= descriptor->MaxFilterInstanceCount ||
                      globalInstances_[pinId] >= descriptor->MaxGlobalInstanceCount;
    if (!busy) {
        ++filter->instances[pinId];
        ++globalInstances_[pinId];
    }
    KeReleaseSpinLock(&lock_, irql);
    if (busy) return STATUS_DEVICE_BUSY;

    // From here on, each failure has to give back the reserved place, or the pin id would stay
    // busy.
    auto undoCount = [&] {
        KIRQL i;
        KeAcquireSpinLock(&lock_, &i);
        --filter->instances[pinId];
        --globalInstances_[pinId];
        KeReleaseSpinLock(&lock_, i);
    };
    auto* pin = static_cast<Pin*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Pin), kTagPin));
    if (pin == nullptr) {
        undoCount();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zero is the starting state the other methods rely on: no sink, no write buffer, nothing
    // pending and not closing.
    std::memset(pin, 0, sizeof(*pin));
    pin->kind = ObjectKind::Pin;
    pin->filter = filter;
    pin->pinId = pinId;
    pin->capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    pin->state = KSSTATE_STOP;
    KeInitializeSpinLock(&pin->writeLock);
    KeInitializeDpc(&pin->writeDpc, WriteDpc, pin);
    KeInitializeTimer(&pin->writeTimer);
    KeInitializeEvent(&pin->writeIdle, NotificationEvent, FALSE);

    // The connection format: the pin's first data range as a plain data format.
    KSDATAFORMAT format;
    std::memset(&format, 0, sizeof(format));
    if (ks.DataRangesCount != 0 && ks.DataRanges != nullptr && ks.DataRanges[0] != nullptr) {
        format = *ks.DataRanges[0];
        // The range's own size may include fields that follow the common part. Only a KSDATAFORMAT
        // was copied, so the size is set to match.
        format.FormatSize = sizeof(KSDATAFORMAT);
    }
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status = miniport_->NewStream(&stream, nullptr, NonPagedPoolNx, pinId, pin->capture, &format, &group);
    // A stream is required because the pin's later calls use pin->stream without a null check.
    if (NT_SUCCESS(status) && stream == nullptr) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (stream != nullptr) stream->Release();
        if (group != nullptr) group->Release();
        ExFreePoolWithTag(pin, kTagPin);
        undoCount();
        return status;
    }
    pin->stream = stream;
    pin->serviceGroup = group;
    KeAcquireSpinLock(&lock_, &irql);
    // ServiceDpc walks this list and reads through pin->stream, so the pin is linked only when it
    // is complete.
    InsertTailList(&pins_, &pin->link);
    KeReleaseSpinLock(&lock_, irql);
    *out = pin;
    return STATUS_SUCCESS;
}

// One state at a time, as kernel streaming moves a pin: STOP, ACQUIRE, PAUSE, RUN and back.
NTSTATUS CPortMidi::SetPinState(Pin* pin, KSSTATE target) {
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    while (pin->state != target) {
        KSSTATE next = KSSTATE(pin->state < target ? pin->state + 1 : pin->state - 1);
        NTSTATUS status = StepState(pin, next);
        // A refused step leaves the pin in the last state it reached: if PAUSE fails on the way
        // from STOP to RUN, the pin stays in ACQUIRE.
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// A pin leaving RUN stops being read before the stream hears of it; one entering RUN is read
// only once the stream runs.
NTSTATUS CPortMidi::StepState(Pin* pin, KSSTATE next) {
    KIRQL irql;
    if (pin->state == KSSTATE_RUN) {
        KeAcquireSpinLock(&lock_, &irql);
        pin->state = next;
        KeReleaseSpinLock(&lock_, irql);
        // Called with lock_ released, since holding the spin lock would put the stream's SetState
        // at DISPATCH_LEVEL.
        NTSTATUS status = pin->stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            KeAcquireSpinLock(&lock_, &irql);
            // The stream refused to leave RUN, so the pin is marked running again and ServiceDpc
            // resumes reading it.
            pin->state = KSSTATE_RUN;
            KeReleaseSpinLock(&lock_, irql);
        }
        return status;
    }
    NTSTATUS status = pin->stream->SetState(next);
    if (!NT_SUCCESS(status)) return status;
    KeAcquireSpinLock(&lock_, &irql);
    pin->state = next;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

void CPortMidi::AttachSink(Pin* pin, CaptureSink sink, void* context) {
    KIRQL irql;
    // ServiceDpc calls sinks under this lock, so once the method returns the previous sink is not
    // running and will not be called again. Function and context change together, so neither is
    // used with the other's old value.
    KeAcquireSpinLock(&lock_, &irql);
    pin->sink = sink;
    pin->sinkContext = context;
    KeReleaseSpinLock(&lock_, irql);
}

NTSTATUS CPortMidi::BeginWrite(Pin* pin, const UCHAR* data, ULONG length, LONGLONG timeout) {
    if (pin->capture) return STATUS_INVALID_DEVICE_REQUEST;
    // Only STOP is refused; a pin in ACQUIRE or PAUSE already accepts a write.
    if (pin->state == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
    if (length != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;
    UCHAR* copy = nullptr;
    if (length != 0) {
        // Nonpaged because WriteDpc hands the copy to the stream at DISPATCH_LEVEL.
        copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, kTagWriteBuffer));
        if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(copy, data, length);
    }
    KIRQL irql;
    KeAcquireSpinLock(&pin->writeLock, &irql);
    if (pin->writePending || pin->closing) {
        KeReleaseSpinLock(&pin->writeLock, irql);
        if (copy != nullptr) ExFreePoolWithTag(copy, kTagWriteBuffer);
        return STATUS_DEVICE_BUSY;
    }
    // A finished write leaves its buffer in place until the next write or ClosePin. With nothing
    // pending, WriteDpc no longer reads it.
    if (pin->writeBuffer != nullptr) ExFreePoolWithTag(pin->writeBuffer, kTagWriteBuffer);
    pin->writeBuffer = copy;
    pin->writeLength = length;
    pin->writeTaken = 0;
    // At interrupt time 5,000,000, a timeout of 10,000,000 gives a deadline of 15,000,000. A
    // negative timeout counts as 0, which still allows one offer because WriteDpc checks the
    // deadline after offering.
    pin->writeDeadline = KeQueryInterruptTime() + ULONGLONG(timeout < 0 ? 0 : timeout);
    pin->writeStatus = STATUS_PENDING;
    pin->writePending = TRUE;
    KeInsertQueueDpc(&pin->writeDpc, nullptr, nullptr);
    KeReleaseSpinLock(&pin->writeLock, irql);
    return STATUS_PENDING;
}

// Offers the bytes not yet taken to the render stream's Write (at DISPATCH_LEVEL, no framework
// lock held: the stream may send them on down the device stack) and re-arms the timer while
// bytes remain and time is left.
VOID CPortMidi::WriteDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* pin = static_cast<Pin*>(context);
    KeAcquireSpinLockAtDpcLevel(&pin->writeLock);
    if (!pin->writePending || pin->closing) {
        KeReleaseSpinLockFromDpcLevel(&pin->writeLock);
        return;
    }
    pin->writeInDpc = TRUE;
    const ULONG offset = pin->writeTaken;
    const ULONG remaining = pin->writeLength - offset;
    KeReleaseSpinLockFromDpcLevel(&pin->writeLock);

    ULONG taken = 0;
    NTSTATUS status = pin->stream->Write(pin->writeBuffer + offset, remaining, &taken);
    if (NT_SUCCESS(status) && taken > remaining) {
        ReportViolation(rule::kPortClsWriteOverrun, Site::current(),
                        "a render stream's Write reported more bytes than offered");
        taken = remaining;
    }

    KeAcquireSpinLockAtDpcLevel(&pin->writeLock);
    pin->writeInDpc = FALSE;
    if (NT_SUCCESS(status)) pin->writeTaken += taken;
    NTSTATUS result = STATUS_PENDING;
    if (!NT_SUCCESS(status))
        result = status;
    else if (pin->writeTaken == pin->writeLength)
        result = STATUS_SUCCESS;
    else if (pin->closing)
        result = STATUS_CANCELLED;
    else if (KeQueryInterruptTime() >= pin->writeDeadline)
        result = STATUS_IO_TIMEOUT;
    if (result == STATUS_PENDING) {
        LARGE_INTEGER due;
        due.QuadPart = -kWriteRetryInterval;
        KeSetTimer(&pin->writeTimer, due, &pin->writeDpc);
    } else {
        pin->writeStatus = result;
        pin->writePending = FALSE;
    }
    if (pin->closing) KeSetEvent(&pin->writeIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLockFromDpcLevel(&pin->writeLock);
}

// PASSIVE_LEVEL. Stops the pin, ends a pending write, takes the pin off the list (the service
// DPC holds the list's lock while it reads) and releases the stream and its service group.
void CPortMidi::ClosePin(Pin* pin) {
    // The result is ignored, so closing goes on even if the stream refuses a step.
    SetPinState(pin, KSSTATE_STOP);

    KIRQL irql;
    KeAcquireSpinLock(&pin->writeLock, &irql);
    pin->closing = TRUE;
    // Sampled in the same lock hold that sets closing. If it is true, the DPC has yet to retake
    // the lock, so it will see closing, leave the timer unarmed and set writeIdle. A DPC that has
    // not started its offer returns at once.
    const bool inDpc = pin->writeInDpc;
    KeReleaseSpinLock(&pin->writeLock, irql);
    // The timer is cancelled before the DPC is removed, as it could otherwise queue the DPC again
    // after the removal.
    KeCancelTimer(&pin->writeTimer);
    KeRemoveQueueDpc(&pin->writeDpc);
    if (inDpc) KeWaitForSingleObject(&pin->writeIdle, Executive, KernelMode, FALSE, nullptr);
    // Still pending only if no offer was under way; an offer in progress has settled its own
    // result before setting writeIdle.
    if (pin->writePending) {
        pin->writePending = FALSE;
        pin->writeStatus = STATUS_CANCELLED;
    }

    KeAcquireSpinLock(&lock_, &irql);
    RemoveEntryList(&pin->link);
    --pin->filter->instances[pin->pinId];
    if (globalInstances_ != nullptr) --globalInstances_[pin->pinId];
    KeReleaseSpinLock(&lock_, irql);

    // Released after the pin has left the list and the lock is dropped: ServiceDpc can no longer
    // reach the stream, and the miniport's code runs without the spin lock.
    pin->stream->Release();
    if (pin->serviceGroup != nullptr) pin->serviceGroup->Release();
    if (pin->writeBuffer != nullptr) ExFreePoolWithTag(pin->writeBuffer, kTagWriteBuffer);
    ExFreePoolWithTag(pin, kTagPin);
}

}  // namespace kvsim::portcls_detail

using namespace kvsim::portcls_detail;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (OutPort == nullptr) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (!IsEqualGUIDAligned(ClassId, CLSID_PortMidi)) return STATUS_NOT_SUPPORTED;
    auto* port = new (NonPagedPoolNx, kTagPort) CPortMidi(nullptr);
    if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = static_cast<IPortMidi*>(port);
    // The constructor leaves the count at zero, so this gives the caller its one reference.
    port->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId) {
    (void)ClassId;
    if (OutMiniPort != nullptr) *OutMiniPort = nullptr;
    return STATUS_NOT_SUPPORTED;  // the framework's own miniports are not modelled
}
