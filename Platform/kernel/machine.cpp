// The simulated machine: boot and shutdown, the clock driven by tests (or by a ticker thread in
// real-time mode), settling, the test helpers, the leak check and random scheduling.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "kernel_internal.h"
#include "kvsim/machine_part.h"

namespace kvsim {

namespace {

// Machine::SetKernelCallHook's hook. gHookSet lets the hooked calls on hot paths (spin lock
// acquisition) skip the mutex while no hook is set.
std::mutex gHookMutex;
std::shared_ptr<const Machine::KernelCallHook> gKernelCallHook;
std::atomic<bool> gHookSet{false};

struct Parts {
    std::mutex mutex;
    std::vector<MachinePart*> list;
};
// Built on first use and never destroyed, so parts can register from static initialisers in
// whatever order those run.
Parts& AllParts() {
    static Parts* parts = new Parts;
    return *parts;
}

// Every part, stage by stage.
std::vector<MachinePart*> PartList() {
    std::vector<MachinePart*> parts;
    {
        std::lock_guard<std::mutex> lk(AllParts().mutex);
        parts = AllParts().list;
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const MachinePart* a, const MachinePart* b) { return a->Stage() < b->Stage(); });
    return parts;
}

std::atomic<uint64_t> gRandomState{0};

void RunTicker() {
    internal::Kernel& k = internal::K();
    std::unique_lock<std::mutex> lk(k.lock);
    while (!k.tickerStop) {
        auto wait = std::chrono::nanoseconds(int64_t(k.interval.load()) * 100);
        if (k.tickerWake.wait_for(lk, wait, [&] { return k.tickerStop; })) break;
        // Steps from the last tick, not from the host's time: a late wake-up still moves virtual
        // time by one interval.
        internal::TickLocked(k.tickTime + k.interval);
    }
}

void StopTicker() {
    internal::Kernel& k = internal::K();
    {
        std::lock_guard<std::mutex> lk(k.lock);
        k.tickerStop = true;
        k.tickerWake.notify_all();
    }
    // Joined with the lock released, because the ticker must take it again to leave its wait.
    // Without a real-time clock there is no thread to join.
    if (k.ticker.joinable()) k.ticker.join();
}

void ResetAll() {
    for (MachinePart* part : PartList()) part->Reset();
}

// Looks at tcpu directly instead of calling CurrentThread, which would create an object for a host
// thread that has none yet.
bool OnKernelThread() {
    return internal::tcpu.thread != nullptr && internal::tcpu.thread->Tcb.kind != _KTHREAD::Kind::Foreign;
}

// Whether a thread that settles the machine runs the queued DPCs itself instead of waiting for
// the DPC threads: only where scheduling is deterministic (no random seed, no kernel-call hook,
// which may hold a DPC until this very thread goes on), and for a plain caller: a thread outside
// the kernel, not counted as runnable, at PASSIVE_LEVEL and holding no lock. The DPCs still run
// one at a time in queue order at DISPATCH_LEVEL on their processor, so a driver sees what it
// would see from the DPC threads, without a thread hand-off for each one.
bool RunsDpcsHere(bool counted) {
    const internal::ThreadCpu& cpu = internal::tcpu;
    return internal::K().seed == 0 && !gHookSet.load(std::memory_order_acquire) && !counted &&
           cpu.irql == PASSIVE_LEVEL && cpu.locksHeld == 0 && cpu.tracked == 0 && cpu.criticalRegions == 0;
}

// The calling thread has taken over the processors' DPCs (a DpcsRunHere of its own lives).
thread_local bool tProcessorsTaken = false;

// While one lives, the calling thread runs the machine's DPCs itself whenever it settles the
// machine, if RunsDpcsHere allows it; an inner one on the same thread leaves it to the outer.
// Kept across a whole advance of the clock, so that no DPC thread wakes for a DPC a tick queues.
class DpcsRunHere {
public:
    DpcsRunHere() {
        if (tProcessorsTaken || OnKernelThread() || !RunsDpcsHere(internal::CurrentThread()->Tcb.counted)) return;
        std::unique_lock<std::mutex> lk(internal::K().lock);
        owner_ = tProcessorsTaken = internal::TakeProcessorsLocked(lk);
    }
    ~DpcsRunHere() {
        if (!owner_) return;
        std::lock_guard<std::mutex> lk(internal::K().lock);
        internal::GiveProcessorsBackLocked();
        tProcessorsTaken = false;
    }
    DpcsRunHere(const DpcsRunHere&) = delete;
    DpcsRunHere& operator=(const DpcsRunHere&) = delete;

private:
    bool owner_ = false;
};

}  // namespace

// Keeps the bare pointer, so the part must stay valid from here on. Registering it twice has no
// effect, and parts are reset and checked in the order they registered.
void RegisterMachinePart(MachinePart* part) {
    std::lock_guard<std::mutex> lk(AllParts().mutex);
    for (MachinePart* p : AllParts().list)
        if (p == part) return;
    AllParts().list.push_back(part);
}

