// MidiDepacketizer: the per-CIN conditions, all-or-nothing output, no running status.
#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace codec_test {
namespace {

// Checks the decoder that turns a four-byte USB MIDI packet into zero to three MIDI bytes.
// Hand-written packets are decoded and compared with their expected bytes, and DecodedLength must
// agree with the number of bytes put out. A sweep then holds both against a plain restatement of
// the rules, and the last test pins the packet's byte layout. An empty expected string means that
// the packet yields nothing at all.
struct DecodeCase {
    const char* packet;  // wire bytes
    const char* bytes;   // expected MIDI bytes
};

// The first byte holds the cable in its high nibble and the CIN in its low one, so 19 is cable 1,
// CIN 9. For channel messages the CIN must equal the status byte's high nibble.
const DecodeCase kDecodeCases[] = {
    {"09 90 3C 64", "90 3C 64"},
    {"19 90 3C 64", "90 3C 64"},  // the cable is not read
    {"F9 90 3C 64", "90 3C 64"},
    {"09 80 3C 40", ""},          // note-on CIN carrying a note-off status
    {"09 90 3C 80", ""},          // velocity not a data byte
    {"09 90 BC 40", ""},          // key not a data byte
    {"08 80 3C 40", "80 3C 40"},
    {"0A AF 3C 40", "AF 3C 40"},
    {"0B B0 07 7F", "B0 07 7F"},
    {"0B B0 07 FF", ""},
    {"0C C3 05 00", "C3 05"},
    {"0C C3 05 FF", "C3 05"},     // MIDI_2 of a two-byte message is not tested
    {"0C C3 85 00", ""},
    {"0C B3 05 00", ""},
    {"0D D0 7F 00", "D0 7F"},
    {"0E E0 00 40", "E0 00 40"},
    {"0E E0 00 C0", ""},
    {"02 F1 23 00", "F1 23"},
    {"02 F3 01 00", "F3 01"},
    {"02 F3 01 99", "F3 01"},
    {"02 F2 10 00", ""},
    {"02 F1 A3 00", ""},
    {"03 F2 10 20", "F2 10 20"},
    {"03 F3 01 02", ""},
    {"03 F2 10 A0", ""},
    {"03 F2 90 20", ""},
    {"04 F0 43 10", "F0 43 10"},
    {"04 90 3C 64", "90 3C 64"},  // system-exclusive CINs are not tested
    {"04 FF FF FF", "FF FF FF"},
    {"07 01 02 F7", "01 02 F7"},
    {"06 7F F7 00", "7F F7"},
    {"05 F7 00 00", "F7"},
    {"05 F6 12 34", "F6"},
    {"05 42 00 00", "42"},        // CIN 0x5 emits its byte whatever it is
    {"06 F0 F7 00", "F0 F7"},     // empty system exclusive
    {"0F F8 00 00", "F8"},
    {"0F FE 00 00", "FE"},
    {"0F F9 00 00", "F9"},
    {"0F FD 00 00", "FD"},
    {"0F FF 12 34", "FF"},
    {"0F F6 00 00", "F6"},
    {"0F F7 00 00", ""},
    {"0F 40 00 00", ""},
    {"0F F0 00 00", ""},
    {"0F 90 3C 64", ""},
    {"00 90 3C 64", ""},
    {"01 90 3C 64", ""},
};

TEST(CodecDecode, EachPacketDecodesToItsBytes) {
    for (const DecodeCase& c : kDecodeCases) {
        const auto packets = PacketsHex(c.packet);
        // Guards packets[0] below: PacketsHex drops an incomplete group, so a row with a byte
        // missing gives no packet.
        ASSERT_EQ(packets.size(), 1u) << c.packet;
        const Bytes got = DecodeAll(packets);
        EXPECT_EQ(ToHex(got), ToHex(Hex(c.bytes))) << "packet " << c.packet;
        EXPECT_EQ(MidiDepacketizer::DecodedLength(packets[0]), got.size()) << "packet " << c.packet;
    }
}

// The second note-on keeps its 90 although the status is unchanged, since each packet decodes on
// its own.
TEST(CodecDecode, NoRunningStatusBetweenPackets) {
    EXPECT_EQ(ToHex(DecodeAll(PacketsHex("09 90 3C 64 09 90 3E 64"))), "90 3C 64 90 3E 64");
}

// The table behind DecodedLength against the conditions written out plainly, over every CIN
// and MIDI_0 value with data and non-data values in MIDI_1 and MIDI_2.
TEST(CodecDecode, LengthTableMatchesConditions) {
    auto isData = [](unsigned b) { return b < 0x80; };
    // Returns the full message length or 0, never a part. The cable is no parameter, so the result
    // must not depend on it.
    auto reference = [&](unsigned cin, unsigned s, unsigned d1, unsigned d2) -> unsigned {
        switch (cin) {
        case 0x2: return (s == 0xF1 || s == 0xF3) && isData(d1) ? 2 : 0;
        case 0x3: return s == 0xF2 && isData(d1) && isData(d2) ? 3 : 0;
        case 0x4: case 0x7: return 3;
        case 0x5: return 1;
        case 0x6: return 2;
        case 0x8: case 0x9: case 0xA: case 0xB: case 0xE:
            // With CIN 9, status 0x9F passes because 0x9F >> 4 is 9, while 0x8F gives 8 and yields
            // 0.
            return (s >> 4) == cin && isData(d1) && isData(d2) ? 3 : 0;
        case 0xC: case 0xD: return (s >> 4) == cin && isData(d1) ? 2 : 0;
        // Lets through 0xF6 and 0xF8 to 0xFF but not 0xF7, which a single-byte packet may carry
        // only under CIN 0x5.
        case 0xF: return s == 0xF6 || s >= 0xF8 ? 1 : 0;
        default: return 0;
        }
    };
    // 0x7F and 0x80 stand on either side of the data byte limit.
    const unsigned probes[] = {0x00, 0x40, 0x7F, 0x80, 0xF7, 0xFF};
    for (unsigned cable : {0u, 5u, 15u}) {
        for (unsigned cin = 0; cin < 16; ++cin) {
            for (unsigned s = 0; s < 256; ++s) {
                for (unsigned d1 : probes) {
                    for (unsigned d2 : probes) {
                        const UsbMidiPacket p = UsbMidiPacket::Make(
                            static_cast<UCHAR>(cable << 4 | cin), static_cast<UCHAR>(s),
                            static_cast<UCHAR>(d1), static_cast<UCHAR>(d2));
                        const unsigned want = reference(cin, s, d1, d2);
                        // ASSERT stops at the first mismatch; the sweep covers 3 * 16 * 256 * 36 =
                        // 442368 packets, too many to report one by one.
                        ASSERT_EQ(MidiDepacketizer::DecodedLength(p), want)
                            << std::hex << "cin " << cin << " s " << s << " d1 " << d1 << " d2 " << d2;
                        const Bytes got = DecodeAll({p});
                        const Bytes all = {static_cast<uint8_t>(s), static_cast<uint8_t>(d1),
                                           static_cast<uint8_t>(d2)};
                        // The output must be the first `want` MIDI bytes of the packet, unaltered
                        // and in order.
                        ASSERT_EQ(got, Bytes(all.begin(), all.begin() + want));
                    }
                }
            }
        }
    }
}

TEST(CodecPacket, WireBytesAndValueAreLittleEndian) {
    const UCHAR wire[4] = {0x19, 0x90, 0x3C, 0x64};
    const UsbMidiPacket p = UsbMidiPacket::FromWire(wire);
    // Wire byte 0 is the lowest: 0x19 + (0x90 << 8) + (0x3C << 16) + (0x64 << 24).
    EXPECT_EQ(p.Value, 0x643C9019u);
    EXPECT_EQ(p.Cin(), 0x9);
    EXPECT_EQ(p.Cable(), 0x1);
    EXPECT_EQ(p.Midi0(), 0x90);
    EXPECT_EQ(p.Midi1(), 0x3C);
    EXPECT_EQ(p.Midi2(), 0x64);
    UCHAR back[4] = {};
    p.ToWire(back);
    EXPECT_EQ(Bytes(back, back + 4), Bytes(wire, wire + 4));
    UsbMidiPacket q = p;
    // Replaces cable and CIN together and leaves the three MIDI bytes alone, so only the lowest
    // byte goes from 0x19 to 0x0F.
    q.SetByte0(0x0F);
    EXPECT_EQ(q.Value, 0x643C900Fu);
}

}  // namespace
}  // namespace codec_test
