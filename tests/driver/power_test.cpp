// Device and system power of a unit with traffic: D3 stops the timer, the worker and both
// engines; D0 brings them back while the keyboard is there; a system wake in D3 lets writes
// queue until D0 kicks the writer.
#include "midi_test.h"

namespace kvmdtest {
namespace {

class PowerTest : public MidiTest {
protected:
    // Plugs the keyboard with the device power IRPs left to the test (as a power policy owner
    // that has not yet asked for D0).
    void PlugManual() {
        keyboard = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full));
        kvsim::usb::AttachOptions options;
        options.pnp.managerSendsDevicePower = false;
        ASSERT_TRUE(bus->Port(1).Attach(keyboard, driver, options));
        unit = Unit();
        ASSERT_TRUE(unit.Exists());
    }
    NTSTATUS Power(DEVICE_POWER_STATE state) { return kvsim::pnp::SetDevicePower(bus->Port(1).Node(), state); }
    void ExpectStopped() const {
        EXPECT_EQ(unit.UnitState(), LowPower);
        EXPECT_FALSE(unit.RecoveryTimerArmed());
        EXPECT_FALSE(unit.WorkerRunning());
        EXPECT_EQ(unit.WriterState(), OutStopped);
        EXPECT_EQ(unit.Reader().inFlight, 0);
        EXPECT_EQ(unit.Writer().inFlight, 0);
        for (const std::string& held : Machine::CheckLeaks(false))
            EXPECT_NE(held.rfind("timer ", 0), 0u) << "no timer stays set: " << held;
    }
    void ExpectRunning() const {
        EXPECT_EQ(unit.UnitState(), Running);
        EXPECT_TRUE(unit.RecoveryTimerArmed());
        EXPECT_TRUE(unit.WorkerRunning());
        EXPECT_EQ(unit.WriterState(), OutRunning);
        EXPECT_EQ(unit.Reader().inFlight, 1) << "reading again";
    }
    std::shared_ptr<TarselKeyboard> keyboard;
    UnitProbe unit;
};

TEST_F(PowerTest, D3ThenD0WithWritersBusyRestartsReadingWorkerAndTimer) {
    PlugManual();
    midi::Handle a = Render("MidiOut1-1");
    midi::Handle b = Render("MidiOut1-2");
    midi::Handle in = Capture();
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);  // a transfer stays in flight
    const Bytes notes = {0x90, 1, 1, 0x90, 2, 2};
    WriteAll(a, notes);
    WriteAll(b, notes);
    Machine::Settle();
    EXPECT_EQ(unit.Writer().inFlight, 1);

    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    ExpectStopped();
    WriteAll(a, {0x90, 3, 3});  // a write to a stopped writer leaves the ring empty
    EXPECT_EQ(unit.PacketsQueued(), 0);
    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    keyboard->ClearReceived();

    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    ExpectRunning();
    WriteAll(a, {0x90, 4, 4});
    WriteAll(b, {0x90, 5, 5});
    keyboard->NoteOn(0, 0, 6, 6);
    Ticks(1);
    EXPECT_EQ(keyboard->BytesOnCable(0), Bytes({0x90, 4, 4}));
    EXPECT_EQ(keyboard->BytesOnCable(1), Bytes({0x90, 5, 5}));
    EXPECT_EQ(Received(in), Bytes({0x90, 6, 6}));

    // The timer and the worker work again: a stall after D0 is recovered.
    bus->Port(1).Stall(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 7, 7);
    Machine::Settle();
    ASSERT_TRUE(unit.Reader().halted);
    Ticks(100);
    EXPECT_FALSE(unit.Reader().halted);
    for (midi::Handle pin : {a, b, in}) midi::Close(pin);
}

TEST_F(PowerTest, SystemWakeInD3QueuesWritesUntilD0KicksTheWriter) {
    PlugManual();
    midi::Handle out = Render("MidiOut1-1");
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    EXPECT_EQ(unit.UnitState(), Waking);
    EXPECT_EQ(unit.WriterState(), OutResuming);
    const Bytes queued = {0x90, 8, 8, 0x80, 8, 0};
    WriteAll(out, queued);
    Ticks(2);
    EXPECT_TRUE(keyboard->BytesOnCable(0).empty()) << "nothing is sent while resuming";
    EXPECT_GT(unit.PacketsQueued(), 0);

    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    Ticks(1);
    ExpectRunning();
    EXPECT_EQ(keyboard->BytesOnCable(0), queued) << "D0 kicks the writer";
    midi::Close(out);
}

TEST_F(PowerTest, SystemWakeWhileRunningChangesNothing) {
    PlugManual();
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    EXPECT_EQ(unit.UnitState(), Running);
    EXPECT_EQ(unit.WriterState(), OutRunning);
}

// The second stop meets a timer, worker and engines that are already down and must leave them so.
// After D0, one read in flight and a single copy of the note show that the reader came back once.
TEST_F(PowerTest, D1ThenD3StopsTwiceAndD0ResumesOnce) {
    PlugManual();
    midi::Handle in = Capture();
    ASSERT_EQ(Power(PowerDeviceD1), STATUS_SUCCESS);
    ExpectStopped();
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    ExpectStopped();
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    ExpectRunning();
    keyboard->NoteOn(0, 0, 9, 9);
    Ticks(1);
    EXPECT_EQ(Received(in), Bytes({0x90, 9, 9}));
    midi::Close(in);
}

TEST_F(PowerTest, D0WithTheKeyboardGoneRestartsNothing) {
    PlugManual();
    ASSERT_EQ(Power(PowerDeviceD3), STATUS_SUCCESS);
    bus->Port(1).Disconnect();
    ASSERT_EQ(Power(PowerDeviceD0), STATUS_SUCCESS);
    ExpectStopped();
    Ticks(200);
    EXPECT_FALSE(unit.WorkerRunning());
}

TEST_F(PowerTest, SleepAndWakeThroughTheSystemStatesRestartsTheUnit) {
    keyboard = Plug(1);
    unit = Unit();
    ASSERT_TRUE(unit.Exists());
    midi::Handle in = Capture();
    kvsim::pnp::SetSystemPower(PowerSystemSleeping3);
    ExpectStopped();
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    ExpectRunning();
    keyboard->NoteOn(0, 0, 10, 10);
    Ticks(1);
    EXPECT_EQ(Received(in), Bytes({0x90, 10, 10}));
    midi::Close(in);
}

}  // namespace
}  // namespace kvmdtest
