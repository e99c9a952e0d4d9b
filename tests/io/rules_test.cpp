// Every rule of the I/O, object and registry routines: the violation is planted and exactly that
// rule is reported, and the process goes on.
#include <atomic>
#include <optional>
#include <thread>

#include "io_fixture.h"
#include "kvsim/machine.h"
#include "kvsim/pool.h"

using kvsim::Machine;
using kvsim::Verifier;

namespace iotest {
namespace {

// Breaks the rules of the kernel routines on purpose and checks what the Verifier records. A test
// announces a rule with Expect, commits the violation, and then has ExpectOnly compare the
// findings, by way of this function, with that single rule and reset the Verifier for the next
// step. The fixture supplies a lower device whose mode decides how it treats an IRP, and Send
// passes it one. Since the process goes on after a violation, the tests also clean up: they
// complete held IRPs and release what was left behind.
std::vector<std::string> ReportedRules() {
    std::vector<std::string> rules;
    for (const auto& f : Verifier::Get().Findings()) rules.push_back(f.rule);
    return rules;
}

class RulesTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        lower = CreateLowerDevice(&lowerDriver);
    }
    void TearDown() override {
        DeleteLowerDevice(lowerDriver, lower);
        IoTest::TearDown();
    }
    // Sends an IRP of the test's own to the lower device; its routine keeps it.
    PIRP Send() {
        // One stack location is enough, because the lower device is the only one that the IRP
        // passes through.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = 0x220003;
        // Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion there, so the IRP stays
        // the test's and has to be freed with IoFreeIrp. The three TRUE flags make the routine run
        // on success, error and cancellation alike.
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
            TRUE, TRUE);
        IoCallDriver(lower, irp);
        return irp;
    }
    void ExpectOnly(const char* rule) {
        // Compares the whole list, so a second finding fails the check just as a missing one does.
        EXPECT_EQ(ReportedRules(), std::vector<std::string>{rule});
        EXPECT_TRUE(Verifier::Get().UnmetExpectations().empty());
        // Clears findings and expectations, which lets one test plant several violations in a row.
        Verifier::Get().Reset();
    }
    PDRIVER_OBJECT lowerDriver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
};

