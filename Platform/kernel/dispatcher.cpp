// Dispatcher objects and waits: events, kernel mutexes, fast mutexes, and the wait routines.
// An object's signal state lives in its own header; the waits in progress are kept in arrival
// order in the dispatcher database, and every change of a signal state walks them in that order,
// so a synchronization object releases the longest waiter first.
#include <algorithm>
#include <cstdio>

#include "kernel_internal.h"
#include "kvsim/pool.h"

namespace kvsim::internal {

namespace {

// Implements events, kernel mutexes and fast mutexes on one wait engine. A public wait routine
// checks its arguments and calls Wait, which builds a WaitRecord on the caller's stack and hands
// it to WaitLocked; that either satisfies it at once or queues it in K().waits and sleeps.
// Routines that signal an object change its SignalState and walk the queue under the same
// K().lock, and the waker, not the sleeper, consumes the object and removes the record. Functions
// ending in Locked, apart from WaitLocked, expect the caller to hold that lock. Fast mutexes are a
// synchronization event plus owner and IRQL bookkeeping.
constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);
constexpr UCHAR kMutexSize = sizeof(KMUTEX) / sizeof(LONG);

// Stands in for an object freed while waited on: never signalled.
KEVENT& NeverSignalled() {
    // Starts with state 0, and being a notification event it isn't altered by Consume. A wait
    // redirected here can still end through another object, its timeout or shutdown.
    static KEVENT event = [] {
        KEVENT e;
        InitHeader(&e.Header, EventNotificationObject, kEventSize, 0);
        return e;
    }();
    return event;
}

// A mutex also counts as signalled for the thread that already owns it, which is what makes
// recursive acquisition succeed instead of deadlocking.
bool IsSignalled(const DISPATCHER_HEADER* h, _KTHREAD* thread) {
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<const KMUTANT*>(h)->OwnerThread == thread;
    return h->SignalState > 0;
}

// Applies the side effect of a successful wait. Notification objects stay signalled for the next
// waiter, synchronization objects reset, and a mutex counts down: 1 when free, 0 when held once,
// -1 when held twice.
void Consume(DISPATCHER_HEADER* h, _KTHREAD* thread) {
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case MutantObject:
        h->SignalState = h->SignalState - 1;
        reinterpret_cast<KMUTANT*>(h)->OwnerThread = thread;
        break;
    default:
        break;
    }
}

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

// Satisfies the wait if its objects allow it now; returns the wait status or -1.
NTSTATUS TrySatisfyLocked(WaitRecord& w) {
    // A delay has no objects, so no signal can satisfy it; it ends only by its deadline or by
    // shutdown.
    if (w.count == 0) return -1;
    // The lowest signalled index wins and only that object is consumed. If objects 1 and 2 are
    // both signalled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its state.
    if (w.type == WaitAny) {
        for (ULONG i = 0; i < w.count; ++i) {
            DISPATCHER_HEADER* h = HeaderOf(w.objects[i]);
            if (IsSignalled(h, w.thread)) {
                Consume(h, w.thread);
                return STATUS_WAIT_0 + NTSTATUS(i);
            }
        }
        return -1;
    }
    // Checks every object before consuming any, so a WaitAll that can't complete yet leaves all
    // states untouched for other waiters.
    for (ULONG i = 0; i < w.count; ++i)
        if (!IsSignalled(HeaderOf(w.objects[i]), w.thread)) return -1;
    for (ULONG i = 0; i < w.count; ++i) Consume(HeaderOf(w.objects[i]), w.thread);
    return STATUS_WAIT_0;
}

bool IsEvent(const DISPATCHER_HEADER* h) {
    return h->Type == EventNotificationObject || h->Type == EventSynchronizationObject;
}

// The header check comes first because the type may be read only once the pointer is known to be
// non-null and the header initialised.
bool ValidEvent(PRKEVENT event, const char* routine, const Site& site) {
    if (!ValidHeader(event ? &event->Header : nullptr, routine, site)) return false;
    if (IsEvent(&event->Header)) return true;
    ReportViolation(rule::kBadObject, site, std::string(routine) + " on an object that is not an event");
    return false;
}

bool ValidMutex(PRKMUTEX mutex, const char* routine, const Site& site) {
    if (!ValidHeader(mutex ? &mutex->Header : nullptr, routine, site)) return false;
    if (mutex->Header.Type == MutantObject) return true;
    ReportViolation(rule::kBadObject, site, std::string(routine) + " on an object that is not a mutex");
    return false;
}

