// Surprise removal, stop and start, and unload of units with traffic: pending I/O ends, the
// control device refuses opens, REMOVE waits for the last MIDI handle, the record and its
// control device go at the last close, and nothing is left behind.
#include <random>

#include "midi_test.h"

namespace kvmdtest {
namespace {

class RemovalTest : public MidiTest {
protected:
    // Unloads the driver and returns what the machine still holds.
    std::vector<std::string> UnloadAndCollectLeaks() {
        Unload();
        return Machine::CheckLeaks(false);
    }
};

TEST_F(RemovalTest, SurpriseRemovalWithPinsAndControlHandleOpen) {
    auto keyboard = Plug(1);
    UnitProbe unit = Unit();
    ASSERT_TRUE(unit.Exists());
    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    File* control = Open(1);
    ASSERT_NE(control, nullptr);

    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    const Bytes big = SysEx(64 * 1024);
    ASSERT_EQ(midi::BeginWrite(out, big.data(), static_cast<ULONG>(big.size())), STATUS_PENDING);
    Ticks(1);

    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    bus->Port(1).Detach();
    EXPECT_EQ(unit.UnitState(), SurpriseRemoved);
    kvsim::pnp::SetSystemPower(PowerSystemWorking);  // a wake leaves the gone unit's writer stopped
    EXPECT_EQ(unit.WriterState(), OutStopped);
    Ticks(2);
    EXPECT_NE(midi::WriteResult(out, nullptr), STATUS_PENDING) << "pending I/O ends";
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(1, &status), nullptr);
    EXPECT_FALSE(NT_SUCCESS(status));

    EXPECT_FALSE(kvsim::pnp::Removed(node)) << "REMOVE waits for the MIDI handles";
    midi::Close(out);
    EXPECT_FALSE(kvsim::pnp::Removed(node));
    midi::Close(in);
    Machine::Settle();
    EXPECT_TRUE(kvsim::pnp::Removed(node));
    EXPECT_TRUE(NameExists(1)) << "the control handle keeps the record and its name";

    kvsim::usermode::Close(control);
    EXPECT_FALSE(NameExists(1));
    EXPECT_TRUE(UnloadAndCollectLeaks().empty());
}

// Removal at a random point of traffic both ways, over a few seeds.
TEST_F(RemovalTest, SurpriseRemovalAtRandomPointsOfTrafficLeavesNothing) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto keyboard = Plug(1);
        midi::Handle out = Render("MidiOut1-1");
        midi::Handle in = Capture();
        File* control = (random() & 1) != 0 ? Open(1) : nullptr;
        const int steps = static_cast<int>(random() % 40);
        for (int step = 0; step < steps; ++step) {
            switch (random() % 5) {
                case 0: {
                    const Bytes notes = {0x90, static_cast<uint8_t>(step & 0x7F), 1};
                    ULONG taken = 0;
                    midi::Write(out, notes.data(), static_cast<ULONG>(notes.size()), &taken);
                    break;
                }
                case 1: keyboard->NoteOn(0, 0, static_cast<uint8_t>(step & 0x7F), 2); break;
                case 2: bus->Port(1).Stall((random() & 1) != 0 ? kTarselInEndpoint : kTarselOutEndpoint); break;
                case 3: Ticks(static_cast<int>(random() % 120)); break;
                default: Received(in); break;
            }
        }
        kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
        bus->Port(1).Detach();
        Ticks(static_cast<int>(random() % 3));
        midi::Close(in);
        midi::Close(out);
        Machine::Settle();
        EXPECT_TRUE(kvsim::pnp::Removed(node));
        if (control != nullptr) kvsim::usermode::Close(control);
        EXPECT_FALSE(NameExists(1));
    }
    EXPECT_TRUE(UnloadAndCollectLeaks().empty());
}

TEST_F(RemovalTest, StopAndStartWithTrafficBuildsANewUnit) {
    auto keyboard = Plug(1);
    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    WriteAll(out, {0x90, 1, 1});
    keyboard->NoteOn(0, 0, 2, 2);
    Ticks(1);
    EXPECT_EQ(Received(in), Bytes({0x90, 2, 2}));
    midi::Close(out);
    midi::Close(in);

    kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
    ASSERT_EQ(kvsim::pnp::StopDevice(node), STATUS_SUCCESS);
    EXPECT_FALSE(NameExists(1));
    ASSERT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
    UnitProbe unit = Unit();
    ASSERT_TRUE(unit.Exists());
    EXPECT_EQ(unit.UnitState(), Running);
    EXPECT_TRUE(unit.RecoveryTimerArmed());
    EXPECT_TRUE(unit.WorkerRunning());
    EXPECT_TRUE(NameExists(1));

    keyboard->ClearReceived();
    out = Render("MidiOut1-1");
    in = Capture();
    ExpectNoteEachWay(*keyboard, out, in, 3, 4);
    midi::Close(out);
    midi::Close(in);
}

