/*
 * Brings a unit's MIDI side up, pauses and resumes it around power changes, and takes it down.
 * StartMidi prepares the writer and reader, allocates their transfer slots, registers the
 * subdevices listed in a constant table, and only then starts reading and the worker.
 * MidiInitialized gates the other entry points, which do nothing until it is set. StopMidi builds
 * on StopEngines and frees the slots afterwards, while ResumeEngines restarts the engines with the
 * slots they already have.
 */
#include "miniport/start_midi.h"

#include "core/adapter_common.h"
#include "core/device_context.h"

namespace {

// The values index kNameFormats, SubdeviceNames and the per-kind counters, so their order must
// match the order of the formats.
enum SubdeviceKind : ULONG { RenderOnly = 0, CaptureOnly = 1, BothDirections = 2 };

// One row per subdevice of the unit, in registration order.
struct SubdeviceRow {
    LONG outPort;  // OUT port index, or -1
    LONG inPort;   // IN port index, or -1
};
// A row's position is also its index in Device->Subdevices.
constexpr SubdeviceRow kSubdeviceTable[kSubdeviceCount] = {{0, -1}, {1, -1}, {-1, 0}};

// Name formats per kind; the first number is always 1, the second counts the kind from 1.
const WCHAR* const kNameFormats[kSubdeviceKinds] = {L"MidiOut%d-%d", L"MidiIn%d-%d", L"Midi%d-%d"};

// A row with -1 in both columns would come out as CaptureOnly, so every row has to name at least
// one port.
SubdeviceKind KindOf(const SubdeviceRow& Row) {
    if (Row.outPort >= 0 && Row.inPort >= 0) return BothDirections;
    return Row.outPort >= 0 ? RenderOnly : CaptureOnly;
}

// PASSIVE_LEVEL. The 16 names of each kind into the record's buffers.
VOID FormatSubdeviceNames(DeviceContext* Device) {
    for (ULONG kind = 0; kind < kSubdeviceKinds; ++kind) {
        for (ULONG n = 0; n < kSubdeviceNamesPerKind; ++n) {
            WCHAR* name = Device->SubdeviceNames[kind][n];
            // _snwprintf writes no terminator when the text fills its limit. Zeroing the buffer
            // and offering only 19 of its 20 characters keeps the last one zero; the longest name,
            // "MidiOut1-16", takes 11.
            RtlZeroMemory(name, kSubdeviceNameChars * sizeof(WCHAR));
            _snwprintf(name, kSubdeviceNameChars - 1, kNameFormats[kind], 1, static_cast<int>(n + 1));
        }
    }
}

// PASSIVE_LEVEL. Installs the table's subdevices in order; FALSE at the first failure (those
// registered before stay registered).
BOOLEAN CreateSubdevices(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice, PIRP Irp, IAdapterPrivate* Adapter) {
    FormatSubdeviceNames(Device);
    // Numbers the subdevices within their kind. Rows 0 and 1 are RenderOnly and take names 0 and
    // 1, MidiOut1-1 and MidiOut1-2; row 2 is the first CaptureOnly and takes MidiIn1-1.
    ULONG countOfKind[kSubdeviceKinds] = {};
    for (ULONG row = 0; row < kSubdeviceCount; ++row) {
        const SubdeviceRow& entry = kSubdeviceTable[row];
        MidiSubdevice& record = Device->Subdevices[row];
        record.Ops = &MiniportMidiOps;
        record.Port = nullptr;
        record.Miniport = nullptr;
        record.OutPort = entry.outPort >= 0 ? &Device->OutWriter.Ports[entry.outPort] : nullptr;
        // Only the sign of inPort matters, as the reader has a single port.
        record.InPort = entry.inPort >= 0 ? &Device->InReader.Port : nullptr;
        const SubdeviceKind kind = KindOf(entry);
        WCHAR* name = Device->SubdeviceNames[kind][countOfKind[kind]++];
        if (!InstallSubdevice(&record, AdapterDevice, Irp, name, CLSID_PortMidi, CLSID_PortMidi,
                              reinterpret_cast<PUNKNOWN>(Adapter), nullptr))
            return FALSE;
    }
    return TRUE;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN InstallSubdevice(MidiSubdevice* Record, PDEVICE_OBJECT AdapterDevice, PIRP Irp, PWSTR Name,
                         REFCLSID PortClassId, REFCLSID MiniportClassId, PUNKNOWN UnknownAdapter,
                         PRESOURCELIST ResourceList) {
    PAGED_CODE();
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status) || port == nullptr) return FALSE;
    PUNKNOWN miniport = nullptr;
    status = Record->Ops->CreateMiniport(&miniport, MiniportClassId, nullptr, NonPagedPoolNx);
    if (NT_SUCCESS(status)) {
        // Binding has to precede port->Init: without a record GetDescription answers
        // STATUS_INVALID_PARAMETER.
        Record->Ops->BindMiniport(miniport, Record);
        status = port->Init(AdapterDevice, Irp, miniport, UnknownAdapter, ResourceList);
        if (NT_SUCCESS(status)) status = PcRegisterSubdevice(AdapterDevice, Name, port);
        if (NT_SUCCESS(status)) {
            Record->Port = port;
            Record->Miniport = miniport;
        }
        // Gives back the reference from CreateMiniport. After a successful registration the port
        // keeps the miniport alive, which is why the record can name it without a reference.
        miniport->Release();
    }
    port->Release();
    return NT_SUCCESS(status);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN StartMidi(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice, PIRP Irp, IAdapterPrivate* Adapter) {
    PAGED_CODE();
    OutPipeWriter* writer = &Device->OutWriter;
    InPipeReader* reader = &Device->InReader;
    InitializeWriter(writer, Device);
    // Write pumps the ring only in OutRunning, so the state is set before a stream can exist.
    SetOutState(writer, OutRunning);
    InitializeReader(reader, Device);
    // Set once both engines are initialised but before the first step that can fail, so StopMidi
    // also cleans up after a partial start.
    Device->MidiInitialized = TRUE;

    if (!AllocateSlots(&writer->Engine.Pool, TransferBufferSize(Device->HighSpeed, &Device->OutPipe))) return FALSE;
    if (!AllocateSlots(&reader->Engine.Pool, TransferBufferSize(Device->HighSpeed, &Device->InPipe))) {
        FreeSlots(&writer->Engine.Pool);
        return FALSE;
    }
    // Registration follows both allocations, so no subdevice appears for a unit whose pipes lack a
    // slot.
    if (Adapter == nullptr || !CreateSubdevices(Device, AdapterDevice, Irp, Adapter)) return FALSE;

    StartReading(reader);
    StartWorker(&Device->Worker);  // without it the unit runs, but a halted engine stays halted
    const LONG state = Device->State;
    // A unit that is already Waking or LowPower keeps that state, so a power change in progress is
    // not overwritten with Running.
    if (state != Running && state != Waking && state != LowPower) SetState(Device, Running);
    return TRUE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopMidi(DeviceContext* Device) {
    PAGED_CODE();
    if (!Device->MidiInitialized) return;
    // The engines must be stopped before the slots go; after a power-down this simply repeats the
    // stop.
    StopEngines(Device);
    FreeSlots(&Device->OutWriter.Engine.Pool);
    FreeSlots(&Device->InReader.Engine.Pool);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopEngines(DeviceContext* Device) {
    PAGED_CODE();
    if (!Device->MidiInitialized) return;
    StopWorker(&Device->Worker);
    // Set ahead of StopWriter so that a Write arriving meanwhile no longer pumps the engine.
    SetOutState(&Device->OutWriter, OutStopped);
    StopWriter(&Device->OutWriter);
    StopReader(&Device->InReader);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ResumeEngines(DeviceContext* Device) {
    PAGED_CODE();
    if (!Device->MidiInitialized) return;
    OutPipeWriter* writer = &Device->OutWriter;
    {
        // The state change and the ring test share one hold of the lock that Write also takes
        // after queueing. A Write that got the lock earlier left its packets for the test here; a
        // later one sees OutRunning and pumps them itself.
        SpinLockGuard held(WriterLock(writer));
        writer->OutState = OutRunning;
        if (!writer->Ring.IsEmptyLocked()) KickWriter(writer, held);
    }
    // Runs after the lock is dropped, and the worker comes last, the reverse of StopEngines.
    StartReading(&Device->InReader);
    StartWorker(&Device->Worker);
}
