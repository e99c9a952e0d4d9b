// DPCs and timers in virtual time: queue order, flushing, expiry at the next tick for both clock
// intervals (the recovery timer's 800 us due time), absolute and periodic timers, cancelling.
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_test_util.h"

namespace kvsim::test {
namespace {

// Records the runs of DPCs: which one, at what IRQL, on which processor, at what time.
struct Recorder {
    struct Run {
        int id;
        KIRQL irql;
        ULONG processor;
        ULONGLONG time;
    };
    // DPCs on the two processors may append at the same moment, so `runs` is changed only under
    // this lock. Tests that read `runs` directly do it without the lock, after the clock advance
    // or settle that ran the DPCs.
    std::mutex mutex;
    std::vector<Run> runs;
    // Copies the ids in run order under the lock, so one vector comparison checks both the order
    // and the number of runs.
    std::vector<int> Ids() {
        std::lock_guard<std::mutex> lk(mutex);
        std::vector<int> ids;
        for (const Run& r : runs) ids.push_back(r.id);
        return ids;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lk(mutex);
        return runs.size();
    }
};

// A DPC that logs its own run. Its own address is the DPC context, so it must not move or go out
// of scope while the DPC is queued or a timer may still queue it.
struct RecordedDpc {
    KDPC dpc;
    Recorder* recorder;
    int id;
    void Init(Recorder* r, int i) {
        recorder = r;
        id = i;
        KeInitializeDpc(&dpc, &Routine, this);
    }
    static void Routine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<RecordedDpc*>(context);
        std::lock_guard<std::mutex> lk(self->recorder->mutex);
        self->recorder->runs.push_back(
            {self->id, KeGetCurrentIrql(), KeGetCurrentProcessorNumber(), KeQueryInterruptTime()});
    }
};

class DpcTest : public MachineTest {};

TEST_F(DpcTest, DpcsRunAtDispatchLevelInQueueOrderOnTheirProcessor) {
    Recorder recorder;
    RecordedDpc dpcs[6];
    for (int i = 0; i < 6; ++i) {
        dpcs[i].Init(&recorder, i);
        // Targets alternate: DPCs 0, 2 and 4 go to processor 0, and 1, 3 and 5 to processor 1.
        KeSetTargetProcessorDpc(&dpcs[i].dpc, CHAR(i % 2));
    }
    for (auto& d : dpcs) EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    Machine::Settle();
    ASSERT_EQ(recorder.Count(), 6u);
    // The two processors run side by side, so the global order is not fixed. Splitting the runs by
    // processor leaves only the order inside one queue to be checked.
    std::vector<int> onProcessor[2];
    for (const auto& run : recorder.runs) {
        EXPECT_EQ(run.irql, DISPATCH_LEVEL);
        EXPECT_EQ(run.processor, ULONG(run.id % 2));
        onProcessor[run.processor].push_back(run.id);
    }
    EXPECT_EQ(onProcessor[0], (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(onProcessor[1], (std::vector<int>{1, 3, 5}));
}

TEST_F(DpcTest, RemovedDpcDoesNotRunAndFlushWaitsForEarlierDpcs) {
    Recorder recorder;
    RecordedDpc removed, later;
    removed.Init(&recorder, 1);
    later.Init(&recorder, 2);
    // A DPC on processor 0 queues two more behind itself, so they are still queued when it
    // removes one of them.
    std::atomic<BOOLEAN> secondInsert{TRUE}, removedResult{FALSE}, secondRemove{TRUE};
    Machine::RunAsDpc([&] {
        KeSetTargetProcessorDpc(&removed.dpc, 0);
        KeSetTargetProcessorDpc(&later.dpc, 0);
        KeInsertQueueDpc(&removed.dpc, nullptr, nullptr);
        KeInsertQueueDpc(&later.dpc, nullptr, nullptr);
        // `later` is still queued here, because this DPC occupies processor 0, so the insert
        // returns FALSE and must not produce a second run.
        secondInsert = KeInsertQueueDpc(&later.dpc, nullptr, nullptr);
        removedResult = KeRemoveQueueDpc(&removed.dpc);
        secondRemove = KeRemoveQueueDpc(&removed.dpc);
    }, 0);
    // Both recorded DPCs target processor 0, where they can run only after the lambda returns.
    // Without the flush the checks could read the recorder too early.
    KeFlushQueuedDpcs();
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{2}));
    // The three flags started at the opposite of what is expected here, so a lambda that never ran
    // would fail these checks.
    EXPECT_FALSE(secondInsert) << "a queued DPC is not queued twice";
    EXPECT_TRUE(removedResult);
    EXPECT_FALSE(secondRemove);
}

// Timers, run once with the default clock interval and once with 1 ms requested.
class TimerTest : public MachineTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        if (GetParam()) {
            // The request is in 100-ns units, so 10000 is 1 ms; the call returns the interval now
            // in force.
            EXPECT_EQ(ExSetTimerResolution(10000, TRUE), ULONG(kFineTick));
        }
        tick_ = GetParam() ? kFineTick : kDefaultTick;
        ASSERT_EQ(Machine::ClockInterval(), ULONG(tick_));
    }
    // Withdraws the request made in SetUp before the base class tears down. A request still held
    // changes the clock interval and is listed by Machine::CheckLeaks.
    void TearDown() override {
        if (GetParam()) {
            EXPECT_EQ(ExSetTimerResolution(0, FALSE), ULONG(kDefaultTick));
        }
        MachineTest::TearDown();
    }
    // The clock interval under test in 100-ns units, 156250 or 10000. The tests express due times
    // and advances in it, so the same body serves both parameters.
    LONGLONG tick_ = 0;
};

