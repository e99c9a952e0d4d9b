// MidiStreamIn: a capture stream. It owns one CaptureQueue on the subdevice's IN port; while
// the stream runs, the IN reader decodes every packet of the port into the queue's ring and
// notifies the port, which then calls Read until the ring is empty. Up to four capture streams
// per port, each with its own copy of the input.
#include "codec/cable_map.h"
#include "core/device_context.h"
#include "miniport/miniport_midi.h"
#include "usb/in_pipe_reader.h"

namespace {

DeviceContext* DeviceOf(InPortEntry* Port) { return Port->reader->Device; }

// PASSIVE_LEVEL. One more capture stream on the port: its open count, the unit's timer
// resolution and a queue appended to the port's list; null when the port is not an IN port,
// already has four streams, or there is no pool (every count as before then).
CaptureQueue* OpenCapture(InPortEntry* Port, CaptureNotifier* Stream);
// PASSIVE_LEVEL. The reverse of OpenCapture's counts.
VOID ReleaseInPort(InPortEntry* Port);

class MidiStreamIn : public IMiniportMidiStream, public CUnknown, public CaptureNotifier {
public:
    DECLARE_STD_UNKNOWN();
    MidiStreamIn(PUNKNOWN Outer, MiniportMidi* Miniport, InPortEntry* Port)
        : CUnknown(Outer), miniport(Miniport), inPort(Port) {
        miniport->AddRef();
    }
    ~MidiStreamIn();
    KVMD_MINIPORT_MIDI_STREAM_METHODS;

    // DISPATCH_LEVEL under the reader's lock (DeliverPacket): only queues the port's service.
    VOID NotifyPort() { miniport->NotifyPort(); }

    KSSTATE state = KSSTATE_STOP;
    MiniportMidi* miniport;
    InPortEntry* inPort;
    CaptureQueue* queue = nullptr;
};

STDMETHODIMP_(NTSTATUS) MidiStreamIn::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    return QueryStreamInterface(this, Iid, Object);
}

// PASSIVE_LEVEL, the last release. The queue leaves delivery before it is freed.
MidiStreamIn::~MidiStreamIn() {
    if (queue != nullptr) {
        BOOLEAN found = FALSE;
        if (inPort->port >= 0 && inPort->port < kInPortCount) {
            SpinLockGuard held(ReaderLock(inPort->reader));
            found = inPort->RemoveQueueLocked(queue);
        }
        if (found) {
            delete queue;
            ReleaseInPort(inPort);
        }
        queue = nullptr;
    }
    miniport->Release();
}

STDMETHODIMP_(NTSTATUS) MidiStreamIn::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

// <= DISPATCH_LEVEL. Delivery follows the running flag: on from RUN, off from STOP; ACQUIRE
// and PAUSE leave it as it is.
STDMETHODIMP_(NTSTATUS) MidiStreamIn::SetState(KSSTATE State) {
    if (State == state) return STATUS_SUCCESS;
    state = State;
    if (State == KSSTATE_RUN) queue->SetRunning(TRUE);
    if (State == KSSTATE_STOP) queue->SetRunning(FALSE);
    return STATUS_SUCCESS;
}

// <= DISPATCH_LEVEL (the port's service DPC). Bytes in arrival order, as many as fit.
STDMETHODIMP_(NTSTATUS) MidiStreamIn::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) {
    if (BytesRead == nullptr) return STATUS_INVALID_PARAMETER;
    *BytesRead = 0;
    if (BufferAddress == nullptr && BufferLength != 0) return STATUS_INVALID_PARAMETER;
    {
        SpinLockGuard held(ReaderLock(inPort->reader));
        *BytesRead = queue->ring.TakeBytes(static_cast<PUCHAR>(BufferAddress), static_cast<LONG>(BufferLength));
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiStreamIn::Write(PVOID, ULONG, PULONG BytesWritten) {
    if (BytesWritten != nullptr) *BytesWritten = 0;
    return STATUS_UNSUCCESSFUL;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
CaptureQueue* OpenCapture(InPortEntry* Port, CaptureNotifier* Stream) {
    PAGED_CODE();
    if (Port->port < 0 || Port->port >= kInPortCount) return nullptr;
    PKSPIN_LOCK lock = ReaderLock(Port->reader);
    if (!CountStreamOpen(lock, &Port->openCount, DeviceOf(Port))) return nullptr;

    auto* queue = new (NonPagedPoolNx) CaptureQueue(Stream);
    if (queue == nullptr) {
        ReleaseInPort(Port);
        return nullptr;
    }
    {
        SpinLockGuard held(lock);
        Port->AppendQueueLocked(queue);
    }
    return queue;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ReleaseInPort(InPortEntry* Port) {
    PAGED_CODE();
    if (Port->port < 0 || Port->port >= kInPortCount) return;
    CountStreamRelease(ReaderLock(Port->reader), &Port->openCount, DeviceOf(Port));
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS NewCaptureStream(MiniportMidi* Miniport, PUNKNOWN OuterUnknown, PMINIPORTMIDISTREAM* Stream) {
    PAGED_CODE();
    *Stream = nullptr;
    auto* stream = new (NonPagedPoolNx, kStreamTag) MidiStreamIn(OuterUnknown, Miniport, Miniport->subdevice->InPort);
    if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    stream->AddRef();  // the construction reference
    stream->queue = OpenCapture(stream->inPort, stream);
    const NTSTATUS status = stream->queue != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        *Stream = stream;
        stream->AddRef();
    }
    stream->Release();
    return status;
}
