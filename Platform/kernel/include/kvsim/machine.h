// The simulated machine and its test controls: boot and shut down a fresh machine, drive the
// virtual clock, wait for the machine to settle, run code at an IRQL, on a system thread or as
// a DPC, and collect leaks.
//
// Time is virtual by default: it moves only when a test calls AdvanceClock. At each clock tick
// due timers expire in due-time order (they are signalled and their DPCs queued), timed-out
// waits wake, and the machine settles before the next tick, so a test sees the same order on
// every run. In real-time mode (the simulator) a ticker thread advances the clock with wall
// time instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nt/ex.h>
#include <nt/ps.h>

namespace kvsim {

struct BootOptions {
    int processors = 2;           // one DPC thread per processor
    bool verifier = true;         // rule checks on
    bool realTimeClock = false;   // a ticker thread advances the clock with wall time
    // Seeded random scheduling for stress tests (0: off). DPCs without a target processor go
    // to a random processor and kernel calls yield at random. The KVSIM_SEED environment
    // variable overrides it; the fixture prints the seed of a failing test.
    uint64_t randomSeed = 0;
};

class Machine {
public:
    // A fresh machine: every MachinePart reset, clock at 0, default clock interval, DPC
    // threads started. Shuts the previous one down first.
    static void Boot(const BootOptions& options = {});
    // Stops the DPC threads and the ticker, ends system threads still running (their waits
    // end the thread), resets every MachinePart and frees the pool.
    static void Shutdown();
    static bool Booted();
    static const BootOptions& Options();
    // The seed in force (0 when random scheduling is off).
    static uint64_t Seed();

    // Advances virtual time by `duration` (100-ns units), tick by tick; settles after each tick
    // and at the end.
    static void AdvanceClock(LONGLONG duration);
    // Advances to the next clock tick(s).
    static void AdvanceTicks(int ticks = 1);
    static LONGLONG Now();               // interrupt time, 100-ns units since boot
    static ULONG ClockInterval();        // 156250 by default, 10000 while 1 ms is requested
    static LONG TimerResolutionRequests();

    // Waits until no DPC is queued or running and every system thread is blocked in a kernel
    // wait or has ended.
    static void Settle();
    // Runs `action` (a test's request: a stop, a removal, a power change) on a thread of its own
    // while the calling thread lets time pass: whenever the machine is settled and the action
    // waits in the kernel, the clock advances one tick — as time runs on a real machine while a
    // request waits for transfers that only a later frame or timer finishes. False when the
    // action still waits after `maxTicks` ticks (a hang; it is left waiting).
    static bool RunWhileTimePasses(const std::function<void()>& action, int maxTicks);
    // Host threads of system threads not yet joined (those still running, and at most the ones
    // that ended since the last system thread started).
    static size_t HostThreads();
    // System thread objects in memory: those still referred to, and a bounded number of released
    // ones kept so that a late use touches the object it expects rather than freed memory.
    static size_t ThreadObjects();
    static void RunUntilIdle() { Settle(); }

    // Runs fn on the calling thread at `irql` (raise, call, lower).
    static void RunAt(KIRQL irql, const std::function<void()>& fn);
    // Runs fn on a new system thread at PASSIVE_LEVEL and waits until the thread has ended.
    // Reports about the thread (e.g. returning at a raised IRQL) name the caller's site.
    static void RunOnSystemThread(const std::function<void()>& fn, Site site = Site::current());
    // Runs fn as a DPC on `processor` and waits until it has run; reports name the caller's site.
    static void RunAsDpc(const std::function<void()>& fn, int processor = 0, Site site = Site::current());

    // Collects every part's leaks (pool blocks with tag and site, system threads still
    // running, set timers, queued DPCs, timer resolution requests, ...), reports each as the
    // verifier rule "LEAK" when `report` is true, and returns them.
    static std::vector<std::string> CheckLeaks(bool report = true);

    // A point where random scheduling may yield the thread (the kernel calls it itself).
    static void YieldPoint();

    // Test hook: runs on the calling thread at the start of KeSetTimer(Ex) (`object`: the
    // timer), KeFlushQueuedDpcs (`object`: NULL), KeWaitForSingleObject (`object`: the object
    // waited on) and KeAcquireSpinLockRaiseToDpc (`object`: the lock), before the call takes
    // effect, so a test can hold a caller at that point, e.g. a DPC about to set its timer
    // again, while another thread goes on. An empty function removes it; Boot removes it too.
    using KernelCallHook = std::function<void(const char* call, const void* object)>;
    static void SetKernelCallHook(KernelCallHook hook);
};

// ---- Hooks for the I/O manager, the object manager and the port-class layer ---------------------

// Checks on scope exit that the IRQL is the one it was on entry, otherwise it reports
// "IRQL_NOT_RESTORED", and that the thread holds as many spin locks as on entry, otherwise
// "SPINLOCK_HELD_ON_RETURN", and that it is inside as many critical regions as on entry,
// otherwise "CRITICAL_REGION_HELD_ON_RETURN"; each names `what` (e.g. "dispatch routine") and
// the guard's site.
// The kernel wraps DPC routines and thread start routines in one.
class IrqlGuard {
public:
    explicit IrqlGuard(const char* what, Site site = Site::current());
    ~IrqlGuard();
    IrqlGuard(const IrqlGuard&) = delete;
    IrqlGuard& operator=(const IrqlGuard&) = delete;

private:
    const char* what_;
    Site site_;
    KIRQL entry_;
    int locks_;
    int regions_;
};

// Number of spin locks the calling thread holds now.
int SpinLocksHeld();

// The kernel's one handle table: every kernel handle (a system thread's, a registry key's) is an
// entry naming its kind and the object it refers to. A handle's value is never reused within a
// run, so a stale handle is found stale instead of naming another object.
struct HandleKind {
    const char* name;             // "thread", "registry key" ...
    void (*close)(void* object);  // lets go of the object; called outside the table's lock
};
HANDLE OpenKernelHandle(const HandleKind& kind, void* object);
// The object behind `handle` when it is open and of `kind`; nullptr otherwise.
void* KernelHandleObject(HANDLE handle, const HandleKind& kind);
// Each open handle of `kind` with its object, in the order they were opened.
std::vector<std::pair<HANDLE, void*>> KernelHandlesOf(const HandleKind& kind);
// Closes any open kernel handle (ZwClose); false when `handle` is none.
bool CloseKernelHandle(HANDLE handle);
// The thread object behind a system-thread handle, with one reference added (NULL when the
// handle is not a thread handle). Release it with DereferenceKernelObject.
PVOID ReferenceThreadByHandle(HANDLE handle);
// Reference counting of kernel-owned objects (thread objects); false when `object` is not one.
bool ReferenceKernelObject(PVOID object);
bool DereferenceKernelObject(PVOID object);

// True when [address, address + size) holds a queued DPC, a set timer or a dispatcher object
// that a thread waits on; used by allocators that free memory other than through the pool.
// Reports the matching rule when `report` is set.
bool CheckFreedRange(const void* address, size_t size, bool report, Site site = Site::current());

}  // namespace kvsim