TEST_P(TimerTest, RelativeDueTimeShorterThanATickFiresAtTheNextTick) {
    Recorder recorder;
    RecordedDpc dpc;
    dpc.Init(&recorder, 0);
    KTIMER timer;
    KeInitializeTimer(&timer);
    // A negative due time is relative to now. The result is FALSE because the timer was not
    // already set.
    EXPECT_FALSE(KeSetTimer(&timer, Time(-8000), &dpc.dpc));  // 800 us
    // Stops one unit short of the tick, at 156249 or 9999. The 8000 units have passed in both
    // cases, yet nothing may fire, since timers expire only on a tick.
    Machine::AdvanceClock(tick_ - 1);
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    Machine::AdvanceClock(1);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.runs[0].time, ULONGLONG(tick_));
    EXPECT_TRUE(KeReadStateTimer(&timer));
    Machine::AdvanceClock(5 * tick_);
    EXPECT_EQ(recorder.Count(), 1u) << "a one-shot timer fires once";
}

TEST_P(TimerTest, RearmingFromItsDpcFiresOncePerTick) {
    // The recovery timer's pattern: the DPC sets the timer again with the same 800 us.
    struct Rearm {
        KTIMER timer;
        KDPC dpc;
        std::atomic<int> runs{0};
        std::atomic<bool> armed{true};
    } r;
    KeInitializeTimer(&r.timer);
    KeInitializeDpc(
        &r.dpc,
        [](PKDPC dpc, PVOID context, PVOID, PVOID) {
            auto* self = static_cast<Rearm*>(context);
            ++self->runs;
            // The DPC has left the queue by the time its routine runs, so the same DPC can be
            // handed to the timer again. Clearing `armed` ends the cycle.
            if (self->armed) KeSetTimer(&self->timer, Time(-8000), dpc);
        },
        &r);
    KeSetTimer(&r.timer, Time(-8000), &r.dpc);
    // Each run sets a due time 8000 units after its tick, which falls before the next tick. The
    // timer therefore fires exactly once on each of the 100 ticks, even within one long advance.
    Machine::AdvanceClock(100 * tick_);
    EXPECT_EQ(r.runs, 100);
    r.armed = false;
    // The hundredth run set the timer once more, so the cancel still finds it set.
    EXPECT_TRUE(KeCancelTimer(&r.timer));
    // `r` lives on this stack frame, so no queued DPC may still point at it when the test returns.
    KeFlushQueuedDpcs();
}

