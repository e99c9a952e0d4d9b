// The keyboard firmware's USB-MIDI decoder against the USB-MIDI 1.0 class definition: every
// CIN, cable numbers, the system exclusive forms, single bytes, and the packets the standard
// does not allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvsim/usb_midi_firmware.h"

namespace kvsim::usb {
namespace {

using Bytes = std::vector<uint8_t>;
using Packet = std::array<uint8_t, 4>;
using F = PacketFault;

struct Case {
    const char* what;
    std::vector<Packet> packets;
    std::vector<MidiMessage> messages;
    std::vector<PacketFault> faults;  // reported faults in order (reserved CINs excluded)
};

// Unused packet bytes are set to 0x99 where a message leaves them empty: the decoder must
// not read them.
const Case kCases[] = {
    // Channel messages, CIN 0x8..0xE, one per cable to show the cable nibble is kept.
    {"note off", {{0x08, 0x80, 0x3C, 0x40}}, {{0, {0x80, 0x3C, 0x40}}}, {}},
    {"note on cable 1", {{0x19, 0x91, 0x3C, 0x64}}, {{1, {0x91, 0x3C, 0x64}}}, {}},
    {"poly pressure cable 2", {{0x2A, 0xA2, 0x40, 0x10}}, {{2, {0xA2, 0x40, 0x10}}}, {}},
    {"control change cable 3", {{0x3B, 0xB3, 0x07, 0x7F}}, {{3, {0xB3, 0x07, 0x7F}}}, {}},
    {"program change 2 bytes", {{0x4C, 0xC4, 0x05, 0x99}}, {{4, {0xC4, 0x05}}}, {}},
    {"channel pressure 2 bytes", {{0x5D, 0xD5, 0x30, 0x99}}, {{5, {0xD5, 0x30}}}, {}},
    {"pitch bend cable 6", {{0x6E, 0xE6, 0x00, 0x40}}, {{6, {0xE6, 0x00, 0x40}}}, {}},
    // System common, CIN 0x2, 0x3, 0x5.
    {"quarter frame", {{0x72, 0xF1, 0x23, 0x99}}, {{7, {0xF1, 0x23}}}, {}},
    {"song select", {{0x82, 0xF3, 0x05, 0x99}}, {{8, {0xF3, 0x05}}}, {}},
    {"song position", {{0x93, 0xF2, 0x10, 0x20}}, {{9, {0xF2, 0x10, 0x20}}}, {}},
    {"tune request", {{0xA5, 0xF6, 0x99, 0x99}}, {{10, {0xF6}}}, {}},
    // Single bytes, CIN 0xF: real time and an unparsed data byte.
    {"clock", {{0xBF, 0xF8, 0x99, 0x99}}, {{11, {0xF8}}}, {}},
    {"active sensing", {{0xCF, 0xFE, 0x99, 0x99}}, {{12, {0xFE}}}, {}},
    {"unparsed byte cable 15", {{0xFF, 0x42, 0x99, 0x99}}, {{15, {0x42}}}, {}},
    // Reserved CINs are ignored without a fault.
    {"reserved misc and cable event", {{0x00, 0x90, 0x3C, 0x64}, {0x11, 0x01, 0x02, 0x03}},
     {}, {}},
    // System exclusive in every form.
    {"empty sysex in one packet", {{0x06, 0xF0, 0xF7, 0x99}}, {{0, {0xF0, 0xF7}}}, {}},
    {"one-byte sysex in one packet", {{0x07, 0xF0, 0x7E, 0xF7}}, {{0, {0xF0, 0x7E, 0xF7}}}, {}},
    {"sysex ends with one byte",
     {{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0x99, 0x99}},
     {{0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}}}, {}},
    {"sysex ends with two bytes", {{0x24, 0xF0, 0x01, 0x02}, {0x26, 0x03, 0xF7, 0x99}},
     {{2, {0xF0, 0x01, 0x02, 0x03, 0xF7}}}, {}},
    {"sysex ends with three bytes", {{0x34, 0xF0, 0x01, 0x02}, {0x37, 0x03, 0x04, 0xF7}},
     {{3, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}}, {}},
    {"sysex on two cables interleaved",
     {{0x04, 0xF0, 0x01, 0x02}, {0x14, 0xF0, 0x11, 0x12}, {0x29, 0x90, 0x3C, 0x64},
      {0x06, 0x03, 0xF7, 0x99}, {0x15, 0xF7, 0x99, 0x99}},
     {{2, {0x90, 0x3C, 0x64}},
      {0, {0xF0, 0x01, 0x02, 0x03, 0xF7}},
      {1, {0xF0, 0x11, 0x12, 0xF7}}},
     {}},
    {"real time inside sysex keeps it open",
     {{0x04, 0xF0, 0x01, 0x02}, {0x0F, 0xF8, 0x99, 0x99}, {0x06, 0x03, 0xF7, 0x99}},
     {{0, {0xF8}}, {0, {0xF0, 0x01, 0x02, 0x03, 0xF7}}}, {}},
    // What the standard does not allow.
    {"note on CIN with a note off status", {{0x09, 0x80, 0x3C, 0x40}}, {}, {F::StatusMismatch}},
    {"channel CIN with a data byte as status", {{0x0B, 0x07, 0x7F, 0x00}}, {}, {F::StatusMismatch}},
    {"status byte where data belongs", {{0x09, 0x90, 0xBC, 0x40}}, {}, {F::BadDataByte}},
    {"two-byte common CIN with song position", {{0x02, 0xF2, 0x01, 0x02}}, {}, {F::StatusMismatch}},
    {"three-byte common CIN with song select", {{0x03, 0xF3, 0x01, 0x02}}, {}, {F::StatusMismatch}},
    {"CIN 5 with a channel status", {{0x05, 0x90, 0x99, 0x99}}, {}, {F::StatusMismatch}},
    {"sysex end without start", {{0x05, 0xF7, 0x99, 0x99}}, {}, {F::SysExNotStarted}},
    {"sysex continue without start", {{0x04, 0x01, 0x02, 0x03}}, {}, {F::SysExNotStarted}},
    {"CIN 6 without F7 last", {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0x04, 0x99}}, {},
     {F::StatusMismatch}},
    {"status byte inside sysex data", {{0x04, 0xF0, 0x80, 0x02}}, {}, {F::BadDataByte}},
    {"note interrupts an open sysex",
     {{0x04, 0xF0, 0x01, 0x02}, {0x09, 0x90, 0x3C, 0x64}, {0x05, 0xF7, 0x99, 0x99}},
     {{0, {0x90, 0x3C, 0x64}}}, {F::SysExInterrupted, F::SysExNotStarted}},
    {"new start inside an open sysex",
     {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0xF0, 0xF7, 0x99}}, {{0, {0xF0, 0xF7}}},
     {F::SysExStartInside}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class FirmwareDecoderCases : public testing::TestWithParam<Case> {};

TEST_P(FirmwareDecoderCases, MatchesTheClassDefinition) {
    const Case& c = GetParam();
    FirmwareMidiDecoder decoder;
    for (const Packet& p : c.packets) decoder.Decode(p.data());
    EXPECT_EQ(decoder.Messages(), c.messages);
    EXPECT_EQ(decoder.Faults(), c.faults);
    EXPECT_EQ(decoder.counters().packets, c.packets.size());
    // Each cable's stream and message ends agree with the messages on it.
    for (uint8_t cable = 0; cable < 16; ++cable) {
        std::vector<uint8_t> bytes, expectedBytes;
        std::vector<uint32_t> ends, expectedEnds;
        decoder.StreamOnCable(cable, bytes, ends);
        for (const MidiMessage& m : c.messages) {
            if (m.cable != cable) continue;
            expectedBytes.insert(expectedBytes.end(), m.bytes.begin(), m.bytes.end());
            expectedEnds.push_back(uint32_t(expectedBytes.size()));
        }
        EXPECT_EQ(bytes, expectedBytes) << "cable " << int(cable);
        EXPECT_EQ(ends, expectedEnds) << "cable " << int(cable);
        EXPECT_EQ(decoder.BytesOnCable(cable), expectedBytes) << "cable " << int(cable);
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, FirmwareDecoderCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* s = info.param.what; *s; ++s) {
                                 name += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             }
                             return name;
                         });

