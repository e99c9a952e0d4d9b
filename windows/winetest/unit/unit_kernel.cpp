// The routines the fixture supplies to KVMD420.sys in place of Wine 8.0's, each because Wine
// differs from Windows where the driver relies on Windows:
//   KeSetTimer, KeCancelTimer  Wine's KeSetTimer, called from the timer's own DPC (the recovery
//                              timer re-arms exactly so), cancels the timer by waiting for that
//                              very callback while holding a lock every kernel wait takes, and
//                              the service process hangs. The fixture keeps the timers itself
//                              and runs their DPCs on a thread of its own, in Wine's real time.
//   KeFlushQueuedDpcs          a stub in Wine: here it waits until the fixture's timer thread
//                              runs no DPC.
//   ExSetTimerResolution       a stub in Wine: here it counts the requests and their releases.
//   PsThreadType               Wine exports the thread OBJECT_TYPE itself under the name where
//                              Windows exports a POBJECT_TYPE variable, so the driver's
//                              *PsThreadType reads the type's first bytes: the fixture gives the
//                              driver a variable of the Windows form holding Wine's type.
// Nothing in the driver works around any of this; only its import table is changed
// (driver_watch.cpp, which also counts pool, keys, devices, links and threads).
#include "unit_fixture.h"

#include "../driver_watch.h"
#include "../fixture_report.h"

// Exported by ntoskrnl.exe; the DDK headers declare it only for user mode.
extern "C" NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

namespace {

constexpr ULONG kMaxTimers = 16;

struct SuppliedTimer {
    PKTIMER Timer;  // null: free
    PKDPC Dpc;
    LONGLONG Due;  // interrupt time, 100 ns
};

// Guarded by TimerLock.
KSPIN_LOCK TimerLock;
SuppliedTimer Timers[kMaxTimers];
PKDPC RunningDpc = nullptr;
LONG TimersSet = 0;
LONG TimerExpiries = 0;
LONG ResolutionSet = 0;
LONG ResolutionCleared = 0;
volatile LONG TimerThreadStop = 0;
HANDLE TimerThread = nullptr;

// What the driver's import table held before (unused but for the thread type).
PVOID KernelSetTimer;
PVOID KernelCancelTimer;
PVOID KernelFlushQueuedDpcs;
PVOID KernelSetTimerResolution;
PVOID WinePsThreadType;  // the address Wine exports: its OBJECT_TYPE
// The Windows form: a variable holding the thread type.
POBJECT_TYPE WindowsPsThreadType = nullptr;

SuppliedTimer* FindLocked(PKTIMER Timer) {
    for (SuppliedTimer& entry : Timers)
        if (entry.Timer == Timer) return &entry;
    return nullptr;
}

BOOLEAN NTAPI SuppliedSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    LONGLONG due = now - DueTime.QuadPart;
    if (DueTime.QuadPart >= 0) {
        LARGE_INTEGER system;
        KeQuerySystemTime(&system);
        due = now + (DueTime.QuadPart - system.QuadPart);
    }
    KIRQL irql;
    KeAcquireSpinLock(&TimerLock, &irql);
    SuppliedTimer* entry = FindLocked(Timer);
    const BOOLEAN wasSet = entry != nullptr;
    if (entry == nullptr) entry = FindLocked(nullptr);
    if (entry != nullptr) {
        if (!wasSet) ++TimersSet;
        entry->Timer = Timer;
        entry->Dpc = Dpc;
        entry->Due = due;
    }
    KeReleaseSpinLock(&TimerLock, irql);
    if (entry == nullptr) ReportText("timer_overflow", "1");
    return wasSet;
}

BOOLEAN NTAPI SuppliedCancelTimer(PKTIMER Timer) {
    KIRQL irql;
    KeAcquireSpinLock(&TimerLock, &irql);
    SuppliedTimer* entry = FindLocked(Timer);
    if (entry != nullptr) {
        entry->Timer = nullptr;
        --TimersSet;
    }
    KeReleaseSpinLock(&TimerLock, irql);
    return entry != nullptr;
}

VOID NTAPI SuppliedFlushQueuedDpcs() {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&TimerLock, &irql);
        const BOOLEAN running = RunningDpc != nullptr;
        KeReleaseSpinLock(&TimerLock, irql);
        if (!running) return;
        SleepMs(1);
    }
}