// Converts a timeout to the simulated clock. Negative values are relative: at tick time 1000, -500
// gives 1000 + 500 = 1500. Positive values are absolute system times, from which the epoch is
// subtracted. No timeout becomes INT64_MAX, which serves as no deadline.
LONGLONG DeadlineOf(const LARGE_INTEGER* timeout) {
    if (timeout == nullptr) return INT64_MAX;
    LONGLONG t = timeout->QuadPart;
    if (t < 0) return K().tickTime.load() - t;
    return t - kvsim::internal::kSystemEpoch;
}

NTSTATUS WaitLocked(WaitRecord& w, bool poll, bool delay, PLARGE_INTEGER timeout);

// The wait itself. `delay` marks KeDelayExecutionThread (no objects; STATUS_SUCCESS at expiry).
NTSTATUS Wait(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, bool delay,
              const char* routine, const Site& site) {
    // A zero timeout can't block, so it is permitted up to DISPATCH_LEVEL, while a real wait is
    // limited to APC_LEVEL. If the IRQL is too high the call continues as a poll, so the thread
    // doesn't sleep at that level.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (IrqlAbove(poll ? DISPATCH_LEVEL : APC_LEVEL, routine, site)) poll = true;
    for (ULONG i = 0; i < count; ++i)
        if (!ValidHeader(static_cast<DISPATCHER_HEADER*>(objects[i]), routine, site))
            return STATUS_INVALID_PARAMETER;
    MaybeYield();

    _KTHREAD* self = &CurrentThread()->Tcb;
    // Lives on this stack while K().waits and the thread point to it, so it must be out of the
    // queue before this function is left. FinishWaitLocked removes it on completion, and
    // WaitLocked does so itself on shutdown.
    WaitRecord w;
    w.thread = self;
    w.count = count;
    w.type = type;
    std::copy(objects, objects + count, w.objects);
    w.delay = delay;
    w.site = Verifier::FormatSite(site);

    // Kernel mutexes join the lock-order graph before the thread may block on them.
    std::vector<DISPATCHER_HEADER*> mutexes;
    if (Checking()) {
        std::lock_guard<std::mutex> lk(K().lock);
        for (ULONG i = 0; i < count; ++i) {
            auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
            // A mutex the thread already owns is left out, because a recursive acquisition can't
            // block and adds no new lock ordering.
            if (h->Type == MutantObject && reinterpret_cast<KMUTANT*>(h)->OwnerThread != self) mutexes.push_back(h);
        }
    }
    // A poll can't block either, so its intent is recorded further down, and only for mutexes it
    // really obtained.
    if (!poll)
        for (DISPATCHER_HEADER* h : mutexes) NoteLockWanted(h, site);
    NTSTATUS status = WaitLocked(w, poll, delay, timeout);
    // Only results from STATUS_WAIT_0 up to count - 1 mean that something was acquired; a timeout
    // falls outside that range and leaves nothing to record.
    if (mutexes.empty() || status < STATUS_WAIT_0 || status >= STATUS_WAIT_0 + NTSTATUS(count)) return status;
    std::vector<DISPATCHER_HEADER*> taken;
    {
        std::lock_guard<std::mutex> lk(K().lock);
        // A WaitAny may have taken just one of several mutexes, so ownership is read back from
        // each. State 0 means held exactly once, that is, newly acquired.
        for (DISPATCHER_HEADER* h : mutexes)
            if (reinterpret_cast<KMUTANT*>(h)->OwnerThread == self && h->SignalState == 0) taken.push_back(h);
    }
    for (DISPATCHER_HEADER* h : taken) {
        if (poll) NoteLockWanted(h, site);
        NoteLockTaken(h);
    }
    return status;
}

