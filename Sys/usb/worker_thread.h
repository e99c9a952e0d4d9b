// WorkerThread: the unit's system thread that restarts a halted engine. The recovery DPC
// signals a restart event once an engine has been halted for a hundred clock ticks; the
// thread, which may wait for the USB stack, resets the pipe and restarts the engine. One
// request runs at a time, so the writer's and the reader's restarts never overlap.
#pragma once

#include <wdm.h>

struct DeviceContext;
struct PipeEngine;

// Recovery ticks after which a halted engine is restarted.
#define KVMD_RESTART_TICKS 100

struct WorkerThread;

struct WorkerThreadOps {
    VOID (*WorkerMain)(WorkerThread* Worker);     // the thread's body
    LONG (*OnStopEvent)(WorkerThread* Worker);    // returns 0: the loop ends
    VOID (*OnOutRestart)(WorkerThread* Worker);   // restarts the writer when it is due
    VOID (*OnInRestart)(WorkerThread* Worker);    // restarts the reader when it is due
};

struct WorkerThread {
    const WorkerThreadOps* Ops;
    LONG ThreadStarted;      // 1 from a successful creation until StopWorker has seen the end
    KEVENT Exited;           // notification; the thread's last act sets it
    KEVENT StopEvent;        // synchronization; asks the thread to end
    KEVENT OutRestartEvent;  // synchronization; asks for the writer's restart
    KEVENT InRestartEvent;   // synchronization; asks for the reader's restart
    PVOID WaitList[3];       // StopEvent, OutRestartEvent, InRestartEvent: the wait's result
    DeviceContext* Unit;
    PKTHREAD Thread;         // referenced thread object while ThreadStarted is 1
};

// PASSIVE_LEVEL, once per record: events not signalled, not running.
VOID InitWorker(WorkerThread* Worker, DeviceContext* Unit);
// PASSIVE_LEVEL. Clears the events (a signal left from before a stop starts nothing) and
// creates the thread; FALSE when it is already running or cannot be created.
BOOLEAN StartWorker(WorkerThread* Worker);
// PASSIVE_LEVEL. Ends a running thread and returns once it has really returned (it waits on
// the thread object), so a restart in progress has finished too.
VOID StopWorker(WorkerThread* Worker);
// DISPATCH_LEVEL, engine lock held: TRUE when the engine is halted, not cancelling and has
// counted its restart ticks, the only state in which a restart may act on it.
BOOLEAN RestartDueLocked(const PipeEngine* Engine, LONG HaltTicks);
