// MidiPacketizer: cuts a render stream's MIDI byte stream into UsbMidiPacket values for one
// cable, with running status, system exclusive in CIN 0x4 packets closed by a CIN 0x5, 0x6 or
// 0x7 packet ending in 0xF7, system common messages, and real-time bytes sent the moment they
// arrive, also inside another message. Its whole memory between calls is the four-byte
// PacketizerState, so a message may be split across any number of writes.
//
// The file reads top down: the state and the sink, the per-byte state machine that holds every
// MIDI rule (EncodeByte), and Encode, which runs it over the bytes.
#pragma once

#include <wdm.h>

#include "codec/usb_midi_packet.h"

// Kept by the render stream between writes; all zero when the stream is created.
struct PacketizerState {
    UCHAR status;  // 0: no message open; 0x80..0xEF channel (running) status; 0xF0 inside a
                   // system exclusive; 0xF1..0xF3 system common waiting for its data
    UCHAR data1;   // first held byte (0xF0 itself right after a system exclusive starts)
    UCHAR data2;   // second held byte (system exclusive only)
    UCHAR count;   // number of bytes held: 0, 1 or 2; 0 whenever status is 0

    constexpr bool operator==(const PacketizerState&) const = default;
};

static_assert(sizeof(PacketizerState) == 4, "four 8-bit fields");

// The packetizer's output. Implementation in the driver: a render write's PacketRingSink over
// the OUT PacketRing.
class PacketSink {
public:
    // Appends one finished packet. Called by Encode on the writer's thread at
    // <= DISPATCH_LEVEL, with no lock of the packetizer held; the sink does its own locking.
    virtual VOID PutPacket(UsbMidiPacket Packet) = 0;
    // Whether the sink takes more packets: it must then take at least the two packets that
    // one byte can produce. Asked by Encode before every byte, under the same conditions.
    virtual BOOLEAN HasRoom() = 0;

protected:
    ~PacketSink() = default;
};

class MidiPacketizer {
public:
    // Consumes bytes from the front of Bytes while *Remaining is not 0, decrementing
    // *Remaining once per byte consumed, and returns the new state. Stops before a byte when
    // Sink.HasRoom() is false; no packet is lost or split then. Cable 0..15 (low 4 bits used).
    // Calls for one stream must not overlap. No allocation, no lock of its own.
    //
    // Sink is a PacketSink; a caller that passes its final type (the PacketRingSink) gets
    // direct calls instead of virtual ones, since every byte asks HasRoom.
    template <class Sink>
    _IRQL_requires_max_(DISPATCH_LEVEL)
    static PacketizerState Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                  ULONG* Remaining, Sink& Out);

private:
    // Encode's parts; they run at Encode's IRQL and touch only the state and sink they are given.
    template <class Sink>
    class CableOut;

    template <class Sink>
    static VOID EncodeByte(PacketizerState& S, UCHAR Byte, const CableOut<Sink>& Out);
    template <class Sink>
    static VOID EncodeDataByte(PacketizerState& S, UCHAR Byte, const CableOut<Sink>& Out);
    template <class Sink>
    static VOID EncodeStatusByte(PacketizerState& S, UCHAR Byte, const CableOut<Sink>& Out);
};

// The sink with the stream's cable: every packet Encode puts goes through here.
template <class Sink>
class MidiPacketizer::CableOut {
public:
    CableOut(Sink& Target, ULONG Cable) : sink(Target), cableNibble((Cable & 0x0F) << 4) {}

    BOOLEAN HasRoom() const { return sink.HasRoom(); }

    // Puts {Cin, Midi0, Midi1, Midi2}.
    VOID Put(ULONG Cin, ULONG Midi0, ULONG Midi1, ULONG Midi2) const {
        PutValue(Cin | (Midi0 << 8) | (Midi1 << 16) | (Midi2 << 24));
    }
    // Puts a packet value assembled without its cable nibble.
    VOID PutValue(ULONG CinAndMidi) const { sink.PutPacket(UsbMidiPacket{cableNibble | CinAndMidi}); }

private:
    Sink& sink;
    const ULONG cableNibble;
};

// ---------------------------------------------------------------------------------------------
// The per-byte state machine: every MIDI rule of the packetizer, one byte at a time.

template <class Sink>
FORCEINLINE VOID MidiPacketizer::EncodeByte(PacketizerState& S, UCHAR Byte, const CableOut<Sink>& Out) {
    if (Byte >= 0xF8) {
        // Real time (0xF9 and 0xFD included): sent at once, and the state is left exactly as it
        // was, so it may stand between the bytes of any message without disturbing it.
        Out.Put(UsbMidiCinSingleByte, Byte, 0, 0);
    } else if (Byte < 0x80) {
        EncodeDataByte(S, Byte, Out);
    } else {
        EncodeStatusByte(S, Byte, Out);
    }
}

