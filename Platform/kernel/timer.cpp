// The clock and kernel timers. Virtual time moves in clock ticks; the interval is 15.625 ms, or
// 1 ms while a timer resolution request asks for it. The interrupt time reads the time of the
// last tick, as on Windows, and relative due times count from it. A timer expires at the first
// tick at or after its due time: it is signalled and its DPC queued, in due-time order.
#include <algorithm>
#include <cstdio>

#include "kernel_internal.h"

namespace kvsim::internal {

namespace {

// Both intervals are in units of 100 ns, like every time kept here: 156250 is 15.625 ms and 10000
// is 1 ms.
constexpr ULONG kDefaultInterval = 156250;
constexpr ULONG kFineInterval = 10000;
// The size in the dispatcher header counts 32-bit words, not bytes.
constexpr UCHAR kTimerSize = sizeof(KTIMER) / sizeof(LONG);

// A NULL timer is handed on as a null header, so no member address is formed from it. A header
// that passes but carries a type other than the two timer types is reported here.
bool ValidTimer(PKTIMER timer, const char* routine, const Site& site) {
    if (!ValidHeader(timer ? &timer->Header : nullptr, routine, site)) return false;
    if (timer->Header.Type == TimerNotificationObject || timer->Header.Type == TimerSynchronizationObject)
        return true;
    ReportViolation(rule::kBadObject, site, std::string(routine) + " on an object that is not a timer");
    return false;
}

// A few spare nodes cover the timers set again from their own DPCs; more would only hold memory.
constexpr size_t kSpareTimerNodes = 64;

// Does nothing for a timer that is not queued, so callers need not check first. The timer sits in
// two maps, timerQueue by key and timerKeys by address, and both entries must go together.
void RemoveTimerLocked(PKTIMER timer) {
    Kernel& k = K();
    auto it = k.timerKeys.find(timer);
    if (it == k.timerKeys.end()) return;
    // The queue entry goes first because its key is read through `it`, which the next line gives
    // up.
    auto queued = k.timerQueue.extract(it->second);
    auto keyed = k.timerKeys.extract(it);
    // The two spare lists grow and shrink in step, so the size of one speaks for both. Beyond the
    // limit the extracted nodes are freed on return.
    if (k.spareQueueNodes.size() < kSpareTimerNodes) {
        k.spareQueueNodes.push_back(std::move(queued));
        k.spareKeyNodes.push_back(std::move(keyed));
    }
    timer->Header.Inserted = 0;
}

// The timer must not be queued already: timerKeys would keep its old entry while timerQueue gained
// a second one that RemoveTimerLocked could not find. Callers remove it first.
void InsertTimerLocked(PKTIMER timer, LONGLONG due) {
    Kernel& k = K();
    // Each insertion takes a new sequence number, so timers due at the same time still get
    // different keys.
    TimerKey key{due, ++k.timerSeq};
    if (k.spareQueueNodes.empty()) {
        k.timerQueue.emplace(key, timer);
        k.timerKeys.emplace(timer, key);
    } else {
        auto queued = std::move(k.spareQueueNodes.back());
        auto keyed = std::move(k.spareKeyNodes.back());
        k.spareQueueNodes.pop_back();
        k.spareKeyNodes.pop_back();
        // A map key can be changed only while its node is outside the map, which is why the spare
        // nodes are filled in before they are inserted.
        queued.key() = key;
        queued.mapped() = timer;
        keyed.key() = timer;
        keyed.mapped() = key;
        k.timerQueue.insert(std::move(queued));
        k.timerKeys.insert(std::move(keyed));
    }
    // Holds the absolute due time, even when the caller gave a relative one; TickLocked counts the
    // next period from it.
    timer->DueTime.QuadPart = ULONGLONG(due);
    timer->Header.Inserted = 1;
}

// One request of 10000 or less is enough for the 1 ms interval. A request for 50000 alone leaves
// the default 156250.
void UpdateIntervalLocked() {
    Kernel& k = K();
    bool fine = std::any_of(k.resolutionRequests.begin(), k.resolutionRequests.end(),
                            [](ULONG r) { return r <= kFineInterval; });
    k.interval = fine ? kFineInterval : kDefaultInterval;
}

}  // namespace

// Empties the maps without touching the timer objects they point to.
void ResetClockLocked() {
    Kernel& k = K();
    k.now = 0;
    k.tickTime = 0;
    k.resolutionRequests.clear();
    k.interval = kDefaultInterval;
    k.timerQueue.clear();
    k.timerKeys.clear();
    k.timerDrivers.clear();
}

void TickLocked(LONGLONG tickTime) {
    Kernel& k = K();
    k.tickTime = tickTime;
    // The precise clock may already be past this tick, and it must not go back.
    if (k.now < tickTime) k.now = tickTime;
    // The vector lives in the kernel state so that its capacity is reused from tick to tick.
    std::vector<PKTIMER>& due = k.expiring;
    due.clear();
    // All due timers are taken out before any is set again. A periodic timer whose next due time
    // is also past therefore expires once in this tick and not over and over.
    while (!k.timerQueue.empty() && k.timerQueue.begin()->first.due <= tickTime) {
        PKTIMER timer = k.timerQueue.begin()->second;
        RemoveTimerLocked(timer);
        due.push_back(timer);
    }
    for (PKTIMER timer : due) {
        timer->Header.SignalState = 1;
        // The period is in milliseconds and counts from the old due time, not from the tick, so
        // lateness does not add up: due at 100000 with a period of 20, a timer expires at tick
        // 156250 and is next due at 300000. Widening before the multiplication keeps long periods
        // from overflowing 32 bits.
        if (timer->Period != 0) InsertTimerLocked(timer, LONGLONG(timer->DueTime.QuadPart) + LONGLONG(timer->Period) * 10000);
        // The DPC gets the tick time as its two system arguments, low 32 bits first and then the
        // high part.
        if (timer->Dpc != nullptr)
            QueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(ULONGLONG(tickTime) & 0xFFFFFFFF)),
                           reinterpret_cast<PVOID>(ULONG_PTR(ULONGLONG(tickTime) >> 32)));
    }
    // Waiters are woken once, after the whole batch has been signalled, and timeouts are handled
    // after that.
    WakeWaitersLocked();
    ExpireWaitsLocked(tickTime);
}

