// The control device with MIDI streams open: the in-use request per unit.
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

}  // namespace
}  // namespace kvmdtest
