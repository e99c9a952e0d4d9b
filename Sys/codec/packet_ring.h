// PacketRing: the unit's OUT ring of UsbMidiPacket slots, filled by the render streams'
// packetizers and drained by the OUT pipe writer. It lives inside the OutPipeWriter and is
// guarded by the writer's spin lock.
//
// Empty when write equals read; used = write - read (in slots, plus the slot count when
// negative), free = slot count - used. Producers stop while 4 or fewer slots are free and one
// byte adds at most two packets, so the ring never fills and write never catches up with read.
#pragma once

#include <wdm.h>

#include "codec/midi_packetizer.h"
#include "codec/ring_room.h"
#include "codec/usb_midi_packet.h"

inline constexpr LONG kPacketRingSlots = 10240;
// HasRoom answers true only while more free slots than this remain.
inline constexpr LONG kPacketRingReserve = 4;

class PacketRing final : public PacketSink {
public:
    // Sets the ring up empty and binds it to the writer's spin lock. Called once when the
    // writer is set up, before any other thread can reach the ring.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    VOID Initialize(PKSPIN_LOCK WriterLock);

    // PacketSink for the render path: each call takes and releases the writer's lock
    // (KeAcquireSpinLockRaiseToDpc) itself, so the packets of several streams interleave at
    // packet boundaries. Called by Encode from a render stream's write; the caller must not
    // hold the writer's lock.
    // Inline, since the packetizer asks once per byte: Encode<PacketRing> calls them directly.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    VOID PutPacket(UsbMidiPacket Packet) override {
        const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(lock);
        PutPacketLocked(Packet);
        KeReleaseSpinLock(lock, oldIrql);
    }
    // True while 5 or more slots are free.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    BOOLEAN HasRoom() override {
        const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(lock);
        const LONG free = FreeLocked();
        KeReleaseSpinLock(lock, oldIrql);
        return free > kPacketRingReserve;
    }

    // Caller holds the writer's lock. Copies up to MaxPackets packets from read into Buffer
    // (as wire bytes, four per packet), advancing read; returns the number copied.
    _IRQL_requires_(DISPATCH_LEVEL)
    ULONG TakePackets(PVOID Buffer, ULONG MaxPackets);
    // Caller holds the writer's lock. Drops everything queued: write and read to the first slot.
    _IRQL_requires_(DISPATCH_LEVEL)
    VOID Discard();

    // Caller holds the writer's lock (or owns the ring alone).
    LONG UsedLocked() const { return RingUsed(static_cast<LONG>(write - read), kPacketRingSlots); }
    LONG FreeLocked() const { return kPacketRingSlots - UsedLocked(); }
    BOOLEAN IsEmptyLocked() const { return write == read; }

    // Caller holds the writer's lock: stores one packet and advances write.
    FORCEINLINE VOID PutPacketLocked(UsbMidiPacket Packet) {
        *write = Packet;
        if (++write == end) {
            write = slots;
        }
    }

    UsbMidiPacket* end;    // one past the last slot
    UsbMidiPacket* write;  // next slot to fill
    UsbMidiPacket* read;   // next slot to take
    PKSPIN_LOCK lock;      // the OutPipeWriter's spin lock
    UsbMidiPacket slots[kPacketRingSlots];
};

static_assert(sizeof(PacketRing::slots) == 40960, "10240 packets of four bytes");
