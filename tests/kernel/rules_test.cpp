// Every verifier rule of the kernel core: each row plants one violation and must see exactly
// that rule reported, with the process carrying on.
#include "kernel_test_util.h"
#include <cstring>
#include <thread>

#include "kvsim/pool.h"

namespace kvsim::test {
namespace {

// Commits one deliberate misuse of the kernel interface per table row and checks that the verifier
// reports the expected rule once and nothing else. RuleTest announces the rule, runs the row's
// `plant`, lets the machine settle and then compares the whole list of reports, so a row must
// clean up without breaking a second rule. Rows without a rule are legal uses that lie close to a
// violation. The quarantine tests then cover writes to freed pool, which are found only when the
// freed block is checked. Cases that end the process run as death tests.
struct Violation {
    const char* name;
    const char* rule;  // nullptr: a legal use that must report nothing
    std::function<void()> plant;
};

// The caller owns the block. Both rows that use it free it themselves, one during a wait and one
// before the event is set.
KEVENT* NewPoolEvent() {
    auto* event = static_cast<KEVENT*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), 'tvE1'));
    KeInitializeEvent(event, NotificationEvent, FALSE);
    return event;
}

// For rows where only the queueing of the DPC matters, not what it does.
void DpcRoutineStub(PKDPC, PVOID, PVOID, PVOID) {}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
const Violation kViolations[] = {
    {"WaitWithTimeoutAtDispatch", "IRQL_NOT_LESS_OR_EQUAL",
     [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         // A negative time is relative, here one millisecond from now. Being nonzero it asks for a
         // real wait, which is what DISPATCH_LEVEL forbids.
         LARGE_INTEGER timeout = Time(-kMs);
         Machine::RunAt(DISPATCH_LEVEL, [&] {
             EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
         });
     }},
    {"PollAtDispatchIsLegal", nullptr,
     [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, TRUE);
         // A zero timeout only polls and never blocks, so the same call is allowed at this level;
         // the event starts signalled, hence STATUS_SUCCESS.
         LARGE_INTEGER zero = Time(0);
         Machine::RunAt(DISPATCH_LEVEL, [&] {
             EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
         });
     }},
    {"PassiveOnlyRoutineAtApc", "IRQL_NOT_LESS_OR_EQUAL", [] { Machine::RunAt(APC_LEVEL, [] { KeFlushQueuedDpcs(); }); }},
    {"SpinLockAboveDispatch", "IRQL_NOT_LESS_OR_EQUAL",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // From HIGH_LEVEL, going to DISPATCH_LEVEL would lower the IRQL instead of raising it.
         Machine::RunAt(HIGH_LEVEL, [&] {
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             KeReleaseSpinLock(&lock, old);
         });
     }},
    {"AtDpcLevelFormBelowDispatch", "IRQL_NOT_GREATER_OR_EQUAL",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLockAtDpcLevel(&lock);
         // The release runs at the level it requires, so the acquire above is the only violation.
         Machine::RunAt(DISPATCH_LEVEL, [&] { KeReleaseSpinLockFromDpcLevel(&lock); });
     }},
    {"RaiseToLowerIrql", "IRQL_BAD_RAISE",
     [] { Machine::RunAt(DISPATCH_LEVEL, [] { EXPECT_EQ(KfRaiseIrql(PASSIVE_LEVEL), DISPATCH_LEVEL); }); }},
    {"LowerToHigherIrql", "IRQL_BAD_LOWER", [] {
         // The thread is at PASSIVE_LEVEL, so this "lower" would be a raise; the level must stay
         // where it was.
         KeLowerIrql(DISPATCH_LEVEL);
         EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
     }},
    {"DpcReturnsAtRaisedIrql", "IRQL_NOT_RESTORED", [] { Machine::RunAsDpc([] { KfRaiseIrql(HIGH_LEVEL); }); }},
    {"ThreadReturnsAtRaisedIrql", "IRQL_NOT_RESTORED", [] { Machine::RunOnSystemThread([] { KfRaiseIrql(APC_LEVEL); }); }},
    {"DpcReturnsHoldingASpinLock", "SPINLOCK_HELD_ON_RETURN",
     [] {
         // Static, so that the inner lambda can name it without a capture and the storage outlives
         // the row, which ends with the lock still held.
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         Machine::RunAsDpc([] { KeAcquireSpinLockAtDpcLevel(&lock); });
     }},
    {"PagedCodeAtDispatch", "PAGED_CODE_ABOVE_APC_LEVEL", [] { Machine::RunAt(DISPATCH_LEVEL, [] { PAGED_CODE(); }); }},
    {"PagedCodeAtApcIsLegal", nullptr, [] { Machine::RunAt(APC_LEVEL, [] { PAGED_CODE(); }); }},
    {"SpinLockRecursion", "SPINLOCK_RECURSION",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         KeAcquireSpinLockAtDpcLevel(&lock);  // would deadlock on Windows; reported here
         // One release is enough for both acquires, because the second was reported and did not
         // wait for the lock.
         KeReleaseSpinLock(&lock, old);
     }},
    {"SpinLockReleasedByAnotherThread", "SPINLOCK_NOT_OWNER",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Hands control back and forth: 1 means the owner holds the lock, 2 means the wrong
         // release has been tried. Without these steps the release could come before the acquire
         // or after the owner's own release, and another rule would be reported.
         std::atomic<int> stage{0};
         HANDLE owner = Spawn([&] {
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             stage = 1;
             while (stage != 2) std::this_thread::yield();
             KeReleaseSpinLock(&lock, old);
         });
         while (stage != 1) std::this_thread::yield();
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         // KeTestSpinLock returns TRUE for a free lock, so FALSE shows that the refused release
         // did not take the lock from its owner.
         EXPECT_FALSE(KeTestSpinLock(&lock)) << "still held by its owner";
         stage = 2;
         Join(owner);
     }},
    {"SpinLockNotHeld", "SPINLOCK_NOT_HELD",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Raising first makes the level correct for a release, so the missing acquire is the only
         // thing wrong.
         KIRQL old = KeRaiseIrqlToDpcLevel();
         KeReleaseSpinLock(&lock, old);
     }},
    {"SpinLockOrderCycle", "SPINLOCK_ORDER_CYCLE",
     [] {
         KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         // Taking b while holding a records the order a before b. Both locks are free again before
         // the DPC takes them the other way round, so nothing can deadlock here: the report comes
         // from the recorded orders alone.
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&a);
         KeAcquireSpinLockAtDpcLevel(&b);
         KeReleaseSpinLockFromDpcLevel(&b);
         KeReleaseSpinLock(&a, old);
         Machine::RunAsDpc([&] {  // the opposite order, on another thread
             KeAcquireSpinLockAtDpcLevel(&b);
             KeAcquireSpinLockAtDpcLevel(&a);
             KeReleaseSpinLockFromDpcLevel(&a);
             KeReleaseSpinLockFromDpcLevel(&b);
         });
     }},
    {"LowerBelowDispatchHoldingASpinLock", "IRQL_LOWERED_HOLDING_SPINLOCK",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         KeLowerIrql(old);  // reported here, not when the lock goes
         // The level is already `old` by now, so this release changes only the lock and must not
         // add a second report.
         KeReleaseSpinLock(&lock, old);
     }},
    {"ReleaseToAnotherIrqlThanAcquiredAt", "SPINLOCK_RELEASE_IRQL_MISMATCH",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         // The release goes to the level it was given, not to the one saved by the acquire, so the
         // row has to restore `old` itself afterwards.
         KeReleaseSpinLock(&lock, APC_LEVEL);
         EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
         KeLowerIrql(old);
     }},
    {"NestedSpinLocksReleasedInOrderAreLegal", nullptr,
     [] {
         KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KIRQL oldA = KeAcquireSpinLockRaiseToDpc(&a);
         // This acquire starts at DISPATCH_LEVEL, so oldB is DISPATCH_LEVEL and releasing b stays
         // there. Only the release of a goes back to the first level; releasing a first would
         // lower the IRQL while b is held.
         KIRQL oldB = KeAcquireSpinLockRaiseToDpc(&b);
         KeReleaseSpinLock(&b, oldB);
         KeReleaseSpinLock(&a, oldA);
     }},
    {"FastMutexOrderCycle", "MUTEX_ORDER_CYCLE",
     [] {
         // Static, so that the lambda for the other thread can use them without captures.
         static FAST_MUTEX a, b;
         ExInitializeFastMutex(&a);
         ExInitializeFastMutex(&b);
         ExAcquireFastMutex(&a);
         ExAcquireFastMutex(&b);
         ExReleaseFastMutex(&b);
         ExReleaseFastMutex(&a);
         Machine::RunOnSystemThread([] {  // the opposite order, on another thread
             ExAcquireFastMutex(&b);
             ExAcquireFastMutex(&a);
             ExReleaseFastMutex(&a);
             ExReleaseFastMutex(&b);
         });
     }},
    {"KernelMutexOrderCycle", "MUTEX_ORDER_CYCLE",
     [] {
         static KMUTEX a, b;
         KeInitializeMutex(&a, 0);
         KeInitializeMutex(&b, 0);
         // A null timeout waits without limit, and a satisfied wait makes the calling thread the
         // owner.
         auto take = [](KMUTEX* m) { KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr); };
         take(&a);
         take(&b);
         take(&b);  // recursion is legal for a kernel mutex and adds no order
         // Each successful wait needs its own release: b was taken twice, so the first release
         // leaves it owned.
         KeReleaseMutex(&b, FALSE);
         KeReleaseMutex(&b, FALSE);
         KeReleaseMutex(&a, FALSE);
         Machine::RunOnSystemThread([&] {
             take(&b);
             take(&a);
             KeReleaseMutex(&a, FALSE);
             KeReleaseMutex(&b, FALSE);
         });
     }},
    {"CriticalRegionLeftIsLegal", nullptr,
     [] {
         // The APC state belongs to a thread, so the row uses a thread of its own and checks the
         // state before and after leaving.
         Machine::RunOnSystemThread([] {
             KeEnterCriticalRegion();
             EXPECT_TRUE(KeAreApcsDisabled());
             KeLeaveCriticalRegion();
             EXPECT_FALSE(KeAreApcsDisabled());
         });
     }},
    {"ThreadReturnsInsideACriticalRegion", "CRITICAL_REGION_HELD_ON_RETURN",
     [] { Machine::RunOnSystemThread([] { KeEnterCriticalRegion(); }); }},
    {"LeaveCriticalRegionNotEntered", "CRITICAL_REGION_UNBALANCED", [] { KeLeaveCriticalRegion(); }},
    {"TimerResolutionAtDispatch", "IRQL_NOT_LESS_OR_EQUAL",
     [] {
         Machine::RunAt(DISPATCH_LEVEL, [] { ExSetTimerResolution(10000, TRUE); });
         // Gives up the resolution request back at the caller's level, where the call breaks no
         // rule.
         ExSetTimerResolution(0, FALSE);
     }},
    {"TimerInitializedWhileSet", "TIMER_INITIALIZED_WHILE_SET",
     [] {
         static KTIMER timer;
         KeInitializeTimer(&timer);
         KeSetTimer(&timer, Time(-kMs), nullptr);
         KeInitializeTimer(&timer);  // the set timer is cancelled, not left in the timer queue
         // A timer still in the queue could expire only if the clock moves, so the check below
         // needs this step to mean anything.
         Machine::AdvanceClock(2 * kDefaultTick);
         EXPECT_FALSE(KeReadStateTimer(&timer));
     }},
    {"DpcInitializedWhileQueued", "DPC_INITIALIZED_WHILE_QUEUED",
     [] {
         static KDPC dpc;
         static std::atomic<int> runs{0};
         // The counter is static and would keep its value if the test were repeated in the same
         // process.
         runs = 0;
         Machine::RunAsDpc(
             [] {  // processor 0 is busy with this DPC, so the new one stays queued
                 KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++runs; }, nullptr);
                 // Must name the same processor as the last argument of RunAsDpc. On another
                 // processor the DPC could run before it is initialised again.
                 KeSetTargetProcessorDpc(&dpc, 0);
                 KeInsertQueueDpc(&dpc, nullptr, nullptr);
                 KeInitializeDpc(&dpc, DpcRoutineStub, nullptr);
             },
             0);
         // Processor 0 is free again and works off its queue; the first routine, if still queued,
         // would bring the counter to 1.
         Machine::Settle();
         EXPECT_EQ(runs, 0) << "the re-initialised DPC left the queue";
     }},
    {"ZeroBytePool", "POOL_ZERO_BYTE_ALLOCATION",
     [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 0, 'oreZ'), 'oreZ'); }},
    {"MutexReleasedByNonOwner", "MUTEX_NOT_OWNER",
     [] {
         KMUTEX mutex;
         KeInitializeMutex(&mutex, 0);
         // The mutex starts out free and this thread never waited on it, so there is no owner to
         // release it.
         KeReleaseMutex(&mutex, FALSE);
     }},
    {"PoolFreedTwice", "POOL_DOUBLE_FREE",
     [] {
         void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'tseT');
         ExFreePool(p);
         // Nothing is allocated between the two frees, so the address cannot have been handed out
         // again.
         ExFreePool(p);
     }},
    {"PoolNeverAllocated", "POOL_BAD_FREE",
     [] {
         int local = 0;
         ExFreePool(&local);
     }},
    {"PoolTagMismatch", "POOL_TAG_MISMATCH",
     [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'AAAA'), 'BBBB'); }},
    {"FreedWhileDpcQueued", "FREED_QUEUED_DPC",
     [] {
         Machine::RunAsDpc(
             [] {  // processor 0 is busy with this DPC, so the new one stays queued
                 auto* dpc = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), 'cpD1'));
                 KeInitializeDpc(dpc, DpcRoutineStub, nullptr);
                 KeSetTargetProcessorDpc(dpc, 0);
                 KeInsertQueueDpc(dpc, nullptr, nullptr);
                 // Freed while the outer DPC still occupies processor 0. Once that returns, the
                 // queued DPC could run and leave the queue, and the free would be legal.
                 ExFreePool(dpc);
             },
             0);
     }},
    {"FreedWhileTimerSet", "FREED_SET_TIMER",
     [] {
         auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), 'miT1'));
         KeInitializeTimer(timer);
         KeSetTimer(timer, Time(-kMs), nullptr);
         ExFreePool(timer);
         Machine::AdvanceClock(2 * kDefaultTick);  // nothing touches the freed timer
     }},
    {"FreedWhileWaitedOn", "FREED_WAITED_OBJECT",
     [] {
         KEVENT* event = NewPoolEvent();
         // Starts with a value other than STATUS_TIMEOUT, so the check passes only after the wait
         // has returned.
         std::atomic<NTSTATUS> result{-1};
         HANDLE thread = Spawn([&] {
             LARGE_INTEGER timeout = Time(-10 * kMs);
             result = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
         });
         // Lets the thread get as far as its wait; if the free came first, the row would use a
         // freed event instead of freeing a waited one.
         Machine::Settle();
         ExFreePool(event);
         // The event is never set, so only the timeout can end the wait, and the freed block must
         // not get in its way.
         Machine::AdvanceClock(kDefaultTick);
         EXPECT_EQ(result, STATUS_TIMEOUT);
         Join(thread);
     }},
    {"NullObject", "NULL_POINTER", [] { EXPECT_EQ(KeSetEvent(nullptr, 0, FALSE), 0); }},
    {"UninitialisedEvent", "BAD_OBJECT",
     [] {
         // Zeroed memory is not an event: KeInitializeEvent has not run on it.
         KEVENT event{};
         KeSetEvent(&event, 0, FALSE);
     }},
    {"EventInFreedPool", "BAD_OBJECT",
     [] {
         KEVENT* event = NewPoolEvent();
         ExFreePool(event);
         KeSetEvent(event, 0, FALSE);
     }},
    {"TooManyObjectsForBuiltInWaitBlocks", "MAXIMUM_WAIT_OBJECTS_EXCEEDED",
     [] {
         // A thread has built-in wait blocks for three objects, so four is the smallest count that
         // needs an array from the caller.
         KEVENT events[4];
         PVOID objects[4];
         for (int i = 0; i < 4; ++i) {
             KeInitializeEvent(&events[i], NotificationEvent, TRUE);
             objects[i] = &events[i];
         }
         EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
                   STATUS_INVALID_PARAMETER);
         // With one block per object the same four events are legal. They are notification events,
         // so the wait leaves them signalled, and as all four are set it returns at once.
         KWAIT_BLOCK blocks[4];
         EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, blocks),
                   STATUS_WAIT_0);
     }},
    {"AssertionFailed", "ASSERTION_FAILED", [] { ASSERT(1 + 1 == 3); }},
    {"LeakAtTheEnd", "LEAK", [] { ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'kaeL'); }},
};

