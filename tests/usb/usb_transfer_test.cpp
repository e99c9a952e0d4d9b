// Bulk and interrupt transfers on the simulated bus: data both ways through the keyboard
// model, reused slot IRPs, completion contexts, frame timing in virtual time, cancel, transfer
// faults, refused submissions in both orders and disconnect.
#include <gtest/gtest.h>

#include "kvsim/io_manager.h"
#include "usb_bus_fixture.h"

namespace usbtest {
namespace {

using kvsim::usb::MidiPacket;
using kvsim::usb::Refusal;
using kvsim::usb::RefusalOrder;
using kvsim::usb::TransferRecord;
using Bytes = std::vector<uint8_t>;

std::vector<TransferRecord> On(const std::vector<TransferRecord>& all, uint8_t endpoint) {
    std::vector<TransferRecord> out;
    for (const TransferRecord& r : all)
        if (r.endpoint == endpoint) out.push_back(r);
    return out;
}

TEST_F(UsbBusTest, AnOutTransferReachesTheKeyboardDecodedPerCable) {
    auto pipes = PlugAndSelect();
    TransferSlot& out = NewSlot();
    const Bytes packets = {0x09, 0x90, 0x3C, 0x64,   // cable 0 note on
                           0x1B, 0xB1, 0x07, 0x7F,   // cable 1 controller
                           0x04, 0xF0, 0x7E, 0x7F,   // cable 0 system exclusive ...
                           0x07, 0x06, 0x01, 0xF7};  // ... ends with three bytes
    EXPECT_EQ(out.Submit(pipes[0].PipeHandle, false, 16, packets), STATUS_SUCCESS);
    ASSERT_EQ(out.CompletionCount(), 1u);
    EXPECT_EQ(out.Completions()[0].length, 16u);
    EXPECT_EQ(out.Completions()[0].usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(keyboard->BytesOnCable(0), (Bytes{0x90, 0x3C, 0x64, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
    EXPECT_EQ(keyboard->BytesOnCable(1), (Bytes{0xB1, 0x07, 0x7F}));
    EXPECT_EQ(keyboard->ReceivedPackets().size(), 4u);
    EXPECT_EQ(keyboard->counters().outTransfers, 1u);
}

TEST_F(UsbBusTest, AReadPendsUntilTheKeyboardPlaysAndTheKeptIrpIsSubmittedAgain) {
    auto pipes = PlugAndSelect();
    TransferSlot& in = NewSlot();
    in.Resubmit(-1);
    const size_t irps = kvsim::io::LiveIrps();
    EXPECT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), STATUS_PENDING);
    EXPECT_EQ(bus->Port(1).Pending(kIn), 1u);
    keyboard->NoteOn(0, 0, 60, 100);
    kvsim::Machine::Settle();
    keyboard->SendMidi(0, {0xB1, 64, 127, 0xE2, 0x00, 0x40});  // a controller and a pitch bend at once
    kvsim::Machine::Settle();
    auto done = in.Completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].data, (Bytes{0x09, 0x90, 60, 100}));
    // Both packets of one play come in one read.
    EXPECT_EQ(done[1].data, (Bytes{0x0B, 0xB1, 64, 127, 0x0E, 0xE2, 0x00, 0x40}));
    EXPECT_EQ(done[1].irql, DISPATCH_LEVEL);  // from the controller's DPC
    // The completion routine kept the IRP each time and sent it down again: it is pending.
    EXPECT_TRUE(in.InFlight());
    EXPECT_EQ(bus->Port(1).Pending(kIn), 1u);
    EXPECT_EQ(kvsim::io::LiveIrps(), irps);
    EXPECT_EQ(keyboard->counters().inTransfers, 2u);
}

TEST_F(UsbBusTest, ATransferCompletesInsideTheCallOnADpcOrOnASystemThreadAsChosen) {
    struct Case {
        CompletionContext context;
        NTSTATUS callResult;
        KIRQL irql;
    };
    const Case cases[] = {{CompletionContext::InsideCall, STATUS_SUCCESS, PASSIVE_LEVEL},
                          {CompletionContext::Dpc, STATUS_PENDING, DISPATCH_LEVEL},
                          {CompletionContext::SystemThread, STATUS_PENDING, PASSIVE_LEVEL}};
    // Data waiting at connect: one read each.
    keyboard->NoteOn(0, 0, 1, 1);
    keyboard->SendRaw({0x09, 0x90, 2, 2, 0x09});
    keyboard->NoteOn(0, 0, 3, 3);
    auto pipes = PlugAndSelect();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.context));
        bus->SetCompletionContext(c.context);
        TransferSlot& in = NewSlot();
        EXPECT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), c.callResult);
        kvsim::Machine::Settle();
        ASSERT_EQ(in.CompletionCount(), 1u);
        EXPECT_EQ(in.Completions()[0].status, STATUS_SUCCESS);
        EXPECT_EQ(in.Completions()[0].irql, c.irql);
    }
    // Raw bytes go in a transfer of their own, whatever their length.
    EXPECT_EQ(slots[0]->Completions()[0].data, (Bytes{0x09, 0x90, 1, 1}));
    EXPECT_EQ(slots[1]->Completions()[0].data, (Bytes{0x09, 0x90, 2, 2, 0x09}));
    EXPECT_EQ(slots[2]->Completions()[0].data, (Bytes{0x09, 0x90, 3, 3}));
}

