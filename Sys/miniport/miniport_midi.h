// MiniportMidi: this driver's MIDI miniport, one per subdevice, bound by the framework's MIDI
// port driver. It describes its filter by the record it serves (render only, capture only or
// both), creates the capture and render streams when applications open pins, and holds the
// port, the service group through which capture streams notify the port, and the unit's
// adapter object. Its fields are set at creation, binding and Init and only read afterwards.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "core/adapter_common.h"
#include "miniport/midi_subdevice.h"

class MiniportMidi : public IMiniportMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit MiniportMidi(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~MiniportMidi();
    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description);
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                  ULONG OutputBufferLength, PVOID ResultantFormat,
                                                  PULONG ResultantFormatLength);
    // IMiniportMidi
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                                 PSERVICEGROUP* ServiceGroup);
    STDMETHODIMP_(void) Service();
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                      ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                      PSERVICEGROUP* ServiceGroup);

    // DISPATCH_LEVEL or below, any lock: tells the port that a capture stream has data.
    VOID NotifyPort() { port->Notify(serviceGroup); }

    PPORTMIDI port = nullptr;             // one reference
    PSERVICEGROUP serviceGroup = nullptr; // one reference
    IAdapterPrivate* adapter = nullptr;   // one reference
    MidiSubdevice* subdevice = nullptr;   // no reference
};

// The IMiniportMidiStream operations, as both stream objects declare them.
#define KVMD_MINIPORT_MIDI_STREAM_METHODS                                                              \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat);                              \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State);                                          \
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead);  \
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)

// The stream objects' NonDelegatingQueryInterface: IID_IUnknown and IID_IMiniportMidiStream
// answer Stream with a reference added; anything else null and STATUS_INVALID_PARAMETER.
NTSTATUS QueryStreamInterface(IMiniportMidiStream* Stream, REFIID Iid, PVOID* Object);

// The stream objects' pool tag, and the most streams of one direction on one port.
inline constexpr ULONG kStreamTag = 'wNcP';  // "PcNw"
inline constexpr LONG kMaxStreamsPerPort = 4;

// PASSIVE_LEVEL. A stream opens on a port whose OpenCount is guarded by Lock: one more count
// and one more timer-resolution user of the unit; FALSE (nothing counted) when the port already
// has kMaxStreamsPerPort streams.
BOOLEAN CountStreamOpen(PKSPIN_LOCK Lock, LONG* OpenCount, DeviceContext* Device);
// PASSIVE_LEVEL. The reverse of CountStreamOpen; a count already 0 stays 0 and leaves the
// timer resolution alone.
VOID CountStreamRelease(PKSPIN_LOCK Lock, LONG* OpenCount, DeviceContext* Device);

// The stream objects' creators, called by NewStream (PASSIVE_LEVEL). Each returns the stream
// with one reference through Stream, or null and the failure: STATUS_INSUFFICIENT_RESOURCES
// without pool, STATUS_UNSUCCESSFUL when the port already has four streams of the direction.
NTSTATUS NewCaptureStream(MiniportMidi* Miniport, PUNKNOWN OuterUnknown, PMINIPORTMIDISTREAM* Stream);
NTSTATUS NewRenderStream(MiniportMidi* Miniport, PUNKNOWN OuterUnknown, PMINIPORTMIDISTREAM* Stream);
