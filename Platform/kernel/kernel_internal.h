// State shared by the pieces of the simulated kernel core: the per-thread processor state
// (IRQL, spin locks held), thread objects, the dispatcher database with its waits, the DPC
// queues, the timer queue and the clock. Not for use outside Platform/kernel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nt/ex.h>
#include <nt/ps.h>

#include "kvsim/machine.h"
#include "kvsim/machine_part.h"
#include "kvsim/verifier.h"

namespace kvsim::internal {
struct WaitRecord;
}  // namespace kvsim::internal

// The kernel's thread object. It begins with a dispatcher header, so it can be waited on.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    enum class Kind { Foreign, System, Dpc } kind = Kind::Foreign;
    KPRIORITY priority = 8;
    int processor = 0;
    std::condition_variable wake;        // the thread's waits block on it
    kvsim::internal::WaitRecord* wait = nullptr;  // the wait in progress
    // A test thread that Machine::Settle waits for like a system thread (RunWhileTimePasses).
    bool counted = false;
    bool CountedRunnable() const { return kind == Kind::System || counted; }
    // System threads only.
    std::atomic<int> refs{0};
    HANDLE handle = nullptr;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    std::function<void()> body;
    kvsim::Site createdAt = kvsim::Site::current();
    const void* driver = nullptr;  // the driver that created it (see DriverContext)
    bool ended = false;
};
struct _ETHREAD {
    _KTHREAD Tcb;
};

namespace kvsim::internal {

// ---- Per-thread processor state ---------------------------------------------------------------

inline constexpr int kMaxTrackedLocks = 16;

// A lock the thread holds, as the verifier tracks it.
struct HeldLock {
    const void* lock;
    KIRQL restore;  // spin locks: the IRQL their release must return to
    bool waitable;  // a fast or kernel mutex
};

// Constant-initialised so the spin-lock fast path touches it without a TLS guard.
struct ThreadCpu {
    KIRQL irql;
    int locksHeld;                      // spin locks
    _ETHREAD* thread;
    int tracked;                        // locks in `held` (verifier on)
    HeldLock held[kMaxTrackedLocks];    // spin locks and mutexes in acquisition order
    int criticalRegions;                // KeEnterCriticalRegion depth
    const void* driver;                 // the driver the thread runs for (DriverContext)
};
extern thread_local ThreadCpu tcpu;

// The calling thread's object (created on first use for threads the kernel did not start).
_ETHREAD* CurrentThread();
// The tag a spin lock word holds while the calling thread owns it.
inline ULONG_PTR LockOwnerTag() { return reinterpret_cast<ULONG_PTR>(&tcpu) | 1; }

inline bool Checking() { return Verifier::Enabled(); }
// Reports `rule` when the IRQL is above `max` (the routine's documented maximum).
bool IrqlAbove(KIRQL max, const char* routine, const Site& site);

// The driver on whose behalf the calling thread runs: set by the I/O manager around the
// driver's routines, and by the kernel around DPCs and system threads the driver set up. Pool,
// DPCs, timers and threads are charged to it, so its unload can find what it left behind.
const void* DriverContext();
void SetDriverContext(const void* driver);

// Waitable locks (fast and kernel mutexes) in the lock-order graph: NoteLockWanted before the
// thread may block on `lock`, NoteLockTaken once it owns it, NoteLockReleased when it lets go.
void NoteLockWanted(const void* lock, const Site& site);
void NoteLockTaken(const void* lock);
void NoteLockReleased(const void* lock);

// System time of interrupt time 0 (2024-01-01, 100-ns units since 1601).
inline constexpr LONGLONG kSystemEpoch = 133485408000000000LL;

// Thrown inside a system thread to end it (PsTerminateSystemThread, machine shutdown); the
// thread's start wrapper catches it.
struct ThreadExit {};

// ---- Dispatcher database -----------------------------------------------------------------------

struct WaitRecord {
    _KTHREAD* thread = nullptr;
    PVOID objects[MAXIMUM_WAIT_OBJECTS] = {};
    ULONG count = 0;
    WAIT_TYPE type = WaitAny;
    LONGLONG deadline = INT64_MAX;   // interrupt time; INT64_MAX: no timeout
    bool done = false;
    bool terminate = false;          // the machine shuts down: end the waiting thread
    bool delay = false;              // KeDelayExecutionThread: expiry is success
    NTSTATUS status = STATUS_SUCCESS;
    std::string site;
};

struct QueuedDpc {
    PKDPC dpc;
    uint64_t seq;
};

// Where a DPC was initialised and for which driver.
struct DpcOrigin {
    Site site;
    const void* driver;
};

struct Processor {
    int index = 0;
    std::deque<QueuedDpc> queue;
    uint64_t runningSeq = 0;         // 0: no DPC running
    // A settling thread runs this processor's DPCs itself (RunDpcsHereLocked); its DPC thread
    // takes none meanwhile.
    bool borrowed = false;
    std::condition_variable work;
    std::thread thread;
    _ETHREAD object{};
};

struct TimerKey {
    LONGLONG due;
    uint64_t seq;
    bool operator<(const TimerKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};

// The kernel core as a machine part: reset last, it restarts the clock and empties the handle
// table; its leak check lists running threads, open thread handles, set timers, queued DPCs and
// timer resolution requests.
struct Kernel final : public SingletonPart<Kernel, PartStage::Kernel> {
    void Reset() override;
    void CheckLeaks(std::vector<std::string>& leaks) override;

