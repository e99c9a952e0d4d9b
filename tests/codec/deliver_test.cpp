// DeliverPacket: fan-out to the capture queues of IN port 0, the drops, the room rules and
// the notifications; run under a real spin lock as the IN completion runs it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec/capture_queue.h"
#include "codec/out_port.h"
#include "codec_test_support.h"
#include "kvsim/pool.h"
#include "machine_test.h"

namespace codec_test {
namespace {

class CountingNotifier final : public CaptureNotifier {
public:
    VOID NotifyPort() override { ++count; }
    int count = 0;
};

class CodecDeliver : public kvsim::test::MachineTest {
protected:
    static constexpr int kQueues = 4;

    void SetUp() override {
        MachineTest::SetUp();
        KeInitializeSpinLock(&readerLock_);
        port_.Initialize(0, nullptr);
        for (int i = 0; i < kQueues; ++i) {
            queues_[i] = std::make_unique<CaptureQueue>(&notifiers_[i]);
            queues_[i]->SetRunning(TRUE);
            port_.AppendQueueLocked(queues_[i].get());
        }
    }

    void Deliver(const char* packets) {
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&readerLock_);
        for (const UsbMidiPacket& p : PacketsHex(packets)) DeliverPacket(port_, p);
        KeReleaseSpinLock(&readerLock_, old);
    }

    Bytes Read(int queue) {
        UCHAR buffer[kByteRingSize];
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&readerLock_);
        const ULONG n = queues_[queue]->ring.TakeBytes(buffer, kByteRingSize);
        KeReleaseSpinLock(&readerLock_, old);
        return Bytes(buffer, buffer + n);
    }

    // Leaves exactly `free` bytes free in the queue's ring, with read somewhere in the middle.
    void LeaveFree(int queue, LONG free) {
        ByteRing& ring = queues_[queue]->ring;
        ring.read = ring.bytes + 777;
        ring.write = ring.bytes + (777 + kByteRingSize - free) % kByteRingSize;
        ASSERT_EQ(ring.FreeLocked(), free);
    }

    KSPIN_LOCK readerLock_;
    InPortEntry port_;
    CountingNotifier notifiers_[kQueues];
    std::unique_ptr<CaptureQueue> queues_[kQueues];
};

TEST_F(CodecDeliver, FansOutToEveryRunningQueue) {
    Deliver("09 90 3C 64 0C C3 05 00");
    for (int i = 0; i < kQueues; ++i) {
        EXPECT_EQ(ToHex(Read(i)), "90 3C 64 C3 05") << i;
        EXPECT_EQ(notifiers_[i].count, 2) << i;
    }
}

TEST_F(CodecDeliver, SkipsAStoppedQueueAndAFullOne) {
    queues_[1]->SetRunning(FALSE);  // opened, never run (or stopped)
    LeaveFree(2, 1);
    Deliver("09 90 3C 64");
    EXPECT_EQ(ToHex(Read(0)), "90 3C 64");
    EXPECT_EQ(ToHex(Read(3)), "90 3C 64");
    EXPECT_EQ(notifiers_[0].count, 1);
    EXPECT_EQ(notifiers_[3].count, 1);
    EXPECT_EQ(Read(1).size(), 0u);
    EXPECT_EQ(notifiers_[1].count, 0);
    EXPECT_EQ(queues_[2]->ring.FreeLocked(), 1);
    EXPECT_EQ(notifiers_[2].count, 0);
}

TEST_F(CodecDeliver, DropsOtherCablesAndCin0And1BeforeAnyNotification) {
    Deliver("19 90 3C 64 F9 90 3C 64 2F F8 00 00 00 90 3C 64 01 90 3C 64 10 90 3C 64 F1 90 3C 64");
    for (int i = 0; i < kQueues; ++i) {
        EXPECT_EQ(Read(i).size(), 0u);
        EXPECT_EQ(notifiers_[i].count, 0);
    }
}

TEST_F(CodecDeliver, NotifiesOncePerAdmittedPacketEvenWhenItDecodesToNothing) {
    Deliver("0F F7 00 00 09 80 3C 40");  // neither yields a byte
    for (int i = 0; i < kQueues; ++i) {
        EXPECT_EQ(Read(i).size(), 0u);
        EXPECT_EQ(notifiers_[i].count, 2);
    }
}

