// MidiDepacketizer: turns one received UsbMidiPacket into the MIDI bytes it stands for.
//
// Stateless: a packet either passes the test of its CIN and yields all of its bytes, or
// yields nothing. Channel messages always carry their own status byte (no running status);
// system-exclusive packets are copied through untested; the cable number is not read.
//
// Decode is inline so that a caller whose sink type is known (the capture ring's sink in
// DeliverPacket) calls the sink directly: it runs once per received packet and per running
// capture stream inside the IN completion.
#pragma once

#include <wdm.h>

#include "codec/usb_midi_packet.h"

// The decoder's output. Implementations: the write side of a capture stream's ByteRing.
class MidiByteSink {
public:
    // Appends one MIDI byte. Called by Decode, on the decoder's caller's thread and IRQL
    // (DISPATCH_LEVEL under the InPipeReader's spin lock in the driver); takes no lock itself.
    virtual VOID PutByte(UCHAR Byte) = 0;

protected:
    ~MidiByteSink() = default;
};

namespace codec_detail {

// Number of bytes a CIN yields when its MIDI_0 byte S passes the CIN's test, indexed by
// (CIN << 8) | S; 0 where S fails it (or the CIN never yields anything).
constexpr ULONG DecodeLengthFor(ULONG Cin, ULONG S) {
    switch (Cin) {
    case 0x2: return (S == 0xF1 || S == 0xF3) ? 2 : 0;
    case 0x3: return S == 0xF2 ? 3 : 0;
    case 0x4: return 3;
    case 0x5: return 1;
    case 0x6: return 2;
    case 0x7: return 3;
    case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: return (S >> 4) == Cin ? 3 : 0;
    case 0xC: case 0xD: return (S >> 4) == Cin ? 2 : 0;
    case 0xF: return (S == 0xF6 || S >= 0xF8) ? 1 : 0;
    default: return 0;  // 0x0 miscellaneous, 0x1 cable events
    }
}

struct DecodeTable {
    UCHAR Length[16 * 256];
    // Bits of the packet value that must be clear: the top bits of the MIDI bytes that have
    // to be data bytes (MIDI_1 is bit 23, MIDI_2 bit 31).
    ULONG DataMask[16];
};

constexpr DecodeTable MakeDecodeTable() {
    DecodeTable t{};
    for (ULONG cin = 0; cin < 16; ++cin) {
        for (ULONG s = 0; s < 256; ++s) {
            t.Length[(cin << 8) | s] = static_cast<UCHAR>(DecodeLengthFor(cin, s));
        }
        switch (cin) {
        case 0x2: case 0xC: case 0xD: t.DataMask[cin] = 0x00800000u; break;
        case 0x3: case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: t.DataMask[cin] = 0x80800000u; break;
        default: t.DataMask[cin] = 0; break;
        }
    }
    return t;
}

inline constexpr DecodeTable kDecodeTable = MakeDecodeTable();

}  // namespace codec_detail

struct MidiDepacketizer {
    // Number of MIDI bytes (0..3) that Decode yields for Packet. Any IRQL.
    static FORCEINLINE ULONG DecodedLength(UsbMidiPacket Packet) {
        const ULONG cin = Packet.Value & 0x0F;
        const ULONG length = codec_detail::kDecodeTable.Length[(cin << 8) | ((Packet.Value >> 8) & 0xFF)];
        // By a mask: whether the data bytes pass is as unpredictable as the stream.
        return length & (0u - ((Packet.Value & codec_detail::kDecodeTable.DataMask[cin]) == 0));
    }

    // Emits the packet's MIDI bytes, in order, to Out: zero to three PutByte calls. Any IRQL
    // (DISPATCH_LEVEL under the InPipeReader's spin lock in the driver); the caller has chosen
    // the sink by cable and checked its room.
    //
    // Out is a MidiByteSink. A sink whose final type also offers
    //     VOID PutPacketBytes(ULONG Bytes, ULONG Count)
    // (append the low Count bytes of Bytes, first byte in bits 0-7, Count 0..3) gets them in
    // one call instead, which spares the branch on the count (unpredictable in a real stream).
    template <class Sink>
    static FORCEINLINE VOID Decode(UsbMidiPacket Packet, Sink& Out) {
        static_assert(__is_base_of(MidiByteSink, Sink), "Decode emits into a MidiByteSink");
        const ULONG length = DecodedLength(Packet);
        ULONG bytes = Packet.Value >> 8;
        if constexpr (requires { Out.PutPacketBytes(bytes, length); }) {
            Out.PutPacketBytes(bytes, length);
        } else {
            for (ULONG n = length; n != 0; --n) {
                Out.PutByte(static_cast<UCHAR>(bytes));
                bytes >>= 8;
            }
        }
    }
};
