// libFuzzer target for the codec. The first input byte picks a path:
//  - encode: arbitrary bytes on an arbitrary cable, cut into arbitrary chunks, packetized into
//    a PacketRing that starts at an arbitrary fill and position and is drained at arbitrary
//    moments. Checks: the ring never fills (at least 3 slots stay free), Encode stops only
//    when 4 or fewer slots are free, the packets equal those of one unhindered call, every
//    packet carries the cable and a CIN consistent with its bytes.
//  - deliver: arbitrary packets delivered to four capture queues with arbitrary running
//    flags and ring fills, drained at arbitrary moments. Checks: no ring ever reads full, at
//    most 3 bytes per packet and exactly the packet's decoded bytes, one notification per
//    admitted packet and none for a stopped queue or a dropped packet. Twin queues get the
//    same packets as whole batches (DeliverPackets, flushed before every drain or state
//    change): their rings hold the same bytes, with one notification per batch that admitted
//    any packet.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/capture_queue.h"
#include "codec/midi_depacketizer.h"
#include "codec/midi_packetizer.h"
#include "codec/packet_ring.h"
#include "fuzz_support.h"

namespace {

// Bytes that a packet built by the packetizer carries, by CIN (0: never built).
constexpr ULONG kBuiltLength[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

class Collect final : public PacketSink {
public:
    VOID PutPacket(UsbMidiPacket Packet) override { packets.push_back(Packet); }
    BOOLEAN HasRoom() override { return TRUE; }
    std::vector<UsbMidiPacket> packets;
};

KSPIN_LOCK g_lock;
PacketRing g_ring;

void FuzzEncode(FuzzedDataProvider& in) {
    const ULONG cable = in.ConsumeIntegralInRange<ULONG>(0, 15);
    // Producers leave at least 3 slots free, so a reachable fill leaves 3 or more.
    const LONG prefill = in.ConsumeIntegralInRange<LONG>(0, kPacketRingSlots - 3);
    const LONG start = in.ConsumeIntegralInRange<LONG>(0, kPacketRingSlots - 1);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 8192));

    Collect reference;
    ULONG all = static_cast<ULONG>(bytes.size());
    const PacketizerState endState = MidiPacketizer::Encode({}, cable, bytes.data(), &all, reference);
    FUZZ_CHECK(all == 0);

    g_ring.Initialize(&g_lock);
    g_ring.read = g_ring.slots + start;
    g_ring.write = g_ring.slots + (start + prefill) % kPacketRingSlots;
    LONG stale = prefill;  // packets queued before the stream, drained first
    std::vector<UsbMidiPacket> got;
    static UsbMidiPacket drained[kPacketRingSlots];
    auto drain = [&](ULONG max) {
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_lock);
        const ULONG n = g_ring.TakePackets(drained, max);
        KeReleaseSpinLock(&g_lock, old);
        for (ULONG i = 0; i < n; ++i) {
            if (stale > 0) {
                --stale;
            } else {
                got.push_back(drained[i]);
            }
        }
    };

    PacketizerState state{};
    size_t at = 0;
    while (at < bytes.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - at, in.ConsumeIntegralInRange<size_t>(1, 300)));
        ULONG remaining = chunk;
        PacketRingSink sink(g_ring);  // one write's sink, as the render stream makes it
        state = MidiPacketizer::Encode(state, cable, bytes.data() + at, &remaining, sink);
        sink.GiveBackLocked();
        FUZZ_CHECK(g_ring.reserved == 0);
        FUZZ_CHECK(remaining <= chunk);
        at += chunk - remaining;
        const LONG free = g_ring.FreeLocked();
        FUZZ_CHECK(free >= 3);
        if (remaining != 0) {
            FUZZ_CHECK(free <= kPacketRingReserve);
            drain(in.ConsumeIntegralInRange<ULONG>(1, kPacketRingSlots));
        } else if (in.ConsumeBool()) {
            drain(in.ConsumeIntegralInRange<ULONG>(0, kPacketRingSlots));
        }
    }
    drain(kPacketRingSlots);
    FUZZ_CHECK(g_ring.IsEmptyLocked());
    FUZZ_CHECK(state == endState);
    FUZZ_CHECK(got.size() == reference.packets.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const UsbMidiPacket p = got[i];
        FUZZ_CHECK(p == reference.packets[i]);
        FUZZ_CHECK(p.Cable() == cable);
        FUZZ_CHECK(kBuiltLength[p.Cin()] != 0);
        FUZZ_CHECK(MidiDepacketizer::DecodedLength(p) == kBuiltLength[p.Cin()]);
        // Bytes a message leaves empty are 0.
        const ULONG unused = kBuiltLength[p.Cin()] == 1 ? 0xFFFF0000u : (kBuiltLength[p.Cin()] == 2 ? 0xFF000000u : 0);
        FUZZ_CHECK((p.Value & unused) == 0);
    }
}