// A packet is admitted whole or not at all: write never reaches read, and an application
// never reads a cut message. Free bytes before delivery, packet, bytes written.
TEST_F(CodecDeliver, PacketFitsWholeOrIsDroppedForThatStream) {
    const struct {
        LONG free;
        const char* packet;
        LONG written;
    } cases[] = {
        {1, "0F F8 00 00", 0},    // 1 byte free: nothing, not even a notification
        {1, "0F F7 00 00", 0},
        {2, "09 90 3C 64", 0},    // 2 free, 3-byte packet: dropped whole
        {2, "0C C0 05 00", 0},    // 2 free, 2-byte packet: would fill the ring
        {2, "0F F8 00 00", 1},
        {2, "0F F7 00 00", 0},    // decodes to nothing, still admitted (notified)
        {3, "09 90 3C 64", 0},
        {3, "0C C0 05 00", 2},
        {4, "09 90 3C 64", 3},
        {10240, "09 90 3C 64", 3},  // an empty ring
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "free " << c.free << " packet " << c.packet);
        LeaveFree(0, c.free);
        const PUCHAR writeBefore = queues_[0]->ring.write;
        const int notesBefore = notifiers_[0].count;
        Deliver(c.packet);
        EXPECT_EQ(queues_[0]->ring.FreeLocked(), c.free - c.written);
        EXPECT_GE(queues_[0]->ring.FreeLocked(), 1);
        const bool admitted = c.free > 1 && c.written == static_cast<LONG>(MidiDepacketizer::DecodedLength(PacketsHex(c.packet)[0]));
        EXPECT_EQ(notifiers_[0].count - notesBefore, admitted ? 1 : 0);
        if (c.written > 0) {
            EXPECT_EQ(*writeBefore, PacketsHex(c.packet)[0].Midi0());
        }
        // The other streams of the port still receive it.
        EXPECT_EQ(ToHex(Read(1)), ToHex(DecodeAll(PacketsHex(c.packet))));
    }
}

// A read's whole batch reaches each ring as packet by packet would, whatever the room and
// wherever the write position stands (the fast path and the fallback near the end or when
// nearly full), with one notification per stream that got any packet.
TEST(CodecDeliverBatch, SameBytesAsPacketByPacketAndOneNotification) {
    const std::vector<UsbMidiPacket> batch = PacketsHex(
        "09 90 3C 64 19 91 01 01 0F F7 00 00 04 F0 01 02 05 F7 00 00 0F F8 00 00 09 90 BC 64 "
        "01 90 3C 64 0C C3 05 00 0E E0 00 40 0B B0 07 7F 0F FE 00 00 02 F1 23 00 03 F2 10 20");
    std::vector<UCHAR> wire(batch.size() * 4);
    for (size_t i = 0; i < batch.size(); ++i) batch[i].ToWire(&wire[i * 4]);
    const LONG worst = static_cast<LONG>(3 * batch.size());
    const struct {
        LONG read;  // where read stands
        LONG used;  // bytes in the ring before the batch
    } cases[] = {
        {0, 0}, {100, 0}, {kByteRingSize - worst, 0}, {kByteRingSize - worst + 1, 0}, {kByteRingSize - 5, 0},
        {kByteRingSize - 1, 0}, {0, kByteRingSize - worst - 2}, {0, kByteRingSize - worst - 1},
        {300, kByteRingSize - 20}, {300, kByteRingSize - 2}, {300, kByteRingSize - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read << " used " << c.used);
        CountingNotifier byPacket, byBatch;
        CaptureQueue one(&byPacket), all(&byBatch);
        InPortEntry portOne, portAll;
        portOne.Initialize(0, nullptr);
        portAll.Initialize(0, nullptr);
        for (auto [port, queue] : {std::pair{&portOne, &one}, std::pair{&portAll, &all}}) {
            queue->SetRunning(TRUE);
            std::memset(queue->ring.bytes, 0x55, kByteRingSize);
            queue->ring.read = queue->ring.bytes + c.read;
            queue->ring.write = queue->ring.bytes + (c.read + c.used) % kByteRingSize;
            port->AppendQueueLocked(queue);
        }
        kvsim::Machine::RunAt(DISPATCH_LEVEL, [&] {
            for (const UsbMidiPacket& p : batch) DeliverPacket(portOne, p);
            DeliverPackets(portAll, wire.data(), static_cast<ULONG>(batch.size()));
        });
        EXPECT_EQ(all.ring.write, all.ring.bytes + (one.ring.write - one.ring.bytes));
        UCHAR a[kByteRingSize], b[kByteRingSize];
        const ULONG na = one.ring.TakeBytes(a, kByteRingSize);
        const ULONG nb = all.ring.TakeBytes(b, kByteRingSize);
        ASSERT_EQ(na, nb);
        EXPECT_EQ(Bytes(a, a + na), Bytes(b, b + nb));
        EXPECT_EQ(byBatch.count, byPacket.count > 0 ? 1 : 0) << byPacket.count;
    }
}