// Looks for set timers that start in [begin, end). With `unhook` they are also taken off the
// queue, which writes to their headers, so the memory must still be accessible.
void CheckTimerRangeLocked(uintptr_t begin, uintptr_t end, bool unhook, Findings& found) {
    Kernel& k = K();
    // Collected first because RemoveTimerLocked erases from the map this loop walks.
    std::vector<PKTIMER> hit;
    for (auto& [timer, key] : k.timerKeys) {
        auto a = reinterpret_cast<uintptr_t>(timer);
        if (a >= begin && a < end) hit.push_back(timer);
    }
    for (PKTIMER timer : hit) {
        found.emplace_back(rule::kFreedTimer, "freed memory holds a set timer");
        if (unhook) RemoveTimerLocked(timer);
    }
}

// A timer counts as the driver's if the driver set it last or if its DPC belongs to the driver.
// Leftover timerDrivers entries of timers no longer set do no harm, as only queued timers are
// looked at.
void CollectTimersOfLocked(const void* driver, Findings& found) {
    Kernel& k = K();
    std::vector<PKTIMER> hit;
    for (auto& [timer, key] : k.timerKeys) {
        auto setter = k.timerDrivers.find(timer);
        if ((setter != k.timerDrivers.end() && setter->second == driver) ||
            (timer->Dpc != nullptr && DpcOfDriverLocked(timer->Dpc, driver)))
            hit.push_back(timer);
    }
    for (PKTIMER timer : hit) {
        char text[96];
        std::snprintf(text, sizeof text, "timer %p still set, DPC %p (it is cancelled)", static_cast<void*>(timer),
                      static_cast<void*>(timer->Dpc));
        found.emplace_back(rule::kTimerAtUnload, text);
        RemoveTimerLocked(timer);
    }
}

}  // namespace kvsim::internal

