#include "core/dispatch_hook.h"

#include <portcls.h>

#include "core/adapter_common.h"
#include "core/adapter_handles.h"
#include "core/control_device.h"
#include "core/device_context.h"
#include "core/device_extension.h"

namespace {

BOOLEAN IsSystemWake(PIO_STACK_LOCATION Stack) {
    return Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == SystemPowerState &&
           Stack->Parameters.Power.State.SystemState == PowerSystemWorking;
}

// The keyboard is gone and nothing restarts its OUT pipe: render writes are taken and
// dropped from now on, so an application blocked on a full ring is not left waiting.
VOID StopWritesToGoneDevice(DeviceContext* Context) {
    if (!Context->MidiInitialized) return;
    OutPipeWriter* writer = &Context->OutWriter;
    SpinLockGuard held(WriterLock(writer));
    writer->OutState = OutStopped;
    writer->Ring.Discard();
}

NTSTATUS CompleteRefused(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Any IRQL up to DISPATCH_LEVEL: the framework has completed a create that DispatchCreate
// sent it, inline or after pending it. The create's final status decides whether the handle
// is tracked. Propagates the pending mark to the location the create arrived in.
NTSTATUS CreateCompleted(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    FinishAdapterCreate(static_cast<AdapterHandle*>(Context), Irp->IoStatus.Status);
    return STATUS_CONTINUE_COMPLETION;
}

// PASSIVE_LEVEL. The entry exists before the framework opens anything, so an accepted open is
// always remembered with the record it references. The framework handles the create in a
// copy of this stack location, pushed below it, so that its completion, whenever it comes,
// runs CreateCompleted: a create the framework pends and fails later leaves nothing behind.
// The adapter device sits on the unit's PDO, so a request sent to it has that location free;
// the framework answers a create itself and never passes it down.
NTSTATUS DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    AdapterHandle* entry = AllocateAdapterHandle(stack->FileObject, Device);
    if (entry == nullptr) return CompleteRefused(Irp, STATUS_INSUFFICIENT_RESOURCES);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, CreateCompleted, entry, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(Irp);
    return PcDispatchIrp(Device, Irp);
}

// Adapter device, any thread. A power or plug-and-play request that acts on the unit's record
// holds a reference on it, taken under the lock that guards the link, until it is done with
// it: a last close on another thread may tear the unit down and drop every other reference
// meanwhile. The reference goes before the framework sees the request.
NTSTATUS DispatchAdapterDevice(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            return DispatchCreate(Device, Irp);
        case IRP_MJ_CLOSE: {
            // The record this handle referenced at its open, which a stop and restart of the
            // adapter device may since have replaced.
            DeviceContext* referenced = ForgetAdapterHandle(stack->FileObject);
            if (referenced != nullptr) ReleaseReference(referenced);
            return PcDispatchIrp(Device, Irp);
        }
        case IRP_MJ_POWER: {
            DeviceContext* context = IsSystemWake(stack) ? ReferenceLinkedRecord(Device) : nullptr;
            // A unit that is gone keeps its writer stopped: a wake must not make writes queue
            // for a device that will never take them.
            if (context != nullptr && context->State != SurpriseRemoved && context->State != TornDown) {
                // Render writes queue up until the unit is back in D0 and kicks the writer.
                OutPipeWriter* writer = &context->OutWriter;
                {
                    SpinLockGuard held(WriterLock(writer));
                    if (writer->OutState != OutRunning) writer->OutState = OutResuming;
                }
                if (context->State == LowPower) SetState(context, Waking);
            }
            if (context != nullptr) ReleaseReference(context);
            return PcDispatchIrp(Device, Irp);
        }
        case IRP_MJ_PNP: {
            const UCHAR minor = stack->MinorFunction;
            DeviceContext* context = minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL
                                         ? ReferenceLinkedRecord(Device)
                                         : nullptr;
            // The framework's references to the unit's objects go with the stop; the hardware
            // side stops here, before them, whether or not a handle keeps the objects alive.
            if (context != nullptr && minor == IRP_MN_STOP_DEVICE) StopUnitHardware(context);
            if (context != nullptr && minor == IRP_MN_SURPRISE_REMOVAL) {
                const LONG state = context->State;
                if (state == Running || state == Waking || state == LowPower) SetState(context, SurpriseRemoved);
                StopWritesToGoneDevice(context);
            }
            if (context != nullptr) ReleaseReference(context);
            return PcDispatchIrp(Device, Irp);
        }
        default:
            return PcDispatchIrp(Device, Irp);
    }
}

}  // namespace

NTSTATUS DispatchHook(PDEVICE_OBJECT Device, PIRP Irp) {
    if (!IsAdapterDevice(Device)) return DispatchControlDevice(Device, Irp);
    return DispatchAdapterDevice(Device, Irp);
}