// The wait under the dispatcher lock; ends the thread when the machine shuts down.
NTSTATUS WaitLocked(WaitRecord& w, bool poll, bool delay, PLARGE_INTEGER timeout) {
    _KTHREAD* self = w.thread;
    Kernel& k = K();
    std::unique_lock<std::mutex> lk(k.lock);
    // The first attempt and the queueing below happen under one hold of the lock. A signal
    // therefore comes either before the attempt, which sees it, or after the record is queued,
    // which lets the walk find it.
    NTSTATUS status = TrySatisfyLocked(w);
    if (status >= 0) return status;
    // For a delay an interval of zero has simply expired, so it reports success instead of a
    // timeout.
    if (poll) return delay ? STATUS_SUCCESS : STATUS_TIMEOUT;
    // A system thread that would block during shutdown leaves by exception, which unwinds its
    // frames up to the handler. This check precedes the queueing, so no record is left behind.
    if (k.stopping && self->kind == _KTHREAD::Kind::System) {
        lk.unlock();
        throw ThreadExit{};
    }
    w.deadline = DeadlineOf(timeout);
    k.waits.push_back(&w);
    self->wait = &w;
    // The sleeper takes itself out of the runnable count, and whoever ends the wait adds it back
    // in FinishWaitLocked. The thread is thus counted again before it actually runs.
    if (self->CountedRunnable()) {
        --k.runnable;
        k.progress.notify_all();
    }
    // The predicate absorbs spurious wakeups; both flags change under k.lock, so neither can be
    // missed between the test and the sleep.
    self->wake.wait(lk, [&] { return w.done || w.terminate; });
    self->wait = nullptr;
    // Completion takes precedence over termination: if the wait was satisfied before the thread
    // woke, its objects are already consumed and the status must be returned.
    if (!w.done) {
        // The machine shuts down: the waiting system thread ends here.
        std::erase(k.waits, &w);
        ++k.runnable;  // balanced by the thread's end
        lk.unlock();
        throw ThreadExit{};
    }
    return w.status;
}

}  // namespace

