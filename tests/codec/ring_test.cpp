// PacketRing and ByteRing on the simulated machine: room and wrap-around arithmetic, taking and
// discarding, Encode stopping on a nearly full ring, the slots a write's sink holds reserved
// (streams stopped between the room test and the put), concurrent writers under the real
// lock, and no pool allocation on these paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>

#include "codec/byte_ring.h"
#include "codec/packet_ring.h"
#include "codec_test_support.h"
#include "kvsim/pool.h"
#include "kvsim/verifier.h"
#include "machine_test.h"
#include "packet_ring_fixture.h"

namespace codec_test {
namespace {

constexpr LONG kSlots = kPacketRingSlots;
constexpr LONG kReserve = kPacketRingReserve;
// A tune request inside a system exclusive puts two packets (the exclusive's end and itself),
// so a ring that had room before a byte may have this many fewer free slots after it.
constexpr LONG kMostPacketsPerByte = 2;

class CodecPacketRing : public PacketRingTest {
protected:
    // Places read at slot `start` and queues `count` numbered packets after it.
    void Fill(LONG start, LONG count) {
        ring_->read = ring_->slots + start;
        ring_->write = ring_->read;
        for (LONG i = 0; i < count; ++i) ring_->PutPacketLocked(UsbMidiPacket{static_cast<ULONG>(i)});
    }

    std::vector<UsbMidiPacket> TakeAll(ULONG max = kPacketRingSlots) {
        std::vector<UCHAR> wire(static_cast<size_t>(max) * 4 + 4);
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
        const ULONG n = ring_->TakePackets(wire.data(), max);
        KeReleaseSpinLock(&lock_, old);
        std::vector<UsbMidiPacket> out;
        for (ULONG i = 0; i < n; ++i) out.push_back(UsbMidiPacket::FromWire(&wire[i * 4]));
        return out;
    }
};

TEST_F(CodecPacketRing, RoomAndFreeAtEveryPosition) {
    const struct {
        LONG start, count, free;
        bool room;
    } cases[] = {
        {0, 0, kSlots, true},
        {0, kSlots - kReserve - 1, kReserve + 1, true},     // the last free slot above the reserve
        {0, kSlots - kReserve, kReserve, false},            // only the reserve left
        {9000, kSlots - kReserve - 1, kReserve + 1, true},  // write wrapped past the end, stands before read
        {9000, kSlots - kReserve, kReserve, false},
        {kSlots - 1, 1, kSlots - 1, true},                  // write wraps to the first slot
        {kSlots - 1, 2, kSlots - 2, true},
        {5000, kSlots - 5000, 5000, true},                  // write exactly at the end -> first slot
        {7, kSlots - 3, 3, false},
    };
    for (const auto& c : cases) {
        Fill(c.start, c.count);
        SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
        EXPECT_EQ(ring_->UsedLocked(), c.count);
        EXPECT_EQ(ring_->FreeLocked(), c.free);
        PacketRingSink sink(*ring_);
        EXPECT_EQ(sink.HasRoom() != FALSE, c.room);
        sink.GiveBackLocked();
        EXPECT_EQ(ring_->write - ring_->slots, (c.start + c.count) % kSlots);
    }
}

TEST_F(CodecPacketRing, TakesInOrderAcrossTheEndAndDiscards) {
    EXPECT_TRUE(TakeAll().empty());  // empty ring copies nothing

    Fill(kSlots - 2, 6);  // two packets before the end of the storage, four after it
    const auto firstFour = TakeAll(4);
    ASSERT_EQ(firstFour.size(), 4u);
    for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(firstFour[i].Value, i);
    EXPECT_EQ(ring_->read - ring_->slots, 2);
    const auto rest = TakeAll();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1].Value, 5u);
    EXPECT_TRUE(ring_->IsEmptyLocked());

