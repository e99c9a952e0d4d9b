#include "usb/worker_thread.h"

#include "core/device_context.h"

namespace {

// PASSIVE_LEVEL, worker thread. TRUE when the engine may be restarted now: a signal that
// arrives late (after a stop, or after the engine was restarted another way) acts on nothing.
BOOLEAN RestartDue(PipeEngine* Engine, const LONG* HaltTicks) {
    SpinLockGuard held(&Engine->Lock);
    return RestartDueLocked(Engine, *HaltTicks);
}

LONG OnStop(WorkerThread*) { return 0; }

VOID OnOutRestart(WorkerThread* Worker) {
    OutPipeWriter* writer = &Worker->Unit->OutWriter;
    if (RestartDue(&writer->Engine, &writer->HaltTicks)) RestartWriter(writer);
}

VOID OnInRestart(WorkerThread* Worker) {
    InPipeReader* reader = &Worker->Unit->InReader;
    if (RestartDue(&reader->Engine, &reader->HaltTicks)) RestartReader(reader);
}

// PASSIVE_LEVEL, the worker thread (at LOW_REALTIME_PRIORITY, set by StartWorker): waits on
// its three events and runs one handler a signal.
VOID RunWorker(WorkerThread* Worker) {
    for (;;) {
        const NTSTATUS result = KeWaitForMultipleObjects(3, Worker->WaitList, WaitAny, Executive, KernelMode, FALSE,
                                                         nullptr, nullptr);
        if (result == STATUS_WAIT_0) {
            if (Worker->Ops->OnStopEvent(Worker) == 0) break;
        } else if (result == STATUS_WAIT_0 + 1) {
            Worker->Ops->OnOutRestart(Worker);
        } else if (result == STATUS_WAIT_0 + 2) {
            Worker->Ops->OnInRestart(Worker);
        }
    }
    KeSetEvent(&Worker->Exited, IO_NO_INCREMENT, FALSE);
}

const WorkerThreadOps kWorkerOps = {RunWorker, OnStop, OnOutRestart, OnInRestart};

// The system thread's start routine.
VOID WorkerStart(PVOID Context) {
    auto* worker = static_cast<WorkerThread*>(Context);
    worker->Ops->WorkerMain(worker);
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID InitWorker(WorkerThread* Worker, DeviceContext* Unit) {
    PAGED_CODE();
    Worker->Ops = &kWorkerOps;
    KeInitializeEvent(&Worker->Exited, NotificationEvent, FALSE);
    KeInitializeEvent(&Worker->StopEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Worker->OutRestartEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Worker->InRestartEvent, SynchronizationEvent, FALSE);
    Worker->WaitList[0] = &Worker->StopEvent;
    Worker->WaitList[1] = &Worker->OutRestartEvent;
    Worker->WaitList[2] = &Worker->InRestartEvent;
    Worker->Unit = Unit;
    Worker->Thread = nullptr;
    Worker->ThreadStarted = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN StartWorker(WorkerThread* Worker) {
    PAGED_CODE();
    if (Worker->ThreadStarted == 1) return FALSE;
    KeClearEvent(&Worker->Exited);
    KeClearEvent(&Worker->StopEvent);
    KeClearEvent(&Worker->OutRestartEvent);
    KeClearEvent(&Worker->InRestartEvent);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, WorkerStart, Worker))) return FALSE;
    PVOID thread = nullptr;
    const NTSTATUS referenced =
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    Worker->Thread = NT_SUCCESS(referenced) ? static_cast<PKTHREAD>(thread) : nullptr;
    // Raised through the object rather than by the thread itself: the same effect, and the
    // thread needs no look-up of its own object.
    if (Worker->Thread != nullptr) KeSetPriorityThread(Worker->Thread, LOW_REALTIME_PRIORITY);
    Worker->ThreadStarted = 1;
    return TRUE;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID StopWorker(WorkerThread* Worker) {
    PAGED_CODE();
    if (Worker->ThreadStarted != 1) return;
    KeSetEvent(&Worker->StopEvent, IO_NO_INCREMENT, FALSE);
    // Exited is the thread's last act in the driver's code; the thread object is signalled
    // only when it has left the start routine, after which its code may go with the driver.
    KeWaitForSingleObject(&Worker->Exited, Executive, KernelMode, FALSE, nullptr);
    if (Worker->Thread != nullptr) {
        KeWaitForSingleObject(Worker->Thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(Worker->Thread);
        Worker->Thread = nullptr;
    }
    Worker->ThreadStarted = 0;
    KeClearEvent(&Worker->Exited);
}

BOOLEAN RestartDueLocked(const PipeEngine* Engine, LONG HaltTicks) {
    return Engine->Cancelling == 0 && Engine->Halted == 1 && HaltTicks >= KVMD_RESTART_TICKS;
}
