// Applications write to MidiOut1-1 and MidiOut1-2; the keyboard records the messages per
// cable.
#include "midi_test.h"

namespace kvmdtest {
namespace {

using kvsim::usb::MidiMessage;

// Each test starts with the keyboard already plugged into port 1 and judges the driver by what
// that keyboard received, not by what the write calls returned.
class RenderTest : public MidiTest {
protected:
    void SetUp() override {
        MidiTest::SetUp();
        keyboard = Plug(1);
    }
    // Keeps just the bytes of each message, in arrival order, so a test can compare a cable's
    // whole traffic with a plain list.
    std::vector<Bytes> MessagesOn(uint8_t cable) const {
        std::vector<Bytes> out;
        for (const MidiMessage& m : keyboard->ReceivedOnCable(cable)) out.push_back(m.bytes);
        return out;
    }
    std::shared_ptr<kvsim::usb::TarselKeyboard> keyboard;
};

TEST_F(RenderTest, SysExOf64KilobytesReachesCableOneWhole) {
    const Bytes sysex = SysEx(65536);
    midi::Handle pin = Render("MidiOut1-2");
    // At three bytes a packet this takes over 21,800 packets, more than the 10240 the ring has
    // room for, so the ring must drain while the write is still going on.
    WriteAll(pin, sysex);
    Machine::Settle();
    EXPECT_EQ(MessagesOn(1), (std::vector<Bytes>{sysex}));
    EXPECT_TRUE(MessagesOn(0).empty());
    EXPECT_TRUE(keyboard->DecoderFaults().empty());
    EXPECT_EQ(midi::Close(pin), STATUS_SUCCESS);
}

TEST_F(RenderTest, MixedStreamArrivesAsTheMessagesItHolds) {
    // Running status, real-time bytes inside a system exclusive and between the bytes of a
    // channel message, system common messages of one, two and three bytes.
    const Bytes written = {0x90, 0x3C, 0x64, 0x3E, 0x50, 0x40, 0x00,             // note on, running status
                           0xF0, 0x7E, 0xF8, 0x01, 0x02, 0xFE, 0x03, 0xF7,      // real-time inside SysEx
                           0xB3, 0x07, 0xFA, 0x7F,                              // clock start inside a CC
                           0xF1, 0x23, 0xF2, 0x10, 0x20, 0xF3, 0x05, 0xF6,      // system common
                           0xC0, 0x05, 0x06, 0xE1, 0x00, 0x40};                 // program change, pitch bend
    // A message counts as arrived at its last byte, so a real-time byte inside it comes first:
    // 0xF8 and 0xFE precede the system exclusive they interrupt, and 0xFA precedes 0xB3 0x07 0x7F.
    // Running status is written out again: 0xC0 0x05 0x06 gives {0xC0, 0x05} and {0xC0, 0x06}.
    const std::vector<Bytes> expected = {
        {0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x50}, {0x90, 0x40, 0x00}, {0xF8}, {0xFE},
        {0xF0, 0x7E, 0x01, 0x02, 0x03, 0xF7}, {0xFA}, {0xB3, 0x07, 0x7F}, {0xF1, 0x23},
        {0xF2, 0x10, 0x20}, {0xF3, 0x05}, {0xF6}, {0xC0, 0x05}, {0xC0, 0x06}, {0xE1, 0x00, 0x40}};
    midi::Handle cable1 = Render("MidiOut1-2");
    midi::Handle cable0 = Render("MidiOut1-1");
    WriteAll(cable1, written);
    WriteAll(cable0, {0x80, 0x3C, 0x00});
    Machine::Settle();
    EXPECT_EQ(MessagesOn(1), expected);
    EXPECT_EQ(MessagesOn(0), (std::vector<Bytes>{{0x80, 0x3C, 0x00}}));
    EXPECT_TRUE(keyboard->DecoderFaults().empty());
    midi::Close(cable0);
    midi::Close(cable1);
}

TEST_F(RenderTest, MessageSplitOverWritesGoesOutAsOnePacket) {
    midi::Handle pin = Render("MidiOut1-1");
    WriteAll(pin, {0x90, 0x3C});
    Machine::Settle();
    // A status and one data byte are an incomplete note-on, so they must be held until the next
    // write.
    EXPECT_TRUE(keyboard->ReceivedPackets().empty());
    WriteAll(pin, {0x64});
    Machine::Settle();
    // 0x09 is cable 0 in the high four bits and the note-on code in the low four.
    EXPECT_EQ(keyboard->ReceivedPackets(), (std::vector<kvsim::usb::MidiPacket>{{0x09, 0x90, 0x3C, 0x64}}));
    midi::Close(pin);
}

TEST_F(RenderTest, FourRenderStreamsPerPortTheFifthFails) {
    for (const char* subdevice : {"MidiOut1-1", "MidiOut1-2"}) {
        std::vector<midi::Handle> pins;
        for (int i = 0; i < 4; ++i) pins.push_back(OpenPin(subdevice, midi::Direction::Render, KSSTATE_STOP));
        // Counted with four pins open, so any difference afterwards comes from the fifth open
        // alone.
        const size_t blocks = kvsim::pool::OutstandingBlocks();
        midi::Handle fifth = 0;
        EXPECT_EQ(midi::Open(0, subdevice, midi::Direction::Render, &fifth), STATUS_UNSUCCESSFUL) << subdevice;
        EXPECT_EQ(kvsim::pool::OutstandingBlocks(), blocks) << "the failed open leaves nothing";
        UnitProbe unit = Unit();
        // Character 9 is the name's last digit: '2' - '1' gives port index 1.
        EXPECT_EQ(unit.RenderOpens(static_cast<ULONG>(subdevice[9] - '1')), 4);
        for (midi::Handle pin : pins) midi::Close(pin);
        EXPECT_EQ(unit.RenderOpens(static_cast<ULONG>(subdevice[9] - '1')), 0);
    }
}

TEST_F(RenderTest, TimerResolutionIsAskedOnceWhileAnyStreamIsOpen) {
    EXPECT_EQ(Machine::TimerResolutionRequests(), 0);
    midi::Handle render = Render("MidiOut1-1");
    EXPECT_EQ(Machine::TimerResolutionRequests(), 1);
    midi::Handle capture = Capture();
    midi::Handle render2 = Render("MidiOut1-2");
    EXPECT_EQ(Machine::TimerResolutionRequests(), 1);
    midi::Close(render);
    midi::Close(capture);
    // The stream that caused the request is closed, yet the request must stay until the last
    // stream goes.
    EXPECT_EQ(Machine::TimerResolutionRequests(), 1);
    midi::Close(render2);
    EXPECT_EQ(Machine::TimerResolutionRequests(), 0);
    EXPECT_EQ(Unit().FineClockUsers(), 0);
}

}  // namespace
}  // namespace kvmdtest
