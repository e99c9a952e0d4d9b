// The pipe engines where the plain rules would fail: a high-speed keyboard whose speed cannot
// be asked, submissions the USB stack refuses in either order, completions inside the call
// draining a full ring, a writer told to stop while a transfer is in flight, and the stop and
// restart operations the recovery and power paths use.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "midi_test.h"
#include "miniport/start_midi.h"
#include "usb/usb_request.h"

namespace kvmdtest {
namespace {

using kvsim::usb::CompletionContext;
using kvsim::usb::DeviceDescription;
using kvsim::usb::Refusal;
using kvsim::usb::RefusalOrder;
using kvsim::usb::Timing;
using kvsim::usb::TransferRecord;
using kvsim::usb::UsbSpeed;

// What the return to full power does for the writer: running again, and kicked, with the
// engine's lock held through a guard, as the driver's own callers do.
void ResumeWriter(OutPipeWriter& writer) {
    // The state has to change before the kick, because a stopped writer submits nothing. Both
    // happen under one hold of the lock, which the guard releases on return.
    SpinLockGuard held(&writer.Engine.Lock);
    writer.OutState = OutRunning;
    KickWriter(&writer, held);
}

// Builds `count` note-ons of 3 bytes that differ from each other up to 16384 notes, so a lost,
// doubled or swapped one shows in a comparison. Note 300 becomes 90 2C 02: 300 & 0x7F is 44 and
// 300 >> 7 is 2. The masks keep data bytes below 0x80.
Bytes Notes(int count) {
    Bytes out;
    for (int n = 0; n < count; ++n) {
        out.push_back(0x90);
        out.push_back(static_cast<uint8_t>(n & 0x7F));
        out.push_back(static_cast<uint8_t>((n >> 7) & 0x7F));
    }
    return out;
}

// Counts the OUT transfers that moved data. `largest` is only ever raised, so the caller must set
// it to a start value, normally 0.
size_t OutTransfers(const std::vector<TransferRecord>& records, ULONG* largest = nullptr) {
    size_t n = 0;
    for (const TransferRecord& r : records) {
        if (r.endpoint != kTarselOutEndpoint || r.moved == 0) continue;
        ++n;
        if (largest != nullptr) *largest = std::max(*largest, r.moved);
    }
    return n;
}

TEST_F(MidiTest, HighSpeedKeyboardWhoseSpeedCannotBeAskedKeepsItsPacketSize) {
    DeviceDescription description;
    description.layout = kvsim::usb::TarselKeyboardLayout(UsbSpeed::High);
    description.refuseBusInterface = true;
    auto keyboard = std::make_shared<kvsim::usb::TarselKeyboard>(description);
    ASSERT_TRUE(bus->Port(1).Attach(keyboard, driver));
    DeviceContext* unit = Unit();
    ASSERT_NE(unit, nullptr);
    // With the bus interface refused the unit does not count as high speed, but the pipe and both
    // transfer buffers must still take the 512 bytes of the endpoint.
    EXPECT_EQ(unit->HighSpeed, 0u);
    EXPECT_EQ(unit->OutPipe.MaxPacketSize, 512);
    EXPECT_EQ(unit->OutWriter.Engine.Pool.Slot.BufferSize, 512u);
    EXPECT_EQ(unit->InReader.Engine.Pool.Slot.BufferSize, 512u);

    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    // Holding the endpoint lets packets pile up in the ring, so that transfers after the release
    // can be filled to 512 bytes, which is 128 packets of 4 bytes.
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    const Bytes notes = Notes(1000);
    ASSERT_EQ(midi::BeginWrite(out, notes.data(), static_cast<ULONG>(notes.size())), STATUS_PENDING);
    Ticks(1);
    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    Ticks(2);
    EXPECT_EQ(midi::WriteResult(out, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(keyboard->BytesOnCable(0), notes);
    ULONG largest = 0;
    OutTransfers(bus->Port(1).Transfers(), &largest);
    EXPECT_EQ(largest, 512u) << "128 packets a transfer";

    keyboard->SendMidi(0, notes);
    Ticks(2);
    EXPECT_EQ(Received(in), notes);
    midi::Close(out);
    midi::Close(in);
}

struct RefusalCase {
    const char* name;
    // Whether the refused request completes before the submitting call returns its failure or only
    // afterwards.
    RefusalOrder order;
    uint8_t endpoint;
};

class RefusalTest : public MidiTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedSubmissionHaltsAndItsSlotIsReleasedByItsCompletionOnly) {
    const RefusalCase c = GetParam();
    auto keyboard = Plug(1);
    DeviceContext* unit = Unit();
    const bool out = c.endpoint == kTarselOutEndpoint;
    PipeEngine& engine = out ? unit->OutWriter.Engine : unit->InReader.Engine;
    // The reader cases open a render pin too, since the writes further down are made in every
    // case.
    midi::Handle pin = Render("MidiOut1-1");

    Refusal refusal;
    refusal.order = c.order;
    refusal.endpoint = c.endpoint;
    // Set before any traffic, so the refusal meets the submission that the write or the note below
    // causes.
    bus->Port(1).RefuseNextSubmission(refusal);
    if (out) {
        WriteAll(pin, {0x90, 1, 1});
    } else {
        keyboard->NoteOn(0, 0, 1, 1);  // the outstanding read completes; the next one is refused
    }
    Machine::Settle();
    EXPECT_EQ(engine.Halted, 1);
    if (c.order == RefusalOrder::ReturnThenComplete) {
        EXPECT_EQ(engine.Pool.InFlight, 1) << "the bus still holds the packet";
        // The failed call alone must not free the slot, because the request is still to complete.
        // Releasing it at the return would let the buffer be reused too early and the completion
        // release it a second time.
        EXPECT_EQ(engine.Pool.Slot.Busy, 1);
        Ticks(1);
    }
    // From here both orders must look the same: the slot was released once, and the halt remains.
    EXPECT_EQ(engine.Pool.InFlight, 0);
    EXPECT_EQ(engine.Pool.Slot.Busy, 0);
    EXPECT_EQ(engine.Halted, 1);
    EXPECT_EQ(bus->Port(1).Pending(c.endpoint), 0u) << "a halted engine submits nothing";

    // A halted engine stays idle: the writer keeps queueing, the reader reads nothing.
    WriteAll(pin, {0x90, 2, 2});
    keyboard->NoteOn(0, 0, 2, 2);
    Ticks(1);
    EXPECT_EQ(bus->Port(1).Pending(c.endpoint), 0u);
    if (out) {
        // Neither the refused packet nor the one queued behind the halt reached the keyboard.
        EXPECT_TRUE(keyboard->BytesOnCable(0).empty());
    }
    midi::Close(pin);
}

// Both refusal orders for both directions, four cases in all.
INSTANTIATE_TEST_SUITE_P(
    Orders, RefusalTest,
    testing::Values(RefusalCase{"OutCompleteThenReturn", RefusalOrder::CompleteThenReturn, kTarselOutEndpoint},
                    RefusalCase{"OutReturnThenComplete", RefusalOrder::ReturnThenComplete, kTarselOutEndpoint},
                    RefusalCase{"InCompleteThenReturn", RefusalOrder::CompleteThenReturn, kTarselInEndpoint},
                    RefusalCase{"InReturnThenComplete", RefusalOrder::ReturnThenComplete, kTarselInEndpoint}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The keyboard, with the stack depth of every OUT packet's arrival noted per thread.
class StackProbe final : public kvsim::usb::UsbDeviceModel {
public:
    explicit StackProbe(std::shared_ptr<kvsim::usb::TarselKeyboard> keyboard) : inner(std::move(keyboard)) {
        // The bus is attached to the probe and not to the inner keyboard, so the keyboard's notice
        // of new data has to be passed on through the probe.
        inner->SetHostNotify([this] { NotifyHost(); });
    }
    const kvsim::usb::DescriptorSet& Descriptors() const override { return inner->Descriptors(); }
    UsbSpeed Speed() const override { return inner->Speed(); }
    std::vector<uint8_t> DescriptorAnswer(uint8_t type, uint32_t n) const override {
        return inner->DescriptorAnswer(type, n);
    }
    void OnConfigured(uint8_t value) override { inner->OnConfigured(value); }
    void OnInterfaceSelected(uint8_t number, uint8_t setting) override { inner->OnInterfaceSelected(number, setting); }
    std::optional<size_t> TakeIn(uint8_t endpoint, uint8_t* buffer, size_t capacity) override {
        return inner->TakeIn(endpoint, buffer, capacity);
    }
    bool CanReceive(uint8_t endpoint) override { return inner->CanReceive(endpoint); }
    void ReceiveOut(uint8_t endpoint, const uint8_t* data, size_t length) override {
        // The address of this call's frame serves as a measure of how deep the stack is on
        // arrival.
        const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        {
            std::lock_guard lock(mutex);
            // The first arrival on a thread sets both ends of its span to `here`. Later ones leave
            // the entry in place, and the next two lines widen it.
            auto [it, fresh] = spans.try_emplace(std::this_thread::get_id(), here, here);
            it->second.first = std::min(it->second.first, here);
            it->second.second = std::max(it->second.second, here);
        }
        // Called after the lock is released, since an arrival nested inside this call on the same
        // thread would otherwise block on the mutex.
        inner->ReceiveOut(endpoint, data, length);
    }
    void OnPipeReset(uint8_t endpoint) override { inner->OnPipeReset(endpoint); }
    std::optional<LONGLONG> ReleaseDue(LONGLONG now) override { return inner->ReleaseDue(now); }

    // The deepest arrival below the shallowest one on any one thread, in bytes.
    uintptr_t DeepestSpan() {
        std::lock_guard lock(mutex);
        uintptr_t most = 0;
        // Addresses compare only within one stack, so each thread's span is taken by itself.
        // Arrivals at 0x9000 and 0x9800 on one thread give 0x800, or 2048 bytes.
        for (const auto& [thread, span] : spans) most = std::max(most, span.second - span.first);
        return most;
    }

    std::shared_ptr<kvsim::usb::TarselKeyboard> inner;
    std::mutex mutex;
    std::map<std::thread::id, std::pair<uintptr_t, uintptr_t>> spans;
};

TEST_F(MidiTest, FullRingDrainedByCompletionsInsideTheCallUsesBoundedStack) {
    // Completions now run inside the submitting call, so a pump that submits again from its
    // completion would go one level deeper with every transfer.
    bus->SetCompletionContext(CompletionContext::InsideCall);
    auto keyboard = std::make_shared<kvsim::usb::TarselKeyboard>();
    auto probe = std::make_shared<StackProbe>(keyboard);
    ASSERT_TRUE(bus->Port(1).Attach(probe, driver));
    midi::Handle pin = Render("MidiOut1-1");
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    // More packets than the ring holds: 640 transfers of 16 packets are 10240, so the write stays
    // pending while the endpoint is held.
    const Bytes notes = Notes(12000);
    ASSERT_EQ(midi::BeginWrite(pin, notes.data(), static_cast<ULONG>(notes.size())), STATUS_PENDING);
    Ticks(2);
    EXPECT_EQ(Unit()->OutWriter.Ring.FreeLocked(), 4) << "the ring is full: producers stop with 4 slots free";

    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    // The limit of 100 ticks turns a write that never finishes into a failed check instead of an
    // endless loop.
    for (int i = 0; i < 100 && midi::WriteResult(pin, nullptr) == STATUS_PENDING; ++i) Ticks(1);
    EXPECT_EQ(midi::WriteResult(pin, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(keyboard->BytesOnCable(0), notes);
    // 640 transfers drain the full ring; nested once per transfer they would go some hundred
    // kilobytes deep.
    EXPECT_LT(probe->DeepestSpan(), 16u * 1024) << "completions inside the call nest the pump";
    midi::Close(pin);
}

TEST_F(MidiTest, WriterStoppingMidTransferSubmitsNothingMoreUntilKicked) {
    bus->SetTiming(Timing::Frames);
    auto keyboard = Plug(1);
    OutPipeWriter& writer = Unit()->OutWriter;
    midi::Handle pin = Render("MidiOut1-1");
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    const Bytes notes = Notes(100);
    WriteAll(pin, notes);
    EXPECT_EQ(writer.Engine.Pool.InFlight, 1);
    // A full-speed transfer carries 64 bytes, or 16 packets of 4 bytes, so 84 of the 100 notes
    // stay in the ring.
    EXPECT_EQ(writer.Ring.UsedLocked(), 100 - 16);

    SetOutState(&writer, OutStopped);
    // Empties the record while the held transfer is still in flight, so the count below covers
    // only what completes after the stop.
    bus->Port(1).ClearTransfers();
    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    Ticks(5);
    EXPECT_EQ(OutTransfers(bus->Port(1).Transfers()), 1u) << "only the transfer already in flight";
    // The completion released its slot but took no more packets from the ring, so nothing queued
    // is lost by the stop.
    EXPECT_EQ(writer.Ring.UsedLocked(), 100 - 16);
    EXPECT_EQ(writer.Engine.Pool.InFlight, 0);

    ResumeWriter(writer);
    // The remaining 84 packets need six transfers, five of 16 packets and one of 4.
    Ticks(10);
    EXPECT_EQ(keyboard->BytesOnCable(0), notes);
    midi::Close(pin);
}

// A keyboard with a render and a capture stream open on its unit, and the unit's engines.
class EngineTest : public MidiTest {
protected:
    void SetUp() override {
        MidiTest::SetUp();
        keyboard = Plug(1);
        out = Render("MidiOut1-1");
        in = Capture();
    }
    // The streams are closed while the unit still exists, before the base class tears down.
    void TearDown() override {
        midi::Close(out);
        midi::Close(in);
        MidiTest::TearDown();
    }
    std::shared_ptr<kvsim::usb::TarselKeyboard> keyboard;
    midi::Handle out = 0;
    midi::Handle in = 0;
    OutPipeWriter& Writer() { return Unit()->OutWriter; }
    InPipeReader& Reader() { return Unit()->InReader; }
};

TEST_F(EngineTest, StopCancelsTheTransferInFlightWithoutHaltingAndStartsAgain) {
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    WriteAll(out, {0x90, 1, 1});
    ASSERT_EQ(bus->Port(1).Pending(kTarselOutEndpoint), 1u);
    ASSERT_EQ(bus->Port(1).Pending(kTarselInEndpoint), 1u);

    // Set before the cancel, so that the cancelled transfer's completion finds a writer that may
    // not submit the next one.
    SetOutState(&Writer(), OutStopped);
    StopWriter(&Writer());
    StopReader(&Reader());
    for (PipeEngine* engine : {&Writer().Engine, &Reader().Engine}) {
        // A cancelled transfer also ends without success, but it must not be taken for a pipe
        // error that halts the engine.
        EXPECT_EQ(engine->Halted, 0);
        EXPECT_EQ(engine->Pool.InFlight, 0);
        EXPECT_EQ(engine->Cancelling, 0);
    }
    EXPECT_EQ(bus->Port(1).Pending(kTarselOutEndpoint), 0u);
    EXPECT_EQ(bus->Port(1).Pending(kTarselInEndpoint), 0u);
    EXPECT_EQ(keyboard->counters().pipeResets, 0u) << "no reset without a halt";

    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    ResumeWriter(Writer());
    // The stop cancelled the outstanding read, so the reader needs a new one submitted before it
    // can receive again.
    StartReading(&Reader());
    WriteAll(out, {0x90, 2, 2});
    keyboard->NoteOn(0, 0, 3, 3);
    Ticks(1);
    EXPECT_EQ(keyboard->BytesOnCable(0), (Bytes{0x90, 2, 2})) << "the cancelled transfer's packet is lost";
    EXPECT_EQ(Received(in), (Bytes{0x90, 3, 3}));
}

TEST_F(EngineTest, HaltedEnginesAreResetByStopAndRestart) {

    bus->Port(1).TransactionError(kTarselOutEndpoint);
    bus->Port(1).Stall(kTarselInEndpoint);
    // The write and the note below run the pipes into the two errors set up above, which leaves
    // both engines halted.
    WriteAll(out, {0x90, 1, 1});
    keyboard->NoteOn(0, 0, 1, 1);
    Ticks(1);
    EXPECT_EQ(Writer().Engine.Halted, 1);
    EXPECT_EQ(Reader().Engine.Halted, 1);
    WriteAll(out, {0x90, 2, 2});  // queued behind the halt, dropped by the restart

    RestartWriter(&Writer());
    RestartReader(&Reader());
    EXPECT_EQ(Writer().Engine.Halted, 0);
    EXPECT_EQ(Reader().Engine.Halted, 0);
    EXPECT_TRUE(Writer().Ring.IsEmptyLocked());
    // One reset for each halted pipe.
    EXPECT_EQ(keyboard->counters().pipeResets, 2u);
    WriteAll(out, {0x90, 3, 3});
    keyboard->NoteOn(0, 0, 4, 4);
    Ticks(1);
    EXPECT_EQ(keyboard->BytesOnCable(0), (Bytes{0x90, 3, 3}));
    // The note played before the stall was read, or is read after the restart.
    EXPECT_EQ(Received(in), (Bytes{0x90, 1, 1, 0x90, 4, 4}));

    // A halt found by a stop: the pipe is reset since the keyboard is still there.
    bus->Port(1).TransactionError(kTarselOutEndpoint);
    WriteAll(out, {0x90, 5, 5});
    Ticks(1);
    ASSERT_EQ(Writer().Engine.Halted, 1);
    // The stop must clear the halt, its tick count and the pipe error although the writer is not
    // to run again yet.
    SetOutState(&Writer(), OutStopped);
    StopWriter(&Writer());
    EXPECT_EQ(Writer().Engine.Halted, 0);
    EXPECT_EQ(Writer().HaltTicks, 0);
    EXPECT_EQ(keyboard->counters().pipeResets, 3u);
    // Puts the writer back to running before TearDown closes the streams.
    SetOutState(&Writer(), OutRunning);
}

TEST_F(MidiTest, RestartWhileTheKeyboardIsUnpluggedLeavesTheEngineHalted) {
    Plug(1);
    DeviceContext* unit = Unit();
    AddReference(unit);  // keeps the record readable after removal
    bus->Port(1).Disconnect();
    Machine::Settle();
    EXPECT_EQ(unit->InReader.Engine.Halted, 1) << "the outstanding read failed with the device gone";
    // A recognisable value: finding it unchanged below shows that the failed restart did not begin
    // the halt count anew.
    unit->InReader.HaltTicks = 100;
    RestartReader(&unit->InReader);
    // The pipe cannot be reset with the device gone, so the halt has to stay; clearing it would
    // let the reader submit to a missing keyboard.
    EXPECT_EQ(unit->InReader.Engine.Halted, 1);
    EXPECT_EQ(unit->InReader.HaltTicks, 100);
    bus->Port(1).Detach();
    // Gives back the reference taken above. The record may be freed here, so `unit` must not be
    // used afterwards.
    ReleaseReference(unit);
}

}  // namespace
}  // namespace kvmdtest