using namespace kvsim::internal;
namespace rule = kvsim::rule;
using kvsim::ReportViolation;

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type, kvsim::Site site) {
    if (Timer == nullptr) {
        ReportViolation(rule::kNullPointer, site, "KeInitializeTimer with a NULL timer");
        return;
    }
    IrqlAbove(DISPATCH_LEVEL, "KeInitializeTimer", site);
    bool wasSet = false;
    {
        std::lock_guard<std::mutex> lk(K().lock);
        // The queue is searched by address because the header of a timer being initialized may
        // hold anything.
        if (K().timerKeys.count(Timer)) {
            RemoveTimerLocked(Timer);
            wasSet = true;
        }
    }
    // Reported once the lock has been dropped.
    if (wasSet)
        ReportViolation(rule::kTimerInitializedWhileSet, site,
                        "KeInitializeTimer on a timer that is set (it is cancelled)");
    InitHeader(&Timer->Header, Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject,
               kTimerSize, 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer, kvsim::Site site) { KeInitializeTimerEx(Timer, NotificationTimer, site); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeSetTimer", site);
    if (!ValidTimer(Timer, "KeSetTimer", site)) return FALSE;
    // After the report the timer is set as a one-shot.
    if (Period < 0) {
        ReportViolation(rule::kBadObject, site, "KeSetTimerEx with a negative period");
        Period = 0;
    }
    RunKernelCallHook("KeSetTimer", Timer);
    MaybeYield();
    Kernel& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    // Must be read before the removal, which clears the flag.
    BOOLEAN wasSet = Timer->Header.Inserted ? TRUE : FALSE;
    RemoveTimerLocked(Timer);
    // A negative due time is relative: -100000 (10 ms) at tick time 156250 gives 256250, so with
    // the default interval it expires at tick 312500. A positive one is system time, moved to the
    // interrupt time scale, and a moment before the epoch becomes 0.
    LONGLONG due = DueTime.QuadPart < 0 ? k.tickTime - DueTime.QuadPart
                                        : std::max<LONGLONG>(0, DueTime.QuadPart - kSystemEpoch);
    // Zero means due at once, which is the next tick processed.
    if (DueTime.QuadPart == 0) due = k.tickTime;
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = ULONG(Period);
    InsertTimerLocked(Timer, due);
    k.timerDrivers[Timer] = DriverContext();
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc, kvsim::Site site) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc, site);
}

BOOLEAN KeCancelTimer(PKTIMER Timer, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeCancelTimer", site);
    if (!ValidTimer(Timer, "KeCancelTimer", site)) return FALSE;
    std::lock_guard<std::mutex> lk(K().lock);
    // The signal state is left as it is, so a timer that has expired stays signalled after a
    // cancel.
    BOOLEAN wasSet = Timer->Header.Inserted ? TRUE : FALSE;
    RemoveTimerLocked(Timer);
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer, kvsim::Site site) {
    IrqlAbove(DISPATCH_LEVEL, "KeReadStateTimer", site);
    if (!ValidTimer(Timer, "KeReadStateTimer", site)) return FALSE;
    std::lock_guard<std::mutex> lk(K().lock);
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}

ULONGLONG KeQueryInterruptTime() { return ULONGLONG(K().tickTime.load()); }

// The time stamp equals the returned time because KeQueryPerformanceCounter counts the same 100 ns
// units.
ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp) {
    ULONGLONG now = ULONGLONG(K().now.load());
    if (QpcTimeStamp != nullptr) *QpcTimeStamp = now;
    return now;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    if (CurrentTime != nullptr) CurrentTime->QuadPart = kSystemEpoch + K().tickTime.load();
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    if (CurrentTime != nullptr) CurrentTime->QuadPart = kSystemEpoch + K().now.load();
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    if (TickCount == nullptr) return;
    // Ticks of the default interval whatever the timer resolution, as on Windows: the count
    // times KeQueryTimeIncrement() is the time elapsed (only timers see the finer ticks).
    TickCount->QuadPart = K().tickTime.load() / kDefaultInterval;
}

ULONG KeQueryTimeIncrement() { return kDefaultInterval; }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    // 10 MHz, one count for each 100 ns of virtual time.
    if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = K().now.load();
    return counter;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, kvsim::Site site) {
    IrqlAbove(APC_LEVEL, "ExSetTimerResolution", site);
    Kernel& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    if (SetResolution) {
        k.resolutionRequests.push_back(DesiredTime);
    } else if (!k.resolutionRequests.empty()) {
        k.resolutionRequests.erase(k.resolutionRequests.begin());
    }
    UpdateIntervalLocked();
    // The caller gets the interval now in force, which need not be the one asked for: a request
    // for 5000 gives 10000.
    return k.interval;
}