// A data byte 0x00..0x7F does what the held status asks of it.
template <class Sink>
FORCEINLINE VOID MidiPacketizer::EncodeDataByte(PacketizerState& S, UCHAR Byte, const CableOut<Sink>& Out) {
    const ULONG status = S.status;
    switch (status >> 4) {
    case 0xC:  // program change
    case 0xD:  // channel pressure: one data byte completes the message
        Out.Put(status >> 4, status, Byte, 0);
        S.count = 0;  // the status stays: running status
        break;
    case 0x8:  // note off
    case 0x9:  // note on
    case 0xA:  // poly pressure
    case 0xB:  // control change
    case 0xE:  // pitch bend: two data bytes
        if (S.count == 0) {
            S.data1 = Byte;
            S.count = 1;
        } else {
            Out.Put(status >> 4, status, S.data1, Byte);
            S.count = 0;  // the status stays: running status
        }
        break;
    case 0xF:
        switch (status) {
        case 0xF0:  // inside a system exclusive: three bytes make a packet
            if (S.count == 0) {
                S.data1 = Byte;
                S.count = 1;
            } else if (S.count == 1) {
                S.data2 = Byte;
                S.count = 2;
            } else {
                Out.Put(UsbMidiCinSysExContinue, S.data1, S.data2, Byte);
                S.count = 0;
            }
            break;
        case 0xF1:  // quarter frame
        case 0xF3:  // song select: one data byte, then the message is over
            Out.Put(UsbMidiCinSystemCommon2, status, Byte, 0);
            S.status = 0;
            S.count = 0;
            break;
        case 0xF2:  // song position: two data bytes, then the message is over
            if (S.count == 0) {
                S.data1 = Byte;
                S.count = 1;
            } else {
                Out.Put(UsbMidiCinSystemCommon3, 0xF2, S.data1, Byte);
                S.status = 0;
                S.count = 0;
            }
            break;
        default:  // no message open (a finished system common message included): dropped
            break;
        }
        break;
    default:  // no message open: dropped
        break;
    }
}

// A status byte 0x80..0xF7 closes an open system exclusive, then starts what it stands for.
template <class Sink>
FORCEINLINE VOID MidiPacketizer::EncodeStatusByte(PacketizerState& S, UCHAR Byte, const CableOut<Sink>& Out) {
    if (S.status == 0xF0) {
        // Whatever the byte is, the system exclusive ends here with a 0xF7 after the held
        // bytes, so an interrupted one is closed before the next message starts.
        switch (S.count) {
        case 0:
            Out.Put(UsbMidiCinSingleByteOrSysExEnd1, 0xF7, 0, 0);
            break;
        case 1:
            Out.Put(UsbMidiCinSysExEnd2, S.data1, 0xF7, 0);
            break;
        default:
            Out.Put(UsbMidiCinSysExEnd3, S.data1, S.data2, 0xF7);
            break;
        }
        S.status = 0;
        S.count = 0;
    }
    switch (Byte) {
    case 0xF0:  // system exclusive start: the 0xF0 is held as the first byte of a packet
        S.status = 0xF0;
        S.data1 = 0xF0;
        S.count = 1;
        break;
    case 0xF4:
    case 0xF5:  // undefined system common: clears the status, dropped
        S.status = 0;
        S.count = 0;
        break;
    case 0xF6:  // tune request: sent at once, clears the status
        Out.Put(UsbMidiCinSingleByteOrSysExEnd1, 0xF6, 0, 0);
        S.status = 0;
        S.count = 0;
        break;
    case 0xF7:
        // Consumed by the closing packet above; a stray one is dropped, and running status
        // survives it.
        break;
    default:
        // A channel status 0x80..0xEF, the new running status, or a system common status
        // 0xF1..0xF3 waiting for its data.
        S.status = Byte;
        S.count = 0;
        break;
    }
}

// ---------------------------------------------------------------------------------------------

template <class Sink>
PacketizerState MidiPacketizer::Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                       ULONG* Remaining, Sink& Out) {
    static_assert(__is_base_of(PacketSink, Sink), "Encode puts into a PacketSink");

    const CableOut<Sink> out(Out, Cable);
    PacketizerState s = State;
    ULONG left = *Remaining;
    while (left != 0) {
        if (!out.HasRoom()) {
            break;
        }
        EncodeByte(s, *Bytes++, out);
        --left;
    }
    *Remaining = left;
    return s;
}
