// Every allocation on the way through a unit's power changes, recovery and teardown with MIDI
// traffic failed once in turn (the worker thread's creation included): each run leaves
// nothing behind after removal and unload, and the verifier stays silent.
#include <gtest/gtest.h>

#include <ks.h>

#include "kvmd_test_machine.h"
#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"
#include "kvsim/pool.h"

namespace kvmdtest {
namespace {

using kvsim::Machine;
namespace midi = kvsim::midi;

// Opens a pin and runs it; 0 when the unit has no such subdevice (its start failed).
midi::Handle RunningPin(const char* subdevice, midi::Direction direction) {
    midi::Handle pin = 0;
    if (midi::Open(0, subdevice, direction, &pin) != STATUS_SUCCESS) return 0;
    // The status is ignored on purpose of the sweep: a pin that opened is returned even if the run
    // request was the step that failed, so the caller still closes it.
    midi::SetState(pin, KSSTATE_RUN);
    return pin;
}

void PowerCycleRecoverAndRemove() {
    Kvmd420 machine;
    kvsim::usb::BusOptions options;
    options.timing = kvsim::usb::Timing::ZeroLatency;
    machine.bus = kvsim::usb::UsbBus::Create(options);
    if (machine.bus == nullptr || kvsim::pnp::LoadDriver(kService, DriverEntry, &machine.driver) != STATUS_SUCCESS) {
        machine.Unload();
        return;
    }
    auto keyboard = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(UsbSpeed::Full));
    kvsim::usb::UsbPort& port = machine.bus->Port(1);
    if (port.Attach(keyboard, machine.driver) && port.Node() != nullptr) {
        kvsim::pnp::DeviceNode* node = port.Node();
        const midi::Handle out = RunningPin("MidiOut1-1", midi::Direction::Render);
        const midi::Handle in = RunningPin("MidiIn1-1", midi::Direction::Capture);
        const uint8_t note[] = {0x90, 1, 1};
        ULONG taken = 0;
        if (out != 0) midi::Write(out, note, sizeof(note), &taken, 20000);
        kvsim::pnp::SetDevicePower(node, PowerDeviceD3);
        kvsim::pnp::SetSystemPower(PowerSystemWorking);
        if (out != 0) midi::Write(out, note, sizeof(note), &taken, 20000);
        kvsim::pnp::SetDevicePower(node, PowerDeviceD0);
        port.Stall(kvsim::usb::kTarselInEndpoint);
        keyboard->NoteOn(0, 0, 2, 2);
        Machine::AdvanceTicks(101);  // past the restart of the halted reader
        if (out != 0) midi::Close(out);
        if (in != 0) midi::Close(in);
        kvsim::pnp::StopDevice(node);
        kvsim::pnp::StartDevice(node);
        port.Detach();
    }
    machine.Unload();
}

// Each pass boots a new machine, so no state carries over from the previous failure. Settling
// comes before the leak check, which would otherwise count work still in progress.
TEST(RecoveryPoolFaultTest, EachAllocationSiteOnPowerAndTeardownFailedOnceEndsCleanly) {
    kvsim::pool::FaultSweep sweep;
    bool workerFailed = false;
    while (sweep.Next()) {
        Machine::Boot();
        PowerCycleRecoverAndRemove();
        Machine::Settle();
        if (::testing::Test::HasFailure()) std::printf("after failing %s\n", sweep.FailedSite().c_str());
        const std::vector<std::string> leaks = Machine::CheckLeaks(false);
        // The message is built only when the expectation fails, so front() is not reached with an
        // empty list.
        EXPECT_TRUE(leaks.empty()) << "failed site: " << sweep.FailedSite() << "\nfirst leak: " << leaks.front();
        // Searching back from position 0 can match only at the start, making this a prefix test on
        // the source file's name.
        if (sweep.FailedSite().rfind("worker_thread.cpp", 0) == 0) workerFailed = true;
        Machine::Shutdown();
    }
    EXPECT_TRUE(workerFailed) << "the sweep reached the worker thread's creation";
    std::printf("%d runs over the power and teardown paths\n", sweep.Runs());
}

}  // namespace
}  // namespace kvmdtest
