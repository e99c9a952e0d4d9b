// Storms: surprise removals at seeded random points with render, capture and control handles
// open and traffic in flight; D3/D0 cycles with traffic; stop/start cycles; four units at
// once. After every cycle what the driver promises holds (bytes taken while the unit runs
// reach the keyboard, keys played reach every running capture pin, pending I/O ends, a gone
// unit refuses opens), and the fixture's teardown finds no leak and no verifier report.
// KVMD_STORM_CYCLES sets the cycles of each storm (50 by default, 1000 in the long form);
// KVMD_STORM_SEED the first seed of the random points and of the machine's random scheduling
// (1 by default).
#include <random>

#include "env_number.h"
#include "midi_test.h"

namespace kvmdtest {
namespace {

int Cycles() { return static_cast<int>(kvsim::test::PositiveEnvOr("KVMD_STORM_CYCLES", 50)); }
uint32_t FirstSeed() { return static_cast<uint32_t>(kvsim::test::PositiveEnvOr("KVMD_STORM_SEED", 1)); }

class StormTest : public MidiTest {
protected:
    // Seeded random scheduling: DPCs on random processors, kernel calls yielding at random.
    kvsim::BootOptions Options() const override {
        kvsim::BootOptions options;
        options.randomSeed = FirstSeed();
        return options;
    }
    // A note that tells cycle `cycle` apart from the ones before it.
    static Bytes Marker(int cycle, uint8_t status = 0x90) {
        return {status, static_cast<uint8_t>(cycle & 0x7F), static_cast<uint8_t>(1 + (cycle >> 7) % 127)};
    }
    // Unit `u`'s pins, running.
    struct Pins {
        midi::Handle out = 0;
        midi::Handle in = 0;
    };
    static Pins OpenPins(size_t u = 0) {
        return {OpenPin("MidiOut1-1", midi::Direction::Render, KSSTATE_RUN, u),
                OpenPin("MidiIn1-1", midi::Direction::Capture, KSSTATE_RUN, u)};
    }
    static void ClosePins(const Pins& pins) {
        midi::Close(pins.out);
        midi::Close(pins.in);
    }
    // A marker written reaches the keyboard, and one played reaches the capture pin.
    void ExpectMarkersBothWays(TarselKeyboard& keyboard, const Pins& pins, int cycle) {
        Received(pins.in);
        keyboard.ClearReceived();
        WriteAll(pins.out, Marker(cycle));
        keyboard.NoteOn(0, 0, static_cast<uint8_t>(cycle & 0x7F), 0x40);
        Ticks(1);
        EXPECT_EQ(keyboard.BytesOnCable(0), Marker(cycle)) << "cycle " << cycle;
        EXPECT_EQ(Received(pins.in), Bytes({0x90, static_cast<uint8_t>(cycle & 0x7F), 0x40})) << "cycle " << cycle;
    }
};

// Each cycle: a keyboard plugged, render, capture and control handles open, seeded random
// traffic (notes both ways, a long write held back by the device, stalls, time), then a
// surprise removal at that point. The held write ends, opens are refused, the control handle
// outlives the unit without reaching it, and the last close lets the removal finish.
TEST_F(StormTest, SurpriseRemovalsAtRandomPointsWithHandlesOpenAndTrafficInFlight) {
    const Bytes big = SysEx(4096);
    for (int cycle = 0; cycle < Cycles() && !HasFailure(); ++cycle) {
        const uint32_t seed = FirstSeed() + static_cast<uint32_t>(cycle);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto keyboard = Plug(1);
        ASSERT_NE(keyboard, nullptr);
        const Pins pins = OpenPins();
        File* control = Open(1);
        ASSERT_NE(control, nullptr);
        ExpectMarkersBothWays(*keyboard, pins, cycle);

        bool writing = false;
        const int steps = static_cast<int>(random() % 24);
        for (int step = 0; step < steps; ++step) {
            switch (random() % 6) {
                case 0: {
                    const Bytes note = Marker(step);
                    ULONG taken = 0;
                    midi::Write(pins.out, note.data(), static_cast<ULONG>(note.size()), &taken, 20000);
                    break;
                }
                case 1: keyboard->NoteOn(0, 0, static_cast<uint8_t>(step), 2); break;
                case 2:
                    if (!writing) {
                        bus->Port(1).HoldOut(kTarselOutEndpoint, true);
                        writing = midi::BeginWrite(pins.out, big.data(), static_cast<ULONG>(big.size())) == STATUS_PENDING;
                    }
                    break;
                case 3: bus->Port(1).Stall((random() & 1) != 0 ? kTarselInEndpoint : kTarselOutEndpoint); break;
                case 4: Request(control, IOCTL_KVMD_GET_SETTINGS, {}, sizeof(SettingsBlock)); break;
                default: Ticks(static_cast<int>(random() % 40)); break;
            }
        }

        kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
        bus->Port(1).Detach();
        Ticks(1 + static_cast<int>(random() % 3));
        if (writing) {
            EXPECT_NE(midi::WriteResult(pins.out, nullptr), STATUS_PENDING) << "the held write ends";
        }
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Open(1, &status), nullptr);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_FALSE(kvsim::pnp::Removed(node)) << "REMOVE waits for the MIDI handles";
        ClosePins(pins);
        Machine::Settle();
        EXPECT_TRUE(kvsim::pnp::Removed(node));
        // A handle that outlived its unit still answers from the record, but reaches no device.
        const Reply speed = Request(control, 0x222044, {}, 4);
        EXPECT_EQ(speed.status, STATUS_SUCCESS);
        EXPECT_EQ(speed.Word(0), 0u) << "measured at full speed";
        EXPECT_EQ(Request(control, 0x222034, {}, 64).status, STATUS_INVALID_HANDLE);
        kvsim::usermode::Close(control);
        EXPECT_FALSE(NameExists(1));
    }
}

// Each cycle: notes both ways, D3 with a write held in flight, a write while asleep, D0, and
// markers both ways again.
TEST_F(StormTest, DeviceD3D0CyclesWithTraffic) {
    auto keyboard = Plug(1);
    ASSERT_NE(keyboard, nullptr);
    const Pins pins = OpenPins();
    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    const Bytes notes = Concat({Marker(1), Marker(2, 0x80), Marker(3)});
    for (int cycle = 0; cycle < Cycles() && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        bus->Port(1).HoldOut(kTarselOutEndpoint, (cycle & 1) != 0);
        ULONG taken = 0;
        midi::Write(pins.out, notes.data(), static_cast<ULONG>(notes.size()), &taken, 20000);
        keyboard->NoteOn(0, 0, 5, 5);
        ASSERT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
        midi::Write(pins.out, notes.data(), static_cast<ULONG>(notes.size()), &taken, 20000);
        bus->Port(1).HoldOut(kTarselOutEndpoint, false);
        ASSERT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
        Ticks(1);
        ExpectMarkersBothWays(*keyboard, pins, cycle);
    }
    ClosePins(pins);
}

// Each cycle: traffic, the pins closed, stop and start, the unit running again with its
// name, markers both ways on new pins.
TEST_F(StormTest, StopStartCyclesWithTraffic) {
    auto keyboard = Plug(1);
    ASSERT_NE(keyboard, nullptr);
    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    for (int cycle = 0; cycle < Cycles() && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Pins pins = OpenPins();
        ExpectMarkersBothWays(*keyboard, pins, cycle);
        keyboard->NoteOn(0, 0, 6, 6);  // left unread when the pins close
        ClosePins(pins);
        ASSERT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
        EXPECT_FALSE(NameExists(1));
        ASSERT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
        EXPECT_TRUE(NameExists(1));
        UnitProbe unit = Unit();
        ASSERT_TRUE(unit.Exists());
        EXPECT_EQ(unit.UnitState(), Running);
    }
    const Pins pins = OpenPins();
    ExpectMarkersBothWays(*keyboard, pins, Cycles());
    ClosePins(pins);
}

// Four units carry their own traffic at once; each cycle one of them (seeded) is put to sleep
// and woken, stopped and started, or removed and plugged again, and every unit's markers
// arrive on its own keyboard and capture pin only.
TEST_F(StormTest, FourUnitsAtOnce) {
    constexpr int kPorts = 4;
    std::shared_ptr<TarselKeyboard> keyboards[kPorts + 1];
    Pins pins[kPorts + 1];
    auto attach = [&](int port) {
        keyboards[port] = Plug(port);
        const int u = UnitOfPort(port);
        ASSERT_GE(u, 0);
        pins[port] = OpenPins(static_cast<size_t>(u));
    };
    for (int port = 1; port <= kPorts; ++port) attach(port);
    std::mt19937 random(FirstSeed());
    for (int cycle = 0; cycle < Cycles() && !HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int port = 1 + static_cast<int>(random() % kPorts);
        kvsim::pnp::DeviceNode* node = bus->Port(port).Node();
        switch (random() % 3) {
            case 0:
                ASSERT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
                ASSERT_EQ(kvsim::pnp::SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
                break;
            case 1:
                ClosePins(pins[port]);
                ASSERT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
                ASSERT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
                pins[port] = OpenPins(static_cast<size_t>(UnitOfPort(port)));
                break;
            default:
                bus->Port(port).Detach();
                ClosePins(pins[port]);
                Machine::Settle();
                attach(port);
                break;
        }
        for (int p = 1; p <= kPorts; ++p) {
            Received(pins[p].in);
            keyboards[p]->ClearReceived();
        }
        for (int p = 1; p <= kPorts; ++p) {
            WriteAll(pins[p].out, Marker(cycle * kPorts + p));
            keyboards[p]->NoteOn(0, 0, static_cast<uint8_t>(p), static_cast<uint8_t>(cycle & 0x7F));
        }
        Ticks(1);
        for (int p = 1; p <= kPorts; ++p) {
            EXPECT_EQ(keyboards[p]->BytesOnCable(0), Marker(cycle * kPorts + p)) << "port " << p;
            EXPECT_EQ(Received(pins[p].in), Bytes({0x90, static_cast<uint8_t>(p), static_cast<uint8_t>(cycle & 0x7F)}))
                << "port " << p;
        }
    }
    for (int port = 1; port <= kPorts; ++port) ClosePins(pins[port]);
}

}  // namespace
}  // namespace kvmdtest
