// IRPs: completion routines and their invoke flags, STATUS_MORE_PROCESSING_REQUIRED and reuse,
// pending propagation, cancel, IoBuildDeviceIoControlRequest in both completion orders.
#include <cstring>

#include "io_fixture.h"
#include "kvsim/machine.h"

using kvsim::Machine;

namespace iotest {
namespace {

// Sends IRPs to a lower test device and checks how completion travels back up. The fixture creates
// that device before each test; a test then picks the device's behaviour through Lower(), sends an
// IRP and compares what the completion routine left in a Recorder. Record keeps the IRP by
// default, so it can still be inspected after completion and the test frees it. BuiltRequestTest
// differs: its IRP comes from IoBuildDeviceIoControlRequest and is freed by completion itself, so
// that test must not touch it afterwards.
class IrpTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // Has to follow the base SetUp, which resets the test drivers.
        lower = CreateLowerDevice(&lowerDriver);
        ASSERT_NE(lower, nullptr);
    }
    void TearDown() override {
        DeleteLowerDevice(lowerDriver, lower);
        IoTest::TearDown();
    }

    // An IRP of the test's own ("owner" driver) with one location for the lower device.
    PIRP OwnerIrp(CCHAR stack = 1) {
        // The IRP needs a location for every device it passes: the default 1 covers the lower
        // device alone, while a send through a pass-through device needs that device's StackSize.
        PIRP irp = IoAllocateIrp(stack, FALSE);
        // A new IRP has no current location yet, so the request goes into the next one, which
        // IoCallDriver makes current for the receiving driver.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        return irp;
    }

    PDRIVER_OBJECT lowerDriver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
};

// Lives on the test's stack and is handed over as the routine's context, so it must outlast the
// completion of its IRP.
struct Recorder {
    int calls = 0;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = 0;
    // This result ends completion at the owner's routine and leaves the IRP in the owner's hands.
    NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
};

// Copies the IRP's fields at the moment of the call, because later steps may change or free the
// IRP. The count only grows, so a routine that runs twice shows up as 2.
NTSTATUS Record(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Recorder*>(context);
    ++r->calls;
    r->pendingReturned = irp->PendingReturned;
    r->status = irp->IoStatus.Status;
    return r->result;
}

struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool cancel;
    BOOLEAN onSuccess, onError, onCancel;
    bool invoked;
};

