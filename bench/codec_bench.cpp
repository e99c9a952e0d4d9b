// Codec throughput in MB/s of MIDI bytes on a realistic 16 MB stream fed in 4 KB chunks:
// channel messages with about 75% running status, a system exclusive about every 600
// messages, real-time bytes sprinkled anywhere (also inside messages).
//   Encode/TrivialSink    the packetizer alone (bytes in); ...Virtual through PacketSink&
//   Decode/TrivialSink    the decoder alone (decoded bytes out), with the one-call sink form;
//                         ...PutByte through PutByte only
//   Encode/LockedRing     the render path: a write's PacketRingSink, whose PutPacket (and a
//                         HasRoom without slots reserved) takes the writer's spin lock, and
//                         the writer drains the ring after each chunk
//   Decode/CaptureRing    the capture path's codec step: each read of 128 packets (a
//                         high-speed packet) delivered to one running capture stream's ring
//                         (DeliverPackets), the stream's Read draining it after each read;
//                         ...PerPacket the same through DeliverPacket, packet by packet
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/capture_queue.h"
#include "codec/midi_depacketizer.h"
#include "codec/midi_packetizer.h"
#include "codec/packet_ring.h"
#include "kvsim/machine.h"
#include "realistic_stream.h"

namespace {

using bench::kChunk;
using bench::Packets;
using bench::Stream;

class CountingPacketSink final : public PacketSink {
public:
    VOID PutPacket(UsbMidiPacket Packet) override { sum += Packet.Value; }
    BOOLEAN HasRoom() override { return TRUE; }
    ULONG sum = 0;
};

// Counts and folds the bytes, one PutByte call per byte.
class CountingPutByteSink : public MidiByteSink {
public:
    VOID PutByte(UCHAR Byte) override {
        ++count;
        sum ^= Byte;
    }
    size_t count = 0;
    ULONG sum = 0;
};

// The same with the decoder's one-call form, as the capture ring's sink offers it.
class CountingByteSink final : public CountingPutByteSink {
public:
    FORCEINLINE VOID PutPacketBytes(ULONG Bytes, ULONG Count) {
        static constexpr ULONG kLow[4] = {0, 0xFF, 0xFFFF, 0xFFFFFF};
        count += Count;
        sum ^= Bytes & kLow[Count];
    }
};

template <class Sink>
void EncodeTrivialSink(benchmark::State& state) {
    const std::vector<uint8_t>& stream = Stream();
    for (auto _ : state) {
        CountingPacketSink counting;
        Sink& sink = counting;
        PacketizerState ps{};
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            ULONG n = kChunk;
            ps = MidiPacketizer::Encode(ps, 0, stream.data() + at, &n, sink);
        }
        benchmark::DoNotOptimize(counting.sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

template <class Sink>
void DecodeTrivialSink(benchmark::State& state) {
    const std::vector<UsbMidiPacket>& packets = Packets();
    constexpr size_t perChunk = kChunk / sizeof(UsbMidiPacket);
    size_t decoded = 0;
    for (auto _ : state) {
        Sink sink;
        for (size_t at = 0; at < packets.size(); at += perChunk) {
            const size_t end = at + perChunk < packets.size() ? at + perChunk : packets.size();
            for (size_t i = at; i < end; ++i) MidiDepacketizer::Decode(packets[i], sink);
        }
        benchmark::DoNotOptimize(sink.sum);
        decoded = sink.count;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded));
}

void EncodeLockedRing(benchmark::State& state) {
    kvsim::BootOptions options;
    options.verifier = false;
    kvsim::Machine::Boot(options);
    const std::vector<uint8_t>& stream = Stream();
    static KSPIN_LOCK lock;
    static PacketRing ring;
    static UCHAR transfer[kPacketRingSlots * sizeof(UsbMidiPacket)];
    KeInitializeSpinLock(&lock);
    ring.Initialize(&lock);
    for (auto _ : state) {
        PacketizerState ps{};
        for (size_t at = 0; at < stream.size();) {
            ULONG n = kChunk;
            PacketRingSink sink(ring);
            ps = MidiPacketizer::Encode(ps, 1, stream.data() + at, &n, sink);
            at += kChunk - n;
            const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
            sink.GiveBackLocked();
            ring.TakePackets(transfer, kPacketRingSlots);
            KeReleaseSpinLock(&lock, old);
        }
        benchmark::DoNotOptimize(transfer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    kvsim::Machine::Shutdown();
}

// Wire bytes of the realistic stream's packets.
const std::vector<UCHAR>& Wire() {
    static const std::vector<UCHAR> wire = [] {
        std::vector<UCHAR> w(Packets().size() * sizeof(UsbMidiPacket));
        for (size_t i = 0; i < Packets().size(); ++i) Packets()[i].ToWire(&w[i * sizeof(UsbMidiPacket)]);
        return w;
    }();
    return wire;
}

class NullNotifier final : public CaptureNotifier {
public:
    VOID NotifyPort() override { ++count; }
    size_t count = 0;
};

template <bool Batch>
void DecodeCaptureRing(benchmark::State& state) {
    constexpr ULONG kPerRead = 128;
    const std::vector<UCHAR>& wire = Wire();
    const size_t packets = wire.size() / sizeof(UsbMidiPacket);
    NullNotifier notifier;
    static CaptureQueue queue(&notifier);
    queue.SetRunning(TRUE);
    InPortEntry port;
    port.Initialize(0, nullptr);
    port.AppendQueueLocked(&queue);
    static UCHAR out[kByteRingSize];
    size_t decoded = 0;
    for (auto _ : state) {
        decoded = 0;
        for (size_t at = 0; at < packets; at += kPerRead) {
            const ULONG count = static_cast<ULONG>(packets - at < kPerRead ? packets - at : kPerRead);
            const UCHAR* read = &wire[at * sizeof(UsbMidiPacket)];
            if constexpr (Batch) {
                DeliverPackets(port, read, count);
            } else {
                for (ULONG i = 0; i < count; ++i)
                    DeliverPacket(port, UsbMidiPacket::FromWire(read + i * sizeof(UsbMidiPacket)));
            }
            decoded += queue.ring.TakeBytes(out, kByteRingSize);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded));
}

BENCHMARK(EncodeTrivialSink<CountingPacketSink>)->Name("Encode/TrivialSink")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeTrivialSink<PacketSink>)->Name("Encode/TrivialSinkVirtual")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeTrivialSink<CountingByteSink>)->Name("Decode/TrivialSink")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeTrivialSink<CountingPutByteSink>)->Name("Decode/TrivialSinkPutByte")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeLockedRing)->Name("Encode/LockedRing")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeCaptureRing<true>)->Name("Decode/CaptureRing")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeCaptureRing<false>)->Name("Decode/CaptureRingPerPacket")->Unit(benchmark::kMillisecond);

}  // namespace
