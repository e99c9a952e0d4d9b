// RecoveryTimer: the unit's tick timer. Set again and again with a relative due time of 800
// microseconds, it fires once per clock tick; while the unit runs its DPC counts one tick for
// each halted engine and, at the hundredth, signals that engine's restart event for the
// worker thread. The DPC only counts and signals; it never touches the USB stack.
#pragma once

#include <wdm.h>

struct DeviceContext;

struct RecoveryTimer {
    KTIMER Timer;      // notification timer, one expiry at a time
    KDPC Dpc;          // RecoveryDpc with the unit as its context
    LONGLONG DueTime;  // -8000: relative, 800 microseconds
    volatile LONG Armed;  // 1 from StartRecoveryTimer to StopRecoveryTimer
    DeviceContext* Unit;
};

// Relative due time of each expiry, in 100-nanosecond units.
#define KVMD_RECOVERY_DUE_TIME (-8000LL)

// PASSIVE_LEVEL, once per record: the timer and its DPC are initialised here and never again,
// so no running timer or queued DPC is ever re-initialised.
VOID InitRecoveryTimer(RecoveryTimer* Timer, DeviceContext* Unit);
// PASSIVE_LEVEL. Arms the timer; nothing when it is armed already.
VOID StartRecoveryTimer(RecoveryTimer* Timer);
// PASSIVE_LEVEL. Disarms the timer and returns when no expiry is pending and no run of its
// DPC is queued or running, so nothing of it fires into a record freed afterwards.
VOID StopRecoveryTimer(RecoveryTimer* Timer);