void Machine::Boot(const BootOptions& options) {
    Shutdown();
    internal::Kernel& k = internal::K();
    uint64_t seed = options.randomSeed;
    // A non-empty KVSIM_SEED overrides the seed in the options. Base 0 accepts prefixes, so "0x10"
    // is 16; text that is no number gives 0, which turns random yields off.
    if (const char* env = std::getenv("KVSIM_SEED"); env != nullptr && *env != '\0')
        seed = std::strtoull(env, nullptr, 0);
    Verifier::SetEnabled(options.verifier);
    SetKernelCallHook({});
    ResetAll();
    {
        std::lock_guard<std::mutex> lk(k.lock);
        k.options = options;
        k.seed = seed;
        k.booted = true;
        k.tickerStop = false;
    }
    // Seeded before the processors and the ticker start, so their draws already follow this boot's
    // seed.
    gRandomState = seed;
    internal::StartProcessors(options.processors > 0 ? options.processors : 1);
    if (options.realTimeClock) k.ticker = std::thread(RunTicker);
}

void Machine::Shutdown() {
    internal::Kernel& k = internal::K();
    {
        std::lock_guard<std::mutex> lk(k.lock);
        if (!k.booted) return;
    }
    // The ticker goes first, so it delivers no tick while threads and processors are being
    // stopped. The machine counts as booted until all of them are gone.
    StopTicker();
    internal::StopSystemThreads();
    internal::StopProcessors();
    {
        std::lock_guard<std::mutex> lk(k.lock);
        k.booted = false;
    }
    ResetAll();
}

bool Machine::Booted() {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return internal::K().booted;
}

const BootOptions& Machine::Options() { return internal::K().options; }

uint64_t Machine::Seed() {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return internal::K().seed;
}

void Machine::AdvanceClock(LONGLONG duration) {
    if (duration < 0) return;
    internal::Kernel& k = internal::K();
    DpcsRunHere here;
    Settle();
    LONGLONG end = k.now + duration;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(k.lock);
            LONGLONG next = k.tickTime + k.interval;
            if (next > end) {
                if (k.now < end) k.now = end;
                break;
            }
            internal::TickLocked(next);
        }
        Settle();
    }
    Settle();
}

void Machine::AdvanceTicks(int ticks) {
    internal::Kernel& k = internal::K();
    DpcsRunHere here;
    Settle();
    for (int i = 0; i < ticks; ++i) {
        {
            std::lock_guard<std::mutex> lk(k.lock);
            internal::TickLocked(k.tickTime + k.interval);
        }
        Settle();
    }
}

LONGLONG Machine::Now() { return internal::K().now; }

ULONG Machine::ClockInterval() { return internal::K().interval; }

LONG Machine::TimerResolutionRequests() {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return LONG(internal::K().resolutionRequests.size());
}

void Machine::Settle() {
    if (OnKernelThread()) return;  // a DPC or system thread cannot wait for itself
    internal::Kernel& k = internal::K();
    // A counted test thread is not runnable while it waits here.
    const bool counted = internal::CurrentThread()->Tcb.counted;
    DpcsRunHere here;
    std::unique_lock<std::mutex> lk(k.lock);
    if (tProcessorsTaken) {
        internal::RunDpcsHereLocked(lk);
        return;
    }
    if (counted) {
        --k.runnable;
        k.progress.notify_all();
    }
    k.progress.wait(lk, [] { return internal::IdleLocked(); });
    if (counted) ++k.runnable;
}

size_t Machine::HostThreads() {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return internal::K().threads.size();
}

size_t Machine::ThreadObjects() {
    std::lock_guard<std::mutex> lk(internal::K().lock);
    return internal::ThreadObjectsLocked();
}

// Returns false if the action has not ended after maxTicks ticks. The limit works only while the
// action is blocked in a kernel wait, since Settle does not return as long as it is runnable.
bool Machine::RunWhileTimePasses(const std::function<void()>& action, int maxTicks) {
    internal::Kernel& k = internal::K();
    // Shared with the action's thread, which outlives this call when the action hangs.
    struct Run {
        std::function<void()> action;
        bool done = false;  // under the kernel lock
    };
    auto run = std::make_shared<Run>();
    run->action = action;
    {
        // Runnable from now on, so that no tick comes before the thread first waits.
        std::lock_guard<std::mutex> lk(k.lock);
        ++k.runnable;
    }
    std::thread thread([run, &k] {
        internal::CurrentThread()->Tcb.counted = true;
        run->action();
        std::lock_guard<std::mutex> lk(k.lock);
        run->done = true;
        --k.runnable;
        k.progress.notify_all();
    });
    for (int tick = 0;; ++tick) {
        Settle();
        {
            std::lock_guard<std::mutex> lk(k.lock);
            if (run->done) break;
        }
        // Checked before the tick: with maxTicks 3, completion is tested after 0, 1, 2 and 3
        // ticks.
        if (tick == maxTicks) {
            // The action goes on running after the return, so whatever it refers to must outlive
            // this call.
            thread.detach();
            return false;
        }
        AdvanceTicks(1);
    }
    thread.join();
    return true;
}

