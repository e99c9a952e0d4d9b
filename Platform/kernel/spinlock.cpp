// IRQL and spin locks. Each thread carries its IRQL in a constant-initialised thread-local
// record. A spin lock word is 0 when free and holds its owner's tag while taken, so the lean
// path is one compare-and-swap; with the verifier on, the same word tells recursion, release by
// a non-owner and release of a free lock apart, and acquisition order pairs feed a lock-order
// graph that reports cycles.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace kvsim::internal {

thread_local ThreadCpu tcpu = {};

namespace {

// Owns the record CurrentThread makes for a thread that has none; tcpu.thread only points at it,
// and it is destroyed when the thread ends.
thread_local std::unique_ptr<_ETHREAD> tForeignThread;

// A held lock's release IRQL that is not checked.
constexpr KIRQL kAnyIrql = 0xFF;

void SpinUntilFree(PKSPIN_LOCK lock, ULONG_PTR tag) {
    int spins = 0;
    for (;;) {
        // Reset on each pass, because a failed compare-and-swap overwrites it with the value it
        // found.
        ULONG_PTR expected = 0;
        // The plain load comes first so that waiters only read the word while it is taken, instead
        // of fighting over its cache line with writes. The acquire order on success pairs with the
        // release store that frees the lock.
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(lock, &expected, tag, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        // The first 63 failed passes only pause, for owners about to finish. After that each pass
        // yields, since the owner is an ordinary thread that may need this processor to get to its
        // release.
        if (++spins < 64) {
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

inline void TakeWord(PKSPIN_LOCK lock, ULONG_PTR tag) {
    ULONG_PTR expected = 0;
    if (__builtin_expect(__atomic_compare_exchange_n(lock, &expected, tag, false, __ATOMIC_ACQUIRE,
                                                     __ATOMIC_RELAXED),
                         1))
        return;
    SpinUntilFree(lock, tag);
}

// ---- Lock order ------------------------------------------------------------------------------

// The lock-order graph as a machine part: a fresh machine starts with no recorded order.
struct LockOrder final : public SingletonPart<LockOrder, PartStage::LockOrder> {
    void Reset() override { ResetLockOrder(); }
    std::mutex mutex;
    std::unordered_map<const void*, std::set<const void*>> after;  // a -> locks taken while a held
};
LockOrder& Order() { return LockOrder::Get(); }

// Depth-first search for a path along the "taken while held" edges. `seen` has each lock expanded
// at most once, which bounds the work when many paths meet. The caller must hold order.mutex and
// pass an empty set for each new search.
bool ReachesLocked(LockOrder& order, const void* from, const void* to, std::set<const void*>& seen) {
    if (from == to) return true;
    if (!seen.insert(from).second) return false;
    auto it = order.after.find(from);
    if (it == order.after.end()) return false;
    for (const void* next : it->second)
        if (ReachesLocked(order, next, to, seen)) return true;
    return false;
}

// Records "held before taken" for every lock the thread holds; reports a pair that closes a
// cycle. Spin locks and mutexes share one graph: a mutex taken while a spin lock is held is an
// IRQL fault of its own, so a cycle through a mutex is a mutex-order fault.
void RecordOrder(const void* taken, bool waitable, const Site& site) {
    if (tcpu.tracked == 0) return;  // nothing held: no pair to record
    LockOrder& order = Order();
    std::string cycle;
    bool mutexCycle = false;
    {
        std::lock_guard<std::mutex> guard(order.mutex);
        for (int i = 0; i < tcpu.tracked; ++i) {
            const void* held = tcpu.held[i].lock;
            if (held == taken) continue;
            auto& set = order.after[held];
            if (set.count(taken)) continue;
            std::set<const void*> seen;
            if (ReachesLocked(order, taken, held, seen)) {
                char text[128];
                std::snprintf(text, sizeof text, "lock %p taken while %p held; elsewhere %p is taken while %p held",
                              taken, held, held, taken);
                cycle = text;
                mutexCycle = mutexCycle || waitable || tcpu.held[i].waitable;
                continue;  // the cycle is not recorded, so it is reported once per site
            }
            set.insert(taken);
        }
    }
    if (!cycle.empty()) ReportViolation(mutexCycle ? rule::kMutexOrder : rule::kLockOrder, site, cycle);
}

// Entries are kept in order of acquisition, newest last. When the array is full the lock is left
// out without a report, and its later Untrack returns false.
void Track(const void* lock, KIRQL restore, bool waitable) {
    if (tcpu.tracked < kMaxTrackedLocks) tcpu.held[tcpu.tracked++] = HeldLock{lock, restore, waitable};
}

// Drops `lock` from the thread's held locks; *restore (optional) receives the IRQL its release
// must return to. False when it was not tracked (more locks held than the verifier tracks).
bool Untrack(const void* lock, KIRQL* restore = nullptr) {
    // Searches from the newest entry, so a lock entered twice loses its latest entry first.
    for (int i = tcpu.tracked - 1; i >= 0; --i) {
        if (tcpu.held[i].lock == lock) {
            if (restore != nullptr) *restore = tcpu.held[i].restore;
            // Closes the gap and keeps the order of the rest, so locks may be released in any
            // order.
            std::copy(tcpu.held + i + 1, tcpu.held + tcpu.tracked, tcpu.held + i);
            --tcpu.tracked;
            return true;
        }
    }
    return false;
}

const char* IrqlName(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    case HIGH_LEVEL: return "HIGH_LEVEL";
    default: return "device IRQL";
    }
}

// Acquisition with every check; `raise` for the forms that raise to DISPATCH_LEVEL.
KIRQL AcquireChecked(PKSPIN_LOCK lock, bool raise, const char* routine, const Site& site) {
    KIRQL old = tcpu.irql;
    MaybeYield();
    if (raise) {
        IrqlAbove(DISPATCH_LEVEL, routine, site);
        if (tcpu.irql < DISPATCH_LEVEL) tcpu.irql = DISPATCH_LEVEL;
    } else if (tcpu.irql < DISPATCH_LEVEL) {
        ReportViolation(rule::kIrqlTooLow, site, std::string(routine) + " called at " + IrqlName(tcpu.irql));
    } else {
        IrqlAbove(DISPATCH_LEVEL, routine, site);
    }
    if (lock == nullptr) {
        ReportViolation(rule::kNullPointer, site, std::string(routine) + " with a NULL spin lock");
        return old;
    }
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == LockOwnerTag()) {
        ReportViolation(rule::kLockRecursion, site, std::string(routine) + ": the thread already holds this spin lock");
        // Either acquisition's release may come first now: no IRQL to expect from it.
        for (int i = 0; i < tcpu.tracked; ++i)
            if (tcpu.held[i].lock == lock) tcpu.held[i].restore = kAnyIrql;
        return old;
    }
    // A lock word that looks taken may lie in freed pool (poison is never zero): spinning on it
    // would hang, so it is reported as kernel routines report objects in freed pool. Only a
    // word that is not free pays for the look-up.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0 && InFreedBlock(lock)) {
        ReportViolation(rule::kBadObject, site, std::string(routine) + " on a spin lock in freed pool");
        return old;
    }
    RecordOrder(lock, false, site);
    TakeWord(lock, LockOwnerTag());
    ++tcpu.locksHeld;
    Track(lock, raise ? old : tcpu.irql, false);
    return old;
}

// Releases with every check; *restore (optional) receives the IRQL the acquisition asks the
// release to return to. False when the lock was not released, or its acquisition not tracked.
bool ReleaseChecked(PKSPIN_LOCK lock, const char* routine, const Site& site, KIRQL* restore = nullptr) {
    if (lock == nullptr) {
        ReportViolation(rule::kNullPointer, site, std::string(routine) + " with a NULL spin lock");
        return false;
    }
    ULONG_PTR word = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (word == 0) {
        ReportViolation(rule::kLockNotHeld, site, std::string(routine) + ": the spin lock is not held");
        return false;
    }
    if (word != LockOwnerTag()) {
        ReportViolation(rule::kLockNotOwner, site, std::string(routine) + ": the spin lock is held by another thread");
        return false;
    }
    bool tracked = Untrack(lock, restore);
    --tcpu.locksHeld;
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    MaybeYield();
    return tracked;
}

void LowerChecked(KIRQL newIrql, const char* routine, const Site& site) {
    if (newIrql > tcpu.irql) {
        ReportViolation(rule::kBadLower, site,
                        std::string(routine) + " to " + IrqlName(newIrql) + " from " + IrqlName(tcpu.irql));
        return;
    }
    if (newIrql < DISPATCH_LEVEL && tcpu.locksHeld > 0)
        ReportViolation(rule::kLowerHoldingLock, site,
                        std::string(routine) + " to " + IrqlName(newIrql) + " with " + std::to_string(tcpu.locksHeld) +
                            " spin lock(s) still held");
    tcpu.irql = newIrql;
}

}  // namespace

// Returns the calling thread's record, making one on first use for a thread that has none. Later
// calls on that thread return the same object.
_ETHREAD* CurrentThread() {
    if (tcpu.thread == nullptr) {
        tForeignThread = std::make_unique<_ETHREAD>();
        InitHeader(&tForeignThread->Tcb.Header, ThreadObject, 0xFF, 0);
        tcpu.thread = tForeignThread.get();
    }
    return tcpu.thread;
}

bool IrqlAbove(KIRQL max, const char* routine, const Site& site) {
    if (tcpu.irql <= max || !Checking()) return false;
    ReportViolation(rule::kIrqlTooHigh, site,
                    std::string(routine) + " called at " + IrqlName(tcpu.irql) + ", allowed up to " + IrqlName(max));
    return true;
}

const void* DriverContext() { return tcpu.driver; }
// Replaces the value for this thread only and does not keep the old one; a caller that nests must
// read DriverContext first and put it back.
void SetDriverContext(const void* driver) { tcpu.driver = driver; }

// For waitable locks, to be called before the wait, so that a bad order is reported even if the
// wait never ends. NoteLockTaken follows once the lock is owned.
void NoteLockWanted(const void* lock, const Site& site) {
    if (Checking()) RecordOrder(lock, true, site);
}

void NoteLockTaken(const void* lock) {
    if (Checking()) Track(lock, tcpu.irql, true);
}

// Not tied to checking: a lock entered while checking was on must still leave the list if it is
// released after checking went off. For a lock that is not listed this does nothing.
void NoteLockReleased(const void* lock) { Untrack(lock); }

// Removes every pair that involves a lock inside the block. Otherwise a new lock at a reused
// address would inherit the old one's order and could show false cycles. The range is half open:
// 0x100 bytes at 0x1000 cover 0x1000 to 0x10FF.
void ForgetLocksIn(const void* address, size_t size) {
    auto inside = [&](const void* p) {
        // Compared as integers, since ordering pointers into unrelated objects is not defined by
        // the language.
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(address);
        return a >= b && a < b + size;
    };
    LockOrder& order = Order();
    std::lock_guard<std::mutex> guard(order.mutex);
    for (auto it = order.after.begin(); it != order.after.end();) {
        if (inside(it->first)) {
            // erase returns the next entry, so the loop must not advance again.
            it = order.after.erase(it);
            continue;
        }
        std::erase_if(it->second, inside);
        ++it;
    }
}

// Clears the shared graph only; the locks each thread currently holds stay tracked and add new
// pairs at its next acquisition.
void ResetLockOrder() {
    LockOrder& order = Order();
    std::lock_guard<std::mutex> guard(order.mutex);
    order.after.clear();
}

}  // namespace kvsim::internal

