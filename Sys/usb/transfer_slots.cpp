#include "usb/transfer_slots.h"

#include <usbioctl.h>

#include "core/device_context.h"
#include "usb/usb_pipe.h"
#include "usb/usb_request.h"

// This size is used to allocate and clear the URB and as its header length, so a build with
// another layout stops here.
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk transfer URB");

namespace {

// Full-speed and high-speed bulk packet sizes.
constexpr ULONG kFullSpeedBuffer = 64;
constexpr ULONG kHighSpeedBuffer = 512;

// Completion routine of every slot packet, <= DISPATCH_LEVEL: hands the slot to its owner.
NTSTATUS SlotCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context) {
    auto* slot = static_cast<UsbTransfer*>(Context);
    // SubmitSlot stores Owner before IoCallDriver, so it is valid even when the completion runs
    // inside that call.
    PipeEngine* engine = slot->Owner;
    return engine->Ops->OnTransferComplete(engine, Device, Irp, slot);
}

// PASSIVE_LEVEL. Frees what the slot holds and clears it.
VOID FreeSlot(UsbTransfer* Slot) {
    if (Slot->Irp != nullptr) IoFreeIrp(Slot->Irp);
    if (Slot->HasUrb()) Slot->FreeUrb();
    if (Slot->HasBuffer()) Slot->FreeBuffer();
    Slot->Irp = nullptr;
    Slot->Busy = 0;
    Slot->Owner = nullptr;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN UsbTransfer::AllocateUrb() {
    PAGED_CODE();
    constexpr SIZE_T size = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    Urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, size));
    if (Urb == nullptr) return FALSE;
    RtlZeroMemory(Urb, size);
    return TRUE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN UsbTransfer::AllocateBuffer(ULONG Size) {
    PAGED_CODE();
    Buffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, Size));
    if (Buffer == nullptr) return FALSE;
    RtlZeroMemory(Buffer, Size);
    BufferSize = Size;
    return TRUE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID UsbTransfer::FreeUrb() {
    PAGED_CODE();
    ExFreePoolWithTag(Urb, 0);
    Urb = nullptr;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID UsbTransfer::FreeBuffer() {
    PAGED_CODE();
    ExFreePoolWithTag(Buffer, 0);
    Buffer = nullptr;
    BufferSize = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID InitializeEngine(PipeEngine* Engine, const PipeEngineOps* Ops, UsbPipe* Pipe) {
    PAGED_CODE();
    Engine->Ops = Ops;
    Engine->Halted = 0;
    Engine->Cancelling = 0;
    Engine->Pumping = 0;
    KeInitializeEvent(&Engine->Drained, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Engine->Lock);
    Engine->Pipe = Pipe;
    TransferPool& pool = Engine->Pool;
    pool.InFlight = 0;
    pool.SlotCount = 1;
    pool.MaxInFlight = 1;
    pool.Pipe = Pipe;
    RtlZeroMemory(&pool.Slot, sizeof(pool.Slot));
    pool.FirstSlot = &pool.Slot;
}

ULONG TransferBufferSize(ULONG HighSpeed, const UsbPipe* Pipe) {
    const ULONG speedSize = HighSpeed == 1 ? kHighSpeedBuffer : kFullSpeedBuffer;
    // A pipe reporting 512 gets 512 bytes even when HighSpeed is 0; one reporting 64 at high speed
    // also gets 512.
    return Pipe->MaxPacketSize > speedSize ? Pipe->MaxPacketSize : speedSize;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN AllocateSlots(TransferPool* Pool, ULONG BufferSize) {
    PAGED_CODE();
    UsbTransfer* slot = Pool->FirstSlot;
    slot->Irp = nullptr;
    slot->Busy = 0;
    slot->Owner = nullptr;
    const CCHAR stackSize = static_cast<CCHAR>(Pool->Pipe->Device->UsbTarget->StackSize + 1);
    slot->Irp = IoAllocateIrp(stackSize, FALSE);
    if (slot->Irp != nullptr && slot->AllocateUrb() && slot->AllocateBuffer(BufferSize))
        return TRUE;
    FreeSlots(Pool);
    return FALSE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID FreeSlots(TransferPool* Pool) {
    PAGED_CODE();
    FreeSlot(Pool->FirstSlot);
}

_IRQL_requires_(DISPATCH_LEVEL)
UsbTransfer* AcquireSlot(TransferPool* Pool) {
    if (Pool->MaxInFlight <= Pool->InFlight) return nullptr;
    auto* record = reinterpret_cast<PUCHAR>(Pool->FirstSlot);
    for (LONG n = 0; n < Pool->SlotCount; ++n, record += UsbTransfer::RecordSize()) {
        auto* slot = reinterpret_cast<UsbTransfer*>(record);
        if (slot->Busy != 0 || slot->Irp == nullptr) continue;
        const LONG inFlight = InterlockedIncrement(&Pool->InFlight);
        NT_ASSERT(inFlight <= Pool->MaxInFlight);
        (VOID)inFlight;  // read only by the assertion
        return slot;
    }
    return nullptr;
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID PrepareBulkTransfer(UsbTransfer* Slot, USBD_PIPE_HANDLE Handle, ULONG TransferFlags, ULONG Length) {
    // The slot came from AcquireSlot: free, and counted in InFlight.
    NT_ASSERT(Slot->Busy == 0);
    Slot->Busy = 1;
    IoReuseIrp(Slot->Irp, STATUS_SUCCESS);
    RtlZeroMemory(Slot->Urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = Slot->Urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = Handle;
    transfer.TransferFlags = TransferFlags;
    transfer.TransferBufferLength = Length <= Slot->BufferSize ? Length : Slot->BufferSize;
    transfer.TransferBuffer = Slot->GetBuffer();
}

_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN SubmitSlot(PipeEngine* Engine, UsbTransfer* Slot, SpinLockGuard& Held) {
    PIRP irp = Slot->Irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = *Slot->UrbSlot();
    Slot->Owner = Engine;
    IoSetCompletionRoutine(irp, SlotCompletion, Slot, TRUE, TRUE, TRUE);
    PDEVICE_OBJECT target = Engine->Pipe->Device->UsbTarget;

    NTSTATUS status;
    {
        SpinLockDrop dropped(Held);
        status = IoCallDriver(target, irp);
    }

    if (NT_SUCCESS(status)) return TRUE;
    // The packet is the lower driver's until its completion, which releases the slot (it may
    // have done so already, inside the call).
    Engine->Halted = 1;
    return FALSE;
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID ReleaseSlot(PipeEngine* Engine, UsbTransfer* Slot) {
    if (Slot->Busy != 1) return;
    Slot->Busy = 0;
    TransferPool& pool = Engine->Pool;
    // Every busy slot was counted when it was taken, so the count cannot go below zero; a
    // release build that finds it there anyway goes on from zero.
    const LONG inFlight = InterlockedDecrement(&pool.InFlight);
    NT_ASSERT(inFlight >= 0);
    if (inFlight < 0) pool.InFlight = 0;
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID FinishCompletion(PipeEngine* Engine, SpinLockGuard& Held) {
    if (Engine->Cancelling == 1) {
        if (Engine->Pool.InFlight == 0) KeSetEvent(&Engine->Drained, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (Engine->Halted == 0) PumpEngine(Engine, Held);
}

_IRQL_requires_(DISPATCH_LEVEL)
VOID PumpEngine(PipeEngine* Engine, SpinLockGuard& Held) {
    if (Engine->Pumping != 0) return;
    Engine->Pumping = 1;
    Engine->Ops->Pump(Engine, Held);
    Engine->Pumping = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID CancelAndDrain(PipeEngine* Engine) {
    PAGED_CODE();
    KeInitializeEvent(&Engine->Drained, NotificationEvent, FALSE);
    SpinLockGuard held(&Engine->Lock);
    const LONG inFlight = Engine->Pool.InFlight;
    Engine->Cancelling = 1;
    UsbTransfer* slot = Engine->Pool.FirstSlot;
    PIRP busyIrp = slot->Busy != 0 ? slot->Irp : nullptr;

    {
        // Outside the lock: cancelling may complete the packet here, and the completion takes
        // the lock. A packet that finished meanwhile is idle and ignores the cancel.
        SpinLockDrop dropped(held);
        if (inFlight != 0) {
            if (busyIrp != nullptr) IoCancelIrp(busyIrp);
            KeWaitForSingleObject(&Engine->Drained, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // Drained is set only by the completion that emptied the pool, and no transfer starts
    // while Cancelling is set.
    NT_ASSERT(Engine->Pool.InFlight == 0);

    Engine->Cancelling = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopEngine(PipeEngine* Engine, LONG* HaltTicks) {
    PAGED_CODE();
    CancelAndDrain(Engine);
    if (Engine->Halted == 1 && IsPortConnected(Engine->Pipe->Device)) ResetPipe(Engine->Pipe);
    SpinLockGuard held(&Engine->Lock);
    Engine->Halted = 0;
    *HaltTicks = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN ResetHaltedPipe(PipeEngine* Engine) {
    PAGED_CODE();
    CancelAndDrain(Engine);
    // Halted is left set even on success; the caller clears it under the lock, after any work of
    // its own such as emptying the ring.
    return IsPortConnected(Engine->Pipe->Device) && ResetPipe(Engine->Pipe);
}
