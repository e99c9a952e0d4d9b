// Eight render streams of one unit (four per OUT port) writing at once through the stream's
// Write while the ring is at its threshold and the writer does not drain it: every packet of
// every byte a write took is in the ring, whole and in its stream's order, and nothing queued
// before is overwritten. Also the give-back at the end of a write, through the driver's Write.
#include <atomic>
#include <random>
#include <thread>

#include "midi_test.h"

namespace kvmdtest {
namespace {

constexpr int kStreams = 8;

class RecordingSink final : public PacketSink {
public:
    VOID PutPacket(UsbMidiPacket Packet) override { packets.push_back(Packet); }
    BOOLEAN HasRoom() override { return TRUE; }
    std::vector<UsbMidiPacket> packets;
};

class RenderRaceTest : public OneUnitTest {
protected:
    void SetUp() override {
        OneUnitTest::SetUp();
        if (HasFatalFailure()) return;
        for (int s = 0; s < kStreams; ++s) streams[s] = NewRenderStream(s < 4 ? 0 : 1);
        // The writer keeps what is queued and starts no transfer: the ring only fills.
        SetOutState(unit.WriterRecord(), OutResuming);
    }
    void TearDown() override {
        Discard();
        SetOutState(unit.WriterRecord(), OutRunning);
        for (PMINIPORTMIDISTREAM stream : streams)
            if (stream != nullptr) stream->Release();
        MidiTest::TearDown();
    }

    // A render stream of OUT port `port`'s subdevice, made as the port driver makes one.
    PMINIPORTMIDISTREAM NewRenderStream(int port) {
        PMINIPORTMIDI miniport = nullptr;
        EXPECT_EQ(unit.SubdeviceMiniport(port)->QueryInterface(IID_IMiniportMidi, reinterpret_cast<PVOID*>(&miniport)),
                  STATUS_SUCCESS);
        PMINIPORTMIDISTREAM stream = nullptr;
        PSERVICEGROUP group = nullptr;
        EXPECT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPoolNx, 0, FALSE, nullptr, &group), STATUS_SUCCESS);
        miniport->Release();
        if (stream != nullptr) stream->SetState(KSSTATE_RUN);
        return stream;
    }

    void Discard() { unit.DiscardQueuedForTest(); }
    // Empties the ring and queues `count` numbered packets on cable 15, which no stream uses.
    void Prefill(LONG count) {
        std::vector<UsbMidiPacket> packets;
        for (LONG i = 0; i < count; ++i) packets.push_back(UsbMidiPacket{0xF0u | (ULONG(i) << 8)});
        unit.DiscardQueuedForTest();
        unit.QueuePacketsForTest(packets);
    }
    std::vector<UsbMidiPacket> TakeAll() { return unit.TakeQueuedForTest(); }
    LONG Free() { return unit.PacketRoom(); }
    ULONG Write(int stream, const Bytes& bytes) {
        ULONG taken = 0xFFFFFFFF;
        EXPECT_EQ(streams[stream]->Write(const_cast<uint8_t*>(bytes.data()), static_cast<ULONG>(bytes.size()), &taken),
                  STATUS_SUCCESS);
        return taken;
    }

    PMINIPORTMIDISTREAM streams[kStreams] = {};
};

// Stream s's bytes (cable s / 4, channel s % 4): note-ons numbered in their data bytes, with
// and without running status, and now and then a system exclusive holding 0x40 + s closed by
// a tune request, whose byte puts two packets.
Bytes StreamBytes(int s, std::mt19937& random, int messages) {
    Bytes out;
    for (int n = 0; n < messages; ++n) {
        const unsigned pick = random() % 8;
        if (pick == 0) {
            out.insert(out.end(), {0xF0, static_cast<uint8_t>(0x40 + s), 0xF6});
        } else {
            if (pick < 4 || out.empty() || out.back() == 0xF6) out.push_back(static_cast<uint8_t>(0x90 | (s % 4)));
            out.push_back(static_cast<uint8_t>(n & 0x7F));
            out.push_back(static_cast<uint8_t>((n >> 7) & 0x7F));
        }
    }
    return out;
}

// The stream a packet belongs to, -1 for a tune request (it names none) or an unknown one.
int StreamOf(UsbMidiPacket p) {
    uint8_t wire[4];
    p.ToWire(wire);
    const int cable = wire[0] >> 4;
    if ((wire[0] & 0x0F) == 0x09 && (wire[1] & 0xF0) == 0x90) return cable * 4 + (wire[1] & 0x0F);
    if ((wire[0] & 0x0F) == 0x07 && wire[1] == 0xF0 && wire[3] == 0xF7) return wire[2] - 0x40;
    return -1;
}
bool IsTuneRequest(UsbMidiPacket p) { return (p.Value & 0xFFFFFF0F) == 0x0000F605; }

