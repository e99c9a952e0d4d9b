// DPCs: one queue and one DPC thread per simulated processor. A DPC runs at DISPATCH_LEVEL on
// its processor's thread, in queue order. Without a target processor a DPC goes to the
// processor of the DPC that queues it, otherwise to processor 0 (or, under random scheduling,
// to a random one).
#include <algorithm>

#include "kernel_internal.h"

namespace kvsim::internal {

namespace {

// Carries deferred routines from the call that queues them to the thread that runs them.
// KeInsertQueueDpc checks the DPC and QueueDpcLocked appends it with a rising sequence number; it
// is then run by the processor's own thread, or by a thread that has borrowed the processors.
// K().lock guards the queues, and DpcData is non-null exactly while an initialised DPC is queued.
// Waiters for a flush, for idleness or for the processors sleep on `progress`, which is signalled
// when a DPC finishes or is dequeued.
constexpr uint64_t kNone = 0;

// Under `lk`: runs the first DPC of p's queue on the calling thread, which acts as p's DPC thread
// (tcpu set up by the caller); the lock is released while the routine runs.
void RunFirstDpcLocked(Processor* p, std::unique_lock<std::mutex>& lk) {
    Kernel& k = K();
    // Everything needed later is copied while the lock is held, because the routine may queue,
    // reinitialise or free its own DPC.
    QueuedDpc item = p->queue.front();
    p->queue.pop_front();
    PKDPC dpc = item.dpc;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext, arg1 = dpc->SystemArgument1, arg2 = dpc->SystemArgument2;
    // Cleared before the routine starts, so the routine can queue the same DPC again.
    dpc->DpcData = nullptr;
    // The DPC has left the queue but is not done; this number keeps FlushedLocked and IdleLocked
    // from overlooking it.
    p->runningSeq = item.seq;
    auto origin = k.dpcSites.find(dpc);
    Site initSite = origin != k.dpcSites.end() ? origin->second.site : Site::current();
    SetDriverContext(origin != k.dpcSites.end() ? origin->second.driver : nullptr);
    // The routine may call KeInsertQueueDpc or other calls that take this lock, so holding it here
    // would deadlock.
    lk.unlock();
    {
        IrqlGuard guard("DPC routine", initSite);
        routine(dpc, context, arg1, arg2);
    }
    // Reset after the guard has compared levels, so a routine that returns at another IRQL does
    // not pass it on to the next DPC.
    tcpu.irql = DISPATCH_LEVEL;
    SetDriverContext(nullptr);
    lk.lock();
    p->runningSeq = kNone;
    k.progress.notify_all();
}

void RunDpcs(Processor* p) {
    Kernel& k = K();
    tcpu.thread = &p->object;
    tcpu.irql = DISPATCH_LEVEL;
    std::unique_lock<std::mutex> lk(k.lock);
    for (;;) {
        // A borrowed processor's thread stays asleep even with work queued. Stopping wins over a
        // non-empty queue, so leftover DPCs are not run; StopProcessors detaches them.
        p->work.wait(lk, [&] { return k.stopping || (!p->queue.empty() && !p->borrowed); });
        if (k.stopping) break;
        RunFirstDpcLocked(p, lk);
    }
}

// Under K().lock: the processor whose first queued DPC was queued before every other's, or NULL.
Processor* FirstQueuedLocked() {
    // Comparing the fronts is enough, since numbers rise within each queue: with fronts 7 and 5,
    // the second processor is chosen.
    Processor* first = nullptr;
    for (auto& p : K().processors)
        if (!p->queue.empty() && (first == nullptr || p->queue.front().seq < first->queue.front().seq))
            first = p.get();
    return first;
}

// True once no DPC numbered `upTo` or lower is queued or running; later ones are ignored. With
// upTo 5, a running 4 blocks and a queued 6 does not.
bool FlushedLocked(uint64_t upTo) {
    for (auto& p : K().processors) {
        if (p->runningSeq != kNone && p->runningSeq <= upTo) return false;
        for (const QueuedDpc& q : p->queue)
            if (q.seq <= upTo) return false;
    }
    return true;
}

bool ValidDpc(PRKDPC dpc, const char* routine, const Site& site) {
    if (!Reachable(dpc, "DPC", routine, site)) return false;
    if (dpc->Type != DpcObject || dpc->DeferredRoutine == nullptr) {
        ReportViolation(rule::kBadObject, site, std::string(routine) + " on a DPC that was never initialised");
        return false;
    }
    return true;
}

}  // namespace

// Returns false, leaving the earlier arguments in place, when the DPC is already queued, and also
// when there are no processors.
bool QueueDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2) {
    Kernel& k = K();
    if (dpc->DpcData != nullptr || k.processors.empty()) return false;
    size_t target;
    if (dpc->Number != 0) {
        // Number is the processor index plus one, 0 meaning no target. The modulo wraps an index
        // that is too large: Number 3 with two processors gives 2 % 2 = 0.
        target = size_t(dpc->Number - 1) % k.processors.size();
    } else if (tcpu.thread != nullptr && tcpu.thread->Tcb.kind == _KTHREAD::Kind::Dpc) {
        target = size_t(tcpu.thread->Tcb.processor) % k.processors.size();
    } else if (k.seed != 0) {
        target = RandomNext() % k.processors.size();
    } else {
        target = 0;
    }
    Processor* p = k.processors[target].get();
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = p;
    p->queue.push_back({dpc, ++k.dpcSeq});
    // The borrowing thread waits on `progress` in RunDpcsHereLocked, so signalling `work` would
    // not wake it.
    if (p->borrowed) {
        k.progress.notify_all();
    } else {
        p->work.notify_one();
    }
    return true;
}

