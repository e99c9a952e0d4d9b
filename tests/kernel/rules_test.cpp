// Every verifier rule of the kernel core: each row plants one violation and must see exactly
// that rule reported, with the process carrying on.
#include "kernel_test_util.h"
#include <thread>

#include "kvsim/pool.h"

namespace kvsim::test {
namespace {

struct Violation {
    const char* name;
    const char* rule;  // nullptr: a legal use that must report nothing
    std::function<void()> plant;
};

KEVENT* NewPoolEvent() {
    auto* event = static_cast<KEVENT*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), 'tvE1'));
    KeInitializeEvent(event, NotificationEvent, FALSE);
    return event;
}

void DpcRoutineStub(PKDPC, PVOID, PVOID, PVOID) {}

const Violation kViolations[] = {
    {"WaitWithTimeoutAtDispatch", "IRQL_NOT_LESS_OR_EQUAL",
     [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         LARGE_INTEGER timeout = Time(-kMs);
         Machine::RunAt(DISPATCH_LEVEL, [&] {
             EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
         });
     }},
    {"PollAtDispatchIsLegal", nullptr,
     [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, TRUE);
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
         Machine::RunAt(DISPATCH_LEVEL, [&] { KeReleaseSpinLockFromDpcLevel(&lock); });
     }},
    {"RaiseToLowerIrql", "IRQL_BAD_RAISE",
     [] { Machine::RunAt(DISPATCH_LEVEL, [] { EXPECT_EQ(KfRaiseIrql(PASSIVE_LEVEL), DISPATCH_LEVEL); }); }},
    {"LowerToHigherIrql", "IRQL_BAD_LOWER", [] {
         KeLowerIrql(DISPATCH_LEVEL);
         EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
     }},
    {"DpcReturnsAtRaisedIrql", "IRQL_NOT_RESTORED", [] { Machine::RunAsDpc([] { KfRaiseIrql(HIGH_LEVEL); }); }},
    {"ThreadReturnsAtRaisedIrql", "IRQL_NOT_RESTORED", [] { Machine::RunOnSystemThread([] { KfRaiseIrql(APC_LEVEL); }); }},
    {"DpcReturnsHoldingASpinLock", "SPINLOCK_HELD_ON_RETURN",
     [] {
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
         KeReleaseSpinLock(&lock, old);
     }},
    {"SpinLockReleasedByAnotherThread", "SPINLOCK_NOT_OWNER",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         std::atomic<int> stage{0};
         HANDLE owner = Spawn([&] {
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             stage = 1;
             while (stage != 2) std::this_thread::yield();
             KeReleaseSpinLock(&lock, old);
         });
         while (stage != 1) std::this_thread::yield();
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         EXPECT_FALSE(KeTestSpinLock(&lock)) << "still held by its owner";
         stage = 2;
         Join(owner);
     }},
    {"SpinLockNotHeld", "SPINLOCK_NOT_HELD",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KeRaiseIrqlToDpcLevel();
         KeReleaseSpinLock(&lock, old);
     }},
    {"SpinLockOrderCycle", "SPINLOCK_ORDER_CYCLE",
     [] {
         KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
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
    {"MutexReleasedByNonOwner", "MUTEX_NOT_OWNER",
     [] {
         KMUTEX mutex;
         KeInitializeMutex(&mutex, 0);
         KeReleaseMutex(&mutex, FALSE);
     }},
    {"PoolFreedTwice", "POOL_DOUBLE_FREE",
     [] {
         void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'tseT');
         ExFreePool(p);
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
         std::atomic<NTSTATUS> result{-1};
         HANDLE thread = Spawn([&] {
             LARGE_INTEGER timeout = Time(-10 * kMs);
             result = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
         });
         Machine::Settle();
         ExFreePool(event);
         Machine::AdvanceClock(kDefaultTick);
         EXPECT_EQ(result, STATUS_TIMEOUT);
         Join(thread);
     }},
    {"NullObject", "NULL_POINTER", [] { EXPECT_EQ(KeSetEvent(nullptr, 0, FALSE), 0); }},
    {"UninitialisedEvent", "BAD_OBJECT",
     [] {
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
         KEVENT events[4];
         PVOID objects[4];
         for (int i = 0; i < 4; ++i) {
             KeInitializeEvent(&events[i], NotificationEvent, TRUE);
             objects[i] = &events[i];
         }
         EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
                   STATUS_INVALID_PARAMETER);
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
    bool leakRow = v.rule != nullptr && std::string(v.rule) == "LEAK";
    if (v.rule != nullptr) Verifier::Get().Expect(v.rule);
    v.plant();
    Machine::Settle();
    if (leakRow) Machine::CheckLeaks(true);
    std::vector<std::string> expected;
    if (v.rule != nullptr) expected.push_back(v.rule);
    EXPECT_EQ(ReportedRules(), expected);
    // Each report names the line that broke the rule (the leak check names its own).
    if (leakRow) {
        SkipLeakCheck();
        return;
    }
    for (const Finding& f : Verifier::Get().Findings()) {
        EXPECT_NE(f.site.find("rules_test.cpp"), std::string::npos) << f.rule << " at " << f.site;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, RuleTest, testing::ValuesIn(kViolations),
                         [](const testing::TestParamInfo<Violation>& info) { return info.param.name; });

TEST(RuleDeathTest, BugCheckReportsAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(KeBugCheckEx(0xDEAD, 1, 2, 3, 4), "BUGCHECK at rules_test.cpp:[0-9]+.*KeBugCheckEx\\(0xDEAD");
}

}  // namespace
}  // namespace kvsim::test
