// Recovery of a failed pipe, end to end: a halted engine is counted by the recovery timer
// once per clock tick and restarted by the worker thread at the hundredth tick, in virtual
// time, with applications capturing and rendering meanwhile; a gone device is never reset, and
// a reset the USB stack rejects leaves the engine halted for good.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "midi_test.h"
#include "usb/recovery_timer.h"
#include "usb/worker_thread.h"

namespace kvmdtest {
namespace {

using kvsim::usb::RequestFault;
using kvsim::usb::UsbRequest;

class RecoveryTest : public OneUnitTest {
protected:
    // Advances the clock one tick at a time until the engine is no longer halted (at most
    // `limit` ticks); the number of ticks that took.
    static int TicksUntilRunning(const UnitProbe& unit, bool writer, int limit = 300) {
        int ticks = 0;
        while ((writer ? unit.Writer() : unit.Reader()).halted && ticks < limit) {
            Ticks(1);
            ++ticks;
        }
        return ticks;
    }
    // One of the unit's two engines, as a table row names it.
    struct Engine {
        const char* name;
        uint8_t endpoint;
        bool writer;
    };
    static std::vector<Engine> Engines() {
        return {{"writer", kTarselOutEndpoint, true}, {"reader", kTarselInEndpoint, false}};
    }
    // The row's engine, read now.
    EngineReading Read(const Engine& e) const { return e.writer ? unit.Writer() : unit.Reader(); }
    // Stalls the engine's endpoint and makes a transfer meet the stall: the engine halts.
    void HaltByStall(const Engine& e, midi::Handle out) {
        bus->Port(1).Stall(e.endpoint);
        if (e.endpoint == kTarselOutEndpoint) {
            WriteAll(out, {0x90, 0x30, 0x30});
        } else {
            keyboard->NoteOn(0, 0, 0x30, 0x30);
        }
        Machine::Settle();
    }
};

// The restart comes at the 100th tick of the recovery timer after the halt, not one sooner,
// for either engine.
TEST_F(RecoveryTest, HaltedEngineIsRestartedAtTheHundredthTickNotBefore) {
    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    for (const Engine& e : Engines()) {
        const uint64_t resets = keyboard->counters().pipeResets;
        HaltByStall(e, out);
        ASSERT_TRUE(Read(e).halted) << e.name;
        ASSERT_EQ(Read(e).haltTicks, 0) << e.name << ": no tick has passed since the halt";

        Ticks(99);
        EXPECT_TRUE(Read(e).halted) << e.name << " after 99 ticks";
        EXPECT_EQ(Read(e).haltTicks, 99) << e.name;
        EXPECT_EQ(keyboard->counters().pipeResets, resets) << e.name << ": no reset before the 100th tick";
        EXPECT_TRUE(bus->Port(1).Halted(e.endpoint)) << e.name;

        Ticks(1);
        EXPECT_FALSE(Read(e).halted) << e.name << " at the 100th tick";
        EXPECT_EQ(Read(e).haltTicks, 0) << e.name;
        EXPECT_EQ(keyboard->counters().pipeResets, resets + 1) << e.name;
        EXPECT_FALSE(bus->Port(1).Halted(e.endpoint)) << e.name;
    }
    Received(in);
    keyboard->ClearReceived();
    ExpectNoteEachWay(*keyboard, out, in, 0x31, 0x32);
    midi::Close(out);
    midi::Close(in);
}

// A transfer that the stack completes successfully but with nothing sent halts the writer:
// neither its packets nor those queued behind the halt reach the keyboard, and the restart 100
// ticks later drops them. A read of 0 bytes, by contrast, is no failure.
TEST_F(RecoveryTest, OutTransferWithNothingSentHaltsTheWriter) {
    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    bus->Port(1).CompleteNextWithZeroBytes(kTarselOutEndpoint);
    WriteAll(out, {0x90, 0x40, 0x40});
    Machine::Settle();
    EXPECT_TRUE(unit.Writer().halted) << "0 bytes sent is a failed transfer";
    WriteAll(out, {0x90, 0x41, 0x41});
    Ticks(1);
    EXPECT_EQ(bus->Port(1).Pending(kTarselOutEndpoint), 0u) << "a halted writer sends nothing";
    EXPECT_TRUE(keyboard->BytesOnCable(0).empty());
    EXPECT_GT(unit.PacketsQueued(), 0);

    Ticks(98);
    EXPECT_TRUE(unit.Writer().halted) << "99 ticks after the halt";
    Ticks(1);
    EXPECT_FALSE(unit.Writer().halted) << "restarted at the 100th tick";
    EXPECT_EQ(unit.PacketsQueued(), 0) << "the restart drops what was queued";

    bus->Port(1).CompleteNextWithZeroBytes(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 0x42, 0x42);
    Ticks(1);
    EXPECT_FALSE(unit.Reader().halted) << "a read of 0 bytes does not halt the reader";
    EXPECT_EQ(Received(in), Bytes({0x90, 0x42, 0x42}));
    ExpectNoteEachWay(*keyboard, out, in, 0x43, 0x44);
    midi::Close(out);
    midi::Close(in);
}

// The worker's one restart meets a pipe reset that the USB stack rejects, either in the URB's
// USBD status with the request itself succeeding or in the request's status: the engine stays
// halted at 100 ticks, and no second attempt follows (the next reset would succeed).
TEST_F(RecoveryTest, RejectedPipeResetLeavesTheEngineHalted) {
    struct Rejection {
        const char* what;
        RequestFault fault;
    };
    const Rejection rejections[] = {
        {"USBD status only", {.status = STATUS_SUCCESS, .usbdStatus = USBD_STATUS_STALL_PID}},
        {"request status", {.status = STATUS_UNSUCCESSFUL, .usbdStatus = USBD_STATUS_STALL_PID}},
        {"request status, USBD success", {.status = STATUS_UNSUCCESSFUL, .usbdStatus = USBD_STATUS_SUCCESS}},
    };
    for (const Rejection& r : rejections) {
        for (size_t which = 0; which < 2; ++which) {
            const Engine e = Engines()[which];  // of the unit now plugged in
            midi::Handle out = Render("MidiOut1-1");
            const uint64_t resets = keyboard->counters().pipeResets;
            HaltByStall(e, out);
            EXPECT_TRUE(Read(e).halted) << e.name << ", " << r.what;
            bus->Port(1).FailRequest(UsbRequest::ResetPipe, r.fault);
            Ticks(100);
            EXPECT_TRUE(Read(e).halted) << e.name << ", " << r.what;
            EXPECT_EQ(Read(e).haltTicks, 100) << e.name << ", " << r.what;
            Ticks(300);
            EXPECT_TRUE(Read(e).halted) << e.name << ", " << r.what << ": one attempt per halt";
            EXPECT_EQ(Read(e).haltTicks, 100) << e.name << ", " << r.what;
            EXPECT_EQ(keyboard->counters().pipeResets, resets) << e.name << ", " << r.what;
            EXPECT_EQ(bus->Port(1).Pending(e.endpoint), 0u) << e.name << ", " << r.what;
            midi::Close(out);
            // A fresh start of the unit clears the halt (the stop resets the pipe).
            bus->Port(1).Detach();
            keyboard = Plug(1);
            unit = Unit();
            ASSERT_TRUE(unit.Exists());
        }
    }
}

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
    ASSERT_TRUE(unit.Reader().halted);
    const LONGLONG haltedAt = Machine::Now();
    const ULONG interval = Machine::ClockInterval();
    EXPECT_EQ(interval, 10000u) << "open streams hold the 1 ms resolution";

