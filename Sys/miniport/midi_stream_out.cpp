// MidiStreamOut: a render stream. Write packetises the application's bytes for the stream's
// cable into the unit's one OUT ring and starts the OUT writer when it is idle. Up to four
// render streams per OUT port; all OUT ports of a unit share the ring, so the packets of
// several streams interleave at packet boundaries (each write through a PacketRingSink of
// its own, which holds the slots its next byte may need).
#include "core/device_context.h"
#include "miniport/miniport_midi.h"
#include "usb/out_pipe_writer.h"

namespace {

// PASSIVE_LEVEL. One more render stream on the port and the unit's timer resolution; FALSE
// (nothing counted) when the port already has four.
BOOLEAN OpenRender(OutPortEntry* Port);
// PASSIVE_LEVEL. The reverse of OpenRender.
VOID ReleaseOutPort(OutPortEntry* Port);

class MidiStreamOut : public IMiniportMidiStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    MidiStreamOut(PUNKNOWN Outer, MiniportMidi* Miniport, OutPortEntry* Port)
        : CUnknown(Outer), miniport(Miniport), outPort(Port) {
        miniport->AddRef();
    }
    ~MidiStreamOut();
    KVMD_MINIPORT_MIDI_STREAM_METHODS;

    KSSTATE state = KSSTATE_STOP;
    MiniportMidi* miniport;
    OutPortEntry* outPort;
    OutPipeWriter* writer = nullptr;  // set once OpenRender succeeded
    PacketizerState packetizer = {};  // a message still open between writes
    ULONG cable = 0;
};

STDMETHODIMP_(NTSTATUS) MidiStreamOut::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    return QueryStreamInterface(this, Iid, Object);
}

// PASSIVE_LEVEL, the last release. Packets already queued are still sent; a message the
// stream had only partly received is dropped.
MidiStreamOut::~MidiStreamOut() {
    if (writer != nullptr) {
        ReleaseOutPort(outPort);
        packetizer = {};
        writer = nullptr;
    }
    miniport->Release();
}

STDMETHODIMP_(NTSTATUS) MidiStreamOut::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

// Writes are handled alike in every state.
STDMETHODIMP_(NTSTATUS) MidiStreamOut::SetState(KSSTATE State) {
    state = State;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiStreamOut::Read(PVOID, ULONG, PULONG BytesRead) {
    if (BytesRead != nullptr) *BytesRead = 0;
    return STATUS_UNSUCCESSFUL;
}

// <= DISPATCH_LEVEL, one call at a time per stream (the port driver's write path). Takes the
// bytes that fit while the ring keeps room for them; the port driver offers the rest again.
// The write's sink reserves the slots each byte may need, so streams writing at once never
// overrun the ring; what it still holds is given back under the lock below.
STDMETHODIMP_(NTSTATUS) MidiStreamOut::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) {
    if (BytesWritten == nullptr) return STATUS_INVALID_PARAMETER;
    *BytesWritten = 0;
    if (BufferAddress == nullptr && BytesToWrite != 0) return STATUS_INVALID_PARAMETER;
    ULONG remaining = BytesToWrite;
    PacketRingSink sink(writer->Ring);
    packetizer =
        MidiPacketizer::Encode(packetizer, cable, static_cast<const UCHAR*>(BufferAddress), &remaining, sink);

    SpinLockGuard held(WriterLock(writer));
    sink.GiveBackLocked();
    if (writer->OutState > OutResuming) {
        writer->Ring.Discard();
    } else if (writer->OutState == OutRunning && !writer->Ring.IsEmptyLocked() && writer->Engine.Pool.InFlight == 0) {
        PumpEngine(&writer->Engine, held);
    }
    *BytesWritten = BytesToWrite - remaining;
    return STATUS_SUCCESS;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN OpenRender(OutPortEntry* Port) {
    PAGED_CODE();
    return CountStreamOpen(WriterLock(Port->writer), &Port->openCount, Port->writer->Device);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ReleaseOutPort(OutPortEntry* Port) {
    PAGED_CODE();
    CountStreamRelease(WriterLock(Port->writer), &Port->openCount, Port->writer->Device);
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS NewRenderStream(MiniportMidi* Miniport, PUNKNOWN OuterUnknown, PMINIPORTMIDISTREAM* Stream) {
    PAGED_CODE();
    *Stream = nullptr;
    auto* stream = new (NonPagedPoolNx, kStreamTag) MidiStreamOut(OuterUnknown, Miniport, Miniport->subdevice->OutPort);
    if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    stream->AddRef();  // the construction reference
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (OpenRender(stream->outPort)) {
        stream->writer = stream->outPort->writer;
        stream->cable = stream->outPort->cable;
        *Stream = stream;
        stream->AddRef();
        status = STATUS_SUCCESS;
    }
    stream->Release();
    return status;
}
