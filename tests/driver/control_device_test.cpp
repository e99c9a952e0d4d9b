// The control device with MIDI streams open and against the unit's last release: the in-use
// request per unit, and opens that race the release of the record they look up.
#include "kernel_call_race.h"
#include "midi_test.h"

namespace kvmdtest {
namespace {

class ControlDeviceTest : public MidiTest {};

// 0x222038 answers 1 while any MIDI port of its own unit has an open stream, 0 otherwise.
TEST_F(ControlDeviceTest, InUseAnswersForTheStreamsOfItsOwnUnit) {
    Plug(1);
    Plug(2);
    const size_t units[2] = {static_cast<size_t>(UnitOfPort(1)), static_cast<size_t>(UnitOfPort(2))};
    EXPECT_EQ(Word(1, 0x222038), 0u);
    EXPECT_EQ(Word(2, 0x222038), 0u);
    struct Port {
        const char* subdevice;
        midi::Direction direction;
    };
    const Port ports[] = {{"MidiOut1-1", midi::Direction::Render},
                          {"MidiOut1-2", midi::Direction::Render},
                          {"MidiIn1-1", midi::Direction::Capture}};
    for (int number = 1; number <= 2; ++number) {
        const int other = 3 - number;
        for (const Port& port : ports) {
            SCOPED_TRACE(std::string(port.subdevice) + " on unit " + std::to_string(number));
            midi::Handle pin = OpenPin(port.subdevice, port.direction, KSSTATE_STOP, units[number - 1]);
            EXPECT_EQ(Word(number, 0x222038), 1u);
            EXPECT_EQ(Word(other, 0x222038), 0u) << "a stream of another unit";
            midi::Close(pin);
            EXPECT_EQ(Word(number, 0x222038), 0u) << "after the close";
        }
    }
    // Every port at once, closed one after the other: in use until the last stream goes.
    std::vector<midi::Handle> pins;
    for (const Port& port : ports) pins.push_back(OpenPin(port.subdevice, port.direction, KSSTATE_RUN, units[0]));
    for (size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(Word(1, 0x222038), 1u) << i << " closed";
        midi::Close(pins[i]);
    }
    EXPECT_EQ(Word(1, 0x222038), 0u);
    EXPECT_EQ(Word(2, 0x222038), 0u);
}

// An open of the control device held where it waits for ControlRequestEvent, while another
// thread drops what would otherwise be the record's last reference: the last close of a
// handle that outlived an unplug, or the unplug itself with no handle open. The open is
// refused, and the record goes once, at the open's end.
TEST_F(ControlDeviceTest, AnOpenRacingTheLastReleaseKeepsTheRecordUntilItIsRefused) {
    struct Case {
        const char* what;
        bool handleOpen;  // a handle outlives the unplug, and its close races the open
    };
    for (const Case c : {Case{"last close after an unplug", true}, Case{"unplug with no handle open", false}}) {
        SCOPED_TRACE(c.what);
        Plug(1);
        UnitProbe unit = Unit();
        ASSERT_TRUE(unit.Exists());
        File* held = nullptr;
        if (c.handleOpen) {
            held = Open(1);
            ASSERT_NE(held, nullptr);
            bus->Port(1).Detach();
            ASSERT_TRUE(NameExists(1, true));
        }
        NTSTATUS status = STATUS_SUCCESS;
        File* file = nullptr;
        {
            RaceAtKernelCall race("KeWaitForSingleObject", unit.ControlRequestEvent(), [&] {
                if (held != nullptr)
                    kvsim::usermode::Close(held);
                else
                    bus->Port(1).Detach();
            });
            file = Open(1, &status);
            EXPECT_TRUE(race.Ran()) << "the open waited for the event";
        }
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(status, STATUS_DELETE_PENDING);
        if (file != nullptr) kvsim::usermode::Close(file);
        EXPECT_FALSE(NameExists(1, true)) << "the record and its control device went at the open's end";
        EXPECT_FALSE(NameExists(1));
    }
}

}  // namespace
}  // namespace kvmdtest
