// MidiPacketizer: cuts a render stream's MIDI byte stream into UsbMidiPacket values for one
// cable, with running status, system exclusive in CIN 0x4 packets closed by a CIN 0x5, 0x6 or
// 0x7 packet ending in 0xF7, system common messages, and real-time bytes sent the moment they
// arrive, also inside another message. Its whole memory between calls is the four-byte
// PacketizerState, so a message may be split across any number of writes.
//
// The file reads top down: the state and the sink, the per-byte state machine that holds every
// MIDI rule (EncodeByte), the whole-message step that takes the common messages in one go with
// the same result (WholeMessageStep), and Encode, which runs the two over the bytes.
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
    class WholeMessageStep;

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
// The whole-message step: a shortcut through the per-byte rules for the common messages.

namespace codec_detail {

// The step's entry for a byte, one 64-bit value:
//   bits 0..15   CIN and status of a channel message, as in its packet (cable left out)
//   bits 24..31  0xFF when the message takes two data bytes, else 0 (masks MIDI_2)
//   bits 32..33  number of data bytes, 1 or 2
//   kWholeBlocked the step does not handle it
// A channel status has its message as above; every other byte is kWholeBlocked. A data byte
// goes by the entry of the held status instead (WholeMessageIndex).
inline constexpr ULONG64 kWholeBlocked = 1ull << 34;

struct WholeMessageTables {
    ULONG64 ByByte[256];
    // Bytes a whole message takes, in four-bit fields by the high nibble of its first byte,
    // while this byte's entry is the one data bytes go by (WholeMessageIndex): for a data byte
    // (nibbles 0..7) this running status's number of data bytes, 0 when there is none; for a
    // status byte (nibbles 8..E) the byte itself and its data bytes.
    ULONG64 Length[256];
};

// The fields for status bytes: the byte itself and its data bytes (0 for nibble F, whose bytes
// never take the step).
inline constexpr ULONG64 kWholeStatusLength = 0x03223333ull << 32;

constexpr WholeMessageTables MakeWholeMessageTables() {
    WholeMessageTables t{};
    for (ULONG b = 0; b < 0x100; ++b) {
        if (b >= 0x80 && b <= 0xEF) {
            const ULONG64 n = (b >= 0xC0 && b <= 0xDF) ? 1 : 2;
            t.ByByte[b] = (b >> 4) | (b << 8) | (n == 2 ? 0xFF000000ull : 0) | (n << 32);
            t.Length[b] = kWholeStatusLength | (n * 0x11111111ull);
        } else {
            t.ByByte[b] = kWholeBlocked;
            t.Length[b] = kWholeStatusLength;
        }
    }
    return t;
}

inline constexpr WholeMessageTables kWholeMessage = MakeWholeMessageTables();

// The entry a data byte goes by in the held state: its channel (running) status when no data
// is held, else 0, whose entry keeps the byte off the step.
constexpr ULONG WholeMessageIndex(const PacketizerState& s) {
    return s.count == 0 && s.status >= 0x80 && s.status <= 0xEF ? s.status : 0;
}

}  // namespace codec_detail

// Takes a whole message at once while all its bytes are at hand, with exactly the packets,
// state and HasRoom questions the per-byte rules would give: a channel message with its own
// status byte or under running status, or three system-exclusive data bytes. Anything else (a
// real-time byte within the message, a message cut by the end of the write, system messages)
// is left to EncodeByte.
//
// The channel case is worked out with table look-ups and selects instead of branches on the
// bytes, so a random mix of status bytes and message lengths costs no branch mispredictions.
// The step keeps the entry of the held status and that entry's lengths from one message to the
// next; Follow brings them up to date after EncodeByte has moved the state.
class MidiPacketizer::WholeMessageStep {
public:
    enum Outcome : UCHAR {
        NotTaken,        // the next byte goes by EncodeByte
        Taken,           // a message went out; Bytes and Left are past it
        StoppedForRoom,  // HasRoom said no within the message: Bytes and Left are past what
                         // was consumed, the state is what the per-byte rules leave there
    };

    explicit WholeMessageStep(const PacketizerState& S) { Follow(S); }

    FORCEINLINE VOID Follow(const PacketizerState& S) {
        held = codec_detail::WholeMessageIndex(S);
        lengths = codec_detail::kWholeMessage.Length[held];
    }