    Fill(100, 500);
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
    ring_->Discard();
    KeReleaseSpinLock(&lock_, old);
    EXPECT_TRUE(ring_->IsEmptyLocked());
    EXPECT_EQ(ring_->read, ring_->slots);
    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(CodecPacketRing, TakePacketsWritesWireOrder) {
    ring_->PutPacketLocked(UsbMidiPacket::Make(0x19, 0x90, 0x3C, 0x64));
    UCHAR wire[8] = {};
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
    EXPECT_EQ(ring_->TakePackets(wire, 2), 1u);
    KeReleaseSpinLock(&lock_, old);
    EXPECT_EQ(ToHex(Bytes(wire, wire + 4)), "19 90 3C 64");
}

// A stream of tune requests inside system exclusives puts two packets for some bytes; with
// the ring nearly full Encode stops while only the reserve is free, never fills the ring, and
// after draining the rest goes out as in an unhindered run.
TEST_F(CodecPacketRing, EncodeStopsBeforeTheRingFills) {
    Bytes input;
    for (int i = 0; i < 40; ++i) {
        const Bytes part = Hex("F0 01 F6 90 3C 64 F8 F0 01 02 F6");
        input.insert(input.end(), part.begin(), part.end());
    }
    RecordingPacketSink reference;
    ULONG all = static_cast<ULONG>(input.size());
    MidiPacketizer::Encode(PacketizerState{}, 1, input.data(), &all, reference);

    for (LONG prefill : {kSlots - 30, kSlots - kReserve - 2, kSlots - kReserve - 1}) {
        SCOPED_TRACE(prefill);
        Fill(3000, prefill);
        std::vector<UsbMidiPacket> got;
        PacketizerState state{};
        size_t at = 0;
        bool drainedPrefill = false;
        while (at < input.size()) {
            ULONG remaining = static_cast<ULONG>(input.size() - at);
            state = EncodeWrite(state, 1, input.data() + at, &remaining);
            at = input.size() - remaining;
            EXPECT_GE(ring_->FreeLocked(), kReserve + 1 - kMostPacketsPerByte);
            if (remaining != 0) {
                EXPECT_LE(ring_->FreeLocked(), kReserve);
            }
            auto taken = TakeAll();
            if (!drainedPrefill) {
                taken.erase(taken.begin(), taken.begin() + prefill);
                drainedPrefill = true;
            }
            got.insert(got.end(), taken.begin(), taken.end());
        }
        EXPECT_EQ(ToHex(got), ToHex(reference.packets));
    }
}

// Eight render streams each ask for room, and only then do those told yes put their packets:
// all eight stopped between the room test and the put. At every number of free slots from 1 to
// 12 (none free cannot be: write on read is the empty ring), with one or two packets per yes (two: a system exclusive's end and a tune request), no
// queued packet is overwritten, the ring never reads as empty and every packet comes out in
// order. A stream alone is told yes exactly while 5 or more slots are free.
TEST_F(CodecPacketRing, EightStreamsStoppedBetweenTheRoomTestAndThePutLoseNothing) {
    constexpr int kStreams = 8;
    for (int perYes : {1, 2}) {
        for (LONG free = 1; free <= 12; ++free) {
            SCOPED_TRACE(testing::Message() << free << " free, " << perYes << " packet(s) per yes");
            const LONG queued = kSlots - free;
            Fill(9000, queued);  // write wrapped past the end of the storage
            std::deque<PacketRingSink> sinks;
            bool yes[kStreams];
            for (int s = 0; s < kStreams; ++s) yes[s] = sinks.emplace_back(*ring_).HasRoom() != FALSE;
            EXPECT_EQ(yes[0], free >= 5) << "the first stream is answered as if it were alone";

            std::vector<UsbMidiPacket> put;
            for (int s = 0; s < kStreams; ++s) {
                for (int p = 0; yes[s] && p < perYes; ++p) {
                    put.push_back(UsbMidiPacket{0x80000000u | static_cast<ULONG>(s << 8 | p)});
                    sinks[s].PutPacket(put.back());
                }
            }
            const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
            for (PacketRingSink& sink : sinks) sink.GiveBackLocked();
            KeReleaseSpinLock(&lock_, old);
            if (free >= 5) {
                EXPECT_FALSE(put.empty());
            }
            EXPECT_EQ(ring_->UsedLocked(), queued + static_cast<LONG>(put.size())) << "a packet overwritten or lost";
            EXPECT_GE(ring_->FreeLocked(), std::min<LONG>(free, 3)) << "puts leave at least 3 slots free";
            PacketRingSink alone(*ring_);
            EXPECT_EQ(alone.HasRoom() != FALSE, ring_->FreeLocked() >= 5) << "every reservation was given back";
            alone.GiveBackLocked();

            const std::vector<UsbMidiPacket> all = TakeAll();
            if (all.size() != static_cast<size_t>(queued) + put.size()) continue;  // reported above
            LONG firstWrong = -1;
            for (LONG i = 0; i < queued && firstWrong < 0; ++i)
                if (all[static_cast<size_t>(i)].Value != static_cast<ULONG>(i)) firstWrong = i;
            EXPECT_EQ(firstWrong, -1) << "a queued packet was overwritten";
            EXPECT_TRUE(std::equal(put.begin(), put.end(), all.begin() + queued)) << "the streams' packets in order";
        }
    }
}

// A write gives back the slots its sink reserved and did not fill, whether its last byte put
// nothing, one packet or two, or the ring refused it: afterwards a stream alone is told yes
// exactly while 5 or more slots are free.
TEST_F(CodecPacketRing, AWriteGivesBackTheSlotsItDidNotFill) {
    const struct {
        LONG free;
        const char* bytes;
        ULONG left;  // bytes the write does not take
        LONG freeAfter;
    } cases[] = {
        {5, "90", 0, 5},                 // a byte that puts nothing
        {6, "90 3C 64", 0, 5},           // one packet
        {7, "F0 01 F6", 0, 5},           // two packets from the last byte
        {5, "90 3C 64 3E 64", 2, 4},     // refused before 3E, with 4 free
        {6, "F0 01 02 F6", 0, 3},        // a packet at 5 free, then two from the last byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.free << " free, " << c.bytes);
        Fill(100, kSlots - c.free);
        const Bytes input = Hex(c.bytes);
        ULONG remaining = static_cast<ULONG>(input.size());
        EncodeWrite(PacketizerState{}, 0, input.data(), &remaining);
        EXPECT_EQ(remaining, c.left);
        EXPECT_EQ(ring_->FreeLocked(), c.freeAfter);
        for (int stream = 0; stream < 2; ++stream) {  // a second one too: the first gave back
            PacketRingSink other(*ring_);
            EXPECT_EQ(other.HasRoom() != FALSE, c.freeAfter >= 5) << "stream " << stream;
            const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
            other.GiveBackLocked();
            KeReleaseSpinLock(&lock_, old);
        }
    }
}

// Two render streams on cables 0 and 1 write at once through the real lock while the writer
// drains: every packet arrives whole and each stream's packets keep their order.
TEST_F(CodecPacketRing, ConcurrentWritersInterleaveAtPacketBoundaries) {
    Bytes input;
    for (int i = 0; i < 3000; ++i) {
        const Bytes part = Hex("90 3C 64 3E F8 64 F0 01 02 03 04 F7");
        input.insert(input.end(), part.begin(), part.end());
    }
    RecordingPacketSink reference[2];
    for (ULONG cable = 0; cable < 2; ++cable) {
        ULONG n = static_cast<ULONG>(input.size());
        MidiPacketizer::Encode(PacketizerState{}, cable, input.data(), &n, reference[cable]);
    }

    std::atomic<int> finished{0};
    auto writer = [&](ULONG cable) {
        PacketizerState state{};
        for (size_t at = 0; at < input.size();) {
            ULONG remaining = static_cast<ULONG>(std::min<size_t>(input.size() - at, 64));
            const ULONG given = remaining;
            state = EncodeWrite(state, cable, input.data() + at, &remaining);
            at += given - remaining;
            if (remaining != 0) std::this_thread::yield();
        }
        finished.fetch_add(1);
    };
    std::thread a(writer, 0), b(writer, 1);
    std::vector<UsbMidiPacket> got[2];
    for (;;) {
        const bool done = finished.load() == 2;
        for (const UsbMidiPacket& p : TakeAll(128)) got[p.Cable()].push_back(p);
        if (done && ring_->IsEmptyLocked()) break;
    }
    a.join();
    b.join();
    for (int cable = 0; cable < 2; ++cable) {
        EXPECT_EQ(got[cable].size(), reference[cable].packets.size());
        EXPECT_TRUE(got[cable] == reference[cable].packets) << "cable " << cable;
    }
}

// The sink's PutPacket and HasRoom take the writer's lock themselves: a caller that already
// holds it (Encode run inside the writer's locked section) is caught by the verifier, not
// hung. The inner release then frees the lock, so the caller's own release finds it not held.
TEST_F(CodecPacketRing, EncodeUnderTheWritersLockIsReported) {
    kvsim::Verifier::Get().Expect("SPINLOCK_RECURSION");
    kvsim::Verifier::Get().Expect("SPINLOCK_NOT_HELD");
    const Bytes input = Hex("F8");
    PacketRingSink sink(*ring_);
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
    ULONG n = 1;
    MidiPacketizer::Encode(PacketizerState{}, 0, input.data(), &n, sink);
    sink.GiveBackLocked();
    KeReleaseSpinLock(&lock_, old);
}

TEST_F(CodecPacketRing, NoPoolAllocationOnTheRenderPath) {
    const Bytes input = Hex("90 3C 64 3E 64 F0 01 02 03 F8 F7 F6 C0 05 F2 01 02");
    const uint64_t mark = kvsim::pool::Mark();
    PacketizerState state{};
    for (int i = 0; i < 100; ++i) {
        ULONG n = static_cast<ULONG>(input.size());
        state = EncodeWrite(state, 0, input.data(), &n);
        TakeAll(64);
    }
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
    ring_->Discard();
    KeReleaseSpinLock(&lock_, old);
    EXPECT_EQ(kvsim::pool::AllocationsSince(mark), 0u);
}

// ---- ByteRing -------------------------------------------------------------------------------

class CodecByteRing : public kvsim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ring_ = std::make_unique<ByteRing>();
        ring_->Initialize();
    }
    void Place(LONG start, const Bytes& content) {
        ring_->read = ring_->bytes + start;
        ring_->write = ring_->read;
        for (uint8_t b : content) ring_->PutByteLocked(b);
    }
    std::unique_ptr<ByteRing> ring_;
};

TEST_F(CodecByteRing, TakeBytesCopiesWhatIsThereInOrder) {
    const Bytes ten = Hex("90 3C 64 80 3C 40 F8 C0 05 FE");
    for (LONG start : {LONG{0}, kByteRingSize - 5, kByteRingSize - 1}) {  // also across the end of the storage
        Place(start, ten);
        SCOPED_TRACE(start);
        EXPECT_EQ(ring_->UsedLocked(), 10);
        UCHAR buffer[100];
        EXPECT_EQ(ring_->TakeBytes(buffer, 100), 10u);
        EXPECT_EQ(Bytes(buffer, buffer + 10), ten);
        EXPECT_EQ(ring_->TakeBytes(buffer, 100), 0u);
    }
    Place(kByteRingSize - 2, ten);
    UCHAR buffer[10];
    EXPECT_EQ(ring_->TakeBytes(buffer, 0), 0u);
    EXPECT_EQ(ring_->TakeBytes(buffer, -5), 0u);
    EXPECT_EQ(ring_->TakeBytes(buffer, 3), 3u);
    EXPECT_EQ(ring_->TakeBytes(buffer + 3, 7), 7u);
    EXPECT_EQ(Bytes(buffer, buffer + 10), ten);
}

TEST_F(CodecByteRing, FreeAfterWrap) {
    const LONG start = kByteRingSize - 240;
    Place(start, Bytes(400, 0x11));  // write wraps to 160, read stays near the end
    EXPECT_EQ(ring_->write - ring_->bytes, 160);
    EXPECT_EQ(ring_->UsedLocked(), 400);
    EXPECT_EQ(ring_->FreeLocked(), kByteRingSize - 400);
}

