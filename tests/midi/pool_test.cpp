// Pool use of the MIDI side: nothing allocated while MIDI streams both ways, and every
// allocation of start-up and stream opening failed once in turn.
#include "midi_test.h"
#include "kvsim/pnp_manager.h"

namespace kvmdtest {
namespace {

TEST_F(MidiTest, StreamingBothWaysAllocatesNothing) {
    auto keyboard = Plug(1);
    midi::Handle out[2] = {Render("MidiOut1-1"), Render("MidiOut1-2")};
    midi::Handle in = Capture();
    Bytes notes;
    for (int n = 0; n < 1000; ++n) notes.insert(notes.end(), {0x90, uint8_t(n & 0x7F), 0x40});
    constexpr int kRounds = 100;  // 100,000 messages each way on each cable's stream

    const uint64_t mark = kvsim::pool::Mark();
    size_t writes = 0;
    size_t received = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (midi::Handle pin : out) {
            WriteAll(pin, notes);
            ++writes;
        }
        keyboard->SendMidi(0, notes);
        Ticks(1);
        received += Received(in).size();
    }
    EXPECT_EQ(kvsim::pool::AllocationsSince(mark), writes) << "only the application side's one copy per write";
    EXPECT_EQ(received, notes.size() * kRounds);
    EXPECT_EQ(keyboard->BytesOnCable(1).size(), notes.size() * kRounds);
    for (midi::Handle pin : {out[0], out[1], in}) midi::Close(pin);
}

// True for a site in the MIDI side's sources (sites read "file.cpp:line (function)").
bool IsMidiSite(const std::string& site) {
    static const char* const kSources[] = {"transfer_slots.cpp", "start_midi.cpp",   "miniport_midi.cpp",
                                           "midi_stream_in.cpp", "midi_stream_out.cpp"};
    const std::string file = site.substr(0, site.find(':'));
    for (const char* source : kSources)
        if (file == source) return true;
    return false;
}

struct Outcome {
    std::string start;
    NTSTATUS render = STATUS_PENDING;
    NTSTATUS capture = STATUS_PENDING;
    Bytes rendered;
    Bytes captured;
};

// Loads the driver, then (with `failNth`, counted from there up to the closes) plugs a
// keyboard, opens a render and a capture stream, moves a message each way, and removes
// everything.
Outcome StartOpenStreamAndRemove(uint64_t failNth = 0) {
    Outcome outcome;
    Kvmd420 machine;
    machine.bus = kvsim::usb::UsbBus::Create({});
    machine.bus->SetTiming(kvsim::usb::Timing::ZeroLatency);
    if (kvsim::pnp::LoadDriver(kService, DriverEntry, &machine.driver) != STATUS_SUCCESS) {
        machine.Unload();
        return outcome;
    }
    kvsim::pool::FailNth(failNth);
    auto keyboard = std::make_shared<TarselKeyboard>();
    if (machine.bus->Port(1).Attach(keyboard, machine.driver)) {
        outcome.start = LastStartStatus();
        midi::Handle out = 0;
        midi::Handle in = 0;
        outcome.render = midi::Open(0, "MidiOut1-2", midi::Direction::Render, &out);
        outcome.capture = midi::Open(0, "MidiIn1-1", midi::Direction::Capture, &in);
        if (out != 0) {
            midi::SetState(out, KSSTATE_RUN);
            midi::Write(out, "\x90\x3C\x64", 3);
        }
        if (in != 0) {
            midi::SetState(in, KSSTATE_RUN);
            keyboard->NoteOn(0, 0, 0x3C, 0x64);
            Machine::AdvanceTicks(1);
            std::vector<midi::TimedByte> bytes;
            midi::Receive(in, &bytes);
            for (const midi::TimedByte& b : bytes) outcome.captured.push_back(b.byte);
        }
        Machine::Settle();
        outcome.rendered = keyboard->BytesOnCable(1);
        // Closing and removal are the framework's and the system's paths (a close request that
        // cannot be allocated never reaches any driver); the Nth sweep ends here.
        if (failNth != 0) kvsim::pool::ClearFaults();
        if (out != 0) midi::Close(out);
        if (in != 0) midi::Close(in);
        machine.bus->Port(1).Detach();
    }
    machine.Unload();
    return outcome;
}

TEST(MidiPoolFaultTest, EachAllocationOfStartAndStreamOpeningFailedOnceEndsCleanly) {
    kvsim::pool::FaultSweep sweep;
    int midiSites = 0;
    while (sweep.Next()) {
        Machine::Boot();
        const Outcome outcome = StartOpenStreamAndRemove();
        Machine::Settle();
        const std::vector<std::string> leaks = Machine::CheckLeaks(false);
        const std::string failed = sweep.FailedSite();
        EXPECT_TRUE(leaks.empty()) << "failed site: " << failed << "\nfirst leak: " << leaks.front();
        if (failed.empty()) {
            EXPECT_EQ(outcome.start, "0x00000000");
            EXPECT_EQ(outcome.rendered, (Bytes{0x90, 0x3C, 0x64}));
            EXPECT_EQ(outcome.captured, (Bytes{0x90, 0x3C, 0x64}));
        } else if (IsMidiSite(failed)) {
            ++midiSites;
            const bool streamSite = failed.rfind("midi_stream_", 0) == 0;
            if (streamSite) {
                // A stream that cannot be made or cannot get its queue fails alone.
                EXPECT_EQ(outcome.start, "0x00000000") << failed;
                const bool capture = failed.rfind("midi_stream_in", 0) == 0;
                const NTSTATUS status = capture ? outcome.capture : outcome.render;
                EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_UNSUCCESSFUL)
                    << failed << " " << std::hex << status;
                EXPECT_EQ(capture ? outcome.render : outcome.capture, STATUS_SUCCESS) << failed;
            } else {
                EXPECT_EQ(outcome.start, "0xC0000001") << "start-device fails: " << failed;
            }
        }
        Machine::Shutdown();
    }
    EXPECT_GE(midiSites, 7) << "slot packet, URB and buffer, miniport, two streams, queue";
}

// Every allocation from plugging in through the streams' first messages failed in turn, the IN
// pipe's slot and the later subdevices' included (the site sweep fails only the first of each
// site).
TEST(MidiPoolFaultTest, EachAllocationFromPlugToStreamingFailedInTurnLeavesNothing) {
    for (uint64_t n = 1;; ++n) {
        Machine::Boot();
        const uint64_t failedBefore = kvsim::pool::FailedAllocations();
        const Outcome outcome = StartOpenStreamAndRemove(n);
        const bool failedOne = kvsim::pool::FailedAllocations() != failedBefore;
        kvsim::pool::ClearFaults();
        Machine::Settle();
        const std::vector<std::string> leaks = Machine::CheckLeaks(false);
        EXPECT_TRUE(leaks.empty()) << "allocation " << n << "\nfirst leak: " << leaks.front();
        // Started, refused by the driver, or refused by the framework before the driver ran.
        EXPECT_TRUE(outcome.start.empty() || outcome.start == "0x00000000" || outcome.start == "0xC0000001" ||
                    outcome.start == "0xC000009A")
            << outcome.start;
        if (outcome.render == STATUS_SUCCESS && outcome.capture == STATUS_SUCCESS && outcome.start == "0x00000000" &&
            outcome.rendered.size() == 3) {
            EXPECT_EQ(outcome.rendered, (Bytes{0x90, 0x3C, 0x64})) << n;
        }
        Machine::Shutdown();
        if (!failedOne) break;
        ASSERT_LT(n, 5000u);
    }
}

}  // namespace
}  // namespace kvmdtest