class RuleTest : public MachineTest, public testing::WithParamInterface<Violation> {};

TEST_P(RuleTest, ReportsExactlyThatRule) {
    const Violation& v = GetParam();
    // A leak shows only when outstanding blocks are looked for, so this row needs an extra step
    // that the others must not take.
    bool leakRow = v.rule != nullptr && std::string(v.rule) == "LEAK";
    if (v.rule != nullptr) Verifier::Get().Expect(v.rule);
    v.plant();
    // Some rows act through DPCs or other threads; their work has to finish before the reports are
    // read.
    Machine::Settle();
    if (leakRow) Machine::CheckLeaks(true);
    std::vector<std::string> expected;
    if (v.rule != nullptr) expected.push_back(v.rule);
    // Compares complete lists, so a rule reported twice fails just like a wrong or missing one.
    EXPECT_EQ(ReportedRules(), expected);
    // Each report names the line that broke the rule (the leak check names its own).
    if (leakRow) {
        // The row never frees its block and the leak has been reported above, so the fixture is
        // told not to check for it again.
        SkipLeakCheck();
        return;
    }
    for (const Finding& f : Verifier::Get().Findings()) {
        EXPECT_NE(f.site.find("rules_test.cpp"), std::string::npos) << f.rule << " at " << f.site;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, RuleTest, testing::ValuesIn(kViolations),
                         [](const testing::TestParamInfo<Violation>& info) { return info.param.name; });

// The tests that use it rely on the fixed size of 32 bytes and on the tag; the caller frees the
// block.
UCHAR* NewBlock(UCHAR fill) {
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'fAsU'));
    std::memset(p, fill, 32);
    return p;
}

