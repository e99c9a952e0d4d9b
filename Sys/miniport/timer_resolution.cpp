/*
 * Keeps one ExSetTimerResolution request per unit matched to its number of open streams.
 * AddTimerResolutionUser and RemoveTimerResolutionUser change the count under the lock, then
 * ApplyTimerResolution makes or withdraws the request.
 */
#include "miniport/timer_resolution.h"

#include "core/device_context.h"

namespace {

// 1 ms in 100-ns units.
constexpr ULONG kMidiTimerResolution = 10000;

// PASSIVE_LEVEL. Brings the request in step with the count unless another caller is doing so
// (it sees this caller's change when it looks again).
VOID ApplyTimerResolution(DeviceContext* Device) {
    PAGED_CODE();
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Device->TimerResolutionLock);
    if (Device->TimerResolutionApplying != 0) {
        KeReleaseSpinLock(&Device->TimerResolutionLock, irql);
        return;
    }
    Device->TimerResolutionApplying = 1;
    for (;;) {
        const LONG wanted = Device->TimerResolutionUsers > 0 ? 1 : 0;
        // A second open stream leaves wanted at 1, so no further request is made.
        if (wanted == Device->TimerResolutionRequested) break;
        Device->TimerResolutionRequested = wanted;
        // ExSetTimerResolution cannot be called at the raised IRQL, so the lock is dropped while
        // TimerResolutionApplying keeps other callers out. If the only stream closes during an
        // opening call, the next pass finds wanted 0 against requested 1 and withdraws the
        // request.
        KeReleaseSpinLock(&Device->TimerResolutionLock, irql);
        ExSetTimerResolution(wanted != 0 ? kMidiTimerResolution : 0, wanted != 0 ? TRUE : FALSE);
        irql = KeAcquireSpinLockRaiseToDpc(&Device->TimerResolutionLock);
    }
    Device->TimerResolutionApplying = 0;
    KeReleaseSpinLock(&Device->TimerResolutionLock, irql);
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID AddTimerResolutionUser(DeviceContext* Device) {
    PAGED_CODE();
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Device->TimerResolutionLock);
    ++Device->TimerResolutionUsers;
    KeReleaseSpinLock(&Device->TimerResolutionLock, irql);
    ApplyTimerResolution(Device);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID RemoveTimerResolutionUser(DeviceContext* Device) {
    PAGED_CODE();
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Device->TimerResolutionLock);
    if (--Device->TimerResolutionUsers < 0) Device->TimerResolutionUsers = 0;
    KeReleaseSpinLock(&Device->TimerResolutionLock, irql);
    ApplyTimerResolution(Device);
}