// Rounds of: the ring filled to 5..44 free slots, then eight threads, one per stream, writing
// chunks of 1..16 bytes until a write takes fewer bytes than offered. Every packet the
// accepted bytes make is in the ring after the round, in each stream's order, behind the
// untouched prefill; the ring never fills.
TEST_F(RenderRaceTest, EightStreamsAtTheThresholdLoseAndOverwriteNothing) {
    const unsigned seed = testing::UnitTest::GetInstance()->random_seed() + 20240611u;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 setup(seed);
    Bytes data[kStreams];
    for (int s = 0; s < kStreams; ++s) data[s] = StreamBytes(s, setup, 2000);

    size_t at[kStreams] = {};
    std::vector<UsbMidiPacket> got[kStreams];  // by stream, in ring order
    size_t tuneRequests[2] = {};               // by cable
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const LONG free = 5 + static_cast<LONG>(setup() % 40);
        const LONG prefill = kPacketRingSlots - free;
        Prefill(prefill);

        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < kStreams; ++s) {
            threads.emplace_back([&, s, chunkSeed = setup()] {
                std::mt19937 chunks(chunkSeed);
                ready.fetch_add(1);
                while (ready.load() < kStreams) std::this_thread::yield();  // start together
                while (at[s] < data[s].size()) {
                    const ULONG offer = std::min<ULONG>(1 + chunks() % 16, static_cast<ULONG>(data[s].size() - at[s]));
                    ULONG taken = 0;
                    streams[s]->Write(data[s].data() + at[s], offer, &taken);
                    at[s] += taken;
                    if (taken < offer) break;  // the ring refused: this stream's round ends
                }
            });
        }
        for (std::thread& t : threads) t.join();

        EXPECT_GE(Free(), 3) << "the ring never fills";
        const std::vector<UsbMidiPacket> ring = TakeAll();
        ASSERT_GE(ring.size(), static_cast<size_t>(prefill)) << "the ring reads as (nearly) empty";
        for (LONG i = 0; i < prefill; ++i)
            ASSERT_EQ(ring[static_cast<size_t>(i)].Value, 0xF0u | (ULONG(i) << 8)) << "prefill " << i << " overwritten";
        for (size_t i = static_cast<size_t>(prefill); i < ring.size(); ++i) {
            const int s = StreamOf(ring[i]);
            if (s >= 0 && s < kStreams) {
                got[s].push_back(ring[i]);
            } else {
                ASSERT_TRUE(IsTuneRequest(ring[i]) && ring[i].Cable() < 2) << "packet " << i << " " << ring[i].Value;
                ++tuneRequests[ring[i].Cable()];
            }
        }
        bool allDone = true;
        for (int s = 0; s < kStreams; ++s) allDone = allDone && at[s] == data[s].size();
        if (allDone) break;
    }

    // What the accepted bytes make, packetized in one go.
    size_t wantTuneRequests[2] = {};
    for (int s = 0; s < kStreams; ++s) {
        SCOPED_TRACE(testing::Message() << "stream " << s << ", " << at[s] << " bytes taken");
        RecordingSink reference;
        ULONG left = static_cast<ULONG>(at[s]);
        MidiPacketizer::Encode(PacketizerState{}, static_cast<ULONG>(s / 4), data[s].data(), &left, reference);
        std::vector<UsbMidiPacket> want;
        for (UsbMidiPacket p : reference.packets) {
            if (IsTuneRequest(p)) {
                ++wantTuneRequests[s / 4];
            } else {
                want.push_back(p);
            }
        }
        EXPECT_EQ(got[s].size(), want.size());
        EXPECT_TRUE(got[s] == want) << "every packet, in the stream's order";
    }
    EXPECT_EQ(tuneRequests[0], wantTuneRequests[0]);
    EXPECT_EQ(tuneRequests[1], wantTuneRequests[1]);
}

// Through the driver's Write: a write whose last byte put nothing, or put one packet, gives
// back what its sink reserved, so another stream alone then takes bytes while 5 or more slots
// are free, and none with 4.
TEST_F(RenderRaceTest, AWriteGivesBackWhatItReservedForAnotherStream) {
    Prefill(kPacketRingSlots - 5);
    EXPECT_EQ(Write(0, {0x90}), 1u);  // holds a note's status, puts nothing
    EXPECT_EQ(Free(), 5);
    EXPECT_EQ(Write(5, {0x91, 0x3C, 0x64}), 3u) << "a stream on the other port takes a whole note";
    EXPECT_EQ(Free(), 4);
    EXPECT_EQ(Write(0, {0x3C, 0x64}), 0u) << "4 free: no room";
    EXPECT_EQ(Write(1, {0xF8}), 0u);
    EXPECT_EQ(TakeAll().size(), static_cast<size_t>(kPacketRingSlots - 4));
    Prefill(kPacketRingSlots - 6);
    EXPECT_EQ(Write(2, {0x92, 0x3C, 0x64}), 3u);
    EXPECT_EQ(Write(3, {0x93, 0x3C, 0x64}), 3u) << "5 free after the other stream's write";
}

}  // namespace
}  // namespace kvmdtest