class QuarantineTest : public MachineTest {
protected:
    void SetUp() override {
        // The macro returns from SetUp, so neither the base set-up nor the test body runs.
        if (pool::AsanWatchesQuarantine()) GTEST_SKIP() << "ASan reports the access itself (QuarantineDeathTest)";
        MachineTest::SetUp();
    }
};

TEST_F(QuarantineTest, WriteAfterFreeIsReportedWhenTheBlockLeaves) {
    UCHAR* p = NewBlock(0x11);
    ExFreePool(p);
    EXPECT_EQ(p[5], 0xF5) << "a read of freed pool sees the poison, never the old contents";
    Verifier::Get().Expect("POOL_USE_AFTER_FREE");
    // Any value other than the poison 0xF5 would do; the offset written here must appear in the
    // report's detail.
    p[5] = 0x11;
    // A stray write raises nothing by itself; it is found when the freed block is compared with
    // its poison, which this call forces.
    pool::CheckQuarantine();
    EXPECT_EQ(ReportedRules(), std::vector<std::string>{"POOL_USE_AFTER_FREE"});
    const Finding f = Verifier::Get().Findings().at(0);
    EXPECT_NE(f.site.find("rules_test.cpp"), std::string::npos) << "names the free: " << f.site;
    EXPECT_NE(f.detail.find("offset 5"), std::string::npos) << f.detail;
}

