#include "usb/recovery_timer.h"

#include "core/device_context.h"
#include "usb/worker_thread.h"

namespace {

// DISPATCH_LEVEL, engine lock not held. Counts one tick for a halted engine and signals its
// restart event when the count reaches its limit; a cancelling engine is not counted.
VOID TickHalted(PipeEngine* Engine, LONG* HaltTicks, PKEVENT RestartEvent) {
    BOOLEAN signal = FALSE;
    {
        SpinLockGuard held(&Engine->Lock);
        if (Engine->Cancelling == 0 && Engine->Halted == 1 && *HaltTicks < KVMD_RESTART_TICKS) {
            ++*HaltTicks;
            signal = *HaltTicks == KVMD_RESTART_TICKS;
        }
    }
    if (signal) KeSetEvent(RestartEvent, IO_NO_INCREMENT, FALSE);
}

// The timer's DPC, DISPATCH_LEVEL. Counts only while the unit runs; sets the timer again
// while it is armed.
VOID RecoveryDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* unit = static_cast<DeviceContext*>(Context);
    if (unit == nullptr) return;
    if (unit->State == Running) {
        TickHalted(&unit->OutWriter.Engine, &unit->OutWriter.HaltTicks, &unit->Worker.OutRestartEvent);
        TickHalted(&unit->InReader.Engine, &unit->InReader.HaltTicks, &unit->Worker.InRestartEvent);
    }
    RecoveryTimer* timer = &unit->RecoveryTimer;
    if (timer->Armed == 1) {
        LARGE_INTEGER due;
        due.QuadPart = timer->DueTime;
        KeSetTimer(&timer->Timer, due, &timer->Dpc);
    }
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID InitRecoveryTimer(RecoveryTimer* Timer, DeviceContext* Unit) {
    PAGED_CODE();
    Timer->Unit = Unit;
    Timer->Armed = 0;
    Timer->DueTime = KVMD_RECOVERY_DUE_TIME;
    KeInitializeTimer(&Timer->Timer);
    KeInitializeDpc(&Timer->Dpc, RecoveryDpc, Unit);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StartRecoveryTimer(RecoveryTimer* Timer) {
    PAGED_CODE();
    if (Timer->Armed == 1) return;
    Timer->DueTime = KVMD_RECOVERY_DUE_TIME;
    InterlockedExchange(&Timer->Armed, 1);
    LARGE_INTEGER due;
    due.QuadPart = Timer->DueTime;
    KeSetTimer(&Timer->Timer, due, &Timer->Dpc);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopRecoveryTimer(RecoveryTimer* Timer) {
    PAGED_CODE();
    if (Timer->Armed == 0) return;
    InterlockedExchange(&Timer->Armed, 0);
    KeCancelTimer(&Timer->Timer);
    // A DPC that read Armed just before it was cleared may have set the timer again: once
    // every queued or running DPC has finished, a second cancel leaves nothing armed.
    KeFlushQueuedDpcs();
    KeCancelTimer(&Timer->Timer);
    // An expiry between the flush and that cancel queued a DPC that sees Armed 0: let it end.
    KeFlushQueuedDpcs();
}
