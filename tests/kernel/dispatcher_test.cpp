// Events, waits and system threads: the Windows behaviour the driver's worker thread and its
// stop/restart handshake rely on.
#include <mutex>
#include <vector>

#include "kernel_test_util.h"
#include "kvsim/pool.h"

namespace kvsim::test {
namespace {

class DispatcherTest : public MachineTest {};

// Starts `n` system threads that each wait once on `object` and then count themselves.
std::vector<HANDLE> StartWaiters(int n, PVOID object, std::atomic<int>& woke) {
    std::vector<HANDLE> threads;
    for (int i = 0; i < n; ++i)
        threads.push_back(Spawn([object, &woke] {
            EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            ++woke;
        }));
    return threads;
}

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woke{0};
    auto threads = StartWaiters(3, &event, woke);
    // Lets the threads reach their wait first; otherwise a count of 0 might only mean that they
    // had not started.
    Machine::Settle();
    EXPECT_EQ(woke, 0);
    // KeSetEvent and KeResetEvent return the previous state, hence 0 here and 1 for the reset
    // below.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    Machine::Settle();
    EXPECT_EQ(woke, 3);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    for (HANDLE h : threads) Join(h);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSignalAndResets) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woke{0};
    auto threads = StartWaiters(3, &event, woke);
    Machine::Settle();
    // Settling after each signal matters: this event type holds only one signal, so setting it
    // twice before a waiter consumed it would count once.
    for (int signal = 1; signal <= 3; ++signal) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        Machine::Settle();
        EXPECT_EQ(woke, signal);
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "a satisfied wait resets the event";
    }
    // With no waiter the signal stays until one wait consumes it.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // A zero timeout polls without blocking. The first wait consumes the stored signal, so the
    // second finds none.
    LARGE_INTEGER zero = Time(0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    for (HANDLE h : threads) Join(h);
}

TEST_F(DispatcherTest, WaitAnyReturnsThePositionOfTheSatisfyingObject) {
    // With events 1 and 2 signalled, the wait takes the lowest position and returns STATUS_WAIT_1.
    // Event 1 is reset and event 2 keeps its signal, so the states end as 0, 0, 1.
    struct Case {
        std::vector<int> signalled;
        NTSTATUS result;
        std::vector<LONG> statesAfter;  // synchronization events: only the satisfying one resets
    };
    const Case cases[] = {
        {{0}, STATUS_WAIT_0, {0, 0, 0}},
        {{2}, STATUS_WAIT_2, {0, 0, 0}},
        {{1, 2}, STATUS_WAIT_1, {0, 0, 1}},
        {{}, STATUS_TIMEOUT, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        KEVENT events[3];
        PVOID objects[3];
        for (int i = 0; i < 3; ++i) {
            KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
            objects[i] = &events[i];
        }
        for (int i : c.signalled) KeSetEvent(&events[i], 0, FALSE);
        LARGE_INTEGER zero = Time(0);
        // The last argument may be null because three objects still fit the wait blocks built into
        // the thread.
        EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
                  c.result);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(KeReadStateEvent(&events[i]), c.statesAfter[i]) << i;
    }
}