// The class definition's MIDI byte count per CIN (reserved CINs carry none we can read).
TEST(FirmwareDecoder, CinTableHasTheStandardLengths) {
    const uint8_t lengths[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    for (int cin = 0; cin < 16; ++cin) EXPECT_EQ(kCinTable[cin].length, lengths[cin]) << cin;
    // Channel CINs agree with the length of the status they carry.
    for (int cin = 0x8; cin <= 0xE; ++cin) {
        EXPECT_EQ(MidiMessageLength(static_cast<uint8_t>(cin << 4)), kCinTable[cin].length);
    }
}

TEST(FirmwareDecoder, TransferIsSplitIntoPacketsAndKeepsStreamsPerCable) {
    const uint8_t transfer[] = {0x09, 0x90, 0x3C, 0x64, 0x19, 0x91, 0x40, 0x7F,
                                0x0C, 0xC0, 0x05, 0x00, 0x08, 0x80};  // 2 bytes left over
    FirmwareMidiDecoder decoder;
    decoder.DecodeTransfer(transfer, sizeof(transfer));
    EXPECT_EQ(decoder.counters().packets, 3u);
    EXPECT_EQ(decoder.counters().partialBytes, 2u);
    EXPECT_EQ(decoder.BytesOnCable(0), (Bytes{0x90, 0x3C, 0x64, 0xC0, 0x05}));
    EXPECT_EQ(decoder.MessagesOnCable(1), (std::vector<MidiMessage>{{1, {0x91, 0x40, 0x7F}}}));

    decoder.Reset();
    EXPECT_TRUE(decoder.Messages().empty());
    EXPECT_EQ(decoder.counters().packets, 0u);
}

TEST(FirmwareDecoder, OpenSysExIsVisibleUntilItEnds) {
    FirmwareMidiDecoder decoder;
    const uint8_t start[4] = {0x14, 0xF0, 0x01, 0x02};
    const uint8_t end[4] = {0x15, 0xF7, 0, 0};
    decoder.Decode(start);
    EXPECT_TRUE(decoder.SysExOpen(1));
    EXPECT_FALSE(decoder.SysExOpen(0));
    EXPECT_TRUE(decoder.Messages().empty());
    decoder.Decode(end);
    EXPECT_FALSE(decoder.SysExOpen(1));
    EXPECT_EQ(decoder.counters().malformed, 0u);
}

}  // namespace
}  // namespace kvsim::usb
