// MidiPacketizer: cuts a render stream's MIDI byte stream into UsbMidiPacket values for one
// cable, with running status, system exclusive in CIN 0x4 packets closed by a CIN 0x5, 0x6 or
// 0x7 packet ending in 0xF7, system common messages, and real-time bytes sent the moment they
// arrive, also inside another message. Its whole memory between calls is the four-byte
// PacketizerState, so a message may be split across any number of writes.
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

// The packetizer's output. Implementation in the driver: the OUT PacketRing.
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

namespace codec_detail {

// What a data byte does, by the held status.
enum DataRule : UCHAR {
    DataDrop,       // no message open: the byte is dropped
    DataChannel1,   // program change, channel pressure: one data byte completes it
    DataChannel2,   // note off/on, poly pressure, control change, pitch bend: two data bytes
    DataSysEx,      // inside a system exclusive: held until three bytes make a packet
    DataCommon1,    // quarter frame, song select: one data byte, then the message is over
    DataCommon2,    // song position: two data bytes, then the message is over
};

// What a status byte 0x80..0xF7 starts (after an open system exclusive has been closed).
enum StatusRule : UCHAR {
    StatusChannel,     // becomes the (running) status
    StatusSysExStart,  // 0xF0
    StatusCommon,      // 0xF1..0xF3 wait for their data
    StatusUndefined,   // 0xF4, 0xF5: clears the status, dropped
    StatusTuneRequest, // 0xF6: sent at once, clears the status
    StatusSysExEnd,    // 0xF7: nothing further
};

struct EncodeTables {
    UCHAR Data[256];    // DataRule by the held status
    UCHAR Status[256];  // StatusRule by the status byte
};

constexpr EncodeTables MakeEncodeTables() {
    EncodeTables t{};
    for (ULONG s = 0; s < 256; ++s) {
        UCHAR data = DataDrop;
        UCHAR status = StatusChannel;
        if (s >= 0x80 && s <= 0xEF) {
            data = (s >= 0xC0 && s <= 0xDF) ? DataChannel1 : DataChannel2;
        } else if (s == 0xF0) {
            data = DataSysEx;
            status = StatusSysExStart;
        } else if (s == 0xF1 || s == 0xF3) {
            data = DataCommon1;
            status = StatusCommon;
        } else if (s == 0xF2) {
            data = DataCommon2;
            status = StatusCommon;
        } else if (s == 0xF4 || s == 0xF5) {
            status = StatusUndefined;
        } else if (s == 0xF6) {
            status = StatusTuneRequest;
        } else if (s == 0xF7) {
            status = StatusSysExEnd;
        }
        t.Data[s] = data;
        t.Status[s] = status;
    }
    return t;
}

inline constexpr EncodeTables kEncode = MakeEncodeTables();

// CIN of the packet that closes a system exclusive, by the number of bytes held before 0xF7.
inline constexpr UCHAR kSysExEndCin[3] = {UsbMidiCinSingleByteOrSysExEnd1, UsbMidiCinSysExEnd2,
                                          UsbMidiCinSysExEnd3};

}  // namespace codec_detail

class MidiPacketizer {
public:
    // Consumes bytes from the front of Bytes while *Remaining is not 0, decrementing
    // *Remaining once per byte consumed, and returns the new state. Stops before a byte when
    // Sink.HasRoom() is false; no packet is lost or split then. Cable 0..15 (low 4 bits used).
    // Calls for one stream must not overlap. No allocation, no lock of its own.
    //
    // Sink is a PacketSink; a caller that passes its final type (the PacketRing) gets direct
    // calls instead of virtual ones, since every byte asks HasRoom.
    template <class Sink>
    _IRQL_requires_max_(DISPATCH_LEVEL)
    static PacketizerState Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                  ULONG* Remaining, Sink& Out);
};