TEST_F(RulesTest, DriverMistakesInDispatchAreReportedWithTheDevicesLastIrps) {
    const struct {
        LowerMode mode;
        const char* rule;
    } cases[] = {
        {LowerMode::CompleteTwice, "IRP_COMPLETED_TWICE"},
        {LowerMode::CompleteWithCancelSet, "IRP_COMPLETED_WITH_CANCEL_ROUTINE"},
        {LowerMode::MarkedNotPending, "PENDING_MARKED_NOT_RETURNED"},
        {LowerMode::PendingNotMarked, "PENDING_NOT_MARKED"},
        {LowerMode::CompleteWithPending, "IRP_COMPLETED_WITH_STATUS_PENDING"},
        {LowerMode::CompleteUnderSpinLock, "SPINLOCK_HELD_ACROSS_CALL"},
        {LowerMode::RaiseAndReturn, "IRQL_NOT_RESTORED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Lower().mode = c.mode;
        Verifier::Get().Expect(c.rule);
        PIRP irp = Send();
        // One of the modes returns with the IRQL still raised. It is brought back down before the
        // completion, the checks and the next case.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeLowerIrql(PASSIVE_LEVEL);
        // Some modes keep the IRP. It has to be completed before IoFreeIrp below, which would
        // otherwise report an IRP still in use.
        if (PIRP held = TakeHeld()) {
            held->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(held, IO_NO_INCREMENT);
        }
        auto findings = Verifier::Get().Findings();
        ASSERT_FALSE(findings.empty());
        // The finding has to carry the device's recent IRPs, among them the request that Send
        // built with its control code. The IRQL rule is exempt from this check.
        if (std::string(c.rule) != "IRQL_NOT_RESTORED") {
            EXPECT_NE(findings[0].history.find("IRP_MJ_INTERNAL_DEVICE_CONTROL minor 0x00 code 0x00220003"),
                      std::string::npos)
                << findings[0].history;
        }
        ExpectOnly(c.rule);
        IoFreeIrp(irp);
    }
}

TEST_F(RulesTest, SpinLockHeldAcrossIoCallDriver) {
    // The lower device pends the IRP correctly, so the lock held by the caller is the only rule
    // broken.
    Lower().mode = LowerMode::Pend;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    Verifier::Get().Expect("SPINLOCK_HELD_ACROSS_CALL");
    PIRP irp = Send();
    // Released before the held IRP is completed, since completing under a spin lock would be
    // reported under the same rule.
    KeReleaseSpinLock(&lock, irql);
    ExpectOnly("SPINLOCK_HELD_ACROSS_CALL");
    PIRP held = TakeHeld();
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

TEST_F(RulesTest, PassiveLevelRoutinesCalledAtDispatchLevel) {
    UNICODE_STRING link = Name(L"\\DosDevices\\KvRule");
    UNICODE_STRING target = Name(L"\\Device\\KvRule");
    PDEVICE_OBJECT created = nullptr;
    HANDLE key = nullptr;
    // These routines require PASSIVE_LEVEL. The captured variables receive what the calls create,
    // so that it can be released after the loop.
    const std::function<void()> calls[] = {
        [&] { IoCreateDevice(lowerDriver, 0, &target, FILE_DEVICE_UNKNOWN, 0, FALSE, &created); },
        [&] { IoCreateSymbolicLink(&link, &target); },
        [&] {
            UNICODE_STRING path = Name(L"\\Registry\\Machine\\Software");
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
            ZwOpenKey(&key, KEY_READ, &oa);
        },
    };
    for (const auto& call : calls) {
        Verifier::Get().Expect("IRQL_NOT_LESS_OR_EQUAL");
        Machine::RunAt(DISPATCH_LEVEL, call);
        ExpectOnly("IRQL_NOT_LESS_OR_EQUAL");
    }
    // The reports did not stop the calls: the link, the device and the key handle were all made
    // and have to be released.
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(created);
    ZwClose(key);
}

TEST_F(RulesTest, IrpMisuseIsReportedAndLeavesTheIrpAlone) {
    Lower().mode = LowerMode::Pend;
    PIRP irp = Send();
    // Two reports are due, one for freeing and one for reusing an IRP that the lower device still
    // holds.
    Verifier::Get().Expect("IRP_FREED_WHILE_IN_USE", 2);
    IoFreeIrp(irp);
    IoReuseIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(ReportedRules(), (std::vector<std::string>{"IRP_FREED_WHILE_IN_USE", "IRP_FREED_WHILE_IN_USE"}));
    Verifier::Get().Reset();
    // Neither call touched the IRP, so it can still be completed and freed in the normal way.
    PIRP held = TakeHeld();
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    IoFreeIrp(irp);

    // 256 bytes of readable memory, so the pointer is refused because no IRP is known there and
    // not because of a bad address.
    ULONG64 notAnIrp[32] = {};
    // One report each for the foreign pointer, the null pointer and the IRP that was already
    // freed.
    Verifier::Get().Expect("IRP_UNKNOWN", 3);
    IoFreeIrp(reinterpret_cast<PIRP>(notAnIrp));
    EXPECT_EQ(IoCallDriver(lower, nullptr), STATUS_INVALID_PARAMETER);
    IoFreeIrp(irp);  // freed already
    EXPECT_EQ(ReportedRules(), (std::vector<std::string>{"IRP_UNKNOWN", "IRP_UNKNOWN", "IRP_UNKNOWN"}));
    Verifier::Get().Reset();

    PIRP small = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(small);  // the owner took the only location for itself
    // The IRP had a single location and the test has moved onto it, so none is left for the lower
    // device. IoCallDriver refuses the call and does not step past the end of the stack.
    Verifier::Get().Expect("NO_MORE_IRP_STACK_LOCATIONS");
    EXPECT_EQ(IoCallDriver(lower, small), STATUS_INVALID_PARAMETER);
    ExpectOnly("NO_MORE_IRP_STACK_LOCATIONS");
    IoFreeIrp(small);
}

TEST_F(RulesTest, ReferencesOfUnknownOrDestroyedObjects) {
    int notAnObject = 0;
    Verifier::Get().Expect("OBJECT_UNKNOWN");
    // A result of 0 means that no reference was taken.
    EXPECT_EQ(ObReferenceObject(&notAnObject), 0);
    ExpectOnly("OBJECT_UNKNOWN");

    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    IoDeleteDevice(device);  // its only reference: the object is gone
    // A destroyed object is still told apart from an address that never was one: referencing it
    // gives a rule of its own, not OBJECT_UNKNOWN as above.
    Verifier::Get().Expect("OBJECT_REFERENCE_FROM_ZERO");
    EXPECT_EQ(ObReferenceObject(device), 0);
    ExpectOnly("OBJECT_REFERENCE_FROM_ZERO");
    // For deletion the same stale pointer counts as unknown.
    Verifier::Get().Expect("OBJECT_UNKNOWN");
    IoDeleteDevice(device);
    ExpectOnly("OBJECT_UNKNOWN");
}

// A driver that leaves one kind of object behind at unload.
enum class Leak { Device, Link, RegistryHandle, Irp, Pool, Timer, Dpc, Thread };
// DriverEntry has no parameter for a test context, so the choice and the leaked items travel
// through globals. The test sets g_leak before loading and uses the others afterwards to clean up.
Leak g_leak;
PDEVICE_OBJECT g_leakedDevice;
HANDLE g_leakedKey;
PIRP g_leakedIrp;
void* g_leakedPool;
KTIMER g_leakedTimer;
KDPC g_leakedDpc;
// The leaked thread waits on this event, so it is sure to be running still when the driver is
// unloaded.
KEVENT g_threadGo;
HANDLE g_leakedThread;
// Counted in a DPC and read by the test's thread, hence atomic.
std::atomic<int> g_leakedDpcRuns;

VOID LeakedDpcRoutine(PKDPC, PVOID, PVOID, PVOID) { ++g_leakedDpcRuns; }
VOID LeakedThread(PVOID) {
    KeWaitForSingleObject(&g_threadGo, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Leaves behind the one item that g_leak selects. It sets no unload routine, so nothing in the
// driver gives that item back.
NTSTATUS LeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    switch (g_leak) {
        case Leak::Device:
            return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_leakedDevice);
        case Leak::Link: {
            UNICODE_STRING link = Name(L"\\DosDevices\\KvLeak");
            UNICODE_STRING target = Name(L"\\Device\\KvLeak");
            return IoCreateSymbolicLink(&link, &target);
        }
        case Leak::RegistryHandle: {
            OBJECT_ATTRIBUTES oa;
            // registryPath names the driver's own service key, so there is a key to open without
            // the test creating one.
            InitializeObjectAttributes(&oa, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
            return ZwOpenKey(&g_leakedKey, KEY_READ, &oa);
        }
        case Leak::Irp:
            g_leakedIrp = IoAllocateIrp(2, FALSE);
            return STATUS_SUCCESS;
        case Leak::Pool:
            g_leakedPool = ExAllocatePoolWithTag(NonPagedPoolNx, 24, 'kaeL');
            return STATUS_SUCCESS;
        case Leak::Timer: {
            KeInitializeTimer(&g_leakedTimer);
            KeInitializeDpc(&g_leakedDpc, LeakedDpcRoutine, nullptr);
            LARGE_INTEGER due;
            // A negative due time is relative and counts in units of 100 ns, so 10,000,000 of them
            // make the second.
            due.QuadPart = -10000000;  // a second from now
            KeSetTimer(&g_leakedTimer, due, &g_leakedDpc);
            return STATUS_SUCCESS;
        }
        case Leak::Dpc:  // processor 0 is kept busy by the test, so the DPC stays queued
            KeInitializeDpc(&g_leakedDpc, LeakedDpcRoutine, nullptr);
            // The target has to be set before the DPC is queued, or it could land on a processor
            // that is free to run it.
            KeSetTargetProcessorDpc(&g_leakedDpc, 0);
            KeInsertQueueDpc(&g_leakedDpc, nullptr, nullptr);
            return STATUS_SUCCESS;
        case Leak::Thread:
            // Initialised before the thread is created, because the thread may wait on it right
            // away.
            KeInitializeEvent(&g_threadGo, NotificationEvent, FALSE);
            return PsCreateSystemThread(&g_leakedThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, LeakedThread,
                                        nullptr);
    }
    return STATUS_SUCCESS;
}

// Keeps processor 0 in a DPC until released.
class BusyProcessor {
public:
    BusyProcessor() {
        // The DPC gets the object's address as its context, so the object must not move. The test
        // builds it in place with emplace.
        KeInitializeDpc(&dpc_, [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* self = static_cast<BusyProcessor*>(context);
            self->running_ = true;
            while (!self->release_) std::this_thread::yield();
        }, this);
        KeSetTargetProcessorDpc(&dpc_, 0);
        // The constructor then waits until the DPC is running, so a DPC queued to processor 0
        // afterwards cannot start before Release.
        KeInsertQueueDpc(&dpc_, nullptr, nullptr);
        while (!running_) std::this_thread::yield();
    }
    ~BusyProcessor() { Release(); }
    void Release() {
        // The flag comes before Settle because the DPC spins until it sees it, and the object must
        // not go away while the DPC still reads its members.
        release_ = true;
        Machine::Settle();
    }

private:
    KDPC dpc_;
    std::atomic<bool> running_{false};
    std::atomic<bool> release_{false};
};

TEST_F(RulesTest, WhatADriverStillHoldsAtUnloadIsReported) {
    const struct {
        Leak leak;
        const char* rule;
    } cases[] = {{Leak::Device, "DEVICE_OBJECT_LEAK"},
                 {Leak::Link, "SYMBOLIC_LINK_LEAK"},
                 {Leak::RegistryHandle, "REGISTRY_HANDLE_LEAK"},
                 {Leak::Irp, "IRP_LEAK"},
                 {Leak::Pool, "POOL_LEAK_AT_UNLOAD"},
                 {Leak::Timer, "TIMER_SET_AT_UNLOAD"},
                 {Leak::Dpc, "DPC_QUEUED_AT_UNLOAD"},
                 {Leak::Thread, "THREAD_RUNNING_AT_UNLOAD"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        g_leak = c.leak;
        g_leakedDpcRuns = 0;
        std::optional<BusyProcessor> busy;
        // Occupied before the driver loads, because LeakyEntry queues its DPC during the load and
        // the DPC must not run before the unload.
        if (c.leak == Leak::Dpc) busy.emplace();
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(kvsim::pnp::LoadDriver("kvleaky", LeakyEntry, &driver), STATUS_SUCCESS);
        Verifier::Get().Expect(c.rule);
        kvsim::pnp::UnloadDriver(driver);
        ExpectOnly(c.rule);
        // Frees the processor only after the unload. A DPC still in the queue could run from here
        // on and would be counted.
        busy.reset();
        // Two seconds in units of 100 ns, well past the timer's one second, so a timer that was
        // still set would expire now.
        Machine::AdvanceClock(2 * 10000000);
        EXPECT_EQ(g_leakedDpcRuns, 0) << "the unloaded driver's timer and DPC were taken out";
        // The other leaks were reported but left as they were, so each is released here by the
        // call that the driver should have made. Without this they would carry over into the next
        // case.
        switch (c.leak) {
            case Leak::Device: IoDeleteDevice(g_leakedDevice); break;
            case Leak::Link: {
                UNICODE_STRING link = Name(L"\\DosDevices\\KvLeak");
                IoDeleteSymbolicLink(&link);
                break;
            }
            case Leak::RegistryHandle: ZwClose(g_leakedKey); break;
            case Leak::Irp: IoFreeIrp(g_leakedIrp); break;
            case Leak::Pool: ExFreePool(g_leakedPool); break;
            case Leak::Timer:
            case Leak::Dpc: break;
            case Leak::Thread: {
                // The order matters: let the thread go, wait for its end, and then give back both
                // the reference used for the wait and the handle from its creation.
                KeSetEvent(&g_threadGo, IO_NO_INCREMENT, FALSE);
                PVOID thread = kvsim::ReferenceThreadByHandle(g_leakedThread);
                ASSERT_NE(thread, nullptr);
                KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
                kvsim::DereferenceKernelObject(thread);
                kvsim::CloseKernelHandle(g_leakedThread);
                break;
            }
        }
    }
}

TEST_F(RulesTest, DeviceObjectNotDeletedAtRemoval) {
    PDRIVER_OBJECT bus = nullptr, function = nullptr;
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvbus", BusDriverEntry, &bus), STATUS_SUCCESS);
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvfunc", FunctionDriverEntry, &function), STATUS_SUCCESS);
    // Makes the function driver keep its FDO when the REMOVE arrives.
    Function().deleteOnRemove = false;
    PDEVICE_OBJECT pdo = CreatePdo(bus);
    kvsim::pnp::DeviceNode* node = kvsim::pnp::AddDevice(pdo, function);
    // This leak is found when the device is removed, with the driver still loaded.
    Verifier::Get().Expect("DEVICE_OBJECT_LEAK");
    kvsim::pnp::RemoveDevice(node);
    ExpectOnly("DEVICE_OBJECT_LEAK");
    // Deleted before the unload, which would otherwise report the same device as a leak again.
    IoDeleteDevice(LastFdo());
    kvsim::pnp::UnloadDriver(function);
    IoDeleteDevice(pdo);
    kvsim::pnp::UnloadDriver(bus);
}

TEST_F(RulesTest, DeletingADeviceWithAnIrpInFlightKeepsTheObjectUntilItCompletes) {
    Lower().mode = LowerMode::Pend;
    PDEVICE_OBJECT doomed = nullptr;
    // Made on the lower device's driver, so it shares that dispatch routine and its Pend mode.
    ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &doomed), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(doomed, irp), STATUS_PENDING);
    // Counted before the deletion. The count has to stay the same afterwards, because the IRP
    // still holds the object, and drop by one when the IRP completes.
    const size_t devices = kvsim::io::LiveDeviceObjects();
    Verifier::Get().Expect("DEVICE_DELETED_WITH_IRPS_IN_FLIGHT");
    IoDeleteDevice(doomed);
    ExpectOnly("DEVICE_DELETED_WITH_IRPS_IN_FLIGHT");
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), devices) << "the object outlives its IRP";
    PIRP held = TakeHeld();
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);  // passes the deleted device: no freed memory touched
    EXPECT_EQ(kvsim::io::LiveDeviceObjects(), devices - 1);
    IoFreeIrp(irp);
}