void Machine::RunAt(KIRQL irql, const std::function<void()>& fn) {
    KIRQL old = KfRaiseIrql(irql);
    fn();
    KeLowerIrql(old);
}

void Machine::RunOnSystemThread(const std::function<void()>& fn, Site site) {
    // Fault injection is off here, so a test that makes allocations fail still gets its thread.
    // The reference taken next keeps the thread object valid through the wait.
    HANDLE handle = internal::StartSystemThread(nullptr, nullptr, fn, site, false);
    PVOID thread = ReferenceThreadByHandle(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    DereferenceKernelObject(thread);
    CloseKernelHandle(handle);
}

void Machine::RunAsDpc(const std::function<void()>& fn, int processor, Site site) {
    // The DPC lives on this stack and its context points at the caller's function, so the flush
    // below must finish before returning.
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) { (*static_cast<const std::function<void()>*>(context))(); },
        const_cast<std::function<void()>*>(&fn), site);
    KeSetTargetProcessorDpc(&dpc, CHAR(processor));
    if (!KeInsertQueueDpc(&dpc, nullptr, nullptr)) return;
    KeFlushQueuedDpcs();
}

std::vector<std::string> Machine::CheckLeaks(bool report) {
    std::vector<std::string> leaks;
    for (MachinePart* part : PartList()) part->CheckLeaks(leaks);
    if (report)
        for (const std::string& line : leaks) ReportViolation(rule::kLeak, Site::current(), line);
    return leaks;
}

void Machine::YieldPoint() { internal::MaybeYield(); }

void Machine::SetKernelCallHook(KernelCallHook hook) {
    std::lock_guard<std::mutex> lk(gHookMutex);
    gKernelCallHook = hook ? std::make_shared<const KernelCallHook>(std::move(hook)) : nullptr;
    gHookSet.store(gKernelCallHook != nullptr, std::memory_order_release);
}

bool CheckFreedRange(const void* address, size_t size, bool report, Site site) {
    auto begin = reinterpret_cast<uintptr_t>(address);
    internal::Findings found;
    {
        std::lock_guard<std::mutex> lk(internal::K().lock);
        internal::CheckDpcRangeLocked(begin, begin + size, report, found);
        internal::CheckTimerRangeLocked(begin, begin + size, report, found);
        internal::CheckWaitedRangeLocked(begin, begin + size, report, found);
    }
    if (report)
        for (auto& [rule, detail] : found) ReportViolation(rule, site, detail);
    return !found.empty();
}

namespace internal {

void Kernel::Reset() {
    std::lock_guard<std::mutex> lk(lock);
    ResetClockLocked();
    waits.clear();
    dpcSites.clear();
    dpcSeq = 0;
    handles.clear();  // every earlier part has let go of the objects behind its handles
    stopping = false;
}

void Kernel::CheckLeaks(std::vector<std::string>& leaks) { CollectKernelLeaks(leaks); }

uint64_t RandomNext() {
    // splitmix64 over a shared counter: cheap and safe from any thread.
    return SplitMix64(gRandomState.fetch_add(kSplitMixStep, std::memory_order_relaxed) + kSplitMixStep);
}

void RunKernelCallHook(const char* call, const void* object) {
    if (!gHookSet.load(std::memory_order_acquire)) return;
    std::shared_ptr<const Machine::KernelCallHook> hook;
    {
        std::lock_guard<std::mutex> lk(gHookMutex);
        hook = gKernelCallHook;
    }
    if (hook) (*hook)(call, object);
}

void MaybeYield() {
    // Seed 0 means no random scheduling; with another seed about one call in four yields.
    if (K().seed == 0) return;
    if (RandomNext() % 4 == 0) std::this_thread::yield();
}

void CollectDriverRemnants(const void* driver, Findings& found) {
    CollectPoolOf(driver, found);
    Kernel& k = K();
    // Findings added under this lock allocate through the replaced operator new, which takes the
    // pool mutex. The order is therefore kernel lock first, pool mutex second; code holding the
    // pool mutex must not take this lock.
    std::lock_guard<std::mutex> lk(k.lock);
    CollectTimersOfLocked(driver, found);
    CollectDpcsOfLocked(driver, found);
    CollectThreadsOfLocked(driver, found);
}

void CollectKernelLeaks(std::vector<std::string>& leaks) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    CollectThreadLeaksLocked(leaks);
    char text[160];
    for (auto& [key, timer] : k.timerQueue) {
        std::snprintf(text, sizeof text, "timer %p still set (due at %" PRId64 ", DPC %p)",
                      static_cast<void*>(timer), int64_t(key.due), static_cast<void*>(timer->Dpc));
        leaks.push_back(text);
    }
    for (auto& p : k.processors)
        for (const QueuedDpc& q : p->queue) {
            std::snprintf(text, sizeof text, "DPC %p still queued on processor %d", static_cast<void*>(q.dpc),
                          p->index);
            leaks.push_back(text);
        }
    if (!k.resolutionRequests.empty())
        leaks.push_back(std::to_string(k.resolutionRequests.size()) +
                        " timer resolution request(s) not withdrawn (ExSetTimerResolution)");
}

}  // namespace internal
}  // namespace kvsim
