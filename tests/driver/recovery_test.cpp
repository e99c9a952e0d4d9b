// Recovery of a failed pipe, end to end: a halted engine is counted by the recovery timer
// once per clock tick and restarted by the worker thread at the hundredth tick, in virtual
// time, with applications capturing and rendering meanwhile; a gone device is never reset.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "midi_test.h"
#include "usb/recovery_timer.h"
#include "usb/worker_thread.h"

namespace kvmdtest {
namespace {

class RecoveryTest : public MidiTest {
protected:
    void SetUp() override {
        MidiTest::SetUp();
        keyboard = Plug(1);
        unit = Unit();
        ASSERT_NE(unit, nullptr);
    }
    // Advances the clock one tick at a time until the engine is no longer halted (at most
    // `limit` ticks); the number of ticks that took.
    static int TicksUntilRunning(const PipeEngine& engine, int limit = 300) {
        int ticks = 0;
        while (engine.Halted == 1 && ticks < limit) {
            Ticks(1);
            ++ticks;
        }
        return ticks;
    }
    std::shared_ptr<kvsim::usb::TarselKeyboard> keyboard;
    DeviceContext* unit = nullptr;
};

TEST_F(RecoveryTest, InStallWithFourCapturesResumesAHundredTicksLaterWithoutDuplicates) {
    std::vector<midi::Handle> pins;
    for (int i = 0; i < 4; ++i) pins.push_back(Capture());
    keyboard->NoteOn(0, 0, 0x3C, 0x64);
    Ticks(1);
    for (midi::Handle pin : pins) EXPECT_EQ(Received(pin), Bytes({0x90, 0x3C, 0x64}));

    const uint64_t resetsBefore = keyboard->counters().pipeResets;
    bus->Port(1).Stall(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 0x3D, 0x64);  // the read carrying it fails with the stall
    Machine::Settle();
    ASSERT_EQ(unit->InReader.Engine.Halted, 1);
    const LONGLONG haltedAt = Machine::Now();
    const ULONG interval = Machine::ClockInterval();
    EXPECT_EQ(interval, 10000u) << "open streams hold the 1 ms resolution";

    const int ticks = TicksUntilRunning(unit->InReader.Engine);
    EXPECT_EQ(ticks, KVMD_RESTART_TICKS);
    const LONGLONG restoredAfter = Machine::Now() - haltedAt;
    EXPECT_EQ(restoredAfter, static_cast<LONGLONG>(KVMD_RESTART_TICKS) * interval) << "100 ms of virtual time";
    EXPECT_EQ(unit->InReader.HaltTicks, 0);
    EXPECT_EQ(keyboard->counters().pipeResets, resetsBefore + 1);
    EXPECT_FALSE(bus->Port(1).Halted(kTarselInEndpoint));

    // Whatever the stalled read carried is lost or delivered once, never twice.
    for (midi::Handle pin : pins) {
        const Bytes during = Received(pin);
        EXPECT_TRUE(during.empty() || during == Bytes({0x90, 0x3D, 0x64})) << "pin " << pin;
    }
    keyboard->NoteOff(0, 0, 0x3C, 0);
    keyboard->ControlChange(0, 1, 7, 90);
    Ticks(1);
    for (midi::Handle pin : pins) EXPECT_EQ(Received(pin), Bytes({0x80, 0x3C, 0x00, 0xB1, 0x07, 90})) << "pin " << pin;

    // A second halt is counted afresh and restarted again.
    bus->Port(1).TransactionError(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 0x3E, 1);
    Machine::Settle();
    ASSERT_EQ(unit->InReader.Engine.Halted, 1);
    EXPECT_EQ(TicksUntilRunning(unit->InReader.Engine), KVMD_RESTART_TICKS);
    for (midi::Handle pin : pins) Received(pin);
    keyboard->NoteOn(0, 0, 0x3F, 2);
    Ticks(1);
    for (midi::Handle pin : pins) EXPECT_EQ(Received(pin), Bytes({0x90, 0x3F, 2}));
    for (midi::Handle pin : pins) midi::Close(pin);
}

TEST_F(RecoveryTest, OutTransactionErrorDiscardsTheRingAndLaterWritesArrive) {
    midi::Handle out = Render("MidiOut1-1");
    WriteAll(out, {0x90, 0x10, 0x10});
    Ticks(1);
    EXPECT_EQ(keyboard->BytesOnCable(0), Bytes({0x90, 0x10, 0x10}));

    bus->Port(1).TransactionError(kTarselOutEndpoint);
    WriteAll(out, {0x90, 0x11, 0x11});  // this transfer fails and halts the writer
    Machine::Settle();
    ASSERT_EQ(unit->OutWriter.Engine.Halted, 1);
    WriteAll(out, {0x90, 0x12, 0x12});  // queued behind the halt: dropped by the restart
    EXPECT_FALSE(unit->OutWriter.Ring.IsEmptyLocked());

    EXPECT_EQ(TicksUntilRunning(unit->OutWriter.Engine), KVMD_RESTART_TICKS);
    EXPECT_TRUE(unit->OutWriter.Ring.IsEmptyLocked()) << "the restart empties the ring";
    EXPECT_EQ(keyboard->BytesOnCable(0), Bytes({0x90, 0x10, 0x10}));

    WriteAll(out, {0x80, 0x13, 0x00});
    Ticks(1);
    EXPECT_EQ(keyboard->BytesOnCable(0), Bytes({0x90, 0x10, 0x10, 0x80, 0x13, 0x00}));
    midi::Close(out);
}

TEST_F(RecoveryTest, BothEnginesHaltedAreRestartedOneAfterTheOther) {
    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    bus->Port(1).Stall(kTarselInEndpoint);
    bus->Port(1).Stall(kTarselOutEndpoint);
    keyboard->NoteOn(0, 0, 1, 1);
    WriteAll(out, {0x90, 0x20, 0x20});
    Machine::Settle();
    ASSERT_EQ(unit->InReader.Engine.Halted, 1);
    ASSERT_EQ(unit->OutWriter.Engine.Halted, 1);
    Ticks(KVMD_RESTART_TICKS);
    EXPECT_EQ(unit->InReader.Engine.Halted, 0);
    EXPECT_EQ(unit->OutWriter.Engine.Halted, 0);
    Received(in);
    ExpectNoteEachWay(*keyboard, out, in, 0x21, 2);
    midi::Close(out);
    midi::Close(in);
}

TEST_F(RecoveryTest, GoneDeviceIsNeverResetOrRestarted) {
    midi::Handle in = Capture();
    const uint64_t resets = keyboard->counters().pipeResets;
    bus->Port(1).Disconnect();  // the outstanding read fails: the reader halts
    Machine::Settle();
    ASSERT_EQ(unit->InReader.Engine.Halted, 1);
    Ticks(3 * KVMD_RESTART_TICKS);
    EXPECT_EQ(unit->InReader.Engine.Halted, 1) << "one attempt, which found the device gone";
    EXPECT_EQ(unit->InReader.HaltTicks, KVMD_RESTART_TICKS) << "never counted again";
    EXPECT_EQ(keyboard->counters().pipeResets, resets);
    midi::Close(in);
}

TEST_F(RecoveryTest, SurpriseRemovedUnitCountsNoTicks) {
    midi::Handle in = Capture();
    bus->Port(1).Stall(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 1, 1);
    Machine::Settle();
    ASSERT_EQ(unit->InReader.Engine.Halted, 1);
    Ticks(10);
    EXPECT_EQ(unit->InReader.HaltTicks, 10);
    const uint64_t resets = keyboard->counters().pipeResets;
    bus->Port(1).Disconnect();
    kvsim::pnp::SurpriseRemove(bus->Port(1).Node());  // REMOVE waits for the open pin
    EXPECT_EQ(unit->State, SurpriseRemoved);
    Ticks(2 * KVMD_RESTART_TICKS);
    EXPECT_EQ(unit->InReader.HaltTicks, 10);
    EXPECT_EQ(keyboard->counters().pipeResets, resets);
    midi::Close(in);
}

// The stop racing the timer's DPC: the DPC has found the timer armed and is about to set it
// again. Held there until the stop has cleared Armed, cancelled the timer and begun to wait
// for DPCs, the DPC then sets the timer; the stop still leaves nothing armed and no tick
// counted afterwards.
TEST_F(RecoveryTest, StopWhileTheDpcIsAboutToSetTheTimerAgainLeavesItDisarmed) {
    bus->Port(1).Stall(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 1, 1);  // a halted engine: every run of the DPC counts a tick
    Machine::Settle();
    ASSERT_EQ(unit->InReader.Engine.Halted, 1);
    RecoveryTimer* timer = &unit->RecoveryTimer;

    std::mutex mutex;
    std::condition_variable changed;
    bool dpcHeld = false, stopWaitsForDpcs = false, released = false;
    Machine::SetKernelCallHook([&](const char* call, const void* object) {
        std::unique_lock<std::mutex> lock(mutex);
        if (std::strcmp(call, "KeSetTimer") == 0 && object == &timer->Timer && KeGetCurrentIrql() == DISPATCH_LEVEL &&
            !dpcHeld) {
            dpcHeld = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        } else if (std::strcmp(call, "KeFlushQueuedDpcs") == 0 && dpcHeld) {
            stopWaitsForDpcs = true;
            changed.notify_all();
        }
    });
    std::thread clock([] { Ticks(1); });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return dpcHeld; });
    lock.unlock();
    std::thread stopper([&] { Machine::RunOnSystemThread([&] { StopRecoveryTimer(timer); }); });
    lock.lock();
    changed.wait(lock, [&] { return stopWaitsForDpcs; });
    EXPECT_EQ(timer->Armed, 0);
    released = true;
    changed.notify_all();
    lock.unlock();
    stopper.join();
    clock.join();
    Machine::SetKernelCallHook({});

    EXPECT_EQ(timer->Timer.Header.Inserted, 0) << "the timer the DPC set again is cancelled";
    const LONG counted = unit->InReader.HaltTicks;
    Ticks(5);
    EXPECT_EQ(unit->InReader.HaltTicks, counted) << "no run of the DPC follows the stop";
}

// A restart signal that arrives when the engine is not halted for its hundred ticks acts on
// nothing: no cancel of the read in flight, no pipe reset.
TEST_F(RecoveryTest, StaleRestartSignalLeavesAHealthyEngineAlone) {
    midi::Handle in = Capture();
    const uint64_t resets = keyboard->counters().pipeResets;
    KeSetEvent(&unit->Worker.InRestartEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&unit->Worker.OutRestartEvent, IO_NO_INCREMENT, FALSE);
    Machine::Settle();
    EXPECT_EQ(keyboard->counters().pipeResets, resets);
    EXPECT_EQ(unit->InReader.Engine.Pool.InFlight, 1) << "the read stays outstanding";
    keyboard->NoteOn(0, 0, 5, 5);
    Ticks(1);
    EXPECT_EQ(Received(in), Bytes({0x90, 5, 5}));
    midi::Close(in);
}

}  // namespace
}  // namespace kvmdtest