TEST_F(DispatcherTest, WaitAllWakesOnlyWhenEveryObjectIsSignalled) {
    // The two event types differ so that the end of the test can show that a satisfied WaitAll
    // resets only the synchronization event.
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    // The value -1 means that the wait has not returned yet.
    std::atomic<NTSTATUS> result{-1};
    HANDLE thread = Spawn([&] {
        PVOID objects[2] = {&a, &b};
        result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    KeSetEvent(&a, 0, FALSE);
    Machine::Settle();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a WaitAll consumes nothing until it is satisfied";
    KeSetEvent(&b, 0, FALSE);
    Join(thread);
    EXPECT_EQ(result, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 1);
}

TEST_F(DispatcherTest, WorkerLoopHandlesEachSignalOnceInOrderOfTheWaitList) {
    // The driver's worker: stop, restart-out, restart-in in one WaitAny on built-in wait blocks.
    KEVENT stop, outRestart, inRestart;
    KeInitializeEvent(&stop, SynchronizationEvent, FALSE);
    KeInitializeEvent(&outRestart, SynchronizationEvent, FALSE);
    KeInitializeEvent(&inRestart, SynchronizationEvent, FALSE);
    std::mutex mutex;
    std::vector<NTSTATUS> handled;
    HANDLE thread = Spawn([&] {
        KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
        // Position decides both the returned status and the priority among signalled events, so
        // stop comes first and ends the loop with STATUS_WAIT_0.
        PVOID objects[THREAD_WAIT_OBJECTS] = {&stop, &outRestart, &inRestart};
        for (;;) {
            NTSTATUS s = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                  nullptr);
            std::lock_guard<std::mutex> lk(mutex);
            handled.push_back(s);
            if (s == STATUS_WAIT_0) break;
        }
    });
    // The worker must already be waiting. If both restart events were set before it waited, the
    // list order would win and the first result would be 1 instead of 2.
    Machine::Settle();
    // This satisfies the pending wait at once and gives STATUS_WAIT_2. The signal on outRestart
    // then satisfies the same thread's next wait with STATUS_WAIT_1.
    KeSetEvent(&inRestart, 0, FALSE);
    KeSetEvent(&outRestart, 0, FALSE);
    Machine::Settle();
    KeSetEvent(&outRestart, 0, FALSE);
    // The worker has to consume this signal before stop is set, or stop would win by position and
    // the second restart would be lost.
    Machine::Settle();
    KeSetEvent(&stop, 0, FALSE);
    // After the join nothing else writes to handled, so it can be read without the mutex.
    Join(thread);
    // A signal to a waiting thread satisfies its wait at once, with that event's position.
    std::vector<NTSTATUS> expected = {STATUS_WAIT_2, STATUS_WAIT_1, STATUS_WAIT_1, STATUS_WAIT_0};
    EXPECT_EQ(handled, expected);
}

TEST_F(DispatcherTest, TimeoutsElapseInVirtualTimeAtClockTicks) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{-1};
    std::atomic<NTSTATUS> delayed{-1};
    HANDLE waiter = Spawn([&] {
        // A negative time is relative to now; a positive one would be an absolute time.
        LARGE_INTEGER timeout = Time(-20 * kMs);
        result = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    });
    HANDLE sleeper = Spawn([&] {
        LARGE_INTEGER interval = Time(-20 * kMs);
        delayed = KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    Machine::AdvanceClock(kDefaultTick);  // 15.625 ms: not yet
    EXPECT_EQ(result, -1);
    EXPECT_EQ(delayed, -1);
    Machine::AdvanceClock(kDefaultTick);  // 31.25 ms: the first tick past 20 ms
    EXPECT_EQ(result, STATUS_TIMEOUT);
    // A full delay counts as success, whereas a wait that runs out of time reports STATUS_TIMEOUT.
    EXPECT_EQ(delayed, STATUS_SUCCESS);
    Join(waiter);
    Join(sleeper);
}

TEST_F(DispatcherTest, SystemThreadStartsAtPassiveLevelAndItsObjectSignalsItsEnd) {
    std::atomic<int> irql{-1};
    std::atomic<PKTHREAD> self{nullptr};
    HANDLE handle = Spawn([&] {
        irql = KeGetCurrentIrql();
        self = KeGetCurrentThread();
        // The call returns the previous priority, so 8 is what the new thread started with.
        EXPECT_EQ(KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY), 8);
        EXPECT_EQ(KeQueryPriorityThread(KeGetCurrentThread()), LOW_REALTIME_PRIORITY);
    });
    // The reference keeps the thread object valid after the thread ends, independently of the
    // handle. Each is given up separately below.
    PVOID object = ReferenceThreadByHandle(handle);
    ASSERT_NE(object, nullptr);
    // A thread object becomes signalled when its thread ends, so the values the thread stored can
    // be read from here on.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(irql, PASSIVE_LEVEL);
    EXPECT_EQ(self.load(), object);
    EXPECT_NE(KeGetCurrentThread(), nullptr);
    EXPECT_NE(KeGetCurrentThread(), object);
    EXPECT_TRUE(DereferenceKernelObject(object));
    EXPECT_TRUE(CloseKernelHandle(handle));
    EXPECT_FALSE(CloseKernelHandle(handle)) << "a handle closes once";
    EXPECT_EQ(ReferenceThreadByHandle(handle), nullptr);
}

TEST_F(DispatcherTest, PsTerminateSystemThreadEndsOnlyASystemThread) {
    std::atomic<bool> after{false};
    HANDLE handle = nullptr;
    // The start routine is a plain function pointer, so the lambda cannot capture; the static
    // pointer gives it access to the local flag.
    static std::atomic<bool>* afterFlag;
    afterFlag = &after;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID) {
                                       // Does not return in a system thread, so the flag stays
                                       // false. The test's own thread is not one, and the same
                                       // call there returns an error.
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                       *afterFlag = true;
                                   },
                                   nullptr),
              STATUS_SUCCESS);
    Join(handle);
    EXPECT_FALSE(after);
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST_F(DispatcherTest, ThreadCreationFailsUnderFaultInjection) {
    pool::FailTag(pool::kThreadTag);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // Cleared at once, so that thread creation works again for whatever runs next.
    pool::ClearFaults();
}