// Size must not be 0, because ValidHeader treats a nonzero size and a list head that points to
// itself as proof of initialisation.
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, UCHAR size, LONG state) {
    header->Lock = 0;
    header->Type = type;
    header->Size = size;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

bool Reachable(const void* object, const char* what, const char* routine, const Site& site) {
    if (object == nullptr) {
        ReportViolation(rule::kNullPointer, site, std::string(routine) + " with a NULL " + what);
        return false;
    }
    // The lookup in freed pool runs only while checking is on; the NULL test above runs
    // regardless.
    if (Checking() && InFreedBlock(object)) {
        ReportViolation(rule::kBadObject, site, std::string(routine) + " on " + what + " in freed pool");
        return false;
    }
    return true;
}

bool ValidHeader(const DISPATCHER_HEADER* header, const char* routine, const Site& site) {
    if (!Reachable(header, "object", routine, site)) return false;
    // Waiters are queued in K().waits and not on WaitListHead, so the head keeps pointing to
    // itself. In a bytewise copy it still points into the original object, which exposes the copy.
    if (header->Size == 0 || header->WaitListHead.Flink != &header->WaitListHead) {
        ReportViolation(rule::kBadObject, site,
                        std::string(routine) + " on an object that was never initialised (or was copied)");
        return false;
    }
    return true;
}

// The record belongs to the sleeping thread's stack, yet it stays valid here: the sleeper needs
// the lock that the caller holds before it can return. The record must not be touched after that
// lock is released.
void FinishWaitLocked(WaitRecord* w, NTSTATUS status) {
    Kernel& k = K();
    w->done = true;
    w->status = status;
    std::erase(k.waits, w);
    if (w->thread->CountedRunnable()) ++k.runnable;
    w->thread->wake.notify_all();
}

// Both walk the waits in place: finishing a wait removes just that one, so the next is at the
// same index (no copy of the list on these hot paths).
void WakeWaitersLocked() {
    Kernel& k = K();
    for (size_t i = 0; i < k.waits.size();) {
        WaitRecord* w = k.waits[i];
        // Satisfying one wait changes what later ones see. With two waiters on a synchronization
        // event, the first resets the state to 0 and the second stays queued.
        NTSTATUS status = TrySatisfyLocked(*w);
        if (status >= 0) {
            FinishWaitLocked(w, status);
        } else {
            ++i;
        }
    }
}

void ExpireWaitsLocked(LONGLONG now) {
    Kernel& k = K();
    for (size_t i = 0; i < k.waits.size();) {
        WaitRecord* w = k.waits[i];
        // The limit is inclusive, so a wait whose deadline equals the current time ends now.
        // Expiry consumes no object.
        if (w->deadline <= now) {
            FinishWaitLocked(w, w->delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
        } else {
            ++i;
        }
    }
}

void TerminateWaitsLocked() {
    for (WaitRecord* w : K().waits) {
        if (w->thread->kind != _KTHREAD::Kind::System) continue;
        // Only raises a flag and leaves the record queued, which keeps this loop's iteration
        // valid; each woken thread erases its own record in WaitLocked. Waits of other threads are
        // left alone.
        w->terminate = true;
        w->thread->wake.notify_all();
    }
}

// Finds waits on objects whose address lies in [begin, end). With unhook set, the pointer is
// replaced, so later queue walks don't read the freed memory through it.
void CheckWaitedRangeLocked(uintptr_t begin, uintptr_t end, bool unhook, Findings& found) {
    for (WaitRecord* w : K().waits) {
        for (ULONG i = 0; i < w->count; ++i) {
            auto a = reinterpret_cast<uintptr_t>(w->objects[i]);
            if (a < begin || a >= end) continue;
            found.emplace_back(rule::kFreedWaited,
                               "freed memory holds a dispatcher object that a thread waits on (wait at " +
                                   w->site + ")");
            if (unhook) w->objects[i] = &NeverSignalled();
        }
    }
}

}  // namespace kvsim::internal

using namespace kvsim::internal;
namespace rule = kvsim::rule;
using kvsim::ReportViolation;

// ---- Events ------------------------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State, kvsim::Site site) {
    if (Event == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeInitializeEvent with a NULL event");
        return;
    }
    // Any type other than SynchronizationEvent becomes a notification event, and any nonzero State
    // is stored as 1.
    InitHeader(&Event->Header,
               Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
               kEventSize, State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeSetEvent", site);
    if (!ValidEvent(Event, "KeSetEvent", site)) return 0;
    MaybeYield();
    std::lock_guard<std::mutex> lk(K().lock);
    // Saved before the walk, because a waiter on a synchronization event may reset the state to 0
    // before this function returns.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeWaitersLocked();
    return previous;
}

LONG KeResetEvent(PRKEVENT Event, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeResetEvent", site);
    if (!ValidEvent(Event, "KeResetEvent", site)) return 0;
    std::lock_guard<std::mutex> lk(K().lock);
    LONG previous = Event->Header.SignalState;
    // No queue walk is needed, since clearing a state can't satisfy a wait.
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeClearEvent", site);
    if (!ValidEvent(Event, "KeClearEvent", site)) return;
    std::lock_guard<std::mutex> lk(K().lock);
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeReadStateEvent", site);
    if (!ValidEvent(Event, "KeReadStateEvent", site)) return 0;
    std::lock_guard<std::mutex> lk(K().lock);
    return Event->Header.SignalState;
}

// ---- Kernel mutexes ------------------------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level, kvsim::Site site) {
    if (Mutex == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeInitializeMutex with a NULL mutex");
        return;
    }
    // State 1 means free, so the first acquisition brings it to 0.
    InitHeader(&Mutex->Header, MutantObject, kMutexSize, 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeReleaseMutex", site);
    if (!ValidMutex(Mutex, "KeReleaseMutex", site)) return 0;
    PKTHREAD self = &CurrentThread()->Tcb;
    std::lock_guard<std::mutex> lk(K().lock);
    LONG previous = Mutex->Header.SignalState;
    // A positive state means nobody holds the mutex. The state is left unchanged on this path.
    if (Mutex->OwnerThread != self || previous > 0) {
        ReportViolation(rule::kMutexNotOwner, site, "KeReleaseMutex by a thread that does not own the mutex");
        return previous;
    }
    // Undoes one level of recursion. After two acquisitions the state is -1: the first release
    // makes it 0 and keeps the owner, the second makes it 1 and frees the mutex.
    Mutex->Header.SignalState = previous + 1;
    if (Mutex->Header.SignalState > 0) {
        // Must be cleared before the walk, because Consume writes the next owner there; clearing
        // it afterwards would erase that thread's ownership.
        Mutex->OwnerThread = nullptr;
        NoteLockReleased(Mutex);
        WakeWaitersLocked();
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex, kvsim::Site site) {
    if (!ValidMutex(Mutex, "KeReadStateMutex", site)) return 0;
    std::lock_guard<std::mutex> lk(K().lock);
    return Mutex->Header.SignalState;
}

// ---- Waits ------------------------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout, kvsim::Site site) {
    RunKernelCallHook("KeWaitForSingleObject", Object);
    PVOID objects[1] = {Object};
    return Wait(1, objects, WaitAny, Timeout, false, "KeWaitForSingleObject", site);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, kvsim::Site site) {
    // Without a caller-supplied block array the smaller built-in limit applies. The bound has to
    // hold before Wait copies the pointers into the record's array.
    ULONG limit = WaitBlockArray == nullptr ? THREAD_WAIT_OBJECTS : MAXIMUM_WAIT_OBJECTS;
    if (Count == 0 || Count > limit) {
        ReportViolation(rule::kTooManyWaits, site,
                        "KeWaitForMultipleObjects with " + std::to_string(Count) + " objects (" +
                            (WaitBlockArray == nullptr ? "built-in wait blocks: " : "") + "at most " +
                            std::to_string(limit) + ")");
        return STATUS_INVALID_PARAMETER;
    }
    if (Object == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeWaitForMultipleObjects with a NULL object array");
        return STATUS_INVALID_PARAMETER;
    }
    if (WaitType != WaitAll && WaitType != WaitAny) return STATUS_INVALID_PARAMETER;
    return Wait(Count, Object, WaitType, Timeout, false, "KeWaitForMultipleObjects", site);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval,
                                kvsim::Site site) {
    if (Interval == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeDelayExecutionThread with a NULL interval");
        return STATUS_INVALID_PARAMETER;
    }
    // Passing no objects and delay = true turns the wait engine into a timer: reaching the
    // deadline returns STATUS_SUCCESS.
    return Wait(0, nullptr, WaitAny, Interval, true, "KeDelayExecutionThread", site);
}

// ---- Fast mutexes -----------------------------------------------------------------------------------

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex, kvsim::Site site) {
    if (FastMutex == nullptr) {
        ReportViolation(rule::kNullPointer, site, "ExInitializeFastMutex with a NULL mutex");
        return;
    }
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    // The set event stands for a free mutex. As a synchronization event it lets one waiter through
    // and resets itself.
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE, site);
}