    std::mutex lock;                          // guards everything below
    std::condition_variable progress;         // DPC done, thread blocked or ended
    bool booted = false;
    bool stopping = false;
    BootOptions options;
    uint64_t seed = 0;

    // Waits in arrival order.
    std::vector<WaitRecord*> waits;

    // DPCs.
    std::vector<std::unique_ptr<Processor>> processors;
    uint64_t dpcSeq = 0;
    std::unordered_map<const KDPC*, DpcOrigin> dpcSites;

    // Clock and timers.
    std::atomic<LONGLONG> now{0};             // precise virtual time
    std::atomic<LONGLONG> tickTime{0};        // time of the last tick
    std::atomic<ULONG> interval{156250};
    std::vector<ULONG> resolutionRequests;
    uint64_t timerSeq = 0;
    std::map<TimerKey, PKTIMER> timerQueue;
    std::unordered_map<PKTIMER, TimerKey> timerKeys;
    // Nodes of the two maps kept from removed timers for the next ones set, and the timers a
    // tick expires: a timer set again every tick allocates nothing.
    std::vector<std::map<TimerKey, PKTIMER>::node_type> spareQueueNodes;
    std::vector<std::unordered_map<PKTIMER, TimerKey>::node_type> spareKeyNodes;
    std::vector<PKTIMER> expiring;
    std::unordered_map<PKTIMER, const void*> timerDrivers;  // the driver that last set each timer
    std::thread ticker;
    std::condition_variable tickerWake;
    bool tickerStop = false;

    // System threads.
    std::set<_KTHREAD*> systemThreads;        // started and not yet released
    // The handle table (kvsim::OpenKernelHandle): ordered by value, which is the opening order.
    struct HandleEntry {
        const HandleKind* kind;
        void* object;
    };
    std::map<HANDLE, HandleEntry> handles;
    uint64_t nextHandle = 0;                  // never reset: a handle's value is not reused within a run
    int runnable = 0;                         // system (and counted) threads not blocked in a kernel wait
    // The host thread of each system thread of this boot; one that ended is joined when the next
    // starts (its stack stays mapped until then), the rest at shutdown.
    struct HostThread {
        std::thread thread;
        const _KTHREAD* object;  // a released object is freed only after this is joined
    };
    std::vector<HostThread> threads;
    // Released thread objects, oldest first; the oldest are freed (after their host thread is
    // joined) once too many are kept.
    std::deque<std::unique_ptr<_ETHREAD>> releasedThreads;
};

inline Kernel& K() { return Kernel::Get(); }

// The handle table under K().lock: a new handle for `object`, and the object behind `handle`
// when it is open and of `kind` (nullptr otherwise).
HANDLE OpenHandleLocked(const HandleKind& kind, void* object);
void* HandleObjectLocked(HANDLE handle, const HandleKind& kind);

// Objects: validation before touching a caller's object. Reachable reports a NULL pointer or
// one into freed pool.
bool Reachable(const void* object, const char* what, const char* routine, const Site& site);
bool ValidHeader(const DISPATCHER_HEADER* header, const char* routine, const Site& site);
// Sets up a header (type, size, signal state, empty wait list).
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, UCHAR size, LONG state);

// Under K().lock: satisfies every wait that can be satisfied now, in arrival order.
void WakeWaitersLocked();
void FinishWaitLocked(WaitRecord* wait, NTSTATUS status);
// Under K().lock: ends waits whose deadline is at or before `now`.
void ExpireWaitsLocked(LONGLONG now);
// Under K().lock: makes every waiting thread end (machine shutdown).
void TerminateWaitsLocked();
// Under K().lock: the freed range holds a queued DPC / set timer / waited object. With
// `unhook` each is unhooked so nothing touches the freed memory later, and a line for it is
// added to `found` (rule, detail), to be reported once the lock is released.
using Findings = std::vector<std::pair<const char*, std::string>>;
void CheckDpcRangeLocked(uintptr_t begin, uintptr_t end, bool unhook, Findings& found);
void CheckTimerRangeLocked(uintptr_t begin, uintptr_t end, bool unhook, Findings& found);
void CheckWaitedRangeLocked(uintptr_t begin, uintptr_t end, bool unhook, Findings& found);
// Under K().lock: queues a DPC (FALSE when queued already).
bool QueueDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2);
// Under K().lock: the machine is idle (no DPC queued or running, no system thread runnable).
bool IdleLocked();
// Under `lk` (K().lock): the calling thread takes over every processor's DPCs (once no DPC
// thread runs one), so that RunDpcsHereLocked runs them; GiveProcessorsBackLocked ends that.
// False when another thread has them.
bool TakeProcessorsLocked(std::unique_lock<std::mutex>& lk);
void GiveProcessorsBackLocked();
// Under `lk`, with the processors taken: waits until the machine is idle, running every DPC
// queued meanwhile on the calling thread, in queue order across processors, as the DPC thread
// of the processor it was queued to (at DISPATCH_LEVEL, with that processor's thread object and
// number). For a thread outside the kernel at PASSIVE_LEVEL holding no lock.
void RunDpcsHereLocked(std::unique_lock<std::mutex>& lk);