// A handle that another thread opens while a stop is pending keeps the stopped unit's record
// (and its number) past the stop; the restart builds a new record, numbered 2. The handle's
// close releases the record it referenced, not the one the adapter device names by then.
TEST_F(RemovalTest, HandleOpenAcrossStopAndRestartReleasesTheRecordItReferenced) {
    struct Case {
        const char* subdevice;
        midi::Direction direction;
        bool pin;  // else a filter handle
    };
    const Case cases[] = {{"MidiOut1-1", midi::Direction::Render, true},
                          {"MidiIn1-1", midi::Direction::Capture, true},
                          {"MidiOut1-2", midi::Direction::Render, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subdevice) + (c.pin ? " pin" : " filter"));
        auto keyboard = Plug(1);
        kvsim::pnp::DeviceNode* node = bus->Port(1).Node();
        UnitProbe stopped = Unit();
        ASSERT_TRUE(stopped.Exists());
        midi::Handle handle = 0;
        ASSERT_EQ(kvsim::pnp::StopDevice(node,
                                         [&] {
                                             EXPECT_EQ(c.pin ? midi::Open(0, c.subdevice, c.direction, &handle)
                                                             : midi::OpenFilter(0, c.subdevice, &handle),
                                                       STATUS_SUCCESS);
                                         }),
                  STATUS_SUCCESS);
        ASSERT_NE(handle, 0u);
        EXPECT_TRUE(NameExists(1)) << "the handle keeps the stopped unit's record";

        ASSERT_EQ(kvsim::pnp::StartDevice(node), STATUS_SUCCESS);
        UnitProbe restarted = Unit();
        ASSERT_TRUE(restarted.Exists());
        ASSERT_NE(restarted.Record(), stopped.Record());
        EXPECT_TRUE(NameExists(2));
        EXPECT_EQ(restarted.References(), 1) << "only the unit's own reference";

        midi::Close(handle);
        Machine::Settle();
        EXPECT_FALSE(NameExists(1)) << "the stopped unit's record goes at the close";
        EXPECT_EQ(restarted.References(), 1) << "the restarted unit keeps its reference";
        keyboard->ClearReceived();
        midi::Handle out = Render("MidiOut1-1");
        midi::Handle in = Capture();
        ExpectNoteEachWay(*keyboard, out, in, 5, 6);
        midi::Close(out);
        midi::Close(in);
        bus->Port(1).Detach();
        Machine::Settle();
        EXPECT_FALSE(NameExists(2));
    }
    EXPECT_TRUE(UnloadAndCollectLeaks().empty());
}

// An open that finds the unit's record with no reference left (as between the last release
// and the free) takes none, and so its close releases none.
TEST_F(RemovalTest, AnOpenThatTookNoReferenceReleasesNoneAtItsClose) {
    Plug(1);
    UnitProbe unit = Unit();
    ASSERT_TRUE(unit.Exists());
    const LONG held = unit.References();
    unit.SetReferenceCountForTest(0);
    midi::Handle pin = Render("MidiOut1-1");
    EXPECT_EQ(unit.References(), 0) << "the open does not revive the record";
    unit.SetReferenceCountForTest(held);
    midi::Close(pin);
    EXPECT_EQ(unit.References(), held);
    EXPECT_TRUE(NameExists(1));
}

TEST_F(RemovalTest, UnloadAfterEveryUnitIsGoneLeavesTheMachineEmpty) {
    std::vector<std::shared_ptr<TarselKeyboard>> keyboards;
    for (int port = 1; port <= 4; ++port) keyboards.push_back(Plug(port));
    for (size_t u = 0; u < 4; ++u) {
        midi::Handle out = OpenPin("MidiOut1-2", midi::Direction::Render, KSSTATE_RUN, u);
        WriteAll(out, {0xC0, 5});
        midi::Close(out);
    }
    bus->Port(2).Stall(kTarselInEndpoint);
    keyboards[1]->NoteOn(0, 0, 1, 1);
    Ticks(50);  // one unit in the middle of its recovery count
    for (int port = 1; port <= 4; ++port) bus->Port(port).Detach();
    Machine::Settle();
    EXPECT_TRUE(UnloadAndCollectLeaks().empty());
}

}  // namespace
}  // namespace kvmdtest