// The warning rows hold because NT_SUCCESS accepts only non-negative values:
// STATUS_BUFFER_OVERFLOW is 0x80000005, negative as an NTSTATUS, so it follows the error flag. The
// cancel rows leave the error flag off, since STATUS_CANCELLED is an error too and would otherwise
// invoke the routine by that way.
TEST_F(IrpTest, CompletionRoutineRunsExactlyWhenItsFlagsMatchTheOutcome) {
    const InvokeCase cases[] = {
        {"success, success flag", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {"success, error flag only", STATUS_SUCCESS, false, FALSE, TRUE, FALSE, false},
        {"a warning is no success", STATUS_BUFFER_OVERFLOW, false, TRUE, FALSE, FALSE, false},
        {"a warning takes the error flag", STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
        {"error, error flag", STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
        {"error, success flag only", STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {"cancelled, cancel flag only", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {"cancelled, success flag only", STATUS_CANCELLED, true, TRUE, FALSE, FALSE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A cancel case must still be pending when IoCancelIrp is called; inline completion would
        // leave nothing to cancel.
        Lower().mode = c.cancel ? LowerMode::Pend : LowerMode::CompleteInline;
        Lower().status = c.status;
        PIRP irp = OwnerIrp();
        Recorder r;
        IoSetCompletionRoutine(irp, Record, &r, c.onSuccess, c.onError, c.onCancel);
        IoCallDriver(lower, irp);
        if (c.cancel) {
            EXPECT_TRUE(IoCancelIrp(irp));
        }
        EXPECT_EQ(r.calls, c.invoked ? 1 : 0);
        IoFreeIrp(irp);
    }
    EXPECT_EQ(kvsim::io::LiveIrps(), 0u);
}

TEST_F(IrpTest, RoutinesRunBottomUpAndMoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain) {
    PDRIVER_OBJECT passDriver = nullptr;
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvpass", PassDriverEntry, &passDriver), STATUS_SUCCESS);
    PDEVICE_OBJECT pass = CreatePassDevice(passDriver, lower);
    ASSERT_EQ(pass->StackSize, 2);
    Pass().returnMoreProcessing = true;

    // Two locations: the owner's routine is stored in the pass-through device's location and the
    // pass-through driver's own routine in the lower device's. Completion climbs from the lower
    // one, hence the order checked below.
    PIRP irp = OwnerIrp(pass->StackSize);
    Recorder owner;
    owner.result = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, Record, &owner, TRUE, TRUE, TRUE);
    Lower().status = STATUS_SUCCESS;
    IoCallDriver(pass, irp);

    // The pass-through driver's routine ran first and kept the IRP: the owner's did not run.
    EXPECT_EQ(Events(), std::vector<std::string>{"pass completion pending=0"});
    EXPECT_EQ(owner.calls, 0);
    ASSERT_EQ(PassKept(), irp);
    // The pass-through driver completes it again: completion goes on upward.
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(owner.calls, 1);
    // The status set just before the second completion arrives here, not the lower driver's
    // STATUS_SUCCESS.
    EXPECT_EQ(owner.status, STATUS_UNSUCCESSFUL);

    IoFreeIrp(irp);
    // IoDetachDevice takes the device underneath, so passing lower is what unhooks pass. This
    // comes before pass is deleted and before TearDown deletes lower.
    IoDetachDevice(lower);
    IoDeleteDevice(pass);
    kvsim::pnp::UnloadDriver(passDriver);
}

TEST_F(IrpTest, PendingReturnedReachesTheUpperRoutineWhenTheLowerDriverCompletesLaterOnAnotherThread) {
    PDRIVER_OBJECT passDriver = nullptr;
    ASSERT_EQ(kvsim::pnp::LoadDriver("kvpass", PassDriverEntry, &passDriver), STATUS_SUCCESS);
    PDEVICE_OBJECT pass = CreatePassDevice(passDriver, lower);
    Lower().mode = LowerMode::Pend;

    PIRP irp = OwnerIrp(pass->StackSize);
    Recorder owner;
    IoSetCompletionRoutine(irp, Record, &owner, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(pass, irp), STATUS_PENDING);
    ASSERT_EQ(HeldCount(), 1u);
    kvsim::io::CompleteOnDpc(TakeHeld(), STATUS_SUCCESS, 3, 1);
    // The completion was handed to a DPC, so the results may be read only once the machine has
    // settled.
    Machine::Settle();

    EXPECT_EQ(Events(), std::vector<std::string>{"pass completion pending=1"});
    EXPECT_EQ(owner.calls, 1);
    EXPECT_TRUE(owner.pendingReturned);  // the pass-through routine marked its own location
    EXPECT_EQ(irp->IoStatus.Information, 3u);

    IoFreeIrp(irp);
    IoDetachDevice(lower);
    IoDeleteDevice(pass);
    kvsim::pnp::UnloadDriver(passDriver);
}

TEST_F(IrpTest, OwnerReusesAnIrpKeptByItsRoutineAndSendsItAgain) {
    PIRP irp = OwnerIrp();
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_SUCCESS}) {
        // Reuse wipes the stack locations, so the major function, control code and completion
        // routine have to be set again in every round.
        IoReuseIrp(irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
        Recorder r;
        IoSetCompletionRoutine(irp, Record, &r, TRUE, TRUE, TRUE);
        Lower().status = status;
        IoCallDriver(lower, irp);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.status, status);
        // With one location, IoCallDriver moves CurrentLocation from 2 to 1 and completion moves
        // it back to 2, which is StackCount + 1.
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);  // back with its owner
    }
    EXPECT_EQ(LowerRequests().size(), 3u);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelOfAPendingIrpRunsTheCancelRoutineOnceAndCompletesOnceWithStatusCancelled) {
    Lower().mode = LowerMode::Pend;
    PIRP irp = OwnerIrp();
    Recorder r;
    IoSetCompletionRoutine(irp, Record, &r, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
    EXPECT_EQ(r.calls, 0);

    // TRUE means a cancel routine was found and called. It completes the IRP within this call, so
    // the checks below need no Settle.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_FALSE(IoCancelIrp(irp));  // the routine is gone: nothing runs twice
    EXPECT_EQ(CancelRoutineRuns(), 1);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelOfAnIrpWithoutCancelRoutineOnlySetsTheFlag) {
    Lower().mode = LowerMode::Pend;
    PIRP irp = OwnerIrp();
    Recorder r;
    IoSetCompletionRoutine(irp, Record, &r, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    PIRP held = TakeHeld();  // clears the cancel routine, as a driver that starts the request would
    // FALSE only says that no cancel routine was there to call. The IRP stays pending, and the
    // driver holding it still has to complete it, here with success.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(CancelRoutineRuns(), 0);
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    EXPECT_EQ(r.calls, 1);
    IoFreeIrp(irp);
}

// When the lower driver completes the request: before IoCallDriver returns, or after it has
// returned STATUS_PENDING, from a DPC or a system thread.
enum class Completion { InsideCall, OnDpc, OnSystemThread };

// IrpTest is already a fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second testing::Test base.
class BuiltRequestTest : public IrpTest, public testing::WithParamInterface<Completion> {};

TEST_P(BuiltRequestTest, SetsTheEventFillsTheStatusBlockCopiesTheOutputAndFreesTheIrp) {
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    Lower().mode = GetParam() == Completion::InsideCall ? LowerMode::CompleteInline : LowerMode::Pend;
    Lower().fillBytes = 6;
    Lower().information = 6;
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[8];
    // The 0x11 filler reveals how much is copied back: with Information 6, bytes 0 to 5 become
    // 0xAB and the last two keep 0x11.
    std::memset(out, 0x11, sizeof(out));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Starts as a failure so that the success checked below can only come from the completion.
    iosb.Status = STATUS_UNSUCCESSFUL;
    // FALSE asks for IRP_MJ_DEVICE_CONTROL rather than the internal variant. The output buffer,
    // event and status block are locals that completion writes to, so the test may not return
    // before the request is done.
    PIRP irp = IoBuildDeviceIoControlRequest(code, lower, in, sizeof(in), out, sizeof(out), FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);

    NTSTATUS status = IoCallDriver(lower, irp);
    if (GetParam() != Completion::InsideCall) {
        EXPECT_EQ(status, STATUS_PENDING);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        PIRP held = TakeHeld();
        if (GetParam() == Completion::OnDpc)
            kvsim::io::CompleteOnDpc(held, STATUS_SUCCESS, 6);
        else
            kvsim::io::CompleteOnSystemThread(held, STATUS_SUCCESS, 6);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    Machine::Settle();
    // A notification event stays signaled after a wait is satisfied, so this holds for the pended
    // cases as well.
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    const uint8_t expected[8] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11, 0x11};
    EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
    auto seen = LowerRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].major, IRP_MJ_DEVICE_CONTROL);
    // METHOD_BUFFERED uses one system buffer for both directions, so the driver must find the four
    // input bytes at its start before it writes output there.
    EXPECT_EQ(seen[0].systemBufferStart, std::vector<uint8_t>(in, in + 4));
    EXPECT_EQ(kvsim::io::LiveIrps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, BuiltRequestTest,
                         testing::Values(Completion::InsideCall, Completion::OnDpc, Completion::OnSystemThread));

}  // namespace
}  // namespace iotest
