// The rings' capacities and room thresholds as numbers: the unit's OUT ring holds 10240
// packets and takes more only while 5 or more slots are free; a capture stream's ring holds
// 10240 bytes and admits a packet only while more bytes than it decodes to are free. The
// expected values here are those numbers, never the codec's own constants.
#include <gtest/gtest.h>

#include <memory>

#include "codec/capture_queue.h"
#include "codec/out_port.h"
#include "codec/packet_ring.h"
#include "codec_test_support.h"
#include "machine_test.h"
#include "packet_ring_fixture.h"

namespace codec_test {
namespace {

using CodecRingCapacity = PacketRingTest;

TEST_F(CodecRingCapacity, OutRingHasRoomWhileFiveOrMoreOfItsSlotsAreFree) {
    const struct {
        LONG queued, free;
        bool room;
    } cases[] = {
        {0, 10240, true},  // empty
        {10234, 6, true},
        {10235, 5, true},  // all slots but five filled
        {10236, 4, false},  // all but four
        {10238, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << " packets queued");
        ring_->Initialize(&lock_);
        for (LONG i = 0; i < c.queued; ++i) ring_->PutPacketLocked(UsbMidiPacket{static_cast<ULONG>(i)});
        EXPECT_EQ(ring_->UsedLocked(), c.queued);
        EXPECT_EQ(ring_->FreeLocked(), c.free);
        PacketRingSink sink(*ring_);
        EXPECT_EQ(sink.HasRoom() != FALSE, c.room);
        sink.GiveBackLocked();
    }
    // The slots are exactly 10240: the 10240th packet put after the first slot wraps to it
    // (one packet taken first, so that the put leaves the ring its one free slot).
    ring_->Initialize(&lock_);
    for (LONG i = 0; i < 10239; ++i) ring_->PutPacketLocked(UsbMidiPacket{static_cast<ULONG>(i)});
    UCHAR wire[4];
    EXPECT_EQ(ring_->TakePackets(wire, 1), 1u);
    ring_->PutPacketLocked(UsbMidiPacket{10239});
    EXPECT_EQ(ring_->write, ring_->slots) << "write is back at the first slot";
}

// A render write of more notes than fit stops on a ring with exactly four slots free: 10236
// one-packet messages taken, the rest left to the caller.
TEST_F(CodecRingCapacity, PacketizingIntoTheOutRingStopsWithFourSlotsFree) {
    Bytes notes;
    for (int n = 0; n < 11000; ++n) {
        notes.push_back(0x90);
        notes.push_back(static_cast<uint8_t>(n & 0x7F));
        notes.push_back(0x40);
    }
    ULONG remaining = static_cast<ULONG>(notes.size());
    EncodeWrite(PacketizerState{}, 0, notes.data(), &remaining);
    EXPECT_EQ(ring_->UsedLocked(), 10236);
    EXPECT_EQ(ring_->FreeLocked(), 4);
    EXPECT_EQ(remaining, notes.size() - 3u * 10236) << "the bytes of the notes not queued";
}

// A capture stream's ring: 10240 bytes, admitting a 3-byte packet while 4 or more are free, so
// a stream that nobody reads takes 3413 notes (10239 bytes) and drops the rest.
TEST_F(CodecRingCapacity, CaptureRingHoldsTenThousandTwoHundredFortyBytes) {
    class Quiet final : public CaptureNotifier {
    public:
        VOID NotifyPort() override { ++count; }
        int count = 0;
    } notifier;
    CaptureQueue queue(&notifier);
    queue.SetRunning(TRUE);
    InPortEntry port;
    port.Initialize(0, nullptr);
    port.AppendQueueLocked(&queue);
    EXPECT_EQ(queue.ring.FreeLocked(), 10240) << "a new stream's ring is empty";
    kvsim::Machine::RunAt(DISPATCH_LEVEL, [&] {
        for (int n = 0; n < 3500; ++n) DeliverPacket(port, UsbMidiPacket::Make(0x09, 0x90, 0x3C, 0x40));
    });
    EXPECT_EQ(queue.ring.UsedLocked(), 10239);
    EXPECT_EQ(queue.ring.FreeLocked(), 1);
    EXPECT_EQ(notifier.count, 3413) << "one notification per admitted packet";
    EXPECT_TRUE(port.RemoveQueueLocked(&queue));
}

}  // namespace
}  // namespace codec_test
