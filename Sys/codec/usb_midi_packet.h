// UsbMidiPacket: one USB-MIDI 1.0 event packet.
//
// On the pipe a packet is four bytes: byte 0 holds the cable number (bits 7..4) and the code
// index number, CIN (bits 3..0); bytes 1..3 are MIDI_0, MIDI_1 and MIDI_2. In memory the driver
// handles it as one 32-bit value assembled little-endian from those bytes, so the CIN is bits
// 0-3, the cable bits 4-7, MIDI_0 bits 8-15, MIDI_1 bits 16-23 and MIDI_2 bits 24-31. FromWire
// and ToWire convert explicitly, so the wire order holds whatever the host's byte order.
// Every routine here is pure arithmetic and runs at any IRQL.
#pragma once

#include <wdm.h>

// Code index numbers of the USB-MIDI event packet.
enum UsbMidiCin : UCHAR {
    UsbMidiCinMiscellaneous = 0x0,
    UsbMidiCinCableEvent = 0x1,
    UsbMidiCinSystemCommon2 = 0x2,
    UsbMidiCinSystemCommon3 = 0x3,
    UsbMidiCinSysExContinue = 0x4,
    UsbMidiCinSingleByteOrSysExEnd1 = 0x5,
    UsbMidiCinSysExEnd2 = 0x6,
    UsbMidiCinSysExEnd3 = 0x7,
    UsbMidiCinNoteOff = 0x8,
    UsbMidiCinNoteOn = 0x9,
    UsbMidiCinPolyPressure = 0xA,
    UsbMidiCinControlChange = 0xB,
    UsbMidiCinProgramChange = 0xC,
    UsbMidiCinChannelPressure = 0xD,
    UsbMidiCinPitchBend = 0xE,
    UsbMidiCinSingleByte = 0xF,
};

struct UsbMidiPacket {
    ULONG Value;

    // Builds a packet from byte 0 (cable nibble ORed with the CIN) and the three MIDI bytes.
    static constexpr UsbMidiPacket Make(UCHAR Byte0, UCHAR Midi0, UCHAR Midi1, UCHAR Midi2) {
        return UsbMidiPacket{static_cast<ULONG>(Byte0) | (static_cast<ULONG>(Midi0) << 8) |
                             (static_cast<ULONG>(Midi1) << 16) | (static_cast<ULONG>(Midi2) << 24)};
    }

    // Reads the four wire bytes at Wire (byte 0 first).
    static constexpr UsbMidiPacket FromWire(const UCHAR* Wire) {
        return Make(Wire[0], Wire[1], Wire[2], Wire[3]);
    }

    // Writes the four wire bytes to Wire (byte 0 first).
    constexpr VOID ToWire(UCHAR* Wire) const {
        Wire[0] = Byte0();
        Wire[1] = Midi0();
        Wire[2] = Midi1();
        Wire[3] = Midi2();
    }

    constexpr UCHAR Byte0() const { return static_cast<UCHAR>(Value); }
    constexpr UCHAR Cin() const { return static_cast<UCHAR>(Value & 0x0F); }
    constexpr UCHAR Cable() const { return static_cast<UCHAR>((Value >> 4) & 0x0F); }
    constexpr UCHAR Midi0() const { return static_cast<UCHAR>(Value >> 8); }
    constexpr UCHAR Midi1() const { return static_cast<UCHAR>(Value >> 16); }
    constexpr UCHAR Midi2() const { return static_cast<UCHAR>(Value >> 24); }

    // Replaces byte 0 (cable nibble and CIN), keeping the MIDI bytes.
    constexpr VOID SetByte0(UCHAR Byte0) { Value = (Value & 0xFFFFFF00u) | Byte0; }

    constexpr bool operator==(const UsbMidiPacket&) const = default;
};

static_assert(sizeof(UsbMidiPacket) == 4, "a packet is one 32-bit value");