using namespace kvsim::internal;
namespace rule = kvsim::rule;
using kvsim::ReportViolation;

// ---- IRQL ----------------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return tcpu.irql; }

KIRQL KfRaiseIrql(KIRQL NewIrql, kvsim::Site site) {
    KIRQL old = tcpu.irql;
    if (NewIrql < old) {
        ReportViolation(rule::kBadRaise, site, "KeRaiseIrql to a lower IRQL");
        return old;
    }
    tcpu.irql = NewIrql;
    return old;
}

VOID KeLowerIrql(KIRQL NewIrql, kvsim::Site site) { LowerChecked(NewIrql, "KeLowerIrql", site); }

KIRQL KeRaiseIrqlToDpcLevel(kvsim::Site site) { return KfRaiseIrql(DISPATCH_LEVEL, site); }

// ---- Spin locks ----------------------------------------------------------------------------------

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    if (SpinLock != nullptr) __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock, kvsim::Site site) {
    RunKernelCallHook("KeAcquireSpinLockRaiseToDpc", SpinLock);
    if (Checking()) return AcquireChecked(SpinLock, true, "KeAcquireSpinLock", site);
    KIRQL old = tcpu.irql;
    tcpu.irql = DISPATCH_LEVEL;
    TakeWord(SpinLock, LockOwnerTag());
    ++tcpu.locksHeld;
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, kvsim::Site site) {
    if (Checking()) {
        KIRQL restore = NewIrql;
        if (ReleaseChecked(SpinLock, "KeReleaseSpinLock", site, &restore) && restore != kAnyIrql && NewIrql != restore)
            ReportViolation(rule::kReleaseIrqlMismatch, site,
                            std::string("KeReleaseSpinLock to ") + IrqlName(NewIrql) + "; the acquisition was at " +
                                IrqlName(restore));
        LowerChecked(NewIrql, "KeReleaseSpinLock", site);
        return;
    }
    --tcpu.locksHeld;
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
    tcpu.irql = NewIrql;
}