TEST_F(UsbBusTest, ACancelledReadCompletesOnceWithTheCancelledStatus) {
    auto pipes = PlugAndSelect();
    TransferSlot& in = NewSlot();
    in.Resubmit(-1);  // a cancelled read is not submitted again
    ASSERT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(in.Irp()));
    ASSERT_EQ(in.CompletionCount(), 1u);
    EXPECT_EQ(in.Completions()[0].status, STATUS_CANCELLED);
    EXPECT_EQ(in.Completions()[0].usbd, USBD_STATUS_CANCELED);
    EXPECT_EQ(in.Completions()[0].length, 0u);
    EXPECT_TRUE(in.Completions()[0].cancel);
    EXPECT_FALSE(IoCancelIrp(in.Irp()));  // no cancel routine any more
    keyboard->NoteOn(0, 0, 60, 1);        // data later does not complete it again
    bus->SetTiming(Timing::Frames);
    kvsim::Machine::AdvanceTicks(2);
    EXPECT_EQ(in.CompletionCount(), 1u);
    EXPECT_EQ(bus->Port(1).Pending(kIn), 0u);
    EXPECT_EQ(keyboard->QueuedInBytes(), 4u);
}

TEST_F(UsbBusTest, TransferFaultsFailTheNextTransferAsTheHardwareWould) {
    auto pipes = PlugAndSelect();
    PVOID inPipe = pipes[1].PipeHandle;
    auto read = [&] {
        TransferSlot& in = NewSlot();
        in.Submit(inPipe, true, 64);
        kvsim::Machine::Settle();
        return in.CompletionCount() ? in.Completions()[0] : TransferSlot::Completion{STATUS_PENDING, 0, 0, {}, 0, false};
    };
    auto reset = [&] {
        USBD_STATUS usbd = 1;
        EXPECT_EQ(PipeRequest(pdo, inPipe, &usbd), STATUS_SUCCESS);
        EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    };
    keyboard->NoteOn(0, 0, 1, 1);
    // A stall: the device answers STALL, the controller then halts the pipe until a reset.
    bus->Port(1).Stall(kIn);
    auto r = read();
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(read().usbd, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_TRUE(bus->Port(1).Halted(kIn));
    reset();
    EXPECT_EQ(read().data, (Bytes{0x09, 0x90, 1, 1}));
    EXPECT_EQ(keyboard->counters().pipeResets, 1u);
    // A transaction error halts the pipe too.
    bus->Port(1).TransactionError(kIn);
    EXPECT_EQ(read().usbd, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(read().usbd, USBD_STATUS_ENDPOINT_HALTED);
    reset();
    // Zero bytes, then a read whose length is not a multiple of 4.
    keyboard->SendRaw({0x09, 0x90, 2, 2, 0x09, 0x90, 3, 3, 0x0F, 0xF8});
    bus->Port(1).CompleteNextWithZeroBytes(kIn);
    r = read();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(read().length, 10u);
    // A stall on a pending read fails it at once; a reset with a read pending is refused.
    TransferSlot& pending = NewSlot();
    ASSERT_EQ(pending.Submit(inPipe, true, 64), STATUS_PENDING);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(PipeRequest(pdo, inPipe, &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_ERROR_BUSY);
    bus->Port(1).Stall(kIn);
    kvsim::Machine::Settle();
    ASSERT_EQ(pending.CompletionCount(), 1u);
    EXPECT_EQ(pending.Completions()[0].usbd, USBD_STATUS_STALL_PID);
    // Zero bytes on OUT: success with nothing moved, and nothing reaches the keyboard.
    bus->Port(1).CompleteNextWithZeroBytes(kOut);
    TransferSlot& out = NewSlot();
    EXPECT_EQ(out.Submit(pipes[0].PipeHandle, false, 4, {0x09, 0x90, 1, 1}), STATUS_SUCCESS);
    EXPECT_EQ(out.Completions()[0].length, 0u);
    EXPECT_TRUE(keyboard->ReceivedPackets().empty());
}

TEST_F(UsbBusTest, ARefusedSubmissionCompletesBeforeOrAfterIoCallDriverReturns) {
    auto pipes = PlugAndSelect();
    keyboard->NoteOn(0, 0, 1, 1);
    TransferSlot& first = NewSlot();
    bus->Port(1).RefuseNextSubmission({RefusalOrder::CompleteThenReturn});
    EXPECT_EQ(first.Submit(pipes[1].PipeHandle, true, 64), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(first.CompletionCount(), 1u);  // the routine ran inside the call
    EXPECT_EQ(first.Completions()[0].usbd, USBD_STATUS_INSUFFICIENT_RESOURCES);

    TransferSlot& second = NewSlot();
    bus->Port(1).RefuseNextSubmission({RefusalOrder::ReturnThenComplete, STATUS_DEVICE_BUSY, USBD_STATUS_ERROR_BUSY});
    EXPECT_EQ(second.Submit(pipes[1].PipeHandle, true, 64), STATUS_DEVICE_BUSY);
    kvsim::Machine::Settle();
    EXPECT_EQ(second.CompletionCount(), 0u);  // not before the next clock tick
    kvsim::Machine::AdvanceTicks(1);
    ASSERT_EQ(second.CompletionCount(), 1u);
    EXPECT_EQ(second.Completions()[0].status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(second.Completions()[0].usbd, USBD_STATUS_ERROR_BUSY);

    // The refusal is used up: the next read takes the waiting key.
    TransferSlot& third = NewSlot();
    EXPECT_EQ(third.Submit(pipes[1].PipeHandle, true, 64), STATUS_SUCCESS);
    EXPECT_EQ(third.Completions()[0].data, (Bytes{0x09, 0x90, 1, 1}));
}

TEST_F(UsbBusTest, DisconnectFailsPendingTransfersAndEveryLaterRequest) {
    auto pipes = PlugAndSelect();
    bus->Port(1).HoldOut(kOut, true);  // the OUT transfer waits for room
    TransferSlot& in = NewSlot();
    TransferSlot& out = NewSlot();
    ASSERT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), STATUS_PENDING);
    ASSERT_EQ(out.Submit(pipes[0].PipeHandle, false, 4, {0x09, 0x90, 1, 1}), STATUS_PENDING);
    bus->Port(1).Disconnect();
    for (TransferSlot* slot : {&in, &out}) {
        ASSERT_EQ(slot->CompletionCount(), 1u);
        EXPECT_EQ(slot->Completions()[0].status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(slot->Completions()[0].usbd, USBD_STATUS_DEVICE_GONE);
    }
    ULONG word = 0xFF;
    EXPECT_EQ(GetPortStatus(pdo, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, 0u);
    TransferSlot& later = NewSlot();
    EXPECT_EQ(later.Submit(pipes[1].PipeHandle, true, 64), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(later.Completions()[0].usbd, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(ReadDescriptor(pdo, USB_DEVICE_DESCRIPTOR_TYPE, 18).status, STATUS_DEVICE_NOT_CONNECTED);
    std::vector<uint8_t> reply;
    EXPECT_EQ(GetControllerName(pdo, &reply), STATUS_DEVICE_NOT_CONNECTED);
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    EXPECT_EQ(QueryBusInterface(pdo, &bi), STATUS_NOT_SUPPORTED);
    bus->Port(1).Detach();  // the PnP manager learns of it now
    EXPECT_EQ(bus->Port(1).Pdo(), nullptr);
}

TEST_F(UsbBusTest, AnOutTransferWaitsForRoomAndEchoedPacketsComeBackOnIn) {
    auto pipes = PlugAndSelect();
    keyboard->SetEcho(true);
    keyboard->SetReceiveBlocked(true);
    TransferSlot& in = NewSlot();
    TransferSlot& out = NewSlot();
    ASSERT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), STATUS_PENDING);
    ASSERT_EQ(out.Submit(pipes[0].PipeHandle, false, 8, {0x09, 0x90, 60, 1, 0x0F, 0xFE, 0, 0}), STATUS_PENDING);
    EXPECT_EQ(bus->Port(1).Pending(kOut), 1u);
    keyboard->SetReceiveBlocked(false);
    kvsim::Machine::Settle();
    ASSERT_EQ(out.CompletionCount(), 1u);
    EXPECT_EQ(out.Completions()[0].length, 8u);
    ASSERT_EQ(in.CompletionCount(), 1u);
    EXPECT_EQ(in.Completions()[0].data, (Bytes{0x09, 0x90, 60, 1, 0x0F, 0xFE, 0, 0}));
}

// A device with the keyboard's descriptors that answers every IN token with a zero-length
// packet, at once.
class AlwaysAnswering final : public kvsim::usb::UsbDeviceModel {
public:
    const kvsim::usb::DescriptorSet& Descriptors() const override { return shape_.Descriptors(); }
    UsbSpeed Speed() const override { return shape_.Speed(); }
    void OnConfigured(uint8_t) override {}
    void OnInterfaceSelected(uint8_t, uint8_t) override {}
    std::optional<size_t> TakeIn(uint8_t, uint8_t*, size_t) override { return 0; }
    bool CanReceive(uint8_t) override { return true; }
    void ReceiveOut(uint8_t, const uint8_t*, size_t) override {}

private:
    TarselKeyboard shape_;
};

TEST_F(UsbBusTest, ADeviceThatAlwaysAnswersCannotHoldTheClockAtZeroLatency) {
    auto pipes = PlugAndSelect(0, std::make_shared<AlwaysAnswering>());
    TransferSlot& in = NewSlot();
    in.Resubmit(-1);  // as a reader does: the next read goes down from each completion
    EXPECT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), STATUS_SUCCESS);
    kvsim::Machine::Settle();
    // One microframe's burst completes inside the calls; the next read waits for time to move.
    const size_t burst = in.CompletionCount();
    EXPECT_EQ(burst, 16u);
    EXPECT_EQ(bus->Port(1).Pending(kIn), 1u);
    const uint64_t start = UsbBus::CurrentMicroframe();
    kvsim::Machine::AdvanceTicks(1);
    const uint64_t elapsed = UsbBus::CurrentMicroframe() - start;
    // Each microframe that passed: the waiting read, then a burst.
    EXPECT_EQ(in.CompletionCount(), burst + elapsed * (burst + 1));
    EXPECT_EQ(bus->Port(1).Pending(kIn), 1u);
    const size_t afterOneTick = in.CompletionCount();
    kvsim::Machine::AdvanceTicks(1);  // the frame timer keeps serving while reads wait on time
    EXPECT_EQ(in.CompletionCount(), afterOneTick + elapsed * (burst + 1));
    for (const auto& c : in.Completions()) EXPECT_EQ(c.length, 0u);
}

TEST_F(UsbBusTest, AScriptPlaysItsEventsAtTheirTimeInVirtualTime) {
    bus->SetTiming(Timing::Frames);
    auto pipes = PlugAndSelect();
    std::string error;
    EXPECT_FALSE(keyboard->PlayScript("note-on 0 0 60\n", &error));
    EXPECT_EQ(error, "line 1: note-on 0 0 60");
    ASSERT_TRUE(keyboard->PlayScript("# a key, held for 10 ms\n"
                                     "note-on 0 0 60 100\n"
                                     "wait 10\n"
                                     "note-off 0 0 60\n"
                                     "realtime 0 F8\n"
                                     "wait 5\n"
                                     "sysex 0 F0 7E 7F 09 01 F7\n",
                                     &error))
        << error;
    EXPECT_EQ(keyboard->ScheduledEvents(), 3u);
    TransferSlot& in = NewSlot();
    in.Resubmit(-1);
    ASSERT_EQ(in.Submit(pipes[1].PipeHandle, true, 64), STATUS_PENDING);
    kvsim::Machine::AdvanceClock(40 * 10000);
    auto records = On(bus->Port(1).Transfers(), kIn);
    auto done = in.Completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(records[0].microframe, 8u);
    EXPECT_EQ(done[0].data, (Bytes{0x09, 0x90, 60, 100}));
    EXPECT_EQ(records[1].microframe, 80u);  // released at 10 ms, sent in that frame
    EXPECT_EQ(done[1].data, (Bytes{0x08, 0x80, 60, 0, 0x0F, 0xF8, 0, 0}));
    EXPECT_EQ(records[2].microframe, 120u);
    EXPECT_EQ(done[2].data, (Bytes{0x04, 0xF0, 0x7E, 0x7F, 0x07, 0x09, 0x01, 0xF7}));
    EXPECT_EQ(keyboard->ScheduledEvents(), 0u);
}

struct FrameCase {
    const char* name;
    UsbSpeed speed;
    UCHAR alternate;
    uint64_t inPeriod;  // microframes between IN transfers
    uint64_t outPeriod;
};

class UsbFrames : public UsbBusTest, public testing::WithParamInterface<FrameCase> {};

TEST_P(UsbFrames, MoveExactlyOneTransferPerFramePerPipe) {
    const FrameCase& c = GetParam();
    bus->SetTiming(Timing::Frames);
    keyboard = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(c.speed));
    for (int i = 0; i < 1000; ++i) keyboard->SendRaw({0x09, 0x90, uint8_t(i & 0x7F), 1});
    auto pipes = PlugAndSelect(c.alternate);
    kvsim::Machine::AdvanceClock(3 * 10000 + 500);  // submit in the middle of a frame
    const uint64_t start = UsbBus::CurrentMicroframe();
    TransferSlot& in = NewSlot();
    TransferSlot& out = NewSlot();
    in.Resubmit(-1);
    out.Resubmit(-1);
    EXPECT_EQ(in.Submit(pipes[1].PipeHandle, true, pipes[1].MaximumPacketSize), STATUS_PENDING);
    EXPECT_EQ(out.Submit(pipes[0].PipeHandle, false, 8, {0x09, 0x80, 1, 0, 0x09, 0x80, 2, 0}), STATUS_PENDING);
    EXPECT_EQ(in.CompletionCount(), 0u);  // nothing before the next frame
    kvsim::Machine::AdvanceClock(60 * 10000);
    const uint64_t now = UsbBus::CurrentMicroframe();
    for (auto [endpoint, period] : {std::pair{kIn, c.inPeriod}, std::pair{kOut, c.outPeriod}}) {
        SCOPED_TRACE(int(endpoint));
        auto records = On(bus->Port(1).Transfers(), endpoint);
        ASSERT_GT(records.size(), 3u);
        EXPECT_EQ(records.front().microframe, (start / period + 1) * period);
        for (size_t i = 1; i < records.size(); ++i)
            ASSERT_EQ(records[i].microframe, records[i - 1].microframe + period) << "transfer " << i;
        EXPECT_EQ(records.back().microframe, now - now % period);  // every frame up to the last tick
        for (const TransferRecord& r : records) EXPECT_EQ(r.usbdStatus, USBD_STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbFrames,
                         testing::Values(FrameCase{"FullSpeedBulk", UsbSpeed::Full, 0, 8, 8},
                                         FrameCase{"HighSpeedBulk", UsbSpeed::High, 0, 1, 1},
                                         FrameCase{"FullSpeedLightLoad", UsbSpeed::Full, 1, 64, 8},
                                         FrameCase{"HighSpeedLightLoad", UsbSpeed::High, 1, 64, 1}),
                         [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbtest
