// Codec throughput in MB/s of MIDI bytes on a realistic 16 MB stream fed in 4 KB chunks:
// channel messages with about 75% running status, a system exclusive about every 600
// messages, real-time bytes sprinkled anywhere (also inside messages).
//   Encode/TrivialSink    the packetizer alone (bytes in); ...Virtual through PacketSink&
//   Decode/TrivialSink    the decoder alone (decoded bytes out), with the one-call sink form;
//                         ...PutByte through PutByte only
//   Encode/LockedRing     the render path: HasRoom and PutPacket each take the writer's spin
//                         lock, and the writer drains the ring after each chunk
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/midi_depacketizer.h"
#include "codec/midi_packetizer.h"
#include "codec/packet_ring.h"
#include "kvsim/machine.h"

namespace {

constexpr size_t kStreamBytes = 16u << 20;
constexpr size_t kChunk = 4096;

class Rng {
public:
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 32);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s;
        s.reserve(kStreamBytes + 512);
        Rng rng;
        uint8_t running = 0;
        auto push = [&](uint8_t b) {
            s.push_back(b);
            if (rng.Below(40) == 0) s.push_back(static_cast<uint8_t>(0xF8 + rng.Below(8)));
        };
        for (uint32_t message = 0; s.size() < kStreamBytes; ++message) {
            if (message % 600 == 599) {
                push(0xF0);
                for (uint32_t n = 16 + rng.Below(240); n != 0; --n) push(static_cast<uint8_t>(rng.Below(0x80)));
                push(0xF7);
                running = 0;
                continue;
            }
            if (running == 0 || rng.Below(4) == 0) {
                static const uint8_t kinds[] = {0x90, 0x90, 0x80, 0xB0, 0xE0, 0xC0, 0xD0, 0xA0};
                running = static_cast<uint8_t>(kinds[rng.Below(8)] | rng.Below(16));
                push(running);
            }
            push(static_cast<uint8_t>(rng.Below(0x80)));
            if (running < 0xC0 || running >= 0xE0) push(static_cast<uint8_t>(rng.Below(0x80)));
        }
        s.resize(kStreamBytes);
        return s;
    }();
    return stream;
}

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

const std::vector<UsbMidiPacket>& Packets() {
    static const std::vector<UsbMidiPacket> packets = [] {
        class Collect final : public PacketSink {
        public:
            VOID PutPacket(UsbMidiPacket Packet) override { out.push_back(Packet); }
            BOOLEAN HasRoom() override { return TRUE; }
            std::vector<UsbMidiPacket> out;
        } sink;
        ULONG n = static_cast<ULONG>(Stream().size());
        MidiPacketizer::Encode({}, 0, Stream().data(), &n, sink);
        return sink.out;
    }();
    return packets;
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
            ps = MidiPacketizer::Encode(ps, 1, stream.data() + at, &n, ring);
            at += kChunk - n;
            const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
            ring.TakePackets(transfer, kPacketRingSlots);
            KeReleaseSpinLock(&lock, old);
        }
        benchmark::DoNotOptimize(transfer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    kvsim::Machine::Shutdown();
}

BENCHMARK(EncodeTrivialSink<CountingPacketSink>)->Name("Encode/TrivialSink")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeTrivialSink<PacketSink>)->Name("Encode/TrivialSinkVirtual")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeTrivialSink<CountingByteSink>)->Name("Decode/TrivialSink")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeTrivialSink<CountingPutByteSink>)->Name("Decode/TrivialSinkPutByte")->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeLockedRing)->Name("Encode/LockedRing")->Unit(benchmark::kMillisecond);

}  // namespace