TEST_P(TimerTest, AbsoluteDueTimeFiresAtTheFirstTickAtOrAfterIt) {
    Recorder recorder;
    RecordedDpc dpc;
    dpc.Init(&recorder, 0);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Three and a half ticks. With the 1 ms clock that is 35000, between the ticks at 30000 and
    // 40000, so the timer has to fire at 40000.
    LONGLONG due = 3 * tick_ + tick_ / 2;
    // A positive due time is an absolute system time, which is why the current time is added.
    KeSetTimer(&timer, Time(now.QuadPart + due), &dpc.dpc);
    Machine::AdvanceClock(3 * tick_);
    EXPECT_EQ(recorder.Count(), 0u);
    Machine::AdvanceClock(tick_);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.runs[0].time, ULONGLONG(4 * tick_));
}

TEST_P(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    Recorder recorder;
    RecordedDpc dpc;
    dpc.Init(&recorder, 0);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    // Integer division drops the fraction: 4 default ticks are 62.5 ms and become 62, while 4 fine
    // ticks are exactly 4 ms. The shorter period still lands on every fourth tick: 625000 + 620000
    // = 1245000 is first reached by the tick at 1250000.
    LONG periodMs = LONG(4 * tick_ / kMs);
    KeSetTimerEx(&timer, Time(-4 * tick_), periodMs, &dpc.dpc);
    // Thirteen ticks cover the runs at ticks 4, 8 and 12 and stop short of the one at 16.
    Machine::AdvanceClock(13 * tick_);
    ASSERT_EQ(recorder.Count(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(recorder.runs[i].time, ULONGLONG((i + 1) * 4 * tick_));
    // A periodic timer stays set after it expires, so the cancel returns TRUE even after three
    // runs.
    EXPECT_TRUE(KeCancelTimer(&timer));
    Machine::AdvanceClock(8 * tick_);
    EXPECT_EQ(recorder.Count(), 3u);
}

TEST_P(TimerTest, TimersDueAtOneTickExpireInDueTimeOrder) {
    Recorder recorder;
    RecordedDpc dpcs[3];
    KTIMER timers[3];
    // With the 1 ms clock these are 5000, 2500 and 7500 units from now. All fall before the first
    // tick, and sorting them gives timers 1, 0, 2, which differs from the order of setting.
    const LONGLONG due[3] = {-tick_ / 2, -tick_ / 4, -tick_ * 3 / 4};
    for (int i = 0; i < 3; ++i) {
        dpcs[i].Init(&recorder, i);
        // One shared queue keeps the expiry order visible; on different processors the DPCs could
        // run in either order.
        KeSetTargetProcessorDpc(&dpcs[i].dpc, 0);
        KeInitializeTimer(&timers[i]);
        KeSetTimer(&timers[i], Time(due[i]), &dpcs[i].dpc);
    }
    Machine::AdvanceClock(tick_);
    EXPECT_EQ(recorder.Ids(), (std::vector<int>{1, 0, 2}));
}

TEST_P(TimerTest, CancelReportsWhetherTheTimerWasStillSet) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeCancelTimer(&timer)) << "never set";
    EXPECT_FALSE(KeSetTimer(&timer, Time(-2 * tick_), nullptr));
    EXPECT_TRUE(KeSetTimer(&timer, Time(-2 * tick_), nullptr)) << "setting a set timer resets it";
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Goes past the due time of two ticks, so a cancel that had no effect would show as a
    // signalled timer.
    Machine::AdvanceClock(3 * tick_);
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "a cancelled timer does not expire";
    KeSetTimer(&timer, Time(-tick_), nullptr);
    Machine::AdvanceClock(tick_);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)) << "expired already";
}