    const int ticks = TicksUntilRunning(unit, false);
    EXPECT_EQ(ticks, 100);
    const LONGLONG restoredAfter = Machine::Now() - haltedAt;
    EXPECT_EQ(restoredAfter, 100LL * interval) << "100 ms of virtual time";
    EXPECT_EQ(unit.Reader().haltTicks, 0);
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
    ASSERT_TRUE(unit.Reader().halted);
    EXPECT_EQ(TicksUntilRunning(unit, false), 100);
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
    ASSERT_TRUE(unit.Writer().halted);
    WriteAll(out, {0x90, 0x12, 0x12});  // queued behind the halt: dropped by the restart
    EXPECT_GT(unit.PacketsQueued(), 0);

    EXPECT_EQ(TicksUntilRunning(unit, true), 100);
    EXPECT_EQ(unit.PacketsQueued(), 0) << "the restart empties the ring";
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
    ASSERT_TRUE(unit.Reader().halted);
    ASSERT_TRUE(unit.Writer().halted);
    Ticks(100);
    EXPECT_FALSE(unit.Reader().halted);
    EXPECT_FALSE(unit.Writer().halted);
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
    ASSERT_TRUE(unit.Reader().halted);
    Ticks(300);
    EXPECT_TRUE(unit.Reader().halted) << "one attempt, which found the device gone";
    EXPECT_EQ(unit.Reader().haltTicks, 100) << "never counted again";
    EXPECT_EQ(keyboard->counters().pipeResets, resets);
    midi::Close(in);
}

TEST_F(RecoveryTest, SurpriseRemovedUnitCountsNoTicks) {
    midi::Handle in = Capture();
    bus->Port(1).Stall(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 1, 1);
    Machine::Settle();
    ASSERT_TRUE(unit.Reader().halted);
    Ticks(10);
    EXPECT_EQ(unit.Reader().haltTicks, 10);
    const uint64_t resets = keyboard->counters().pipeResets;
    bus->Port(1).Disconnect();
    kvsim::pnp::SurpriseRemove(bus->Port(1).Node());  // REMOVE waits for the open pin
    EXPECT_EQ(unit.UnitState(), SurpriseRemoved);
    Ticks(200);
    EXPECT_EQ(unit.Reader().haltTicks, 10);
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
    ASSERT_TRUE(unit.Reader().halted);
    RecoveryTimer* timer = unit.RecoveryTimerRecord();

    std::mutex mutex;
    std::condition_variable changed;
    bool dpcHeld = false, stopWaitsForDpcs = false, released = false;
    Machine::SetKernelCallHook([&](const char* call, const void* object) {
        std::unique_lock<std::mutex> lock(mutex);
        if (std::strcmp(call, "KeSetTimer") == 0 && object == unit.RecoveryKernelTimer() &&
            KeGetCurrentIrql() == DISPATCH_LEVEL && !dpcHeld) {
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
    EXPECT_FALSE(unit.RecoveryTimerArmed());
    released = true;
    changed.notify_all();
    lock.unlock();
    stopper.join();
    clock.join();
    Machine::SetKernelCallHook({});

    EXPECT_FALSE(unit.RecoveryKernelTimerSet()) << "the timer the DPC set again is cancelled";
    const LONG counted = unit.Reader().haltTicks;
    Ticks(5);
    EXPECT_EQ(unit.Reader().haltTicks, counted) << "no run of the DPC follows the stop";
}

// A restart signal that arrives when the engine is not halted for its hundred ticks acts on
// nothing: no cancel of the read in flight, no pipe reset.
TEST_F(RecoveryTest, StaleRestartSignalLeavesAHealthyEngineAlone) {
    midi::Handle in = Capture();
    const uint64_t resets = keyboard->counters().pipeResets;
    unit.SignalRestartsForTest();
    Machine::Settle();
    EXPECT_EQ(keyboard->counters().pipeResets, resets);
    EXPECT_EQ(unit.Reader().inFlight, 1) << "the read stays outstanding";
    keyboard->NoteOn(0, 0, 5, 5);
    Ticks(1);
    EXPECT_EQ(Received(in), Bytes({0x90, 5, 5}));
    midi::Close(in);
}

}  // namespace
}  // namespace kvmdtest
