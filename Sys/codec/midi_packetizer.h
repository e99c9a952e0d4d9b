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

// The fast path's entry for a byte, one 64-bit value:
//   bits 0..15   CIN and status of a channel message, as in its packet (cable left out)
//   bits 24..31  0xFF when the message takes two data bytes, else 0 (masks MIDI_2)
//   bits 32..33  number of data bytes, 1 or 2
//   kFastBlocked the fast path does not handle it
// A channel status has its message as above; every other byte is kFastBlocked. A data byte
// goes by the entry of the held status instead (FastIndex).
inline constexpr ULONG64 kFastBlocked = 1ull << 34;

struct FastTable {
    ULONG64 ByByte[256];
    // Bytes a whole message takes, in four-bit fields by the high nibble of its first byte,
    // while this byte's entry is the one data bytes go by (FastIndex): for a data byte
    // (nibbles 0..7) this running status's number of data bytes, 0 when there is none; for a
    // status byte (nibbles 8..E) the byte itself and its data bytes.
    ULONG64 Length[256];
};

// The fields for status bytes: the byte itself and its data bytes (0 for nibble F, whose bytes
// never take the fast path).
inline constexpr ULONG64 kFastStatusLength = 0x03223333ull << 32;

constexpr FastTable MakeFastTable() {
    FastTable t{};
    for (ULONG b = 0; b < 0x100; ++b) {
        if (b >= 0x80 && b <= 0xEF) {
            const ULONG64 n = (b >= 0xC0 && b <= 0xDF) ? 1 : 2;
            t.ByByte[b] = (b >> 4) | (b << 8) | (n == 2 ? 0xFF000000ull : 0) | (n << 32);
            t.Length[b] = kFastStatusLength | (n * 0x11111111ull);
        } else {
            t.ByByte[b] = kFastBlocked;
            t.Length[b] = kFastStatusLength;
        }
    }
    return t;
}

inline constexpr FastTable kFast = MakeFastTable();

// The entry a data byte goes by in the held state: its channel (running) status when no data
// is held, else 0, whose entry keeps the byte off the fast path.
constexpr ULONG FastIndex(const PacketizerState& s) {
    return s.count == 0 && s.status >= 0x80 && s.status <= 0xEF ? s.status : 0;
}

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
    ULONG held = FastIndex(s);
    ULONG64 lengths = kFast.Length[held];
    ULONG left = *Remaining;
    for (; left != 0; --left) {
        if (!Out.HasRoom()) {
            break;
        }

        // Whole messages at once while all their bytes are here: a channel message with its
        // own status byte or under running status, or three system-exclusive data bytes. The
        // channel case is worked out with table look-ups and selects instead of branches on
        // the bytes, so a random mix of status bytes and message lengths costs no branch
        // mispredictions. The bytes after the first ask for room as the byte-wise path would
        // and stop with the state it would have left. Anything else (a real-time byte within
        // the message, a message cut by the end of the write, system messages) goes byte by
        // byte below.
        if (left >= 3) {
            if (s.status != 0xF0) {
                const ULONG b0 = Bytes[0];
                const ULONG withStatus = b0 >> 7;
                // b0 for a status byte, else the held entry; by a mask, as a condition here
                // tends to become a branch on the bytes.
                const ULONG index = held ^ ((b0 ^ held) & (0u - withStatus));
                const ULONG64 view = kFast.ByByte[index];
                const ULONG d1 = Bytes[withStatus];
                const ULONG d2 = Bytes[withStatus + 1];
                const ULONG body = (d1 << 16) | ((d2 << 24) & static_cast<ULONG>(view));
                if (((view & kFastBlocked) | (body & 0x80800000u)) == 0) {
                    const UCHAR status = static_cast<UCHAR>(view >> 8);
                    const ULONG data = static_cast<ULONG>(view >> 32);
                    if (withStatus != 0 && !Out.HasRoom()) {
                        s.status = status;
                        s.count = 0;
                        --left;
                        break;
                    }
                    if (data == 2) {
                        if (!Out.HasRoom()) {
                            s.status = status;
                            s.data1 = static_cast<UCHAR>(d1);
                            s.count = 1;
                            left -= withStatus + 1;
                            break;
                        }
                    }
                    const ULONG head = static_cast<ULONG>(view) & 0xFFFF;  // CIN and status
                    Out.PutPacket(UsbMidiPacket{cable | head | body});
                    s.status = status;
                    s.data1 = data == 2 ? static_cast<UCHAR>(d1) : s.data1;
                    s.count = 0;
                    held = index;
                    // From the first byte by shifts alone: where the next message starts
                    // must not wait for the table look-up.
                    const ULONG used = static_cast<ULONG>(lengths >> ((b0 >> 2) & 0x3C)) & 0xF;
                    lengths = kFast.Length[index];
                    Bytes += used;
                    left -= used - 1;
                    continue;
                }
            } else if (s.count == 0) {
                const ULONG d0 = Bytes[0];
                const ULONG d1 = Bytes[1];
                const ULONG d2 = Bytes[2];
                if (((d0 | d1 | d2) & 0x80) == 0) {
                    if (!Out.HasRoom()) {
                        s.data1 = static_cast<UCHAR>(d0);
                        s.count = 1;
                        --left;
                        break;
                    }
                    if (!Out.HasRoom()) {
                        s.data1 = static_cast<UCHAR>(d0);
                        s.data2 = static_cast<UCHAR>(d1);
                        s.count = 2;
                        left -= 2;
                        break;
                    }
                    put(UsbMidiCinSysExContinue, d0, d1, d2);
                    s.data1 = static_cast<UCHAR>(d0);
                    s.data2 = static_cast<UCHAR>(d1);
                    Bytes += 3;
                    left -= 2;
                    continue;
                }
            }
        }

        const UCHAR b = *Bytes++;
        if (b < 0x80) {
            const UCHAR rule = kEncode.Data[s.status];
            switch (rule) {
            case DataDrop:
                break;
            case DataChannel1:
            case DataChannel2: {
                const UCHAR last = rule == DataChannel2;  // count at which b completes
                if (s.count == last) {
                    put(s.status >> 4, s.status, last ? s.data1 : b, last ? b : 0);
                    s.count = 0;
                } else {
                    s.data1 = b;
                    s.count = 1;
                }
                break;
            }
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
                const ULONG count = s.count;
                const ULONG m0 = count == 0 ? 0xF7 : s.data1;
                const ULONG m1 = count == 1 ? 0xF7 : (count == 2 ? s.data2 : 0);
                const ULONG m2 = count == 2 ? 0xF7 : 0;
                put(kSysExEndCin[count], m0, m1, m2);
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
        held = FastIndex(s);
        lengths = kFast.Length[held];
    }
    *Remaining = left;
    return s;
}