// Pieces started and stopped by the machine.
void StartProcessors(int count);
void StopProcessors();
void ResetClockLocked();
void TickLocked(LONGLONG tickTime);
void StopSystemThreads();
void ReleaseThreadLocked(_KTHREAD* thread);
// Thread objects in memory: those still referred to and the released ones kept for late uses.
size_t ThreadObjectsLocked();
// Starts a system thread running start(context), or `body` when start is NULL; returns its
// handle, or NULL when fault injection (`injectFaults`) fails the creation.
HANDLE StartSystemThread(PKSTART_ROUTINE start, PVOID context, std::function<void()> body, const Site& site,
                         bool injectFaults = true);
void CollectThreadLeaksLocked(std::vector<std::string>& leaks);

// Leak lines of the kernel core.
void CollectKernelLeaks(std::vector<std::string>& leaks);
// At a driver's unload: its pool blocks, the timers it set, the DPCs queued whose routine it
// initialised and the system threads it created that still run (rule, detail). Timers are
// cancelled and DPCs dequeued, so nothing runs the unloaded driver's code.
void CollectDriverRemnants(const void* driver, Findings& found);
void CollectTimersOfLocked(const void* driver, Findings& found);
void CollectDpcsOfLocked(const void* driver, Findings& found);
void CollectThreadsOfLocked(const void* driver, Findings& found);
void CollectPoolOf(const void* driver, Findings& found);
// Under K().lock: the DPC was initialised while `driver` was the thread's driver context.
bool DpcOfDriverLocked(const KDPC* dpc, const void* driver);

// Pool internals.
void PoolReset();
// Checks and releases every block in the pool's quarantine of freed blocks.
void DrainQuarantine();
// Would an allocation from `site` with `tag` fail now? Counts it as an allocation.
bool PoolShouldFail(ULONG tag, const Site& site);
// While one lives on a thread, its allocations take no part in fault injection: the system's
// own requests that Windows never fails for want of memory (closing a handle) run under one.
class MustSucceedAllocations {
public:
    MustSucceedAllocations();
    ~MustSucceedAllocations();
    MustSucceedAllocations(const MustSucceedAllocations&) = delete;
    MustSucceedAllocations& operator=(const MustSucceedAllocations&) = delete;
};
// The address lies in a pool block that was freed (and not reused): touching it is invalid.
bool InFreedBlock(const void* address);
void PoolLeaks(std::vector<std::string>& leaks);
// Drops lock-order records of locks inside a freed range.
void ForgetLocksIn(const void* address, size_t size);
void ResetLockOrder();

// splitmix64: the next value of a generator whose state moves by kSplitMixStep each draw.
inline constexpr uint64_t kSplitMixStep = 0x9E3779B97F4A7C15ULL;
inline uint64_t SplitMix64(uint64_t state) {
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Random scheduling.
uint64_t RandomNext();
void MaybeYield();
// Machine::SetKernelCallHook's hook, when one is set.
void RunKernelCallHook(const char* call, const void* object);

}  // namespace kvsim::internal
