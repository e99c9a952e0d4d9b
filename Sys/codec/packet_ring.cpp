/*
 * Drains the packet ring oldest first into wire bytes, or empties it at once.
 */
#include "codec/packet_ring.h"

_Use_decl_annotations_
VOID PacketRing::Initialize(PKSPIN_LOCK WriterLock) {
    lock = WriterLock;
    end = slots + kPacketRingSlots;
    write = slots;
    read = slots;
    reserved = 0;
}

_Use_decl_annotations_
ULONG PacketRing::TakePackets(PVOID Buffer, ULONG MaxPackets) {
    PUCHAR out = static_cast<PUCHAR>(Buffer);
    ULONG taken = 0;
    while (taken < MaxPackets && read != write) {
        read->ToWire(out);
        out += sizeof(UsbMidiPacket);
        ++taken;
        // From slot 10239 read wraps to slot 0, as write does, so equality still means empty.
        if (++read == end) {
            read = slots;
        }
    }
    return taken;
}

_Use_decl_annotations_
VOID PacketRing::Discard() {
    // reserved is left alone because sinks later subtract their held counts from it.
    write = slots;
    read = slots;
}
