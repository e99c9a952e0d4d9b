#include "usb/in_pipe_reader.h"

#include "core/device_context.h"

namespace {

InPipeReader* ReaderOf(PipeEngine* Engine) { return CONTAINING_RECORD(Engine, InPipeReader, Engine); }

// Reader lock held by Held: issues a read while none is in flight and the reader is
// reading, neither halted nor cancelling. A read that completed inside the call is followed by
// the next. Each round checks again under the lock, since a stop may have run while the lock
// was dropped for the submission.
VOID PumpReader(PipeEngine* Engine, SpinLockGuard& Held) {
    InPipeReader* reader = ReaderOf(Engine);
    UsbPipe& pipe = reader->Device->InPipe;
    for (;;) {
        if (reader->Reading == 0 || Engine->Halted != 0 || Engine->Cancelling != 0 || Engine->Pool.InFlight >= 1)
            return;
        UsbTransfer* slot = AcquireSlot(&Engine->Pool);
        if (slot == nullptr) return;
        PrepareBulkTransfer(slot, pipe.Handle, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, pipe.MaxPacketSize);
        if (!SubmitSlot(Engine, slot, Held)) return;
    }
}

// Completion context, <= DISPATCH_LEVEL. Delivers the whole packets of a successful read
// under the reader's lock, then reads again.
NTSTATUS ReaderTransferComplete(PipeEngine* Engine, PDEVICE_OBJECT, PIRP, UsbTransfer* Slot) {
    InPipeReader* reader = ReaderOf(Engine);
    SpinLockGuard held(&Engine->Lock);
    const _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = Slot->Urb->UrbBulkOrInterruptTransfer;
    if (transfer.Hdr.Status == USBD_STATUS_SUCCESS && transfer.TransferBuffer != nullptr) {
        // The length is the USB stack's report: never read past the slot's buffer.
        ULONG length = transfer.TransferBufferLength;
        if (length > Slot->BufferSize) length = Slot->BufferSize;
        DeliverPackets(reader->Port, Slot->GetBuffer(),
                       static_cast<ULONG>(length / sizeof(UsbMidiPacket)));
    } else if (Engine->Cancelling == 0) {
        Engine->Halted = 1;
    }
    ReleaseSlot(Engine, Slot);
    FinishCompletion(Engine, held);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

const PipeEngineOps kReaderOps = {ReaderTransferComplete, PumpReader};

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID InitializeReader(InPipeReader* Reader, DeviceContext* Device) {
    PAGED_CODE();
    Reader->Device = Device;
    Reader->HaltTicks = 0;
    Reader->Reading = 0;
    Reader->Port.Initialize(0, Reader);
    InitializeEngine(&Reader->Engine, &kReaderOps, &Device->InPipe);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StartReading(InPipeReader* Reader) {
    SpinLockGuard held(&Reader->Engine.Lock);
    Reader->Reading = 1;
    PumpEngine(&Reader->Engine, held);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopReader(InPipeReader* Reader) {
    PAGED_CODE();
    // Cleared before the cancel: a pump that dropped the lock to submit finds it when it takes
    // the lock back, and does not read again once the drain has cleared Cancelling.
    {
        SpinLockGuard held(&Reader->Engine.Lock);
        Reader->Reading = 0;
    }
    StopEngine(&Reader->Engine, &Reader->HaltTicks);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID RestartReader(InPipeReader* Reader) {
    PAGED_CODE();
    if (!ResetHaltedPipe(&Reader->Engine)) return;
    SpinLockGuard held(&Reader->Engine.Lock);
    Reader->Engine.Halted = 0;
    Reader->HaltTicks = 0;
    PumpEngine(&Reader->Engine, held);
}
