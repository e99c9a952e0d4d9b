// The keyboard plays; applications capturing MidiIn1-1 receive the bytes of cable 0.
#include "midi_test.h"

namespace kvmdtest {
namespace {

// Every test starts with a keyboard on port 1, which is plugged in only after the base class has
// set up the bus and driver.
class CaptureTest : public MidiTest {
protected:
    void SetUp() override {
        MidiTest::SetUp();
        keyboard = Plug(1);
    }
    std::shared_ptr<kvsim::usb::TarselKeyboard> keyboard;
};

TEST_F(CaptureTest, FourApplicationsEachReceiveCableZeroInOrder) {
    std::vector<midi::Handle> pins;
    for (int i = 0; i < 4; ++i) pins.push_back(Capture());

    // Measured with four pins open, so the failed fifth open can be shown to leave behind no pool
    // block, capture count or fine clock user.
    const size_t blocks = kvsim::pool::OutstandingBlocks();
    UnitProbe unit = Unit();
    const LONG users = unit.FineClockUsers();
    midi::Handle fifth = 0;
    EXPECT_EQ(midi::Open(0, "MidiIn1-1", midi::Direction::Capture, &fifth), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kvsim::pool::OutstandingBlocks(), blocks);
    EXPECT_EQ(unit.CaptureOpens(), 4);
    EXPECT_EQ(unit.FineClockUsers(), users);

    const Bytes sysex = SysEx(4096);
    keyboard->NoteOn(0, 0, 0x3C, 0x64);
    keyboard->SendMidi(1, {0x91, 0x40, 0x40});  // cable 1 reaches no IN port
    keyboard->SysEx(0, sysex);
    keyboard->RealTime(0, 0xF8);
    keyboard->SendMidi(1, SysEx(100));
    keyboard->ControlChange(0, 2, 7, 100);
    keyboard->RealTime(0, 0xFC);
    keyboard->NoteOff(0, 0, 0x3C, 0);
    Ticks(2);
    // Cable 0 traffic only, in playing order. ControlChange(0, 2, 7, 100) arrives as B2 07 64, and
    // neither message sent on cable 1 appears.
    const Bytes expected = Concat({{0x90, 0x3C, 0x64}, sysex, {0xF8}, {0xB2, 0x07, 100}, {0xFC}, {0x80, 0x3C, 0x00}});
    for (midi::Handle pin : pins) EXPECT_EQ(Received(pin), expected) << "pin " << pin;
    for (midi::Handle pin : pins) midi::Close(pin);
    EXPECT_EQ(unit.CaptureOpens(), 0);
    EXPECT_FALSE(unit.CaptureQueuesListed());
}

TEST_F(CaptureTest, OnlyRunningStreamsReceiveAndStoppedBytesStayReadable) {
    midi::Handle never = OpenPin("MidiIn1-1", midi::Direction::Capture, KSSTATE_STOP);
    midi::Handle paused = Capture();
    midi::Handle stopped = Capture();
    ASSERT_EQ(midi::SetState(paused, KSSTATE_PAUSE), STATUS_SUCCESS);
    keyboard->NoteOn(0, 0, 1, 1);
    Ticks(1);
    // The port driver reads running pins only: the paused one keeps its bytes for later.
    ASSERT_EQ(midi::SetState(stopped, KSSTATE_STOP), STATUS_SUCCESS);
    // Arrives while `paused` is paused, `stopped` is stopped and `never` has not yet run. Only the
    // paused pin delivers it later; the stopped pin keeps note 1, which came before its stop, but
    // misses this one.
    keyboard->NoteOn(0, 0, 2, 2);
    Ticks(1);
    ASSERT_EQ(midi::SetState(paused, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(midi::SetState(stopped, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(midi::SetState(never, KSSTATE_RUN), STATUS_SUCCESS);
    keyboard->NoteOn(0, 0, 3, 3);
    Ticks(1);
    EXPECT_EQ(Received(paused), (Bytes{0x90, 1, 1, 0x90, 2, 2, 0x90, 3, 3}));
    EXPECT_EQ(Received(stopped), (Bytes{0x90, 1, 1, 0x90, 3, 3}));
    EXPECT_EQ(Received(never), (Bytes{0x90, 3, 3}));
    for (midi::Handle pin : {never, paused, stopped}) midi::Close(pin);
}

TEST_F(CaptureTest, ReadingGoesOnWithNoStreamOpenAndOddLengthsAreCutToWholePackets) {
    Ticks(1);
    const auto before = keyboard->counters().inTransfers;
    keyboard->NoteOn(0, 0, 5, 5);
    keyboard->SendRaw({});  // a zero-length packet
    Ticks(2);
    // The empty packet completes a read as well, so the note and the empty packet add at least two
    // transfers. The reader must submit again after a read that brought no data.
    EXPECT_GE(keyboard->counters().inTransfers, before + 2);
    EXPECT_EQ(bus->Port(1).Pending(kTarselInEndpoint), 1u) << "a read stays outstanding";

    midi::Handle pin = Capture();
    // USB-MIDI packets are 4 bytes, so 10 bytes hold two whole packets and 2 bytes over. The
    // cut-off note-on must not reach the pin.
    keyboard->SendRaw({0x09, 0x90, 0x3C, 0x64, 0x08, 0x80, 0x3C, 0x00, 0x09, 0x90});  // 10 bytes
    Ticks(1);
    EXPECT_EQ(Received(pin), (Bytes{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
    EXPECT_EQ(bus->Port(1).Pending(kTarselInEndpoint), 1u);
    midi::Close(pin);
}

}  // namespace
}  // namespace kvmdtest
