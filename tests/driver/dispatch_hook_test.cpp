// The dispatch hook in front of the framework against the orders another thread may take: a
// power request that acts on a record whose last reference another thread drops meanwhile.
#include <atomic>
#include <thread>

#include "midi_test.h"

namespace kvmdtest {
namespace {

using kvsim::Machine;

class DispatchHookTest : public MidiTest {};

// A system wake reaches the adapter device of a unit in D3 and is held where it takes the
// writer's lock, while on another thread the unit is stopped with a pin open (opened while the
// stop was pending) and that pin is closed: the close that tears the unit down. The wake's own reference keeps the record until it is done with it;
// the record goes then, once.
TEST_F(DispatchHookTest, AWakeRacingTheLastCloseKeepsTheRecordUntilItIsDone) {
    Plug(1);
    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    DeviceContext* unit = Unit();
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(unit->State, LowPower);

    const void* lock = WriterLock(&unit->OutWriter);
    const std::thread::id waker = std::this_thread::get_id();
    std::atomic<bool> raced{false};
    Machine::SetKernelCallHook([&](const char* call, const void* object) {
        if (raced || object != lock || std::strcmp(call, "KeAcquireSpinLockRaiseToDpc") != 0 ||
            std::this_thread::get_id() != waker)
            return;
        raced = true;
        std::thread([&] {
            midi::Handle pin = 0;
            EXPECT_EQ(kvsim::pnp::StopDevice(node, [&] { pin = Render("MidiOut1-1"); }), STATUS_SUCCESS);
            EXPECT_TRUE(NameExists(1, true)) << "the pin keeps the unit's objects past the stop";
            midi::Close(pin);
        }).join();
    });
    kvsim::pnp::SetSystemPower(PowerSystemWorking);
    Machine::SetKernelCallHook({});
    EXPECT_TRUE(raced) << "the wake took the writer's lock";
    EXPECT_FALSE(NameExists(1, true)) << "the record and its control device went when the wake was done";
    EXPECT_FALSE(NameExists(1));
}

}  // namespace
}  // namespace kvmdtest
