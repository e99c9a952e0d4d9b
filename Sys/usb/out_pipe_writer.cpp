#include "usb/out_pipe_writer.h"

#include "core/device_context.h"

namespace {

OutPipeWriter* WriterOf(PipeEngine* Engine) { return CONTAINING_RECORD(Engine, OutPipeWriter, Engine); }

// Packets one transfer carries: as many as one maximum-size packet of the OUT pipe holds, and
// never more than the slot's buffer does.
ULONG PacketsPerTransfer(const OutPipeWriter* Writer) {
    ULONG bytes = Writer->Device->OutPipe.MaxPacketSize;
    const ULONG buffer = Writer->Engine.Pool.FirstSlot->BufferSize;
    if (bytes > buffer) bytes = buffer;
    return static_cast<ULONG>(bytes / sizeof(UsbMidiPacket));
}

// Writer lock held by Held: sends batches from the ring while the writer runs, is not
// halted or cancelling, and its slot is free. Packets leave the ring as they are copied.
VOID PumpWriter(PipeEngine* Engine, SpinLockGuard& Held) {
    OutPipeWriter* writer = WriterOf(Engine);
    const ULONG perTransfer = PacketsPerTransfer(writer);
    for (;;) {
        if (Engine->Halted != 0 || Engine->Cancelling != 0 || writer->OutState != OutRunning) return;
        if (writer->Ring.IsEmptyLocked() || perTransfer == 0) return;
        if (Engine->Pool.InFlight != 0 && static_cast<ULONG>(writer->Ring.UsedLocked()) < perTransfer) return;
        UsbTransfer* slot = AcquireSlot(&Engine->Pool);
        if (slot == nullptr) return;
        const ULONG packets = writer->Ring.TakePackets(slot->GetBuffer(), perTransfer);
        PrepareBulkTransfer(slot, writer->Device->OutPipe.Handle, 0, packets * sizeof(UsbMidiPacket));
        if (!SubmitSlot(Engine, slot, Held)) return;
    }
}

// Completion context, <= DISPATCH_LEVEL. A transfer that failed, had no buffer or sent
// nothing halts the writer unless it was cancelled; otherwise the next batch goes out.
NTSTATUS WriterTransferComplete(PipeEngine* Engine, PDEVICE_OBJECT, PIRP, UsbTransfer* Slot) {
    SpinLockGuard held(&Engine->Lock);
    const _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = Slot->Urb->UrbBulkOrInterruptTransfer;
    const BOOLEAN failed = transfer.Hdr.Status != USBD_STATUS_SUCCESS || transfer.TransferBuffer == nullptr ||
                           transfer.TransferBufferLength == 0;
    if (failed && Engine->Cancelling == 0) Engine->Halted = 1;
    ReleaseSlot(Engine, Slot);
    FinishCompletion(Engine, held);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

const PipeEngineOps kWriterOps = {WriterTransferComplete, PumpWriter};

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID InitializeWriter(OutPipeWriter* Writer, DeviceContext* Device) {
    PAGED_CODE();
    Writer->Device = Device;
    Writer->HaltTicks = 0;
    Writer->OutState = OutStopped;
    InitializeEngine(&Writer->Engine, &kWriterOps, &Device->OutPipe);
    Writer->Ring.Initialize(&Writer->Engine.Lock);
    for (ULONG port = 0; port < kOutPortCount; ++port) Writer->Ports[port].Initialize(port, Writer);
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SetOutState(OutPipeWriter* Writer, LONG State) {
    SpinLockGuard held(&Writer->Engine.Lock);
    Writer->OutState = State;
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID KickWriter(OutPipeWriter* Writer, SpinLockGuard& Held) {
    if (Writer->OutState == OutRunning && Writer->Engine.Pool.InFlight == 0) PumpEngine(&Writer->Engine, Held);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopWriter(OutPipeWriter* Writer) {
    PAGED_CODE();
    StopEngine(&Writer->Engine, &Writer->HaltTicks);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID RestartWriter(OutPipeWriter* Writer) {
    PAGED_CODE();
    if (!ResetHaltedPipe(&Writer->Engine)) return;
    SpinLockGuard held(&Writer->Engine.Lock);
    Writer->Ring.Discard();
    Writer->Engine.Halted = 0;
    Writer->HaltTicks = 0;
}