namespace {
// Runs after the wait has consumed the event, so this thread is the sole owner and may write the
// fields without the dispatcher lock. The old IRQL has to be saved before it is raised.
void TakeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Owner = &CurrentThread()->Tcb;
    FastMutex->Count = 0;
    FastMutex->OldIrql = tcpu.irql;
    tcpu.irql = APC_LEVEL;
    NoteLockTaken(FastMutex);
}
}  // namespace

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex, kvsim::Site site) {
    if (FastMutex == nullptr) {
        ReportViolation(rule::kNullPointer, site, "ExAcquireFastMutex with a NULL mutex");
        return;
    }
    // Fast mutexes aren't recursive: the owner would wait for an event that only its own release
    // sets. The call reports this and returns without counting a second acquisition.
    if (FastMutex->Owner == &CurrentThread()->Tcb) {
        ReportViolation(rule::kMutexNotOwner, site, "ExAcquireFastMutex: the thread already owns the mutex");
        return;
    }
    IrqlAbove(APC_LEVEL, "ExAcquireFastMutex", site);
    NoteLockWanted(FastMutex, site);
    PVOID event = &FastMutex->Event;
    if (Wait(1, &event, WaitAny, nullptr, false, "ExAcquireFastMutex", site) != STATUS_SUCCESS) return;
    TakeFastMutex(FastMutex);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex, kvsim::Site site) {
    if (FastMutex == nullptr) {
        ReportViolation(rule::kNullPointer, site, "ExTryToAcquireFastMutex with a NULL mutex");
        return FALSE;
    }
    IrqlAbove(APC_LEVEL, "ExTryToAcquireFastMutex", site);
    // A zero timeout makes the wait a poll, so a held mutex yields FALSE at once.
    LARGE_INTEGER zero{};
    PVOID event = &FastMutex->Event;
    if (Wait(1, &event, WaitAny, &zero, false, "ExTryToAcquireFastMutex", site) != STATUS_SUCCESS)
        return FALSE;
    // Recorded only after success, since a failed attempt never blocked and implies no lock order.
    NoteLockWanted(FastMutex, site);
    TakeFastMutex(FastMutex);
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex, kvsim::Site site) {
    if (FastMutex == nullptr) {
        ReportViolation(rule::kNullPointer, site, "ExReleaseFastMutex with a NULL mutex");
        return;
    }
    if (FastMutex->Owner != &CurrentThread()->Tcb) {
        ReportViolation(rule::kMutexNotOwner, site, "ExReleaseFastMutex by a thread that does not own the mutex");
        return;
    }
    // Setting the event comes last because it hands the mutex over: the next owner then writes
    // Owner and OldIrql, so both must be finished with by that time.
    FastMutex->Owner = nullptr;
    FastMutex->Count = 1;
    NoteLockReleased(FastMutex);
    KeLowerIrql(KIRQL(FastMutex->OldIrql), site);
    KeSetEvent(&FastMutex->Event, 0, FALSE, site);
}
