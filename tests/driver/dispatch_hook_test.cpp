// The dispatch hook in front of the framework against the orders another thread or the
// framework may take: a power request that acts on a record whose last reference another
// thread drops meanwhile, and creates that the framework pends and answers later.
#include <thread>

#include "kernel_call_race.h"
#include "kvsim/portcls_hooks.h"
#include "midi_test.h"

namespace kvmdtest {
namespace {

using kvsim::Machine;

class DispatchHookTest : public MidiTest {};

// A system wake reaches the adapter device of a unit in D3 and is held where it takes the
// writer's lock, while on another thread the unit is stopped with a pin open (opened while the
// stop was pending) and that pin is closed: the close that tears the unit down. The wake's
// own reference keeps the record until it is done with it; the record goes then, once.
TEST_F(DispatchHookTest, AWakeRacingTheLastCloseKeepsTheRecordUntilItIsDone) {
    Plug(1);
    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    UnitProbe unit = Unit();
    ASSERT_TRUE(unit.Exists());
    ASSERT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(unit.UnitState(), LowPower);

    {
        RaceAtKernelCall race("KeAcquireSpinLockRaiseToDpc", unit.WriterSpinLock(), [&] {
            midi::Handle pin = 0;
            EXPECT_EQ(kvsim::pnp::StopDevice(node, [&] { pin = Render("MidiOut1-1"); }), STATUS_SUCCESS);
            EXPECT_TRUE(NameExists(1, true)) << "the pin keeps the unit's objects past the stop";
            midi::Close(pin);
        });
        kvsim::pnp::SetSystemPower(PowerSystemWorking);
        EXPECT_TRUE(race.Ran()) << "the wake took the writer's lock";
    }
    EXPECT_FALSE(NameExists(1, true)) << "the record and its control device went when the wake was done";
    EXPECT_FALSE(NameExists(1));
}

// Creates that the framework marks pending and answers later, from another thread: the
// create's final status decides whether the handle holds a reference on the unit's record.
TEST_F(DispatchHookTest, APendedCreateIsCountedByItsFinalStatus) {
    struct Case {
        const char* what;
        NTSTATUS completion;
        bool pin;  // else a filter
    };
    const Case cases[] = {
        {"filter, failed later", STATUS_INSUFFICIENT_RESOURCES, false},
        {"pin, failed later", STATUS_DEVICE_BUSY, true},
        {"filter, accepted later", STATUS_SUCCESS, false},
        {"pin, accepted later", STATUS_SUCCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plug(1);
        UnitProbe unit = Unit();
        ASSERT_TRUE(unit.Exists());
        ASSERT_EQ(unit.References(), 1) << "the unit's own reference";
        midi::Handle filter = 0;
        if (c.pin) {
            ASSERT_EQ(midi::OpenFilter(0, "MidiOut1-1", &filter), STATUS_SUCCESS);
        }
        const LONG before = unit.References();

        kvsim::portcls::HoldNextCreate();
        midi::Handle handle = 0;
        NTSTATUS status = STATUS_PENDING;
        std::thread opener([&] {
            status = c.pin ? midi::OpenPin(filter, midi::Direction::Render, &handle)
                           : midi::OpenFilter(0, "MidiOut1-2", &handle);
        });
        kvsim::portcls::WaitForHeldCreate();
        kvsim::portcls::CompleteHeldCreate(c.completion);
        opener.join();
        EXPECT_EQ(status, c.completion);
        if (NT_SUCCESS(c.completion)) {
            EXPECT_EQ(unit.References(), before + 1) << "the open handle holds one reference";
            midi::Close(handle);
        }
        EXPECT_EQ(unit.References(), before) << "nothing is held for the create";
        if (filter != 0) midi::Close(filter);
        EXPECT_EQ(unit.References(), 1);
        bus->Port(1).Detach();
        Machine::Settle();
        EXPECT_FALSE(NameExists(1, true)) << "the record went with the unit";
    }
}

}  // namespace
}  // namespace kvmdtest
