// The verifier: the simulated kernel's rule checks report here.
//
// A report names the rule (a short stable identifier such as "IRQL_NOT_LESS_OR_EQUAL" or
// "SPINLOCK_HELD_ACROSS_CALL"), the call site in the code that broke it, and a detail line.
// An expected report (see Expect) is recorded and counted; any other report is passed to the
// failure hook, which the test harness sets to fail the running test. The routine that
// detected the violation then returns the Windows status (or does nothing) and never
// crashes the process.
//
// Rules of the kernel core (Platform/kernel):
//   IRQL_NOT_LESS_OR_EQUAL        a routine called above its documented maximum IRQL: a wait with
//                                 a non-zero timeout above APC_LEVEL (it then only polls), a
//                                 PASSIVE_LEVEL-only routine above it, a spin lock acquired above
//                                 DISPATCH_LEVEL, paged pool above APC_LEVEL ...
//   IRQL_NOT_GREATER_OR_EQUAL     an ...AtDpcLevel / ...FromDpcLevel form below DISPATCH_LEVEL
//   IRQL_BAD_RAISE                KeRaiseIrql to a lower IRQL
//   IRQL_BAD_LOWER                KeLowerIrql (or a spin lock release) to a higher IRQL
//   IRQL_LOWERED_HOLDING_SPINLOCK KeLowerIrql (or a spin lock release) below DISPATCH_LEVEL while
//                                 the thread still holds a spin lock
//   SPINLOCK_RELEASE_IRQL_MISMATCH KeReleaseSpinLock to another IRQL than the one its acquisition
//                                 returned (or, for an ...AtDpcLevel acquisition, ran at)
//   IRQL_NOT_RESTORED             a DPC routine, thread start routine or other guarded callback
//                                 returned at another IRQL than it was entered at (IrqlGuard)
//   SPINLOCK_HELD_ON_RETURN       such a callback returned holding more or fewer spin locks
//   CRITICAL_REGION_HELD_ON_RETURN such a callback (a dispatch routine ...) returned inside more or
//                                 fewer critical regions than it was entered in
//   CRITICAL_REGION_UNBALANCED    KeLeaveCriticalRegion outside any critical region
//   PAGED_CODE_ABOVE_APC_LEVEL    PAGED_CODE() above APC_LEVEL
//   SPINLOCK_RECURSION            a thread acquires a spin lock it holds
//   SPINLOCK_NOT_OWNER            a thread releases a spin lock another thread holds
//   SPINLOCK_NOT_HELD             release of a spin lock nobody holds
//   SPINLOCK_ORDER_CYCLE          two spin locks taken in both orders (a possible deadlock)
//   MUTEX_ORDER_CYCLE             the same for locks of which at least one is a fast or kernel
//                                 mutex (recorded before the thread may block on it)
//   MUTEX_NOT_OWNER               a kernel or fast mutex released by a thread that does not own it
//   POOL_DOUBLE_FREE              a pool block freed twice
//   POOL_BAD_FREE                 a free of memory the pool never allocated (or NULL)
//   POOL_TAG_MISMATCH             ExFreePoolWithTag with a nonzero tag other than the block's
//   POOL_ZERO_BYTE_ALLOCATION     a pool allocation of zero bytes
//   POOL_USE_AFTER_FREE           a freed block was written while in the pool's quarantine (found
//                                 when it leaves it; reported at the free's site)
//   FREED_QUEUED_DPC              freed memory holds a queued DPC (it is dequeued)
//   FREED_SET_TIMER               freed memory holds a set timer (it is cancelled)
//   FREED_WAITED_OBJECT           freed memory holds an object a thread waits on
//   TIMER_INITIALIZED_WHILE_SET   KeInitializeTimer(Ex) on a set timer (it is cancelled first)
//   DPC_INITIALIZED_WHILE_QUEUED  KeInitializeDpc on a queued DPC (it is dequeued first)
//   POOL_LEAK_AT_UNLOAD, TIMER_SET_AT_UNLOAD, DPC_QUEUED_AT_UNLOAD, THREAD_RUNNING_AT_UNLOAD
//                                 at a driver's unload: pool allocated for it, a timer it set or
//                                 whose DPC it initialised, a queued DPC it initialised, a system
//                                 thread it created that still runs (timers are cancelled and
//                                 DPCs dequeued, so no code of the unloaded driver runs later)
//   NULL_POINTER                  a NULL object, lock or buffer passed to a kernel routine
//   BAD_OBJECT                    an object never initialised, copied, of the wrong type, or in
//                                 freed pool
//   MAXIMUM_WAIT_OBJECTS_EXCEEDED too many objects for the wait blocks given
//   ASSERTION_FAILED              ASSERT / NT_ASSERT
//   BUGCHECK                      KeBugCheckEx (the process then ends)
//   LEAK                          Machine::CheckLeaks: an object still held when the test ends
// The I/O manager, USB and port-class layers document their own rules beside their code; the
// names of every layer's rules are in the one table kvsim/rules.h.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "kvsim/rules.h"

namespace kvsim {

using Site = std::source_location;

struct Finding {
    std::string rule;
    std::string site;     // "file:line (function)"
    std::string detail;
    std::string history;  // recent IRPs of the device involved, when the I/O manager knows it
    bool expected = false;
};

// The one way a part of the simulated machine reports a broken rule (a name from kvsim/rules.h).
// `device` (optional) lets the history provider add its last IRPs. Does nothing while the
// verifier is off; true when the report was made, so a check reads
// `if (!ok && ReportViolation(rule::kX, site, detail)) return STATUS_...;` and goes on as if
// all were well with the verifier off.
bool ReportViolation(const char* rule, const Site& site, std::string detail, const void* device = nullptr);

class Verifier {
public:
    static Verifier& Get();

    // Checks are on by default; benchmarks switch them off to measure the bare routines.
    // Static and inline: the spin-lock fast path asks this twice per lock pair.
    static bool Enabled() { return enabled_.load(std::memory_order_relaxed); }
    static void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

    // The next `count` reports of `rule` are expected: they are recorded, not failures.
    void Expect(const std::string& rule, int count = 1);
    // Number of reports of `rule` seen since the last Reset (expected or not).
    int Count(const std::string& rule) const;
    std::vector<Finding> Findings() const;
    // Expectations that were never met, as "RULE xN" lines; empty when all were met.
    std::vector<std::string> UnmetExpectations() const;
    void Reset();

    using FailureHook = std::function<void(const Finding&)>;
    void SetFailureHook(FailureHook hook);
    using HistoryProvider = std::function<std::string(const void* device)>;
    void SetHistoryProvider(HistoryProvider provider);

    static std::string FormatSite(const Site& site);

private:
    friend bool ReportViolation(const char* rule, const Site& site, std::string detail, const void* device);
    Verifier() = default;
    void Record(const char* rule, const Site& site, std::string detail, const void* device);
    mutable std::mutex mutex_;
    static inline std::atomic<bool> enabled_{true};
    std::vector<Finding> findings_;
    std::vector<std::pair<std::string, int>> expected_;
    FailureHook failureHook_;
    HistoryProvider historyProvider_;
};

}  // namespace kvsim