TEST_F(CodecDeliver, QueueWithoutOwnerReceivesWithoutNotification) {
    CaptureQueue orphan(nullptr);
    orphan.SetRunning(TRUE);
    port_.AppendQueueLocked(&orphan);
    Deliver("0E E0 00 40");
    EXPECT_EQ(orphan.ring.UsedLocked(), 3);
    EXPECT_TRUE(port_.RemoveQueueLocked(&orphan));
    EXPECT_FALSE(port_.RemoveQueueLocked(&orphan));
}

// The capture stream creates its queue with the pool-aware new when it opens: the queue is
// one tracked block, works at once and goes back with delete.
TEST_F(CodecDeliver, QueueFromPoolIsReadyAndFreedWhole) {
    const size_t blocksBefore = kvsim::pool::OutstandingBlocks();
    CountingNotifier notifier;
    CaptureQueue* queue = new (NonPagedPoolNx, 0) CaptureQueue(&notifier);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(kvsim::pool::OutstandingBlocks(), blocksBefore + 1);
    EXPECT_EQ(queue->ring.UsedLocked(), 0);
    EXPECT_FALSE(queue->IsRunning());
    queue->SetRunning(TRUE);
    port_.AppendQueueLocked(queue);
    Deliver("0D D0 7F 00");
    EXPECT_EQ(queue->ring.UsedLocked(), 2);
    EXPECT_EQ(notifier.count, 1);
    EXPECT_TRUE(port_.RemoveQueueLocked(queue));
    delete queue;
    EXPECT_EQ(kvsim::pool::OutstandingBlocks(), blocksBefore);
}

TEST_F(CodecDeliver, QueueListKeepsOpeningOrder) {
    EXPECT_TRUE(port_.RemoveQueueLocked(queues_[1].get()));
    port_.AppendQueueLocked(queues_[1].get());
    CaptureQueue* expected[] = {queues_[0].get(), queues_[2].get(), queues_[3].get(), queues_[1].get()};
    CaptureQueue* q = port_.queues;
    for (CaptureQueue* want : expected) {
        ASSERT_EQ(q, want);
        q = q->next;
    }
    EXPECT_EQ(q, nullptr);
    EXPECT_TRUE(port_.RemoveQueueLocked(queues_[0].get()));  // the head
    EXPECT_EQ(port_.queues, queues_[2].get());
}

TEST_F(CodecDeliver, NoPoolAllocationOnTheCapturePath) {
    const uint64_t mark = kvsim::pool::Mark();
    for (int i = 0; i < 200; ++i) {
        Deliver("09 90 3C 64 04 F0 01 02 07 03 04 F7 0F F8 00 00 19 90 3C 64");
        Read(i % kQueues);
    }
    EXPECT_EQ(kvsim::pool::AllocationsSince(mark), 0u);
}

TEST(CodecCableMaps, IdentityTablesAndOutPortCables) {
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(InCableMap[c], c);
        EXPECT_EQ(OutCableMap[c], c);
    }
    OutPortEntry entries[kOutPortCount];
    for (ULONG p = 0; p < static_cast<ULONG>(kOutPortCount); ++p) {
        entries[p].Initialize(p, nullptr);
        EXPECT_EQ(entries[p].cable, p);
        EXPECT_EQ(entries[p].openCount, 0);
    }
}

}  // namespace
}  // namespace codec_test