TEST_F(RulesTest, DeletingADeviceStillAttachedDetachesIt) {
    PDEVICE_OBJECT bottom = nullptr, top = nullptr;
    ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top), STATUS_SUCCESS);
    // Attaching returns the device that top now sits on. Nothing else was on the stack, so that is
    // bottom.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), bottom);
    Verifier::Get().Expect("DEVICE_DELETED_WHILE_ATTACHED");
    IoDeleteDevice(top);
    ExpectOnly("DEVICE_DELETED_WHILE_ATTACHED");
    // With top gone, bottom is the top of its own stack again.
    EXPECT_EQ(IoGetAttachedDevice(bottom), bottom);
    IoDetachDevice(bottom);  // the late detach finds nothing above: no freed memory touched
    IoDeleteDevice(bottom);
}

TEST_F(RulesTest, IrpsTheIoManagerBuiltAreNotTheDriversToFree) {
    IO_STATUS_BLOCK iosb{};
    // TRUE asks for an internal device control request. No event is passed, because the lower
    // device completes the IRP before IoCallDriver returns.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, lower, nullptr, 0, nullptr, 0, TRUE, nullptr, &iosb);
    ASSERT_NE(irp, nullptr);
    Verifier::Get().Expect("IRP_BUILT_BY_IO_MANAGER_FREED");
    IoFreeIrp(irp);
    ExpectOnly("IRP_BUILT_BY_IO_MANAGER_FREED");
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);  // it is still whole; completion frees it
    // Completion writes the status into the caller's block, so that block has to stay alive until
    // then.
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

