// System threads: real threads that start at PASSIVE_LEVEL, carry a thread object that is
// signalled when they end, and are referred to by handles. A thread object lives while the
// thread runs, its handle is open or a reference is held; the most recently released objects are
// kept (the oldest freed beyond kReleasedThreadsKept, until shutdown frees the rest), so a late
// use finds the object it expects without a long run holding every thread it ever started.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "kernel_internal.h"
#include "kvsim/pool.h"

namespace kvsim::internal {

namespace {

constexpr UCHAR kThreadSize = 0xFF;
constexpr size_t kReleasedThreadsKept = 1024;

void ThreadMain(_ETHREAD* self) {
    _KTHREAD* t = &self->Tcb;
    tcpu.thread = self;
    tcpu.irql = PASSIVE_LEVEL;
    SetDriverContext(t->driver);
    try {
        IrqlGuard guard("system thread start routine", t->createdAt);
        if (t->body) {
            t->body();
        } else {
            t->start(t->context);
        }
    } catch (const ThreadExit&) {
    }
    tcpu.irql = PASSIVE_LEVEL;
    Kernel& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    t->ended = true;
    t->Header.SignalState = 1;
    --k.runnable;
    WakeWaitersLocked();
    ReleaseThreadLocked(t);
    k.progress.notify_all();
}

_KTHREAD* LiveThreadLocked(PVOID object) {
    auto* t = static_cast<_KTHREAD*>(object);
    return K().systemThreads.count(t) ? t : nullptr;
}

// Joins and forgets the host threads `which` picks, each of a thread that has ended. A thread
// ends under K().lock, which the caller holds, so it has left its last locked region and the
// join cannot wait for the lock.
template <class Which>
void JoinHostThreadsLocked(Which which) {
    std::erase_if(K().threads, [&which](Kernel::HostThread& h) {
        if (!which(h)) return false;
        h.thread.join();
        return true;
    });
}

}  // namespace

size_t ThreadObjectsLocked() { return K().systemThreads.size() + K().releasedThreads.size(); }

void ReleaseThreadLocked(_KTHREAD* t) {
    if (--t->refs > 0) return;
    Kernel& k = K();
    k.systemThreads.erase(t);
    auto& dead = k.releasedThreads;
    dead.emplace_back(reinterpret_cast<_ETHREAD*>(t));
    while (dead.size() > kReleasedThreadsKept) {
        // A released object's thread has ended: its running reference is gone.
        const _KTHREAD* oldest = &dead.front()->Tcb;
        JoinHostThreadsLocked([oldest](const Kernel::HostThread& h) { return h.object == oldest; });
        dead.pop_front();
    }
}

namespace {

// A thread handle holds one reference to the thread object.
void CloseThreadHandle(void* object) {
    std::lock_guard<std::mutex> lk(K().lock);
    ReleaseThreadLocked(static_cast<_KTHREAD*>(object));
}
constexpr kvsim::HandleKind kThreadHandle{"thread", CloseThreadHandle};

}  // namespace

HANDLE StartSystemThread(PKSTART_ROUTINE start, PVOID context, std::function<void()> body, const Site& site,
                         bool injectFaults) {
    if (injectFaults && PoolShouldFail(kvsim::pool::kThreadTag, site)) return nullptr;
    auto* e = new _ETHREAD();
    _KTHREAD* t = &e->Tcb;
    InitHeader(&t->Header, ThreadObject, kThreadSize, 0);
    t->kind = _KTHREAD::Kind::System;
    t->refs = 2;  // the running thread and its handle
    t->start = start;
    t->context = context;
    t->body = std::move(body);
    t->createdAt = site;
    t->driver = DriverContext();
    Kernel& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    t->handle = OpenHandleLocked(kThreadHandle, t);
    k.systemThreads.insert(t);
    ++k.runnable;
    // Without this a long run keeps every ended thread's stack mapped.
    JoinHostThreadsLocked([](const Kernel::HostThread& h) { return h.object->ended; });
    k.threads.push_back({std::thread(ThreadMain, e), t});
    return t->handle;
}

void StopSystemThreads() {
    Kernel& k = K();
    std::vector<Kernel::HostThread> threads;
    {
        std::unique_lock<std::mutex> lk(k.lock);
        k.stopping = true;
        TerminateWaitsLocked();
        k.progress.wait(lk, [&] {
            return std::none_of(k.systemThreads.begin(), k.systemThreads.end(),
                                [](_KTHREAD* t) { return !t->ended; });
        });
        threads.swap(k.threads);
    }
    for (Kernel::HostThread& h : threads)
        if (h.thread.joinable()) h.thread.join();
    std::lock_guard<std::mutex> lk(k.lock);
    for (_KTHREAD* t : k.systemThreads) K().releasedThreads.emplace_back(reinterpret_cast<_ETHREAD*>(t));
    k.systemThreads.clear();
    std::erase_if(k.handles, [](const auto& entry) { return entry.second.kind == &kThreadHandle; });
    k.runnable = 0;
    K().releasedThreads.clear();
}

void CollectThreadsOfLocked(const void* driver, Findings& found) {
    for (_KTHREAD* t : K().systemThreads)
        if (t->driver == driver && !t->ended)
            found.emplace_back(rule::kThreadAtUnload,
                               "system thread created at " + Verifier::FormatSite(t->createdAt) + " still runs");
}

void CollectThreadLeaksLocked(std::vector<std::string>& leaks) {
    Kernel& k = K();
    for (_KTHREAD* t : k.systemThreads) {
        std::string where = Verifier::FormatSite(t->createdAt);
        if (!t->ended) leaks.push_back("system thread still running (created at " + where + ")");
        if (k.handles.count(t->handle)) leaks.push_back("thread handle not closed (thread created at " + where + ")");
    }
}

}  // namespace kvsim::internal

