#include "codec/capture_queue.h"

#include "codec/cable_map.h"

_Use_decl_annotations_
VOID InPortEntry::AppendQueueLocked(CaptureQueue* Queue) {
    Queue->next = nullptr;
    CaptureQueue** link = &queues;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = Queue;
}

_Use_decl_annotations_
BOOLEAN InPortEntry::RemoveQueueLocked(CaptureQueue* Queue) {
    for (CaptureQueue** link = &queues; *link != nullptr; link = &(*link)->next) {
        if (*link == Queue) {
            *link = Queue->next;
            Queue->next = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

// The packet's IN port when it is to be delivered there: not a CIN 0x0/0x1 packet, and its
// cable maps to Port. Any IRQL.
FORCEINLINE BOOLEAN IsForPort(ULONG Value, LONG Port) {
    return (Value & 0x0F) > UsbMidiCinCableEvent && InCableMap[(Value >> 4) & 0x0F] == Port;
}

// Stores the three MIDI bytes of a packet (first byte in bits 0-7) at At, and a fourth byte
// after them that the next store overwrites: one four-byte store where the host keeps the
// lowest byte first.
FORCEINLINE VOID StoreMidiBytes(PUCHAR At, ULONG Bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    RtlCopyMemory(At, &Bytes, sizeof(Bytes));
#else
    At[0] = static_cast<UCHAR>(Bytes);
    At[1] = static_cast<UCHAR>(Bytes >> 8);
    At[2] = static_cast<UCHAR>(Bytes >> 16);
    At[3] = 0;
#endif
}

// Reader's lock held. Decodes one packet into the queue's ring when all of its bytes fit and
// one byte stays free, so the write position never reaches the read position (a full ring
// would read as empty). A ring with 1 byte or less free takes nothing, not even a packet that
// decodes to nothing. TRUE when the packet was admitted.
FORCEINLINE BOOLEAN AdmitLocked(CaptureQueue& Queue, UsbMidiPacket Packet) {
    const LONG length = static_cast<LONG>(MidiDepacketizer::DecodedLength(Packet));
    const LONG free = Queue.ring.FreeLocked();
    if (free <= 1 || length >= free) {
        return FALSE;
    }
    MidiDepacketizer::Decode(Packet, Queue.sink);
    return TRUE;
}

// Reader's lock held. Every packet of Wire for Port into the queue's ring, with the same
// result as one AdmitLocked per packet; TRUE when any was admitted. When the ring has room
// for three bytes per packet (and the spare byte) before its end, one room test covers the
// batch and each packet is a single four-byte store whose fourth byte the next one overwrites.
BOOLEAN DecodeBatchLocked(CaptureQueue& Queue, LONG Port, const UCHAR* Wire, ULONG Count) {
    ByteRing& ring = Queue.ring;
    const LONG worst = static_cast<LONG>(3 * Count);
    BOOLEAN admitted = FALSE;
    if (ring.FreeLocked() > worst + 1 && ring.end - ring.write > worst) {
        PUCHAR at = ring.write;
        for (ULONG i = 0; i < Count; ++i) {
            const UsbMidiPacket packet = UsbMidiPacket::FromWire(Wire + i * sizeof(UsbMidiPacket));
            if (!IsForPort(packet.Value, Port)) {
                continue;
            }
            StoreMidiBytes(at, packet.Value >> 8);
            at += MidiDepacketizer::DecodedLength(packet);
            admitted = TRUE;
        }
        ring.write = at == ring.end ? ring.bytes : at;
        return admitted;
    }
    for (ULONG i = 0; i < Count; ++i) {
        const UsbMidiPacket packet = UsbMidiPacket::FromWire(Wire + i * sizeof(UsbMidiPacket));
        if (IsForPort(packet.Value, Port) && AdmitLocked(Queue, packet)) {
            admitted = TRUE;
        }
    }
    return admitted;
}

}  // namespace

_Use_decl_annotations_
VOID DeliverPacket(InPortEntry& Port, UsbMidiPacket Packet) {
    if (!IsForPort(Packet.Value, Port.port) || static_cast<ULONG>(Port.port) >= static_cast<ULONG>(kInPortCount)) {
        return;
    }
    for (CaptureQueue* queue = Port.queues; queue != nullptr; queue = queue->next) {
        if (queue->IsRunning() && AdmitLocked(*queue, Packet) && queue->stream != nullptr) {
            queue->stream->NotifyPort();
        }
    }
}

_Use_decl_annotations_
VOID DeliverPackets(InPortEntry& Port, const UCHAR* Wire, ULONG Count) {
    if (Count == 0 || static_cast<ULONG>(Port.port) >= static_cast<ULONG>(kInPortCount)) {
        return;
    }
    for (CaptureQueue* queue = Port.queues; queue != nullptr; queue = queue->next) {
        if (queue->IsRunning() && DecodeBatchLocked(*queue, Port.port, Wire, Count) && queue->stream != nullptr) {
            queue->stream->NotifyPort();
        }
    }
}