TEST_F(QuarantineTest, OldestBlocksLeaveWithoutBeingAsked) {
    UCHAR* first = NewBlock(0);
    ExFreePool(first);
    Verifier::Get().Expect("POOL_USE_AFTER_FREE");
    first[0] = 0;
    // Each round frees one more block, which pushes older ones out of quarantine, and a block is
    // checked as it leaves. The loop stops at the first report; if 5000 rounds bring none, the
    // comparison below fails.
    for (int i = 0; i < 5000 && ReportedRules().empty(); ++i) ExFreePool(NewBlock(0));
    EXPECT_EQ(ReportedRules(), std::vector<std::string>{"POOL_USE_AFTER_FREE"});
}

TEST_F(QuarantineTest, UntouchedFreedBlocksReportNothing) {
    for (int i = 0; i < 100; ++i) ExFreePool(NewBlock(UCHAR(i)));
    // Takes a block through operator new and delete as well, so that this way into quarantine is
    // also shown to report nothing.
    delete new (NonPagedPoolNx, 'wenC') int(7);
    pool::CheckQuarantine();
    EXPECT_TRUE(ReportedRules().empty());
}

TEST(QuarantineDeathTest, UnderAsanTheAccessItselfIsReported) {
    if (!pool::AsanWatchesQuarantine()) GTEST_SKIP() << "without ASan the quarantine check reports (QuarantineTest)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain TEST has no fixture to boot the machine, so the statement does it inside the child
    // process. The volatile pointer keeps the compiler from dropping a read whose result is not
    // used.
    EXPECT_DEATH(
        {
            Machine::Boot();
            volatile UCHAR* p = NewBlock(0);
            ExFreePool(const_cast<UCHAR*>(p));
            (void)p[1];
        },
        "use-after-poison");
}

TEST(RuleDeathTest, BugCheckReportsAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line number is matched as any digits, so moving this test does not break it.
    EXPECT_DEATH(KeBugCheckEx(0xDEAD, 1, 2, 3, 4), "BUGCHECK at rules_test.cpp:[0-9]+.*KeBugCheckEx\\(0xDEAD");
}

}  // namespace
}  // namespace kvsim::test