// Reports each queued DPC whose address lies in [begin, end). Only with `unhook` is it also
// dequeued, which may complete a flush or idle wait, hence the notification.
void CheckDpcRangeLocked(uintptr_t begin, uintptr_t end, bool unhook, Findings& found) {
    for (auto& p : K().processors) {
        for (auto it = p->queue.begin(); it != p->queue.end();) {
            auto a = reinterpret_cast<uintptr_t>(it->dpc);
            if (a < begin || a >= end) {
                ++it;
                continue;
            }
            found.emplace_back(rule::kFreedDpc, "freed memory holds a queued DPC");
            if (!unhook) {
                ++it;
                continue;
            }
            it->dpc->DpcData = nullptr;
            it = p->queue.erase(it);
            K().progress.notify_all();
        }
    }
}

// The DPC is in a processor's queue (its DpcData field alone may be garbage before its first
// initialisation).
bool QueuedLocked(PKDPC dpc) {
    for (auto& p : K().processors)
        for (const QueuedDpc& q : p->queue)
            if (q.dpc == dpc) return true;
    return false;
}

bool DpcOfDriverLocked(const KDPC* dpc, const void* driver) {
    auto origin = K().dpcSites.find(dpc);
    return origin != K().dpcSites.end() && origin->second.driver == driver;
}

// Dequeues every DPC recorded for `driver`, adding a finding for each. The lookup with at() cannot
// throw, because DpcOfDriverLocked has just found the same entry.
void CollectDpcsOfLocked(const void* driver, Findings& found) {
    Kernel& k = K();
    for (auto& p : k.processors) {
        for (auto it = p->queue.begin(); it != p->queue.end();) {
            if (!DpcOfDriverLocked(it->dpc, driver)) {
                ++it;
                continue;
            }
            found.emplace_back(rule::kDpcAtUnload, "DPC initialised at " +
                                                       Verifier::FormatSite(k.dpcSites.at(it->dpc).site) +
                                                       " still queued (it is dequeued)");
            it->dpc->DpcData = nullptr;
            it = p->queue.erase(it);
            k.progress.notify_all();
        }
    }
}

bool IdleLocked() {
    Kernel& k = K();
    if (k.runnable != 0) return false;
    for (auto& p : k.processors)
        if (!p->queue.empty() || p->runningSeq != kNone) return false;
    return true;
}

bool TakeProcessorsLocked(std::unique_lock<std::mutex>& lk) {
    Kernel& k = K();
    // The first processor's flag stands for all of them, since they are borrowed and given back
    // together.
    if (k.processors.empty() || k.processors.front()->borrowed) return false;  // another thread has them
    // A DPC thread finishes the DPC it runs before its processor is taken over.
    k.progress.wait(lk, [&] {
        return std::all_of(k.processors.begin(), k.processors.end(), [](auto& p) { return p->runningSeq == kNone; });
    });
    for (auto& p : k.processors) p->borrowed = true;
    return true;
}

void GiveProcessorsBackLocked() {
    for (auto& p : K().processors) {
        p->borrowed = false;
        // DPCs queued during the loan signalled only `progress`, so the processor's thread has to
        // be woken for them now.
        if (!p->queue.empty()) p->work.notify_one();
    }
}

// Runs DPCs from all queues in the order they were queued, on the calling thread, until the
// machine is idle. The processors must already be borrowed, or their own threads would compete for
// the queues. The lock is held again on return.
void RunDpcsHereLocked(std::unique_lock<std::mutex>& lk) {
    Kernel& k = K();
    const ThreadCpu caller = tcpu;
    for (;;) {
        if (Processor* p = FirstQueuedLocked()) {
            // Each DPC starts from fresh per-thread state, so nothing from the caller or the
            // previous DPC leaks into it; the caller's state is put back at the end.
            tcpu = ThreadCpu{};
            tcpu.thread = &p->object;
            tcpu.irql = DISPATCH_LEVEL;
            RunFirstDpcLocked(p, lk);
            continue;
        }
        if (IdleLocked()) break;
        // The queues are empty but threads are still runnable, and they may queue more DPCs before
        // the machine becomes idle.
        k.progress.wait(lk, [] { return IdleLocked() || FirstQueuedLocked() != nullptr; });
    }
    tcpu = caller;
}

