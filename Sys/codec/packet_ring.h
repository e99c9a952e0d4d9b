// PacketRing: the unit's OUT ring of UsbMidiPacket slots, filled by the render streams'
// packetizers and drained by the OUT pipe writer. It lives inside the OutPipeWriter and is
// guarded by the writer's spin lock.
//
// Empty when write equals read; used = write - read (in slots, plus the slot count when
// negative), free = slot count - used.
//
// A render stream's write puts into the ring through a PacketRingSink of its own. The room
// test and the put are one decision under the lock: a sink told yes holds two reserved slots
// (the most that one byte puts), which no other sink can take, and each packet it puts fills
// one of them. A sink is told yes only while more than 4 free slots remain beside what the
// other sinks hold reserved, so at least 3 slots stay free whatever number of streams write
// at once, and write never catches up with read.
#pragma once

#include <wdm.h>

#include "codec/midi_packetizer.h"
#include "codec/ring_room.h"
#include "codec/spin_lock_guard.h"
#include "codec/usb_midi_packet.h"

inline constexpr LONG kPacketRingSlots = 10240;
// A sink is told there is room only while more free slots than this remain beside the slots
// other sinks hold reserved.
inline constexpr LONG kPacketRingReserve = 4;
// The most packets one byte puts (a system exclusive's end, then a tune request): what a
// sink holds reserved after a yes.
inline constexpr LONG kPacketRingMostPerByte = 2;

class PacketRing final {
public:
    // Sets the ring up empty, nothing reserved, and binds it to the writer's spin lock. Called
    // once when the writer is set up, before any other thread can reach the ring.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    VOID Initialize(PKSPIN_LOCK WriterLock);

    // Caller holds the writer's lock. Copies up to MaxPackets packets from read into Buffer
    // (as wire bytes, four per packet), advancing read; returns the number copied.
    _IRQL_requires_(DISPATCH_LEVEL)
    ULONG TakePackets(PVOID Buffer, ULONG MaxPackets);
    // Caller holds the writer's lock. Drops everything queued: write and read to the first slot.
    // Slots the sinks hold reserved stay reserved (the ring only gains free slots).
    _IRQL_requires_(DISPATCH_LEVEL)
    VOID Discard();

    // Caller holds the writer's lock (or owns the ring alone).
    LONG UsedLocked() const { return RingUsed(static_cast<LONG>(write - read), kPacketRingSlots); }
    LONG FreeLocked() const { return kPacketRingSlots - UsedLocked(); }
    BOOLEAN IsEmptyLocked() const { return write == read; }

    // Caller holds the writer's lock (or owns the ring alone): stores one packet and advances
    // write. The render path goes through a PacketRingSink, which has reserved the slot.
    FORCEINLINE VOID PutPacketLocked(UsbMidiPacket Packet) {
        *write = Packet;
        if (++write == end) {
            write = slots;
        }
        NT_ASSERT(write != read);  // a put never fills the ring: it would read as empty
    }

    UsbMidiPacket* end;    // one past the last slot
    UsbMidiPacket* write;  // next slot to fill
    UsbMidiPacket* read;   // next slot to take
    PKSPIN_LOCK lock;      // the OutPipeWriter's spin lock
    LONG reserved;         // free slots the sinks hold reserved, 0..2 per sink
    UsbMidiPacket slots[kPacketRingSlots];
};

static_assert(sizeof(PacketRing::slots) == 40960, "10240 packets of four bytes");

// The PacketSink of one render stream's write: made on the write's stack over the unit's
// ring, handed to Encode, and closed with GiveBackLocked in the write's locked section. Used by
// one thread at a time; the caller must not hold the writer's lock while Encode runs.
class PacketRingSink final : public PacketSink {
public:
    explicit PacketRingSink(PacketRing& Ring) : ring(Ring), held(0) {}

    // True while 5 or more slots are free beside the other sinks' reservations; the sink then
    // holds two reserved slots. A sink that still holds two (told yes, nothing put since) is
    // answered without the lock: its slots are still there, and the ring only gains free ones.
    // Refused, it gives back what it held.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    BOOLEAN HasRoom() override {
        if (held == kPacketRingMostPerByte) {
            return TRUE;
        }
        SpinLockGuard locked(ring.lock);
        const BOOLEAN room = ReserveLocked();
        if (!room) {
            GiveBackLocked();
        }
        return room;
    }

    // Stores the packet in a slot this sink holds reserved, then, in the same locked section,
    // reserves two again if the room test allows, so the next HasRoom usually needs no lock.
    // Packets of several streams interleave at packet boundaries.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    VOID PutPacket(UsbMidiPacket Packet) override {
        SpinLockGuard locked(ring.lock);
        NT_ASSERT(held > 0 && ring.reserved >= held);  // only into a slot reserved for this sink
        ring.PutPacketLocked(Packet);
        --held;
        --ring.reserved;
        ReserveLocked();
    }

    // Caller holds the writer's lock: gives back the slots reserved and not filled. The end of
    // every write that used the sink.
    FORCEINLINE VOID GiveBackLocked() {
        NT_ASSERT(held >= 0 && ring.reserved >= held);
        ring.reserved -= held;
        held = 0;
    }

private:
    // Caller holds the writer's lock. When more than kPacketRingReserve free slots remain
    // beside the other sinks' reservations, this sink holds kPacketRingMostPerByte and the
    // answer is TRUE; otherwise nothing changes and the answer is FALSE.
    FORCEINLINE BOOLEAN ReserveLocked() {
        const LONG others = ring.reserved - held;
        if (ring.FreeLocked() - others <= kPacketRingReserve) {
            return FALSE;
        }
        ring.reserved = others + kPacketRingMostPerByte;
        held = kPacketRingMostPerByte;
        return TRUE;
    }

    PacketRing& ring;
    LONG held;  // slots reserved for this sink and not yet filled, 0..2
};