ULONG NTAPI SuppliedSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    KIRQL irql;
    KeAcquireSpinLock(&TimerLock, &irql);
    if (SetResolution) {
        ++ResolutionSet;
    } else {
        ++ResolutionCleared;
    }
    KeReleaseSpinLock(&TimerLock, irql);
    return SetResolution ? DesiredTime : 156250;
}

// The timer thread: runs each due timer's DPC once (a DPC that sets its timer again is due
// again later), checking every millisecond.
VOID NTAPI RunTimers(PVOID) {
    while (TimerThreadStop == 0) {
        const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
        KIRQL irql;
        KeAcquireSpinLock(&TimerLock, &irql);
        PKDPC due = nullptr;
        for (SuppliedTimer& entry : Timers) {
            if (entry.Timer != nullptr && entry.Due <= now) {
                due = entry.Dpc;
                entry.Timer = nullptr;
                --TimersSet;
                break;
            }
        }
        RunningDpc = due;
        if (due != nullptr) ++TimerExpiries;
        KeReleaseSpinLock(&TimerLock, irql);
        if (due == nullptr) {
            SleepMs(1);
            continue;
        }
        if (due->DeferredRoutine != nullptr)
            due->DeferredRoutine(due, due->DeferredContext, due->SystemArgument1, due->SystemArgument2);
        KeAcquireSpinLock(&TimerLock, &irql);
        RunningDpc = nullptr;
        KeReleaseSpinLock(&TimerLock, irql);
    }
}

#define KV_SUPPLY(name, routine, kernel) {name, reinterpret_cast<PVOID>(routine), &kernel}
const WatchedRoutine Supplied[] = {
    KV_SUPPLY("KeSetTimer", SuppliedSetTimer, KernelSetTimer),
    KV_SUPPLY("KeCancelTimer", SuppliedCancelTimer, KernelCancelTimer),
    KV_SUPPLY("KeFlushQueuedDpcs", SuppliedFlushQueuedDpcs, KernelFlushQueuedDpcs),
    KV_SUPPLY("ExSetTimerResolution", SuppliedSetTimerResolution, KernelSetTimerResolution),
    {"PsThreadType", &WindowsPsThreadType, &WinePsThreadType},
};
#undef KV_SUPPLY

}  // namespace

BOOLEAN SupplyKernelRoutines(PVOID DriverImage) {
    KeInitializeSpinLock(&TimerLock);
    RtlZeroMemory(Timers, sizeof(Timers));
    const BOOLEAN watched = WatchDriver(DriverImage, Supplied, ARRAYSIZE(Supplied));
    WindowsPsThreadType = static_cast<POBJECT_TYPE>(WinePsThreadType);
    return watched;
}

VOID SleepMs(LONG Milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * Milliseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

HANDLE StartFixtureThread(PKSTART_ROUTINE Routine, PVOID Context) {
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, Context)))
        return nullptr;
    return thread;
}

VOID WaitFixtureThread(HANDLE* Thread) {
    if (*Thread == nullptr) return;
    ZwWaitForSingleObject(*Thread, FALSE, nullptr);
    ZwClose(*Thread);
    *Thread = nullptr;
}

BOOLEAN StartTimerThread() {
    if (TimerThread != nullptr) return TRUE;
    TimerThreadStop = 0;
    TimerThread = StartFixtureThread(RunTimers, nullptr);
    return TimerThread != nullptr;
}

VOID StopTimerThread() {
    InterlockedExchange(&TimerThreadStop, 1);
    WaitFixtureThread(&TimerThread);
}

VOID ReadKernelCounts(KvUnitState* State) {
    KIRQL irql;
    KeAcquireSpinLock(&TimerLock, &irql);
    State->TimersSet = TimersSet;
    State->TimerExpiries = TimerExpiries;
    State->ResolutionSet = ResolutionSet;
    State->ResolutionCleared = ResolutionCleared;
    KeReleaseSpinLock(&TimerLock, irql);
    WatchCounts counts;
    ReadWatchCounts(&counts);
    State->PoolLive = counts.PoolLive;
    State->DevicesLive = counts.DevicesLive;
    State->LinksLive = counts.LinksLive;
    State->ThreadsLive = counts.ThreadsLive;
    State->KeysLive = counts.KeysLive;
}