TEST_P(TimerTest, ThreadsWaitOnTimersAsDispatcherObjects) {
    KTIMER notification, synchronization;
    KeInitializeTimerEx(&notification, NotificationTimer);
    KeInitializeTimerEx(&synchronization, SynchronizationTimer);
    std::atomic<int> woke{0};
    std::vector<HANDLE> threads;
    // Two threads wait on each timer, to tell apart a timer that wakes every waiter from one that
    // wakes a single waiter.
    for (PKTIMER t : {&notification, &notification, &synchronization, &synchronization})
        threads.push_back(Spawn([t, &woke] {
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
            ++woke;
        }));
    KeSetTimer(&notification, Time(-tick_), nullptr);
    KeSetTimer(&synchronization, Time(-tick_), nullptr);
    Machine::AdvanceClock(tick_);
    EXPECT_EQ(woke, 3) << "both notification waiters, one synchronization waiter";
    EXPECT_TRUE(KeReadStateTimer(&notification));
    // The one satisfied wait reset the synchronization timer, while the notification timer stays
    // signalled.
    EXPECT_FALSE(KeReadStateTimer(&synchronization));
    // Releases the last waiter. It waits without a timeout, so the Join below would otherwise
    // never return.
    KeSetTimer(&synchronization, Time(-tick_), nullptr);
    Machine::AdvanceClock(tick_);
    EXPECT_EQ(woke, 4);
    for (HANDLE h : threads) Join(h);
}

INSTANTIATE_TEST_SUITE_P(ClockIntervals, TimerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             // GoogleTest puts this into the test name, where only letters, digits
                             // and underscores are allowed.
                             return info.param ? "OneMillisecond" : "Default15625us";
                         });

TEST_F(DpcTest, TimerResolutionRequestsAreCounted) {
    EXPECT_EQ(Machine::ClockInterval(), ULONG(kDefaultTick));
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), ULONG(kFineTick));
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), ULONG(kFineTick));
    // Two requests were made, so the first withdrawal leaves the 1 ms interval in force and the
    // second restores the default.
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), ULONG(kFineTick)) << "one request is left";
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), ULONG(kDefaultTick));
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), ULONG(kDefaultTick)) << "an unmatched withdrawal changes nothing";
    EXPECT_EQ(ExSetTimerResolution(50000, TRUE), ULONG(kDefaultTick)) << "only 1 ms or finer switches";
    EXPECT_EQ(Machine::TimerResolutionRequests(), 1);
    // The 5 ms request was counted although it did not change the interval, so it needs its own
    // withdrawal.
    ExSetTimerResolution(0, FALSE);
}

TEST_F(DpcTest, ClockReadsTheLastTickAndSystemTimeFollowsIt) {
    // Reaches 206250, past the tick at 156250 but not the one at 312500. The interrupt time stays
    // at the tick, while Machine::Now gives the exact position.
    Machine::AdvanceClock(kDefaultTick + 5 * kMs);
    EXPECT_EQ(KeQueryInterruptTime(), ULONGLONG(kDefaultTick));
    EXPECT_EQ(Machine::Now(), kDefaultTick + 5 * kMs);
    LARGE_INTEGER a, b, ticks;
    KeQuerySystemTime(&a);
    // Now at 362500, so just the second tick has passed: system time moves by one whole tick and
    // the tick count is 2.
    Machine::AdvanceClock(kDefaultTick);
    KeQuerySystemTime(&b);
    EXPECT_EQ(b.QuadPart - a.QuadPart, kDefaultTick);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 2);
    EXPECT_EQ(KeQueryTimeIncrement(), ULONG(kDefaultTick));
}

TEST_F(DpcTest, TickCountCountsDefaultTicksWhateverTheTimerResolution) {
    struct Step {
        bool fine;         // a 1 ms resolution request is active during the step
        LONGLONG advance;
    };
    const Step steps[] = {
        {false, kDefaultTick}, {true, 3 * kMs}, {true, 20 * kMs}, {true, kDefaultTick}, {false, 2 * kDefaultTick},
        {true, 1 * kMs},
    };
    for (const Step& step : steps) {
        // The request is held for this step only, so the interval switches back and forth between
        // steps and the request count stays balanced.
        if (step.fine) ExSetTimerResolution(10000, TRUE);
        Machine::AdvanceClock(step.advance);
        if (step.fine) ExSetTimerResolution(0, FALSE);
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        SCOPED_TRACE(testing::Message() << "at " << KeQueryInterruptTime());
        const LONGLONG elapsed = static_cast<LONGLONG>(KeQueryInterruptTime());
        // The count is the number of whole default ticks in the interrupt time. At 400000 it would
        // be 2, because 312500 <= 400000 < 468750; the two checks below state these bounds through
        // KeQueryTimeIncrement.
        EXPECT_EQ(ticks.QuadPart, elapsed / kDefaultTick);
        EXPECT_LE(ticks.QuadPart * KeQueryTimeIncrement(), elapsed);
        EXPECT_GT((ticks.QuadPart + 1) * KeQueryTimeIncrement(), elapsed);
    }
}