// The sink's one-call store writes exactly the bytes PutByte would, at every offset near the
// end of the storage, and nothing past them (a Count of 0 may touch only the free byte at
// write).
TEST_F(CodecByteRing, OneCallStoreMatchesBytewiseStore) {
    ByteRingSink sink(ring_.get());
    const LONG end = kByteRingSize;
    for (LONG offset : {LONG{0}, LONG{100}, end - 6, end - 5, end - 4, end - 3, end - 2, end - 1}) {
        for (ULONG count = 0; count <= 3; ++count) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
            std::fill(std::begin(ring_->bytes), std::end(ring_->bytes), UCHAR{0xEE});
            ring_->read = ring_->bytes + (offset + 5000) % kByteRingSize;
            ring_->write = ring_->bytes + offset;
            sink.PutPacketBytes(0x00332211u, count);
            EXPECT_EQ(ring_->write - ring_->bytes, (offset + count) % kByteRingSize);
            for (LONG i = 0; i < 8; ++i) {
                const LONG pos = (offset + i) % kByteRingSize;
                const UCHAR want = i < static_cast<LONG>(count) ? static_cast<UCHAR>(0x11 * (i + 1)) : 0xEE;
                if (count == 0 && i == 0) continue;
                EXPECT_EQ(ring_->bytes[pos], want) << "byte " << i;
            }
        }
    }
}

}  // namespace
}  // namespace codec_test
