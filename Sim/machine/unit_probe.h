// UnitProbe: what tests and kvmd-sim may know of one unit's record, read as the driver reads
// it. Each reading takes the lock the driver guards that field with (the writer's lock for the
// OUT ring, its ports and its engine; the reader's lock for the IN port and its engine; the
// timer-resolution lock for the stream count) or, for the fields the driver stores in one
// aligned write (state, reference count, armed, worker started), makes one volatile read. So a
// reading never races the driver, and a field can move without a test changing.
//
// The reads take spin locks: call them at or below DISPATCH_LEVEL with none of the unit's locks
// held.
//
// The few tests that must put a unit in a state no outside event reaches, or hand a part of
// the record to a driver routine, use the members under "Test hooks"; nothing else of the
// record is reachable from tests or Sim/.
#pragma once

#include <portcls.h>

#include <cstddef>
#include <vector>

#include "codec/usb_midi_packet.h"

struct DeviceContext;
struct OutPipeWriter;
struct InPipeReader;
struct OutPortEntry;
struct InPortEntry;
struct RecoveryTimer;

namespace kvmd {

// One pipe engine (the OUT writer or the IN reader), read at one instant under its lock.
struct EngineReading {
    bool halted = false;      // a failed transfer stopped it; a stop or a restart clears it
    bool cancelling = false;  // a cancel-and-drain is under way
    LONG haltTicks = 0;       // recovery ticks counted since the halt
    LONG inFlight = 0;        // transfers taken and not yet released
    bool slotBusy = false;    // its one slot is marked busy
    ULONG bufferSize = 0;     // bytes its slot's buffer holds
};

class UnitProbe {
public:
    explicit UnitProbe(DeviceContext* unit = nullptr) : unit_(unit) {}
    // The record of the port class's unit `index` (its order of registration); empty when there
    // is no such unit or it has no record.
    static UnitProbe OfUnit(size_t index);
    // The port class's index of the unit whose adapter device sits on `pdo`, or -1.
    static int UnitOfPdo(PDEVICE_OBJECT pdo);

    bool Exists() const { return unit_ != nullptr; }

    // The unit as a whole.
    LONG UnitState() const;       // a DeviceState
    LONG References() const;      // the record's reference count
    LONG FineClockUsers() const;  // open MIDI streams holding the 1 ms clock resolution
    bool RecoveryTimerArmed() const;
    bool WorkerRunning() const;       // the recovery worker thread is started
    bool IsHighSpeed() const;         // what the bus speed query answered
    USHORT OutMaxPacketSize() const;  // of the selected OUT pipe
    int ControlNumber() const;        // the number in the control device's name

    // The OUT side, under the writer's lock.
    EngineReading Writer() const;
    LONG WriterState() const;            // an OutWriterState
    LONG PacketsQueued() const;          // packets in the OUT ring
    LONG PacketRoom() const;             // free slots of the OUT ring
    LONG RenderOpens(ULONG port) const;  // open render streams on OUT port `port` (0 or 1)

    // The IN side, under the reader's lock.
    EngineReading Reader() const;
    LONG CaptureOpens() const;         // open capture streams
    bool CaptureQueuesListed() const;  // a capture stream's queue is on the IN port's list

    // ---- Test hooks: injection and operands for driver routines -------------------------------
    // The record itself, for routines that take it (AddReference, ReleaseReference ...).
    DeviceContext* Record() const { return unit_; }
    OutPipeWriter* WriterRecord() const;
    InPipeReader* ReaderRecord() const;
    OutPortEntry* OutPortRecord(ULONG port) const;
    InPortEntry* InPortRecord() const;
    RecoveryTimer* RecoveryTimerRecord() const;
    PKSPIN_LOCK WriterSpinLock() const;
    PKSPIN_LOCK FineClockLock() const;    // guards the count of streams holding the 1 ms clock
    PKEVENT ControlRequestEvent() const;  // serialises the control device's requests
    PUNKNOWN AdapterUnknown() const;
    PUNKNOWN SubdeviceMiniport(ULONG row) const;  // no reference; null when not registered
    // The recovery timer's kernel timer, and whether it is in the timer queue.
    PKTIMER RecoveryKernelTimer() const;
    bool RecoveryKernelTimerSet() const;

    // Overwrites the reference count (an open meeting a record on its way out).
    void SetReferenceCountForTest(LONG count) const;
    // Overwrites the reader's recovery tick count, under its lock.
    void SetReaderHaltTicksForTest(LONG ticks) const;
    // Points the unit's requests at `target`; the target it had before.
    PDEVICE_OBJECT SwapUsbTargetForTest(PDEVICE_OBJECT target) const;
    // The writer's part of the return to full power: running again, and kicked.
    void ResumeWriterForTest() const;
    // Signals both restart events of the recovery worker, as the timer's DPC does.
    void SignalRestartsForTest() const;
    // Under the writer's lock: empties the OUT ring / appends packets / takes everything queued.
    void DiscardQueuedForTest() const;
    void QueuePacketsForTest(const std::vector<UsbMidiPacket>& packets) const;
    std::vector<UsbMidiPacket> TakeQueuedForTest() const;

private:
    DeviceContext* unit_;
};

}  // namespace kvmd