// Leaves the IRQL alone on both paths; the caller must already be at DISPATCH_LEVEL, which only
// the checked path verifies.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, kvsim::Site site) {
    if (Checking()) {
        AcquireChecked(SpinLock, false, "KeAcquireSpinLockAtDpcLevel", site);
        return;
    }
    TakeWord(SpinLock, LockOwnerTag());
    ++tcpu.locksHeld;
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, kvsim::Site site) {
    if (Checking()) {
        if (tcpu.irql < DISPATCH_LEVEL)
            ReportViolation(rule::kIrqlTooLow, site, "KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
        ReleaseChecked(SpinLock, "KeReleaseSpinLockFromDpcLevel", site);
        return;
    }
    --tcpu.locksHeld;
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, kvsim::Site site) {
    if (Checking()) {
        if (tcpu.irql < DISPATCH_LEVEL)
            ReportViolation(rule::kIrqlTooLow, site, "KeTryToAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
        if (SpinLock == nullptr) {
            ReportViolation(rule::kNullPointer, site, "KeTryToAcquireSpinLockAtDpcLevel with a NULL spin lock");
            return FALSE;
        }
        if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == LockOwnerTag()) {
            ReportViolation(rule::kLockRecursion, site, "the thread already holds this spin lock");
            return FALSE;
        }
    }
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(SpinLock, &expected, LockOwnerTag(), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return FALSE;
    ++tcpu.locksHeld;
    if (Checking()) {
        RecordOrder(SpinLock, false, site);
        Track(SpinLock, tcpu.irql, false);
    }
    return TRUE;
}

// The answer is a snapshot that may be out of date on return, so it must not stand in for an
// acquisition. A null lock gives FALSE.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    return SpinLock != nullptr && __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0;
}

namespace {
bool HandleGiven(PKLOCK_QUEUE_HANDLE handle, const char* routine, const kvsim::Site& site) {
    if (handle != nullptr) return true;
    ReportViolation(rule::kNullPointer, site, std::string(routine) + " with a NULL lock handle");
    return false;
}
}  // namespace

// No queue is formed: the handle just carries the lock and the old IRQL to the release, and
// waiting happens on the lock word as for a plain spin lock. The handle must stay valid and
// unchanged until then.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle,
                                    kvsim::Site site) {
    if (!HandleGiven(LockHandle, "KeAcquireInStackQueuedSpinLock", site)) return;
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock, site);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle, kvsim::Site site) {
    if (!HandleGiven(LockHandle, "KeReleaseInStackQueuedSpinLock", site)) return;
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql, site);
}

