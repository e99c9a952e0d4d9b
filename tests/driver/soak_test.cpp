// Seeded random soak over four units: writes, reads, keys played, stalls, transaction errors,
// D3/D0, system wake, settings writes through the control device, and surprise removal with
// re-attach, under seeded random scheduling. After every run each unit left recovers and
// carries a marker both ways, and unload leaves nothing behind. KVMD_SOAK_SEEDS raises the
// number of seeds (a handful by default).
#include <cstdlib>
#include <random>

#include "core/device_extension.h"
#include "midi_test.h"
#include "usb/worker_thread.h"

namespace kvmdtest {
namespace {

constexpr int kUnits = 4;
constexpr int kStepsPerSeed = 300;

int SeedCount() {
    const char* text = std::getenv("KVMD_SOAK_SEEDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 4;
}

class SoakTest : public MidiTest, public testing::WithParamInterface<int> {
protected:
    kvsim::BootOptions Options() const override {
        kvsim::BootOptions options;
        options.randomSeed = static_cast<uint64_t>(GetParam());
        return options;
    }

    struct Slot {
        int port = 0;
        std::shared_ptr<TarselKeyboard> keyboard;
        midi::Handle out = 0;
        midi::Handle in = 0;
        bool asleep = false;
    };

    // The unit index of the adapter device on `port`'s keyboard, or -1.
    int UnitOfPort(int port) const {
        const PDEVICE_OBJECT pdo = bus->Port(port).Pdo();
        std::vector<midi::UnitInfo> units = midi::Units();
        for (size_t u = 0; u < units.size(); ++u)
            if (AdapterDeviceFields(units[u].device)->PhysicalDeviceObject == pdo) return static_cast<int>(u);
        return -1;
    }
    void Attach(Slot& slot) {
        slot.keyboard = Plug(slot.port);
        const int u = UnitOfPort(slot.port);
        ASSERT_GE(u, 0);
        slot.out = OpenPin("MidiOut1-1", midi::Direction::Render, KSSTATE_RUN, static_cast<size_t>(u));
        slot.in = OpenPin("MidiIn1-1", midi::Direction::Capture, KSSTATE_RUN, static_cast<size_t>(u));
        slot.asleep = false;
    }
    void Reattach(Slot& slot) {
        bus->Port(slot.port).Detach();
        midi::Close(slot.out);
        midi::Close(slot.in);
        Machine::Settle();
        Attach(slot);
    }
    void Step(std::mt19937& random, Slot& slot, int step) {
        const uint8_t note = static_cast<uint8_t>(step & 0x3F);
        kvsim::usb::UsbPort& port = bus->Port(slot.port);
        switch (random() % 12) {
            case 0:
            case 1: {
                const Bytes bytes = {0x90, note, 1};
                ULONG taken = 0;
                midi::Write(slot.out, bytes.data(), static_cast<ULONG>(bytes.size()), &taken, 20000);
                break;
            }
            case 2:
            case 3: slot.keyboard->NoteOn(0, 0, note, 2); break;
            case 4: Received(slot.in); break;
            case 5: port.Stall((random() & 1) != 0 ? kTarselInEndpoint : kTarselOutEndpoint); break;
            case 6: port.TransactionError((random() & 1) != 0 ? kTarselInEndpoint : kTarselOutEndpoint); break;
            case 7:
                slot.asleep = !slot.asleep;
                kvsim::pnp::SetDevicePower(port.Node(), slot.asleep ? PowerDeviceD3 : PowerDeviceD0);
                break;
            case 8: kvsim::pnp::SetSystemPower(PowerSystemWorking); break;
            case 9: {
                // As KVSP420 does: read the unit's block and write it back with the setting flipped.
                const int u = UnitOfPort(slot.port);
                DeviceContext* unit = u >= 0 ? FromDeviceObject(midi::Units()[static_cast<size_t>(u)].device) : nullptr;
                if (unit == nullptr || slot.asleep) break;
                const int number = unit->UnitIndex + 1;
                SettingsRecord record = Get(number).Record;
                record.MidiInLite = (random() & 1) != 0;
                Set(number, record);
                break;
            }
            case 10:
                if (random() % 8 == 0) Reattach(slot);
                break;
            default: Ticks(static_cast<int>(random() % 30)); break;
        }
    }
    // The unit recovers from whatever the run left and carries a marker both ways.
    void ExpectMarkersArrive(Slot& slot) {
        kvsim::pnp::SetDevicePower(bus->Port(slot.port).Node(), PowerDeviceD0);
        // Faults injected on an idle endpoint wait for its next transfer: traffic consumes
        // them (several may be armed) and each halt recovers a hundred ticks later.
        const int u = UnitOfPort(slot.port);
        DeviceContext* unit = u >= 0 ? FromDeviceObject(midi::Units()[static_cast<size_t>(u)].device) : nullptr;
        ASSERT_NE(unit, nullptr);
        for (int round = 0; round < 20; ++round) {
            ULONG taken = 0;
            const Bytes flush = {0x80, 0, 0};
            midi::Write(slot.out, flush.data(), static_cast<ULONG>(flush.size()), &taken, 20000);
            slot.keyboard->NoteOff(0, 0, 0);
            Ticks(2);
            if (unit->OutWriter.Engine.Halted == 0 && unit->InReader.Engine.Halted == 0) break;
            Ticks(KVMD_RESTART_TICKS);
        }
        Received(slot.in);
        slot.keyboard->ClearReceived();
        const Bytes marker = {0x90, 0x7F, 0x7F};
        WriteAll(slot.out, marker);
        slot.keyboard->NoteOn(0, 0, 0x7E, 0x7E);
        Ticks(2);
        EXPECT_EQ(slot.keyboard->BytesOnCable(0), marker)
            << "port " << slot.port << " state " << unit->State << " out " << unit->OutWriter.OutState << " halted "
            << unit->OutWriter.Engine.Halted << "/" << unit->OutWriter.HaltTicks << " worker "
            << unit->Worker.ThreadStarted << " armed " << unit->Recovery.Armed << " inflight "
            << unit->OutWriter.Engine.Pool.InFlight << " port halted " << bus->Port(slot.port).Halted(kTarselOutEndpoint);
        EXPECT_EQ(Received(slot.in), Bytes({0x90, 0x7E, 0x7E})) << "port " << slot.port;
    }
};

TEST_P(SoakTest, RandomStepsOverFourUnits) {
    std::mt19937 random(static_cast<uint32_t>(GetParam()));
    std::vector<Slot> slots(kUnits);
    for (int i = 0; i < kUnits; ++i) {
        slots[static_cast<size_t>(i)].port = i + 1;
        Attach(slots[static_cast<size_t>(i)]);
    }
    for (int step = 0; step < kStepsPerSeed && !HasFailure(); ++step)
        Step(random, slots[random() % kUnits], step);
    for (Slot& slot : slots) ExpectMarkersArrive(slot);
    for (Slot& slot : slots) {
        midi::Close(slot.out);
        midi::Close(slot.in);
    }
    Unload();
    EXPECT_TRUE(Machine::CheckLeaks(false).empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest, testing::Range(1, 1 + SeedCount()));

}  // namespace
}  // namespace kvmdtest
