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

class MidiPacketizer {
public:
    // Consumes bytes from the front of Bytes while *Remaining is not 0, decrementing
    // *Remaining once per byte consumed, and returns the new state. Stops before a byte when
    // Sink.HasRoom() is false; no packet is lost or split then. Cable 0..15 (low 4 bits used).
    // Calls for one stream must not overlap. No allocation, no lock of its own.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    static PacketizerState Encode(PacketizerState State, ULONG Cable, const UCHAR* Bytes,
                                  ULONG* Remaining, PacketSink& Sink);
};
