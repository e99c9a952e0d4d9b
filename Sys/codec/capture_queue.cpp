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

_Use_decl_annotations_
VOID DeliverPacket(InPortEntry& Port, UsbMidiPacket Packet) {
    const ULONG cin = Packet.Value & 0x0F;
    if (cin <= UsbMidiCinCableEvent) {
        return;
    }
    const LONG port = InCableMap[(Packet.Value >> 4) & 0x0F];
    Packet.SetByte0(static_cast<UCHAR>(cin + (static_cast<ULONG>(port) << 4)));
    if (static_cast<ULONG>(port) >= static_cast<ULONG>(kInPortCount) || port != Port.port) {
        return;
    }

    const LONG length = static_cast<LONG>(MidiDepacketizer::DecodedLength(Packet));
    for (CaptureQueue* queue = Port.queues; queue != nullptr; queue = queue->next) {
        if (!queue->IsRunning()) {
            continue;
        }
        // Admit the packet only when all of its bytes fit and one byte stays free, so the
        // write position never reaches the read position (a full ring would read as empty).
        // A ring with 1 byte or less free takes nothing, not even a packet that decodes to
        // nothing.
        const LONG free = queue->ring.FreeLocked();
        if (free <= 1 || length >= free) {
            continue;
        }
        MidiDepacketizer::Decode(Packet, queue->sink);
        if (queue->stream != nullptr) {
            queue->stream->NotifyPort();
        }
    }
}