// OldIrql is not written here, so the lock must be given back through the FromDpcLevel form, which
// does not read it.
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle,
                                              kvsim::Site site) {
    if (!HandleGiven(LockHandle, "KeAcquireInStackQueuedSpinLockAtDpcLevel", site)) return;
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    KeAcquireSpinLockAtDpcLevel(SpinLock, site);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle, kvsim::Site site) {
    if (!HandleGiven(LockHandle, "KeReleaseInStackQueuedSpinLockFromDpcLevel", site)) return;
    KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock, site);
}

// ---- IRQL guard, pageable code, assertions, bug checks ---------------------------------------------

namespace kvsim {

// Takes a snapshot of the thread's state for the destructor to compare with, so both must run on
// the same thread. The text is kept by pointer and must outlive the guard.
IrqlGuard::IrqlGuard(const char* what, Site site)
    : what_(what), site_(site), entry_(tcpu.irql), locks_(tcpu.locksHeld), regions_(tcpu.criticalRegions) {}

IrqlGuard::~IrqlGuard() {
    char text[160];
    if (tcpu.locksHeld != locks_) {
        std::snprintf(text, sizeof text, "%s returned holding %d spin locks, entered holding %d", what_,
                      tcpu.locksHeld, locks_);
        ReportViolation(rule::kLockHeldOnReturn, site_, text);
    }
    if (tcpu.irql != entry_) {
        std::snprintf(text, sizeof text, "%s returned at IRQL %d, entered at IRQL %d", what_, tcpu.irql,
                      entry_);
        ReportViolation(rule::kNotRestored, site_, text);
    }
    if (tcpu.criticalRegions != regions_) {
        std::snprintf(text, sizeof text, "%s returned inside %d critical region(s), entered inside %d", what_,
                      tcpu.criticalRegions, regions_);
        ReportViolation(rule::kCriticalRegionOnReturn, site_, text);
    }
}

int SpinLocksHeld() { return tcpu.locksHeld; }

void CheckPagedCode(Site site) {
    if (tcpu.irql > APC_LEVEL)
        ReportViolation(rule::kPagedCode, site, "pageable code runs at IRQL " + std::to_string(tcpu.irql));
}

void AssertFailed(const char* expression, Site site) { ReportViolation(rule::kAssert, site, expression); }

}  // namespace kvsim

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4,
                  kvsim::Site site) {
    char text[160];
    std::snprintf(text, sizeof text, "KeBugCheckEx(0x%X, 0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                  (unsigned long long)P1, (unsigned long long)P2, (unsigned long long)P3,
                  (unsigned long long)P4);
    kvsim::ReportViolation(rule::kBugCheck, site, text);
    std::fprintf(stderr, "BUGCHECK at %s: %s\n", kvsim::Verifier::FormatSite(site).c_str(), text);
    std::fflush(stderr);
    std::abort();
}

VOID KeBugCheck(ULONG BugCheckCode, kvsim::Site site) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0, site); }