using namespace kvsim::internal;
namespace rule = kvsim::rule;
using kvsim::ReportViolation;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext, kvsim::Site site) {
    IrqlAbove(PASSIVE_LEVEL, "PsCreateSystemThread", site);
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        ReportViolation(rule::kNullPointer, site, "PsCreateSystemThread with a NULL handle pointer or start routine");
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE handle = StartSystemThread(StartRoutine, StartContext, nullptr, site);
    if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(ULONG_PTR(4));
        ClientId->UniqueThread = handle;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus, kvsim::Site site) {
    if (tcpu.thread == nullptr || tcpu.thread->Tcb.kind != _KTHREAD::Kind::System) return STATUS_INVALID_PARAMETER;
    IrqlAbove(PASSIVE_LEVEL, "PsTerminateSystemThread", site);
    throw ThreadExit{};
}

PETHREAD PsGetCurrentThread() { return CurrentThread(); }

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(&CurrentThread()->Tcb); }

BOOLEAN PsIsSystemThread(PETHREAD Thread) {
    return Thread != nullptr && Thread->Tcb.kind == _KTHREAD::Kind::System ? TRUE : FALSE;
}

PKTHREAD KeGetCurrentThread() { return &CurrentThread()->Tcb; }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeSetPriorityThread", site);
    if (Thread == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeSetPriorityThread with a NULL thread");
        return 0;
    }
    std::lock_guard<std::mutex> lk(K().lock);
    KPRIORITY old = Thread->priority;
    Thread->priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    if (Thread == nullptr) return 0;
    std::lock_guard<std::mutex> lk(K().lock);
    return Thread->priority;
}

VOID KeEnterCriticalRegion(kvsim::Site site) {
    IrqlAbove(APC_LEVEL, "KeEnterCriticalRegion", site);
    ++tcpu.criticalRegions;
}

VOID KeLeaveCriticalRegion(kvsim::Site site) {
    IrqlAbove(APC_LEVEL, "KeLeaveCriticalRegion", site);
    if (tcpu.criticalRegions == 0) {
        ReportViolation(rule::kCriticalRegionUnbalanced, site, "KeLeaveCriticalRegion outside any critical region");
        return;
    }
    --tcpu.criticalRegions;
}

BOOLEAN KeAreApcsDisabled() { return tcpu.irql >= APC_LEVEL || tcpu.criticalRegions > 0 ? TRUE : FALSE; }

namespace kvsim {

PVOID ReferenceThreadByHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lk(K().lock);
    auto* t = static_cast<_KTHREAD*>(HandleObjectLocked(handle, kThreadHandle));
    if (t == nullptr) return nullptr;
    ++t->refs;
    return t;
}

bool ReferenceKernelObject(PVOID object) {
    std::lock_guard<std::mutex> lk(K().lock);
    _KTHREAD* t = LiveThreadLocked(object);
    if (t == nullptr) return false;
    ++t->refs;
    return true;
}

bool DereferenceKernelObject(PVOID object) {
    std::lock_guard<std::mutex> lk(K().lock);
    _KTHREAD* t = LiveThreadLocked(object);
    if (t == nullptr) return false;
    ReleaseThreadLocked(t);
    return true;
}

}  // namespace kvsim
