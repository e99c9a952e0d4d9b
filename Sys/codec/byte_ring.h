// ByteRing: a capture stream's ring of decoded MIDI bytes, written by DeliverPacket through
// its MidiByteSink and read by the stream's Read. Guarded by the InPipeReader's spin lock:
// every routine here expects the caller to hold it (or to own the ring alone), at
// DISPATCH_LEVEL.
//
// Same rules as the PacketRing, counted in bytes. Write never reaches read: delivery admits a
// packet only when all of its bytes fit with at least one byte left free.
#pragma once

#include <wdm.h>

#include "codec/midi_depacketizer.h"
#include "codec/ring_room.h"

inline constexpr LONG kByteRingSize = 10240;

struct ByteRing {
    // Empties the ring and sets its end.
    VOID Initialize() {
        end = bytes + kByteRingSize;
        write = bytes;
        read = bytes;
    }

    LONG UsedLocked() const { return RingUsed(static_cast<LONG>(write - read), kByteRingSize); }
    LONG FreeLocked() const { return kByteRingSize - UsedLocked(); }

    // Stores one byte at write and advances write; no room test (the caller made it).
    FORCEINLINE VOID PutByteLocked(UCHAR Byte) {
        *write = Byte;
        if (++write == end) {
            write = bytes;
        }
        NT_ASSERT(write != read);  // the caller's room test leaves a byte free
    }

    // Copies bytes from read into Buffer until Length bytes are copied or the ring is empty,
    // advancing read; returns the number copied (0 for a Length of 0 or less).
    _IRQL_requires_(DISPATCH_LEVEL)
    ULONG TakeBytes(PUCHAR Buffer, LONG Length);

    PUCHAR end;    // one past the last byte
    PUCHAR write;  // next byte to fill
    PUCHAR read;   // next byte to take
    UCHAR bytes[kByteRingSize];
};

// The write side of a ByteRing as the decoder's output. PutByte is called by Decode from
// DeliverPacket with the InPipeReader's spin lock held; it takes no lock.
class ByteRingSink final : public MidiByteSink {
public:
    explicit ByteRingSink(ByteRing* Ring) : ring(Ring) {}
    VOID PutByte(UCHAR Byte) override { ring->PutByteLocked(Byte); }

    // The decoder's one-call form: appends the low Count (0..3) bytes of Bytes. Away from the
    // end of the storage it stores the three bytes last to first at offsets clamped to
    // Count - 1, so exactly the bytes write..write+Count-1 end up written (with Count 0 only
    // the byte at write, which is free since the ring is never full), without a branch on
    // Count.
    FORCEINLINE VOID PutPacketBytes(ULONG Bytes, ULONG Count) {
        PUCHAR at = ring->write;
        if (ring->end - at < 3) {
            for (; Count != 0; --Count, Bytes >>= 8) {
                ring->PutByteLocked(static_cast<UCHAR>(Bytes));
            }
            return;
        }
        const ULONG last = Count - (Count != 0);
        at[last < 2 ? last : 2] = static_cast<UCHAR>(Bytes >> 16);
        at[last < 1 ? last : 1] = static_cast<UCHAR>(Bytes >> 8);
        at[0] = static_cast<UCHAR>(Bytes);
        at += Count;
        ring->write = at == ring->end ? ring->bytes : at;
    }

    ByteRing* ring;
};