void StartProcessors(int count) {
    Kernel& k = K();
    for (int i = 0; i < count; ++i) {
        auto p = std::make_unique<Processor>();
        p->index = i;
        InitHeader(&p->object.Tcb.Header, ThreadObject, 0xFF, 0);
        p->object.Tcb.kind = _KTHREAD::Kind::Dpc;
        p->object.Tcb.processor = i;
        k.processors.push_back(std::move(p));
    }
    // Threads start only once the list is complete, because a DPC may look at every processor.
    for (auto& p : k.processors) p->thread = std::thread(RunDpcs, p.get());
}

void StopProcessors() {
    Kernel& k = K();
    {
        std::lock_guard<std::mutex> lk(k.lock);
        k.stopping = true;
        for (auto& p : k.processors) p->work.notify_all();
    }
    // Joined without the lock, which a DPC thread needs to finish its routine and leave its wait.
    for (auto& p : k.processors)
        if (p->thread.joinable()) p->thread.join();
    std::lock_guard<std::mutex> lk(k.lock);
    // DPC objects can outlive the processors, so their pointers are cleared before the processors
    // are destroyed.
    for (auto& p : k.processors)
        for (QueuedDpc& q : p->queue) q.dpc->DpcData = nullptr;
    k.processors.clear();
}

}  // namespace kvsim::internal

using namespace kvsim::internal;
namespace rule = kvsim::rule;
using kvsim::ReportViolation;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext,
                     kvsim::Site site) {
    if (Dpc == nullptr || DeferredRoutine == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeInitializeDpc with a NULL DPC or routine");
        return;
    }
    Kernel& k = K();
    std::unique_lock<std::mutex> lk(k.lock);
    if (Checking() && QueuedLocked(Dpc)) {
        // The entry is removed before the fields are reset; otherwise the queue would still hold a
        // DPC whose DpcData says it is not queued.
        for (auto& p : k.processors) std::erase_if(p->queue, [&](const QueuedDpc& q) { return q.dpc == Dpc; });
        k.progress.notify_all();
        lk.unlock();
        ReportViolation(rule::kDpcInitializedWhileQueued, site,
                        "KeInitializeDpc on a DPC that is queued (it is dequeued)");
        lk.lock();
    }
    // In the WDK layout this field overlays Type, Importance and Number, so it has to be cleared
    // before they are set.
    Dpc->TargetInfoAsUlong = 0;
    Dpc->Type = DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Next = nullptr;
    Dpc->ProcessorHistory = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    k.dpcSites[Dpc] = DpcOrigin{site, DriverContext()};
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, kvsim::Site site) {
    if (!ValidDpc(Dpc, "KeInsertQueueDpc", site)) return FALSE;
    MaybeYield();
    std::lock_guard<std::mutex> lk(K().lock);
    return QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc, kvsim::Site site) {
    if (!ValidDpc(Dpc, "KeRemoveQueueDpc", site)) return FALSE;
    Kernel& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    auto* p = static_cast<Processor*>(Dpc->DpcData);
    // Null also covers a DPC whose routine has already started: removal returns FALSE and does not
    // wait for that routine.
    if (p == nullptr) return FALSE;
    std::erase_if(p->queue, [&](const QueuedDpc& q) { return q.dpc == Dpc; });
    Dpc->DpcData = nullptr;
    k.progress.notify_all();
    return TRUE;
}

VOID KeFlushQueuedDpcs(kvsim::Site site) {
    if (IrqlAbove(PASSIVE_LEVEL, "KeFlushQueuedDpcs", site)) return;
    RunKernelCallHook("KeFlushQueuedDpcs", nullptr);
    Kernel& k = K();
    std::unique_lock<std::mutex> lk(k.lock);
    // Fixing the limit here lets the wait end even if a DPC keeps queuing itself: with dpcSeq at
    // 9, a requeued DPC gets 10 and is not waited for.
    uint64_t upTo = k.dpcSeq;
    k.progress.wait(lk, [&] { return FlushedLocked(upTo); });
}

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number) {
    // Stored plus one so that processor 0 differs from "no target"; negative numbers are ignored.
    // It is read at queuing time, so a DPC already queued stays where it is.
    if (Dpc != nullptr && Number >= 0) Dpc->Number = USHORT(Number + 1);
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    // Only recorded: QueueDpcLocked appends at the back whatever the importance.
    if (Dpc != nullptr) Dpc->Importance = UCHAR(Importance);
}

ULONG KeGetCurrentProcessorNumber() {
    return tcpu.thread != nullptr ? ULONG(tcpu.thread->Tcb.processor) : 0;
}

ULONG KeQueryActiveProcessorCount(KAFFINITY* ActiveProcessors) {
    ULONG n;
    {
        std::lock_guard<std::mutex> lk(K().lock);
        n = ULONG(K().processors.size());
    }
    // With no processors started, the configured count is reported instead.
    if (n == 0) n = ULONG(K().options.processors);
    // One bit per processor, from bit 0 up: two processors give (1 << 2) - 1 = 3.
    if (ActiveProcessors != nullptr) *ActiveProcessors = (KAFFINITY(1) << n) - 1;
    return n;
}
