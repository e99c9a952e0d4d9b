/*
 * Reaches into the driver's per-unit record to read it and, for tests, to change it. OfUnit goes
 * from the port class's unit list through the device object to the record. The probe borrows that
 * pointer and takes no reference, so the record must outlive it. Readings of the writer, the
 * reader and the fine-clock count are copied out under the matching spin lock, so a result is a
 * snapshot that may be old once returned. Apart from Exists() and Record(), the instance methods
 * need a probe for which Exists() is true.
 */
#include "unit_probe.h"

#include "core/device_context.h"
#include "core/device_extension.h"
#include "kvsim/midi_apps.h"

namespace kvmd {
namespace {

// Holds a spin lock for one reading, as the driver's own holders take it.
class Held {
public:
    // Raises to DISPATCH_LEVEL and keeps the previous IRQL for the destructor. In the one-line
    // getters the return value is copied before the guard is destroyed, so the read itself is
    // still under the lock.
    explicit Held(PKSPIN_LOCK lock) : lock_(lock), old_(KeAcquireSpinLockRaiseToDpc(lock)) {}
    ~Held() { KeReleaseSpinLock(lock_, old_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_;
};

// One read of a field the driver stores in a single aligned write.
LONG ReadOnce(const volatile LONG& field) { return field; }

// The engine's fields; its lock held.
EngineReading ReadEngine(const PipeEngine& engine, LONG haltTicks) {
    // The tick count is passed in because it sits in the writer or reader record beside the
    // engine, not inside it. Filling the whole reading in one hold of the lock keeps its fields
    // consistent with each other.
    EngineReading r;
    r.halted = engine.Halted != 0;
    r.cancelling = engine.Cancelling != 0;
    r.haltTicks = haltTicks;
    r.inFlight = engine.Pool.InFlight;
    r.slotBusy = engine.Pool.Slot.Busy != 0;
    r.bufferSize = engine.Pool.Slot.BufferSize;
    return r;
}

}  // namespace

// The index is a position in the list as it stands at this call; one past the end gives an empty
// probe, not an error.
UnitProbe UnitProbe::OfUnit(size_t index) {
    const std::vector<kvsim::midi::UnitInfo> units = kvsim::midi::Units();
    return UnitProbe(index < units.size() ? FromDeviceObject(units[index].device) : nullptr);
}

int UnitProbe::UnitOfPdo(PDEVICE_OBJECT pdo) {
    const std::vector<kvsim::midi::UnitInfo> units = kvsim::midi::Units();
    for (size_t u = 0; u < units.size(); ++u)
        if (AdapterDeviceFields(units[u].device)->PhysicalDeviceObject == pdo)
            return static_cast<int>(u);
    return -1;
}

LONG UnitProbe::UnitState() const { return ReadOnce(unit_->State); }
LONG UnitProbe::References() const { return ReadOnce(unit_->ReferenceCount); }
LONG UnitProbe::FineClockUsers() const {
    Held held(&unit_->TimerResolutionLock);
    return unit_->TimerResolutionUsers;
}
bool UnitProbe::RecoveryTimerArmed() const { return ReadOnce(unit_->RecoveryTimer.Armed) != 0; }
bool UnitProbe::WorkerRunning() const { return ReadOnce(unit_->Worker.ThreadStarted) != 0; }
bool UnitProbe::IsHighSpeed() const { return unit_->HighSpeed != 0; }
USHORT UnitProbe::OutMaxPacketSize() const { return unit_->OutPipe.MaxPacketSize; }
// UnitIndex counts from zero and the control number from one, so unit index 0 gives 1.
int UnitProbe::ControlNumber() const { return unit_->UnitIndex + 1; }

EngineReading UnitProbe::Writer() const {
    Held held(WriterLock(&unit_->OutWriter));
    return ReadEngine(unit_->OutWriter.Engine, unit_->OutWriter.HaltTicks);
}
LONG UnitProbe::WriterState() const {
    Held held(WriterLock(&unit_->OutWriter));
    return unit_->OutWriter.OutState;
}
LONG UnitProbe::PacketsQueued() const {
    Held held(WriterLock(&unit_->OutWriter));
    return unit_->OutWriter.Ring.UsedLocked();
}
LONG UnitProbe::PacketRoom() const {
    Held held(WriterLock(&unit_->OutWriter));
    return unit_->OutWriter.Ring.FreeLocked();
}
LONG UnitProbe::RenderOpens(ULONG port) const {
    Held held(WriterLock(&unit_->OutWriter));
    return unit_->OutWriter.Ports[port].openCount;
}

EngineReading UnitProbe::Reader() const {
    Held held(ReaderLock(&unit_->InReader));
    return ReadEngine(unit_->InReader.Engine, unit_->InReader.HaltTicks);
}
LONG UnitProbe::CaptureOpens() const {
    Held held(ReaderLock(&unit_->InReader));
    return unit_->InReader.Port.openCount;
}
bool UnitProbe::CaptureQueuesListed() const {
    Held held(ReaderLock(&unit_->InReader));
    return unit_->InReader.Port.queues != nullptr;
}

OutPipeWriter* UnitProbe::WriterRecord() const { return &unit_->OutWriter; }
InPipeReader* UnitProbe::ReaderRecord() const { return &unit_->InReader; }
OutPortEntry* UnitProbe::OutPortRecord(ULONG port) const { return &unit_->OutWriter.Ports[port]; }
InPortEntry* UnitProbe::InPortRecord() const { return &unit_->InReader.Port; }
RecoveryTimer* UnitProbe::RecoveryTimerRecord() const { return &unit_->RecoveryTimer; }
// Handed out unlocked. A caller that holds it must not call Writer(), PacketsQueued() or another
// reading that takes the same lock, because a spin lock cannot be taken twice by its holder.
PKSPIN_LOCK UnitProbe::WriterSpinLock() const { return WriterLock(&unit_->OutWriter); }
PKSPIN_LOCK UnitProbe::FineClockLock() const { return &unit_->TimerResolutionLock; }
PKEVENT UnitProbe::ControlRequestEvent() const { return &unit_->ControlRequestEvent; }
PUNKNOWN UnitProbe::AdapterUnknown() const { return reinterpret_cast<PUNKNOWN>(unit_->Adapter); }
PUNKNOWN UnitProbe::SubdeviceMiniport(ULONG row) const { return unit_->Subdevices[row].Miniport; }
PKTIMER UnitProbe::RecoveryKernelTimer() const { return &unit_->RecoveryTimer.Timer; }
bool UnitProbe::RecoveryKernelTimerSet() const {
    // Looks at the kernel's own queue flag in the timer header, whereas RecoveryTimerArmed() reads
    // the driver's Armed field; the two are separate facts.
    return unit_->RecoveryTimer.Timer.Header.Inserted != 0;
}

void UnitProbe::SetReferenceCountForTest(LONG count) const { unit_->ReferenceCount = count; }
void UnitProbe::SetReaderHaltTicksForTest(LONG ticks) const {
    Held held(ReaderLock(&unit_->InReader));
    unit_->InReader.HaltTicks = ticks;
}
// Returning the previous target lets a test put it back with a second call.
PDEVICE_OBJECT UnitProbe::SwapUsbTargetForTest(PDEVICE_OBJECT target) const {
    const PDEVICE_OBJECT before = unit_->UsbTarget;
    unit_->UsbTarget = target;
    return before;
}
void UnitProbe::ResumeWriterForTest() const {
    OutPipeWriter* writer = &unit_->OutWriter;
    // KickWriter takes the guard object itself, hence SpinLockGuard here instead of Held. The
    // state is set first, under the same hold, so the kick already finds the writer running.
    SpinLockGuard held(WriterLock(writer));
    writer->OutState = OutRunning;
    KickWriter(writer, held);
}
void UnitProbe::SignalRestartsForTest() const {
    KeSetEvent(&unit_->Worker.InRestartEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&unit_->Worker.OutRestartEvent, IO_NO_INCREMENT, FALSE);
}
void UnitProbe::DiscardQueuedForTest() const {
    Held held(WriterLock(&unit_->OutWriter));
    unit_->OutWriter.Ring.Discard();
}
void UnitProbe::QueuePacketsForTest(const std::vector<UsbMidiPacket>& packets) const {
    // One hold covers the whole batch, so nobody else who takes this lock can slip a packet in
    // between. PacketRoom() tells beforehand how many slots are free.
    Held held(WriterLock(&unit_->OutWriter));
    for (const UsbMidiPacket& p : packets) unit_->OutWriter.Ring.PutPacketLocked(p);
}
std::vector<UsbMidiPacket> UnitProbe::TakeQueuedForTest() const {
    // Sized for a completely full ring, the same limit TakePackets is given, so one call can take
    // everything. The allocation is made before the lock is taken, and decoding waits until the
    // inner scope has released it.
    std::vector<UCHAR> wire(kPacketRingSlots * sizeof(UsbMidiPacket));
    ULONG n = 0;
    {
        Held held(WriterLock(&unit_->OutWriter));
        n = unit_->OutWriter.Ring.TakePackets(wire.data(), kPacketRingSlots);
    }
    std::vector<UsbMidiPacket> out;
    for (ULONG i = 0; i < n; ++i)
        out.push_back(UsbMidiPacket::FromWire(&wire[i * sizeof(UsbMidiPacket)]));
    return out;
}

}  // namespace kvmd
