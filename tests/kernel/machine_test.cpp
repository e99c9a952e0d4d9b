// The machine's test controls: settling across threads and DPCs, the leak check's lines, and
// seeded random scheduling.
#include <set>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "kvsim/machine_part.h"

namespace kvsim::test {
namespace {

class MachineControlTest : public MachineTest {};

// Two parts that log their resets; the device part still holds a pool block, which it frees as
// it resets (as a device's reset does).
std::vector<std::string>& ResetLog() {
    static std::vector<std::string> log;
    return log;
}
struct LoggingDevicePart final : public SingletonPart<LoggingDevicePart> {
    void Reset() override {
        ResetLog().push_back("device");
        if (block != nullptr) ExFreePoolWithTag(block, 'tseT');
        block = nullptr;
    }
    void* block = nullptr;
};
struct LoggingUserPart final : public SingletonPart<LoggingUserPart, PartStage::UserMode> {
    void Reset() override { ResetLog().push_back("user"); }
};

TEST_F(MachineControlTest, PartsResetStageByStageWhateverOrderTheyWereFirstUsedIn) {
    LoggingDevicePart::Get().block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'tseT');
    LoggingUserPart::Get();
    ResetLog().clear();
    const BootOptions options = Machine::Options();
    Machine::Shutdown();
    // User mode first, the device part next: its free reaches a pool that still knows the block
    // (no POOL_BAD_FREE), and the machine holds nothing after.
    EXPECT_EQ(ResetLog(), (std::vector<std::string>{"user", "device"}));
    EXPECT_TRUE(Machine::CheckLeaks(false).empty());
    Machine::Boot(options);
}

TEST_F(MachineControlTest, SettleWaitsForChainsOfDpcsAndThreadWakeUps) {
    // thread waits -> DPC signals -> thread queues the DPC again and waits ... five rounds.
    struct Chain {
        KEVENT event;
        KDPC dpc;
        std::atomic<int> rounds{0};
    } chain;
    KeInitializeEvent(&chain.event, SynchronizationEvent, FALSE);
    KeInitializeDpc(
        &chain.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { KeSetEvent(&static_cast<Chain*>(c)->event, 0, FALSE); },
        &chain);
    HANDLE thread = Spawn([&] {
        for (int i = 0; i < 5; ++i) {
            KeInsertQueueDpc(&chain.dpc, nullptr, nullptr);
            KeWaitForSingleObject(&chain.event, Executive, KernelMode, FALSE, nullptr);
            ++chain.rounds;
        }
    });
    Machine::Settle();
    EXPECT_EQ(chain.rounds, 5);
    Join(thread);
}

TEST_F(MachineControlTest, TimePassesOnlyWhileTheRequestWaitsAndUntilItEnds) {
    // The request sets a timer five ticks ahead, waits for it, then a DPC chain finishes it.
    KTIMER timer;
    KeInitializeTimer(&timer);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    const LONGLONG start = Machine::Now();
    LONGLONG woke = 0;
    ASSERT_TRUE(Machine::RunWhileTimePasses(
        [&] {
            KeSetTimer(&timer, Time(-5 * LONGLONG(Machine::ClockInterval())), nullptr);
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            woke = Machine::Now();
            Machine::RunAsDpc([&] { KeSetEvent(&event, 0, FALSE); });
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        100));
    // Five ticks and not one more: none passed while the request ran, only while it waited.
    EXPECT_EQ(woke - start, 5 * LONGLONG(Machine::ClockInterval()));
    EXPECT_EQ(Machine::Now(), woke);

    // A wait that time does not end: false after the ticks allowed, the request left waiting.
    KeClearEvent(&event);
    EXPECT_FALSE(Machine::RunWhileTimePasses(
        [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }, 3));
    EXPECT_EQ(Machine::Now(), woke + 3 * LONGLONG(Machine::ClockInterval()));
    KeSetEvent(&event, 0, FALSE);
    Machine::Settle();  // waits for the released request to end
}

TEST_F(MachineControlTest, EndedSystemThreadsAreJoinedAndForgottenAsNewOnesStart) {
    // Each host thread keeps its stack mapped until joined, and each thread object its memory
    // until freed: a long run must hold neither for every thread it ever started.
    const size_t before = Machine::HostThreads();
    for (int i = 0; i < 200; ++i) Machine::RunOnSystemThread([] {});
    EXPECT_LE(Machine::HostThreads(), before + 1);
    for (int i = 0; i < 2000; ++i) Machine::RunOnSystemThread([] {});
    EXPECT_LE(Machine::HostThreads(), before + 1);
    EXPECT_LE(Machine::ThreadObjects(), 1100u);
}

TEST_F(MachineControlTest, LeakCheckListsTimersQueuedDpcsAndResolutionRequests) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Time(-kMs), nullptr);
    ExSetTimerResolution(10000, TRUE);
    KDPC queued;
    KeInitializeDpc(&queued, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    KeSetTargetProcessorDpc(&queued, 1);
    std::vector<std::string> leaks;
    Machine::RunAsDpc(
        [&] {
            KeInsertQueueDpc(&queued, nullptr, nullptr);
            leaks = Machine::CheckLeaks(false);
        },
        1);
    ASSERT_EQ(leaks.size(), 3u);
    EXPECT_NE(leaks[0].find("still set"), std::string::npos) << leaks[0];
    EXPECT_NE(leaks[1].find("still queued on processor 1"), std::string::npos) << leaks[1];
    EXPECT_NE(leaks[2].find("timer resolution"), std::string::npos) << leaks[2];
    KeCancelTimer(&timer);
    ExSetTimerResolution(0, FALSE);
    Machine::Settle();
    EXPECT_TRUE(Machine::CheckLeaks(false).empty());
}

class RandomSchedulingTest : public SeededMachineTest<42> {};

TEST_F(RandomSchedulingTest, UntargetedDpcsGoToRandomProcessors) {
    EXPECT_NE(Machine::Seed(), 0u);
    struct Seen {
        std::mutex mutex;
        std::set<ULONG> processors;
    } seen;
    KDPC dpcs[64];
    for (KDPC& dpc : dpcs) {
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                auto* s = static_cast<Seen*>(c);
                std::lock_guard<std::mutex> lk(s->mutex);
                s->processors.insert(KeGetCurrentProcessorNumber());
            },
            &seen);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.processors, (std::set<ULONG>{0, 1}));
}

}  // namespace
}  // namespace kvsim::test

namespace kvsim::test {
namespace {

class RealTimeClockTest : public MachineTest {
protected:
    BootOptions Options() const override {
        BootOptions options;
        options.realTimeClock = true;
        return options;
    }
};

TEST_F(RealTimeClockTest, TickerAdvancesTheClockWithoutTheTest) {
    ExSetTimerResolution(10000, TRUE);  // 1 ms ticks keep the wait short
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Time(-8000), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(KeQueryInterruptTime(), ULONGLONG(kFineTick));
    ExSetTimerResolution(0, FALSE);
}

}  // namespace
}  // namespace kvsim::test