TEST_F(RulesTest, DeviceRegistryKeysAreOpenedOnThePdoOnly) {
    HANDLE key = nullptr;
    Verifier::Get().Expect("DEVICE_OBJECT_NOT_PDO");
    EXPECT_EQ(IoOpenDeviceRegistryKey(lower, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    ExpectOnly("DEVICE_OBJECT_NOT_PDO");
    // The failed call leaves the caller's handle as it was.
    EXPECT_EQ(key, nullptr);
}

// A driver whose dispatch routine enters a critical region and returns without leaving it.
NTSTATUS StaysInCriticalRegion(PDEVICE_OBJECT, PIRP irp) {
    KeEnterCriticalRegion();
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CriticalRegionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table, so the read request sent by the test ends up in that routine as well.
    for (auto& f : driver->MajorFunction) f = StaysInCriticalRegion;
    return STATUS_SUCCESS;
}

TEST_F(RulesTest, DispatchRoutineReturningInsideACriticalRegion) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvregion", CriticalRegionEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    Machine::RunOnSystemThread([&] {  // the region stays with that thread, not the test's
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        Verifier::Get().Expect("CRITICAL_REGION_HELD_ON_RETURN");
        IoCallDriver(device, irp);
        ExpectOnly("CRITICAL_REGION_HELD_ON_RETURN");
        IoFreeIrp(irp);
        // Leaves the region on the same thread that entered it in the dispatch routine, so this
        // thread ends balanced.
        KeLeaveCriticalRegion();
    });
    IoDeleteDevice(device);
    kvsim::pnp::UnloadDriver(driver);
}

TEST_F(RulesTest, IrpWrittenAfterItsCompletionFreedIt) {
    if (kvsim::pool::AsanWatchesQuarantine()) GTEST_SKIP() << "ASan reports the write itself";
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, lower, nullptr, 0, nullptr, 0, TRUE, nullptr, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);  // completed inline: the I/O manager freed it
    Verifier::Get().Expect("POOL_USE_AFTER_FREE");
    irp->IoStatus.Information = 4;  // the driver's late write
    // The late write raises nothing by itself. The freed block sits in quarantine, and this check
    // is what finds it changed and reports it.
    kvsim::pool::CheckQuarantine();
    ExpectOnly("POOL_USE_AFTER_FREE");
}

}  // namespace
}  // namespace iotest
