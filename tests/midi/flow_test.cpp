// Flow of MIDI under load and in virtual time: a flood of eight writers through a ring that
// fills while the keyboard holds its OUT endpoint, and the writer's and reader's use of the
// bus's frames at full and high speed.
#include <cstdio>
#include <map>
#include <set>

#include "midi_test.h"

namespace kvmdtest {
namespace {

using kvsim::usb::Timing;
using kvsim::usb::TransferRecord;
using kvsim::usb::UsbSpeed;

// Writer `w`'s messages: note-on on channel w % 4 with running status, the message's number
// in note and velocity (low and high seven bits).
Bytes NumberedNotes(int channel, int count) {
    // One status byte serves the whole stream, so the result is 1 + 2 * count bytes. Numbers fit
    // in 14 bits: message 133 becomes note 5, velocity 1. A count above 16384 would repeat
    // numbers.
    Bytes out{static_cast<uint8_t>(0x90 | channel)};
    for (int n = 0; n < count; ++n) {
        out.push_back(static_cast<uint8_t>(n & 0x7F));
        out.push_back(static_cast<uint8_t>((n >> 7) & 0x7F));
    }
    return out;
}

TEST_F(MidiTest, FloodOfEightWritersThroughAFullRingLosesNothing) {
    auto keyboard = Plug(1);
    constexpr int kWriters = 8;
    constexpr int kPerWriter = 100000 / kWriters;
    std::vector<midi::Handle> pins;
    std::vector<Bytes> data;
    for (int w = 0; w < kWriters; ++w) {
        // Writers 0-3 share the first subdevice and 4-7 the second, each with its own channel
        // there, so cable and channel together identify a writer: writer 5 is channel 1 of cable
        // 1.
        pins.push_back(Render(w < 4 ? "MidiOut1-1" : "MidiOut1-2"));
        data.push_back(NumberedNotes(w % 4, kPerWriter));
    }
    // The endpoint is held before the first write so that nothing drains while the ring fills.
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    for (int w = 0; w < kWriters; ++w)
        ASSERT_EQ(midi::BeginWrite(pins[w], data[w].data(), static_cast<ULONG>(data[w].size()), 600 * 10000000LL),
                  STATUS_PENDING);
    Ticks(20);
    UnitProbe unit = Unit();
    // The writers offer 8 * 12,500 = 100,000 messages, far more than the ring takes, so each write
    // must still be pending once it is full.
    EXPECT_GE(unit.PacketsQueued(), 10240 - 5) << "the ring filled";
    for (midi::Handle pin : pins) EXPECT_EQ(midi::WriteResult(pin, nullptr), STATUS_PENDING);

    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    // The bound turns a stuck write into a failed status check below instead of an endless loop.
    for (int tick = 0; tick < 100000; ++tick) {
        bool pending = false;
        for (midi::Handle pin : pins) pending = pending || midi::WriteResult(pin, nullptr) == STATUS_PENDING;
        if (!pending) break;
        Ticks(1);
    }
    for (midi::Handle pin : pins) {
        ULONG taken = 0;
        EXPECT_EQ(midi::WriteResult(pin, &taken), STATUS_SUCCESS);
        // The eight streams differ only in their channel, so the first one's length, 25,001 bytes,
        // holds for each.
        EXPECT_EQ(taken, data[0].size());
    }
    // A finished write does not mean its last packets have arrived, so the machine settles before
    // the keyboard's record is read.
    Machine::Settle();

    EXPECT_TRUE(keyboard->DecoderFaults().empty()) << "packets interleave at packet boundaries only";
    for (uint8_t cable = 0; cable < 2; ++cable) {
        std::map<int, int> next;  // channel -> next message number
        for (const kvsim::usb::MidiMessage& m : keyboard->ReceivedOnCable(cable)) {
            ASSERT_EQ(m.bytes.size(), 3u);
            const int channel = m.bytes[0] & 0x0F;
            ASSERT_EQ(m.bytes[0] & 0xF0, 0x90);
            // Rebuilds the number from its seven-bit halves, 5 | 1 << 7 = 133. A lost, repeated or
            // reordered message breaks the sequence of its channel at once.
            ASSERT_EQ(m.bytes[1] | m.bytes[2] << 7, next[channel]) << "cable " << int(cable) << " channel " << channel;
            ++next[channel];
        }
        // The sequence check cannot notice missing messages at the end; the count does. A channel
        // that received nothing reads as 0 here.
        for (int channel = 0; channel < 4; ++channel) EXPECT_EQ(next[channel], kPerWriter);
    }
    for (midi::Handle pin : pins) midi::Close(pin);
}

// Frames of the bus (1 ms at full speed, 125 us at high speed) in which transfers of one
// endpoint finished, and the frames from the first to the last of them.
struct FrameUse {
    size_t used = 0;
    size_t elapsed = 0;
    std::set<ULONG> lengths;
};
FrameUse FramesOf(const std::vector<TransferRecord>& records, uint8_t endpoint, UsbSpeed speed) {
    FrameUse use;
    std::set<uint64_t> frames;
    for (const TransferRecord& r : records) {
        // Transfers that moved no data do not count as use of a frame.
        if (r.endpoint != endpoint || r.moved == 0) continue;
        // Full-speed frames span eight microframes, so microframes 16 to 23 all fall in frame 2.
        // The set counts a frame once however many transfers finished in it.
        frames.insert(speed == UsbSpeed::High ? r.microframe : r.microframe / 8);
        use.lengths.insert(r.moved);
    }
    use.used = frames.size();
    // Both ends count: frames 3, 4 and 6 give 3 used of 4 elapsed, and the difference is the idle
    // frame.
    use.elapsed = frames.empty() ? 0 : *frames.rbegin() - *frames.begin() + 1;
    return use;
}

class FrameTimingTest : public MidiTest, public testing::WithParamInterface<UsbSpeed> {};

TEST_P(FrameTimingTest, WriterUsesEveryFrameWhilePacketsWaitAndReaderRereadsAtOnce) {
    const UsbSpeed speed = GetParam();
    const ULONG packetBytes = speed == UsbSpeed::High ? 512 : 64;
    bus->SetTiming(Timing::Frames);
    auto keyboard = Plug(1, speed);
    midi::Handle out = Render("MidiOut1-1");
    midi::Handle in = Capture();
    // Drops what plugging in and opening the pins transferred, so that only the notes' traffic is
    // measured.
    bus->Port(1).ClearTransfers();

    constexpr int kMessages = 12000;
    const Bytes notes = NumberedNotes(0, kMessages);
    ASSERT_EQ(midi::BeginWrite(out, notes.data(), static_cast<ULONG>(notes.size()), 600 * 10000000LL), STATUS_PENDING);
    size_t mostPending = 0;
    UnitProbe unit = Unit();
    LONG mostInFlight = 0;
    // The write may finish while packets are still queued or in a transfer, so the loop also waits
    // for an empty ring and an idle writer.
    while (midi::WriteResult(out, nullptr) == STATUS_PENDING || unit.PacketsQueued() != 0 ||
           unit.Writer().inFlight != 0) {
        Machine::AdvanceClock(1250);  // one microframe
        mostPending = std::max(mostPending, bus->Port(1).Pending(kTarselOutEndpoint));
        mostInFlight = std::max(mostInFlight, unit.Writer().inFlight);
    }
    EXPECT_LE(mostPending, 1u) << "at most one OUT transfer in flight";
    EXPECT_LE(mostInFlight, 1);
    const FrameUse outUse = FramesOf(bus->Port(1).Transfers(), kTarselOutEndpoint, speed);
    // The set is ordered, so its last element is the longest transfer: 128 packets at high speed,
    // 16 at full speed. Shorter ones, such as the tail, are allowed.
    EXPECT_EQ(*outUse.lengths.rbegin(), packetBytes) << "full transfers carry " << packetBytes / 4 << " packets";
    EXPECT_EQ(outUse.used, outUse.elapsed) << "no frame left idle while packets wait";
    std::printf("OUT %s: %zu frames used of %zu elapsed for %d packets\n", speed == UsbSpeed::High ? "high" : "full",
                outUse.used, outUse.elapsed, kMessages);

    bus->Port(1).ClearTransfers();
    keyboard->SendMidi(0, notes);
    Bytes received;
    // The notes go in as 24,001 bytes with running status but come out as 36,000, because every
    // received message carries its own status byte.
    for (int i = 0; i < 100000 && received.size() < 3u * kMessages; ++i) {
        Machine::AdvanceClock(1250);
        const Bytes more = Received(in);
        received.insert(received.end(), more.begin(), more.end());
        // Received() has settled the machine by now, so a missing read here was not merely late.
        EXPECT_EQ(bus->Port(1).Pending(kTarselInEndpoint), 1u) << "the next read is issued inside the completion";
        // Stops at the first failure rather than reporting it on up to 100,000 rounds.
        if (HasFailure()) break;
    }
    EXPECT_EQ(received.size(), 3u * kMessages);
    const FrameUse inUse = FramesOf(bus->Port(1).Transfers(), kTarselInEndpoint, speed);
    EXPECT_EQ(*inUse.lengths.rbegin(), packetBytes);
    EXPECT_EQ(inUse.used, inUse.elapsed) << "a read in every frame while the keyboard has data";
    std::printf("IN  %s: %zu frames used of %zu elapsed for %d packets\n", speed == UsbSpeed::High ? "high" : "full",
                inUse.used, inUse.elapsed, kMessages);
    midi::Close(out);
    midi::Close(in);
}

INSTANTIATE_TEST_SUITE_P(Speeds, FrameTimingTest, testing::Values(UsbSpeed::Full, UsbSpeed::High),
                         [](const testing::TestParamInfo<UsbSpeed>& info) {
                             // The name becomes part of the test's name, where googletest accepts
                             // no spaces or punctuation.
                             return std::string(info.param == UsbSpeed::High ? "HighSpeed" : "FullSpeed");
                         });

}  // namespace
}  // namespace kvmdtest