    // Called with room for the first byte already granted and Left >= 3.
    template <class Sink>
    FORCEINLINE Outcome Take(PacketizerState& S, const UCHAR*& Bytes, ULONG& Left, const CableOut<Sink>& Out) {
        if (S.status != 0xF0) {
            return TakeChannelMessage(S, Bytes, Left, Out);
        }
        if (S.count == 0) {
            return TakeSysExPacket(S, Bytes, Left, Out);
        }
        return NotTaken;
    }

private:
    template <class Sink>
    FORCEINLINE Outcome TakeChannelMessage(PacketizerState& S, const UCHAR*& Bytes, ULONG& Left,
                                           const CableOut<Sink>& Out) {
        using codec_detail::kWholeBlocked;
        using codec_detail::kWholeMessage;

        const ULONG b0 = Bytes[0];
        const ULONG withStatus = b0 >> 7;
        // b0 for a status byte, else the held entry; by a mask, as a condition here tends to
        // become a branch on the bytes.
        const ULONG index = held ^ ((b0 ^ held) & (0u - withStatus));
        const ULONG64 entry = kWholeMessage.ByByte[index];
        const ULONG d1 = Bytes[withStatus];
        const ULONG d2 = Bytes[withStatus + 1];
        const ULONG body = (d1 << 16) | ((d2 << 24) & static_cast<ULONG>(entry));
        if (((entry & kWholeBlocked) | (body & 0x80800000u)) != 0) {
            return NotTaken;
        }
        const UCHAR status = static_cast<UCHAR>(entry >> 8);
        const ULONG dataBytes = static_cast<ULONG>(entry >> 32);
        // Room before each byte after the first, as the per-byte rules ask.
        if (withStatus != 0 && !Out.HasRoom()) {
            S.status = status;
            S.count = 0;
            Bytes += 1;
            Left -= 1;
            return StoppedForRoom;
        }
        if (dataBytes == 2 && !Out.HasRoom()) {
            S.status = status;
            S.data1 = static_cast<UCHAR>(d1);
            S.count = 1;
            Bytes += withStatus + 1;
            Left -= withStatus + 1;
            return StoppedForRoom;
        }
        Out.PutValue((static_cast<ULONG>(entry) & 0xFFFF) | body);  // CIN and status, data
        S.status = status;
        S.data1 = dataBytes == 2 ? static_cast<UCHAR>(d1) : S.data1;
        S.count = 0;
        held = index;
        // From the first byte by shifts alone: where the next message starts must not wait
        // for the table look-up.
        const ULONG used = static_cast<ULONG>(lengths >> ((b0 >> 2) & 0x3C)) & 0xF;
        lengths = kWholeMessage.Length[index];
        Bytes += used;
        Left -= used;
        return Taken;
    }

    template <class Sink>
    FORCEINLINE static Outcome TakeSysExPacket(PacketizerState& S, const UCHAR*& Bytes, ULONG& Left,
                                               const CableOut<Sink>& Out) {
        const ULONG d0 = Bytes[0];
        const ULONG d1 = Bytes[1];
        const ULONG d2 = Bytes[2];
        if (((d0 | d1 | d2) & 0x80) != 0) {
            return NotTaken;
        }
        // Room before the second and the third byte, as the per-byte rules ask.
        if (!Out.HasRoom()) {
            S.data1 = static_cast<UCHAR>(d0);
            S.count = 1;
            Bytes += 1;
            Left -= 1;
            return StoppedForRoom;
        }
        if (!Out.HasRoom()) {
            S.data1 = static_cast<UCHAR>(d0);
            S.data2 = static_cast<UCHAR>(d1);
            S.count = 2;
            Bytes += 2;
            Left -= 2;
            return StoppedForRoom;
        }
        Out.Put(UsbMidiCinSysExContinue, d0, d1, d2);
        S.data1 = static_cast<UCHAR>(d0);  // held bytes as the per-byte rules leave them
        S.data2 = static_cast<UCHAR>(d1);
        Bytes += 3;
        Left -= 3;
        return Taken;
    }

    ULONG held;       // entry data bytes go by (WholeMessageIndex of the state)
    ULONG64 lengths;  // kWholeMessage.Length[held]
};

// ---------------------------------------------------------------------------------------------

template <class Sink>
PacketizerState MidiPacketizer::Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                       ULONG* Remaining, Sink& Out) {
    static_assert(__is_base_of(PacketSink, Sink), "Encode puts into a PacketSink");

    const CableOut<Sink> out(Out, Cable);
    PacketizerState s = State;
    WholeMessageStep whole(s);
    ULONG left = *Remaining;
    while (left != 0) {
        if (!out.HasRoom()) {
            break;
        }
        if (left >= 3) {
            const WholeMessageStep::Outcome taken = whole.Take(s, Bytes, left, out);
            if (taken == WholeMessageStep::Taken) {
                continue;
            }
            if (taken == WholeMessageStep::StoppedForRoom) {
                break;
            }
        }
        EncodeByte(s, *Bytes++, out);
        --left;
        whole.Follow(s);
    }
    *Remaining = left;
    return s;
}