TEST_F(DispatcherTest, ShutdownEndsAThreadStillWaitingAndTheLeakCheckNamesIt) {
    // The test leaves a thread and its handle behind on purpose, which the fixture's own check
    // would report as a failure.
    SkipLeakCheck();
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    // Must stay directly above the creation call, because the leak report is expected to name that
    // call's line.
    int line = __LINE__ + 1;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); },
                                   &never),
              STATUS_SUCCESS);
    // The thread should be blocked in its wait before the leaks are listed. It is then reported
    // first as a running thread and second as an open handle.
    Machine::Settle();
    auto leaks = Machine::CheckLeaks(false);
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_NE(leaks[0].find("system thread still running"), std::string::npos);
    EXPECT_NE(leaks[1].find("thread handle not closed"), std::string::npos);
    EXPECT_NE(leaks[0].find("dispatcher_test.cpp:" + std::to_string(line)), std::string::npos) << leaks[0];
    Machine::Shutdown();  // must return: the waiting thread ends
}

TEST_F(DispatcherTest, KernelMutexIsOwnedAndRecursive) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner can take the mutex again without blocking, but two acquisitions need two releases.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<NTSTATUS> other{-1};
    HANDLE thread = Spawn([&] { other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); });
    Machine::Settle();
    // Ownership drops from two to one, so the other thread goes on waiting; only the second
    // release lets it in.
    KeReleaseMutex(&mutex, FALSE);
    Machine::Settle();
    EXPECT_EQ(other, -1) << "still owned once";
    KeReleaseMutex(&mutex, FALSE);
    Machine::Settle();
    EXPECT_EQ(other, STATUS_SUCCESS);
    Join(thread);
}

TEST_F(DispatcherTest, FastMutexRunsItsOwnerAtApcLevel) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // Starts as neither TRUE nor FALSE, so reading FALSE later proves that the attempt really ran.
    std::atomic<BOOLEAN> tried{2};
    // The attempt runs on another thread because a fast mutex is not recursive and its owner must
    // not try to take it again.
    Machine::RunOnSystemThread([&] { tried = ExTryToAcquireFastMutex(&mutex); });
    EXPECT_EQ(tried, FALSE);
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The mutex is free now, so the attempt succeeds, and like any acquisition it needs its own
    // release.
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

}  // namespace
}  // namespace kvsim::test
