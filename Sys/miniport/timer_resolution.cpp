#include "miniport/timer_resolution.h"

#include "core/device_context.h"

namespace {

// 1 ms in 100-ns units.
constexpr ULONG kMidiTimerResolution = 10000;

// PASSIVE_LEVEL. Brings the request in step with the count unless another caller is doing so
// (it sees this caller's change when it looks again).
VOID ApplyTimerResolution(DeviceContext* Device) {
    PAGED_CODE();
    SpinLockGuard held(&Device->TimerResolutionLock);
    if (Device->TimerResolutionApplying != 0) return;
    Device->TimerResolutionApplying = 1;
    for (;;) {
        const LONG wanted = Device->TimerResolutionUsers > 0 ? 1 : 0;
        if (wanted == Device->TimerResolutionRequested) break;
        Device->TimerResolutionRequested = wanted;
        SpinLockDrop dropped(held);
        ExSetTimerResolution(wanted != 0 ? kMidiTimerResolution : 0, wanted != 0 ? TRUE : FALSE);
    }
    Device->TimerResolutionApplying = 0;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID AddTimerResolutionUser(DeviceContext* Device) {
    PAGED_CODE();
    {
        SpinLockGuard held(&Device->TimerResolutionLock);
        ++Device->TimerResolutionUsers;
    }
    ApplyTimerResolution(Device);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID RemoveTimerResolutionUser(DeviceContext* Device) {
    PAGED_CODE();
    {
        SpinLockGuard held(&Device->TimerResolutionLock);
        NT_ASSERT(Device->TimerResolutionUsers > 0);  // each user was added once
        if (--Device->TimerResolutionUsers < 0) Device->TimerResolutionUsers = 0;
    }
    ApplyTimerResolution(Device);
}
