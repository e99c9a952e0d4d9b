#include "core/dispatch_hook.h"

#include <portcls.h>

#include "core/control_device.h"
#include "core/device_context.h"
#include "core/device_extension.h"

namespace {

BOOLEAN IsSystemWake(PIO_STACK_LOCATION Stack) {
    return Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == SystemPowerState &&
           Stack->Parameters.Power.State.SystemState == PowerSystemWorking;
}

// Adapter device, any thread.
NTSTATUS DispatchAdapterDevice(PDEVICE_OBJECT Device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DeviceContext* context = FromDeviceObject(Device);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: {
            NTSTATUS status = PcDispatchIrp(Device, Irp);
            if (NT_SUCCESS(status) && context != nullptr) AddReference(context);
            return status;
        }
        case IRP_MJ_CLOSE:
            if (context != nullptr) ReleaseReference(context);
            return PcDispatchIrp(Device, Irp);
        case IRP_MJ_POWER:
            // The writer's resume rule joins this with the MIDI transport.
            if (context != nullptr && IsSystemWake(stack) && context->State == LowPower) context->State = Waking;
            return PcDispatchIrp(Device, Irp);
        case IRP_MJ_PNP:
            if (context != nullptr && stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
                const LONG state = context->State;
                if (state == Running || state == Waking || state == LowPower) context->State = SurpriseRemoved;
            }
            return PcDispatchIrp(Device, Irp);
        default:
            return PcDispatchIrp(Device, Irp);
    }
}

}  // namespace

NTSTATUS DispatchHook(PDEVICE_OBJECT Device, PIRP Irp) {
    if (!IsAdapterDevice(Device)) return DispatchControlDevice(Device, Irp);
    return DispatchAdapterDevice(Device, Irp);
}