// Who runs the DPCs a tick queues. In order (no seed, no kernel-call hook) the thread advancing
// the clock runs them itself, as their processor's DPC thread, and is itself again afterwards;
// under a seed, or with a hook that may hold a DPC until that thread goes on, they run on the
// DPC threads, so they still interleave with it.
struct HostThreadOfDpcs {
    KTIMER timer;
    KDPC dpc;  // on processor 1; queues `child` with no target processor
    KDPC child;
    // A default id belongs to no thread, so it also tells whether the DPC ran at all.
    std::thread::id ranOn;
    KIRQL irql = PASSIVE_LEVEL;
    // No test expects processor 99, so a DPC that never ran cannot pass the processor checks.
    ULONG processor = 99;
    ULONG childProcessor = 99;
    PKTHREAD thread = nullptr;
    // Arms the timer and advances one default tick, which is past the 8000 units. Callers read the
    // fields straight afterwards, so they rely on both DPCs having finished when AdvanceClock
    // returns.
    void Start() {
        KeInitializeTimer(&timer);
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* self = static_cast<HostThreadOfDpcs*>(context);
                self->ranOn = std::this_thread::get_id();
                self->irql = KeGetCurrentIrql();
                self->processor = KeGetCurrentProcessorNumber();
                self->thread = KeGetCurrentThread();
                KeInsertQueueDpc(&self->child, nullptr, nullptr);
            },
            this);
        KeSetTargetProcessorDpc(&dpc, 1);
        KeInitializeDpc(
            &child,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                static_cast<HostThreadOfDpcs*>(context)->childProcessor = KeGetCurrentProcessorNumber();
            },
            this);
        KeSetTimer(&timer, Time(-8000), &dpc);
        Machine::AdvanceClock(kDefaultTick);
    }
};

TEST_F(DpcTest, InOrderTheThreadAdvancingTheClockRunsTheDpcsAsTheirProcessor) {
    // Taken before the clock moves, to show below that the DPC saw another current thread and that
    // this one was restored.
    PKTHREAD self = KeGetCurrentThread();
    HostThreadOfDpcs d;
    d.Start();
    EXPECT_EQ(d.ranOn, std::this_thread::get_id()) << "no hand-off to a DPC thread";
    EXPECT_EQ(d.irql, DISPATCH_LEVEL);
    EXPECT_EQ(d.processor, 1u);
    EXPECT_EQ(d.childProcessor, 1u) << "a DPC queued from a DPC goes to that DPC's processor";
    EXPECT_NE(d.thread, self) << "the DPC runs as its processor's thread";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the advancing thread is back at its own IRQL";
    EXPECT_EQ(KeGetCurrentThread(), self);
    EXPECT_EQ(ReportedRules(), std::vector<std::string>{});
}

class SeededDpcTest : public SeededMachineTest<7> {};

TEST_F(SeededDpcTest, UnderASeedDpcsStillRunOnTheDpcThreads) {
    HostThreadOfDpcs d;
    d.Start();
    EXPECT_NE(d.ranOn, std::this_thread::get_id());
    // The check above would also hold for an id that was never set; this one proves that the DPC
    // ran.
    EXPECT_NE(d.ranOn, std::thread::id());
    EXPECT_EQ(d.irql, DISPATCH_LEVEL);
    EXPECT_EQ(d.processor, 1u);
    EXPECT_EQ(d.childProcessor, 1u);
}

TEST_F(DpcTest, WithAKernelCallHookDpcsRunOnTheDpcThreads) {
    // The hook does nothing; its mere presence moves the DPCs to their own threads.
    Machine::SetKernelCallHook([](const char*, const void*) {});
    HostThreadOfDpcs d;
    d.Start();
    Machine::SetKernelCallHook({});
    EXPECT_NE(d.ranOn, std::this_thread::get_id());
    EXPECT_NE(d.ranOn, std::thread::id());
    EXPECT_EQ(d.processor, 1u);
}

}  // namespace
}  // namespace kvsim::test