class CountingNotifier final : public CaptureNotifier {
public:
    VOID NotifyPort() override { ++count; }
    unsigned count = 0;
};

void FuzzDeliver(FuzzedDataProvider& in) {
    constexpr int kQueues = 4;
    CountingNotifier notifiers[kQueues];
    std::unique_ptr<CaptureQueue> queues[kQueues];
    InPortEntry port;
    port.Initialize(0, nullptr);
    for (int q = 0; q < kQueues; ++q) {
        queues[q] = std::make_unique<CaptureQueue>(&notifiers[q]);
        CaptureQueue& queue = *queues[q];
        queue.SetRunning(in.ConsumeBool());
        const LONG start = in.ConsumeIntegralInRange<LONG>(0, kByteRingSize - 1);
        const LONG used = in.ConsumeIntegralInRange<LONG>(0, kByteRingSize - 1);
        queue.ring.read = queue.ring.bytes + start;
        queue.ring.write = queue.ring.bytes + (start + used) % kByteRingSize;
        port.AppendQueueLocked(&queue);
    }

    CountingNotifier twinNotifiers[kQueues];
    std::unique_ptr<CaptureQueue> twins[kQueues];
    InPortEntry twinPort;
    twinPort.Initialize(0, nullptr);
    for (int q = 0; q < kQueues; ++q) {
        twins[q] = std::make_unique<CaptureQueue>(&twinNotifiers[q]);
        twins[q]->SetRunning(queues[q]->IsRunning());
        twins[q]->ring.read = twins[q]->ring.bytes + (queues[q]->ring.read - queues[q]->ring.bytes);
        twins[q]->ring.write = twins[q]->ring.bytes + (queues[q]->ring.write - queues[q]->ring.bytes);
        std::memcpy(twins[q]->ring.bytes, queues[q]->ring.bytes, kByteRingSize);
        twinPort.AppendQueueLocked(twins[q].get());
    }
    std::vector<UCHAR> batch;
    unsigned batchNotes[kQueues] = {};
    auto flush = [&] {
        unsigned before[kQueues];
        for (int q = 0; q < kQueues; ++q) before[q] = twinNotifiers[q].count;
        DeliverPackets(twinPort, batch.data(), static_cast<ULONG>(batch.size() / 4));
        for (int q = 0; q < kQueues; ++q) {
            const ByteRing& a = queues[q]->ring;
            const ByteRing& b = twins[q]->ring;
            FUZZ_CHECK(b.read - b.bytes == a.read - a.bytes && b.write - b.bytes == a.write - a.bytes);
            for (PUCHAR x = a.read, y = b.read; x != a.write;) {
                FUZZ_CHECK(*x == *y);
                if (++x == a.end) x = queues[q]->ring.bytes;
                if (++y == b.end) y = twins[q]->ring.bytes;
            }
            FUZZ_CHECK(twinNotifiers[q].count - before[q] == (batchNotes[q] != 0 ? 1u : 0u));
            batchNotes[q] = 0;
        }
        batch.clear();
    };

    static UCHAR out[kByteRingSize];
    while (in.remaining_bytes() >= 4) {
        const std::vector<uint8_t> wire = in.ConsumeBytes<uint8_t>(4);
        batch.insert(batch.end(), wire.begin(), wire.end());
        const UsbMidiPacket packet = UsbMidiPacket::FromWire(wire.data());
        const ULONG length = MidiDepacketizer::DecodedLength(packet);
        FUZZ_CHECK(length <= 3);
        const bool delivered = packet.Cin() > 1 && packet.Cable() == 0;

        LONG usedBefore[kQueues];
        PUCHAR writeBefore[kQueues];
        unsigned notesBefore[kQueues];
        for (int q = 0; q < kQueues; ++q) {
            usedBefore[q] = queues[q]->ring.UsedLocked();
            writeBefore[q] = queues[q]->ring.write;
            notesBefore[q] = notifiers[q].count;
        }
        DeliverPacket(port, packet);
        for (int q = 0; q < kQueues; ++q) {
            CaptureQueue& queue = *queues[q];
            const LONG written = queue.ring.UsedLocked() - usedBefore[q];
            const unsigned notes = notifiers[q].count - notesBefore[q];
            batchNotes[q] += notes;
            FUZZ_CHECK(queue.ring.FreeLocked() >= 1);
            FUZZ_CHECK(written >= 0 && written <= 3);
            FUZZ_CHECK(notes <= 1);
            if (!delivered || !queue.IsRunning()) {
                FUZZ_CHECK(notes == 0);
            }
            if (notes == 0) {
                FUZZ_CHECK(written == 0);
            } else {
                FUZZ_CHECK(static_cast<ULONG>(written) == length);
                ULONG value = packet.Value >> 8;
                PUCHAR p = writeBefore[q];
                for (LONG i = 0; i < written; ++i, value >>= 8) {
                    FUZZ_CHECK(*p == static_cast<UCHAR>(value));
                    if (++p == queue.ring.end) p = queue.ring.bytes;
                }
            }
            // Admitted exactly when running, delivered, more than 1 byte free and room for
            // all of the packet's bytes with one left over.
            const LONG freeBefore = kByteRingSize - usedBefore[q];
            const bool admit = delivered && queue.IsRunning() && freeBefore > 1 && static_cast<LONG>(length) < freeBefore;
            FUZZ_CHECK((notes == 1) == admit);
        }
        const bool drain = in.ConsumeBool();
        if (drain || batch.size() >= 512) flush();
        if (drain) {
            const int q = in.ConsumeIntegralInRange<int>(0, kQueues - 1);
            const LONG before = queues[q]->ring.UsedLocked();
            const LONG want = in.ConsumeIntegralInRange<LONG>(-1, kByteRingSize);
            const ULONG taken = queues[q]->ring.TakeBytes(out, want);
            FUZZ_CHECK(static_cast<LONG>(taken) == std::max<LONG>(0, std::min(want, before)));
            FUZZ_CHECK(queues[q]->ring.UsedLocked() == before - static_cast<LONG>(taken));
            static UCHAR twinOut[kByteRingSize];
            FUZZ_CHECK(twins[q]->ring.TakeBytes(twinOut, want) == taken);
        }
        if (in.ConsumeBool()) {
            flush();
            const int q = in.ConsumeIntegralInRange<int>(0, kQueues - 1);
            queues[q]->SetRunning(!queues[q]->IsRunning());
            twins[q]->SetRunning(queues[q]->IsRunning());
        }
    }
    flush();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvfuzz::AbortOnVerifierReport();
    kvsim::Machine::Boot();
    KeInitializeSpinLock(&g_lock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        FuzzEncode(in);
    } else {
        FuzzDeliver(in);
    }
    return 0;
}
