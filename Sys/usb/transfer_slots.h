// Transfer slots and the part both pipe engines share. A slot bundles a request packet, a
// 128-byte bulk-transfer URB and a data buffer, allocated once when the unit starts and reused
// for every transfer. Each engine (the IN reader and the OUT writer) owns one slot, so each
// direction has at most one USB transfer outstanding.
//
// Locking: everything of an engine, its pool and its slot is guarded by the engine's Lock (a
// spin lock held through a SpinLockGuard), except in AllocateSlots and FreeSlots,
// which run at PASSIVE_LEVEL while no transfer of the engine can be in flight. The lock is
// never held across IoCallDriver or IoCancelIrp: the lower driver may complete the packet
// inside the call, and the completion takes the same lock.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "codec/spin_lock_guard.h"

struct PipeEngine;
struct UsbPipe;

// One reusable transfer. Its operations allocate, free and hand out its URB and buffer.
struct UsbTransfer {
    LONG Busy;          // 1 from AcquireSlot's caller marking it until its completion is accounted
    PipeEngine* Owner;  // receives the completion; set before every submission
    PIRP Irp;           // StackSize of UsbTarget plus one location, no quota
    PURB Urb;           // the bulk-transfer URB, rebuilt for every transfer
    PUCHAR Buffer;      // BufferSize bytes
    ULONG BufferSize;   // no transfer of this slot moves more

    // PASSIVE_LEVEL. 128 zeroed bytes for Urb; FALSE without pool.
    BOOLEAN AllocateUrb();
    // PASSIVE_LEVEL. Size zeroed bytes for Buffer, which then holds BufferSize = Size; FALSE
    // without pool.
    BOOLEAN AllocateBuffer(ULONG Size);
    // PASSIVE_LEVEL. Frees Urb and clears it.
    VOID FreeUrb();
    // PASSIVE_LEVEL. Frees Buffer and clears it (BufferSize 0).
    VOID FreeBuffer();
    BOOLEAN HasUrb() const { return Urb != nullptr; }
    BOOLEAN HasBuffer() const { return Buffer != nullptr; }
    // Where the URB pointer lives: a submission hands the pointer stored there to the request.
    PURB* UrbSlot() { return &Urb; }
    PUCHAR GetBuffer() const { return Buffer; }
    // The size of one slot record: a pool steps from slot to slot by it.
    static ULONG RecordSize() { return sizeof(UsbTransfer); }
};

// The slots of one engine: one slot, at most one in flight.
struct TransferPool {
    volatile LONG InFlight;  // slots taken and not yet released; interlocked, never below 0
    LONG SlotCount;          // 1
    LONG MaxInFlight;        // 1
    UsbTransfer* FirstSlot;  // the first slot of the storage below; set up with the engine
    UsbTransfer Slot;        // the storage: SlotCount slots
    UsbPipe* Pipe;           // the engine's pipe (its unit's UsbTarget gives the stack size)
};

// The two operations a derived engine supplies.
struct PipeEngineOps {
    // Completion routine context, <= DISPATCH_LEVEL, no lock held: accounts the finished
    // transfer of Slot and goes on; returns STATUS_MORE_PROCESSING_REQUIRED (the packet stays
    // with its slot).
    NTSTATUS (*OnTransferComplete)(PipeEngine* Engine, PDEVICE_OBJECT Device, PIRP Irp, UsbTransfer* Slot);
    // Engine lock held by Held: starts transfers while the engine's rules allow. Reached only
    // through PumpEngine; may drop and retake the lock around each submission.
    VOID (*Pump)(PipeEngine* Engine, SpinLockGuard& Held);
};

struct PipeEngine {
    const PipeEngineOps* Ops;
    LONG Halted;      // 1 after a failure outside a cancel; only a stop or restart clears it
    LONG Cancelling;  // 1 while CancelAndDrain runs
    LONG Pumping;     // 1 while a Pump of this engine runs (also while it has dropped the lock)
    KEVENT Drained;   // notification; set by the completion that empties the pool while cancelling
    KSPIN_LOCK Lock;
    UsbPipe* Pipe;
    TransferPool Pool;
};

// PASSIVE_LEVEL, once when the unit's MIDI side is set up. No slot memory yet.
VOID InitializeEngine(PipeEngine* Engine, const PipeEngineOps* Ops, UsbPipe* Pipe);

// The buffer a slot needs for a pipe: the bus speed's packet size (512 at high speed, 64
// otherwise) or the pipe's own maximum packet size when that is larger, so that no transfer
// the pipe can carry runs past the buffer whatever the speed query answered.
ULONG TransferBufferSize(ULONG HighSpeed, const UsbPipe* Pipe);

// PASSIVE_LEVEL, start-device. TRUE when every slot has its packet, URB and buffer; otherwise
// everything of the pool is freed again.
BOOLEAN AllocateSlots(TransferPool* Pool, ULONG BufferSize);
// PASSIVE_LEVEL, teardown (after the engine is stopped) and a failed start. Idempotent.
VOID FreeSlots(TransferPool* Pool);

// Engine lock held: a free slot, now counted in InFlight, or null.
UsbTransfer* AcquireSlot(TransferPool* Pool);
// Engine lock held: marks the slot busy, resets its packet and rebuilds its URB as a bulk or
// interrupt transfer of Length bytes (at most the buffer) on Handle with the given flags.
VOID PrepareBulkTransfer(UsbTransfer* Slot, USBD_PIPE_HANDLE Handle, ULONG TransferFlags, ULONG Length);
// Engine lock held by Held; returns with it held. Sends the slot's packet down with the lock
// dropped around IoCallDriver. FALSE when the lower driver refused it: the engine is
// halted. The slot is released by its completion only (the lower driver completes every
// packet it refuses, possibly later), so nothing frees a packet the bus still holds.
BOOLEAN SubmitSlot(PipeEngine* Engine, UsbTransfer* Slot, SpinLockGuard& Held);
// Engine lock held: the slot is free again (once only, whatever the order of events).
VOID ReleaseSlot(PipeEngine* Engine, UsbTransfer* Slot);
// Engine lock held by Held, the last step of every completion: while cancelling, the
// release that emptied the pool sets Drained; otherwise an engine that is not halted pumps.
VOID FinishCompletion(PipeEngine* Engine, SpinLockGuard& Held);
// Engine lock held by Held: runs the engine's Pump unless one is already running on
// this engine (a completion inside the submission, or on another processor, while the pump
// has dropped the lock); that pump loops and sees the freed slot itself. So completions that
// arrive inside IoCallDriver never nest pump, call and completion once per transfer.
VOID PumpEngine(PipeEngine* Engine, SpinLockGuard& Held);
// PASSIVE_LEVEL. Cancels the outstanding transfer, if any, and returns when nothing is in
// flight; no transfer starts meanwhile.
VOID CancelAndDrain(PipeEngine* Engine);
// PASSIVE_LEVEL, the engines' stop: CancelAndDrain; a halted pipe is reset when the device is
// still connected; then the engine is not halted and *HaltTicks is 0.
VOID StopEngine(PipeEngine* Engine, LONG* HaltTicks);
// PASSIVE_LEVEL, the first steps of the engines' restart: CancelAndDrain, then TRUE when the
// device is connected and the pipe was reset (the engine stays halted otherwise).
BOOLEAN ResetHaltedPipe(PipeEngine* Engine);
