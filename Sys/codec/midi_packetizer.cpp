#include "codec/midi_packetizer.h"

namespace {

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

constexpr EncodeTables kEncode = MakeEncodeTables();

// CIN of the packet that closes a system exclusive, by the number of bytes held before 0xF7.
constexpr UCHAR kSysExEndCin[3] = {UsbMidiCinSingleByteOrSysExEnd1, UsbMidiCinSysExEnd2,
                                   UsbMidiCinSysExEnd3};

}  // namespace

_Use_decl_annotations_
PacketizerState MidiPacketizer::Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                       ULONG* Remaining, PacketSink& Sink) {
    const ULONG cable = (Cable & 0x0F) << 4;
    // Byte 0 of a packet with the given CIN on this stream's cable.
    auto put = [&](ULONG cin, ULONG m0, ULONG m1, ULONG m2) {
        Sink.PutPacket(UsbMidiPacket{cable | cin | (m0 << 8) | (m1 << 16) | (m2 << 24)});
    };

    PacketizerState s = State;
    ULONG left = *Remaining;
    while (left != 0) {
        if (!Sink.HasRoom()) {
            break;
        }
        const UCHAR b = *Bytes++;

        if (b < 0x80) {
            switch (kEncode.Data[s.status]) {
            case DataChannel1:
                put(s.status >> 4, s.status, b, 0);
                s.count = 0;
                break;
            case DataChannel2:
                if (s.count == 0) {
                    s.data1 = b;
                    s.count = 1;
                } else {
                    put(s.status >> 4, s.status, s.data1, b);
                    s.count = 0;
                }
                break;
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
            case DataCommon2:
                if (s.count == 0) {
                    s.data1 = b;
                    s.count = 1;
                } else {
                    put(UsbMidiCinSystemCommon3, 0xF2, s.data1, b);
                    s.status = 0;
                    s.count = 0;
                }
                break;
            default:  // DataDrop
                break;
            }
        } else if (b >= 0xF8) {
            // Real time: sent at once; the state is left exactly as it was.
            put(UsbMidiCinSingleByte, b, 0, 0);
        } else {
            if (s.status == 0xF0) {
                // Any status byte ends an open system exclusive: close it with 0xF7 after the
                // held bytes (so an interrupted one is closed before the next message).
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
        --left;
    }
    *Remaining = left;
    return s;
}
