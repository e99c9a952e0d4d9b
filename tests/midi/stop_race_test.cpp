// A stop of the IN reader that runs while the reader's pump has dropped its lock to submit a
// read: the pump must not read again once the stop has drained.
#include "midi_test.h"
#include "usb/in_pipe_reader.h"

namespace kvmdtest {
namespace {

// A lower device that stops the reader from inside its first read's submission, then holds
// every read with a cancel routine.
struct StoppingTarget {
    InPipeReader* reader = nullptr;
    bool stopInside = false;
    int reads = 0;
    PIRP held = nullptr;
};
StoppingTarget g_target;

VOID CancelHeld(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    g_target.held = nullptr;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS HoldRead(PDEVICE_OBJECT, PIRP Irp) {
    ++g_target.reads;
    IoMarkIrpPending(Irp);
    g_target.held = Irp;
    IoSetCancelRoutine(Irp, CancelHeld);
    if (g_target.stopInside) {
        g_target.stopInside = false;
        StopReader(g_target.reader);
    }
    return STATUS_PENDING;
}

NTSTATUS TargetEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HoldRead;
    return STATUS_SUCCESS;
}

TEST_F(MidiTest, StopDuringTheReadersOwnSubmissionLeavesItIdle) {
    Plug(1);
    UnitProbe unit = Unit();
    ASSERT_TRUE(unit.Exists());
    InPipeReader* reader = unit.ReaderRecord();
    StopReader(reader);

    PDRIVER_OBJECT targetDriver = nullptr;
    PDEVICE_OBJECT target = nullptr;
    ASSERT_EQ(kvsim::pnp::LoadDriver("StopTarget", TargetEntry, &targetDriver), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(targetDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &target), STATUS_SUCCESS);
    const PDEVICE_OBJECT keyboardTarget = unit.SwapUsbTargetForTest(target);
    g_target = {};
    g_target.reader = reader;
    g_target.stopInside = true;

    StartReading(reader);
    EXPECT_EQ(g_target.reads, 1) << "a read issued after the stop";
    EXPECT_EQ(unit.Reader().inFlight, 0);
    EXPECT_FALSE(unit.Reader().slotBusy);

    if (g_target.held != nullptr) IoCancelIrp(g_target.held);
    unit.SwapUsbTargetForTest(keyboardTarget);
    IoDeleteDevice(target);
    kvsim::pnp::UnloadDriver(targetDriver);
    StartReading(reader);
}

}  // namespace
}  // namespace kvmdtest