template <class Sink>
PacketizerState MidiPacketizer::Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                       ULONG* Remaining, Sink& Out) {
    static_assert(__is_base_of(PacketSink, Sink), "Encode puts into a PacketSink");
    using namespace codec_detail;

    const ULONG cable = (Cable & 0x0F) << 4;
    // Puts {CIN, MIDI_0, MIDI_1, MIDI_2} on this stream's cable.
    auto put = [&](ULONG cin, ULONG m0, ULONG m1, ULONG m2) {
        Out.PutPacket(UsbMidiPacket{cable | cin | (m0 << 8) | (m1 << 16) | (m2 << 24)});
    };

    PacketizerState s = State;
    ULONG left = *Remaining;
    for (; left != 0; --left) {
        if (!Out.HasRoom()) {
            break;
        }
        const UCHAR b = *Bytes++;

        if (b < 0x80) {
            const UCHAR rule = kEncode.Data[s.status];
            if (rule <= DataChannel2) {
                // The common case, channel data (running status included), without a switch.
                if (rule != DataDrop) {
                    const UCHAR last = rule == DataChannel2;  // count at which b completes
                    if (last && s.count == 0 && left >= 2 && *Bytes < 0x80) {
                        // Both data bytes are here: ask for room before the second one as
                        // the byte-wise path would, and put the message in one go.
                        s.data1 = b;
                        if (!Out.HasRoom()) {
                            s.count = 1;
                            --left;
                            break;
                        }
                        put(s.status >> 4, s.status, b, *Bytes++);
                        --left;
                        continue;
                    }
                    if (s.count == last) {
                        put(s.status >> 4, s.status, last ? s.data1 : b, last ? b : 0);
                        s.count = 0;
                    } else {
                        s.data1 = b;
                        s.count = 1;
                    }
                }
                continue;
            }
            switch (rule) {
            case DataSysEx:
                if (s.count == 0) {
                    s.data1 = b;
                    s.count = 1;
                } else if (s.count == 1) {
                    s.data2 = b;
                    s.count = 2;
                } else {
                    put(UsbMidiCinSysExContinue, s.data1, s.data2, b);
                    s.count = 0;
                }
                break;
            case DataCommon1:
                put(UsbMidiCinSystemCommon2, s.status, b, 0);
                s.status = 0;
                s.count = 0;
                break;
            default:  // DataCommon2
                if (s.count == 0) {
                    s.data1 = b;
                    s.count = 1;
                } else {
                    put(UsbMidiCinSystemCommon3, 0xF2, s.data1, b);
                    s.status = 0;
                    s.count = 0;
                }
                break;
            }
        } else if (b >= 0xF8) {
            // Real time: sent at once; the state is left exactly as it was.
            put(UsbMidiCinSingleByte, b, 0, 0);
        } else {
            if (s.status == 0xF0) {
                // Any status byte ends an open system exclusive: close it with 0xF7 after the
                // held bytes (so an interrupted one is closed before the next message starts).
                const ULONG held = s.count;
                const ULONG m0 = held == 0 ? 0xF7 : s.data1;
                const ULONG m1 = held == 1 ? 0xF7 : (held == 2 ? s.data2 : 0);
                const ULONG m2 = held == 2 ? 0xF7 : 0;
                put(kSysExEndCin[held], m0, m1, m2);
                s.status = 0;
                s.count = 0;
            }
            switch (kEncode.Status[b]) {
            case StatusChannel:
            case StatusCommon:
                s.status = b;
                s.count = 0;
                break;
            case StatusSysExStart:
                s.status = 0xF0;
                s.data1 = 0xF0;
                s.count = 1;
                break;
            case StatusUndefined:
                s.status = 0;
                s.count = 0;
                break;
            case StatusTuneRequest:
                put(UsbMidiCinSingleByteOrSysExEnd1, 0xF6, 0, 0);
                s.status = 0;
                s.count = 0;
                break;
            default:  // StatusSysExEnd: consumed by the closing packet, or a stray one dropped
                break;
            }
        }
    }
    *Remaining = left;
    return s;
}
