// The render and capture scenarios with every completion context the bus offers: inside
// IoCallDriver, on a DPC, on a system thread, and under seeded random scheduling, at zero
// latency and in frame timing.
#include "midi_test.h"

namespace kvmdtest {
namespace {

using kvsim::usb::CompletionContext;
using kvsim::usb::Timing;

// Runs one scenario, two render streams and two capture streams busy on the same keyboard, once
// for each way the bus can complete a transfer. The bytes must come out the same every time, so a
// difference points to code that depends on the thread, the IRQL or the moment of completion. The
// seed goes in through the boot options, while context and timing are set on the bus before the
// keyboard is plugged in.
struct ContextCase {
    const char* name;
    CompletionContext context;
    Timing timing;
    uint64_t seed;  // 0: ordinary scheduling
};

class CompletionContextTest : public MidiTest, public testing::WithParamInterface<ContextCase> {
protected:
    // The seed is a boot option, so it cannot be set from the test body as the other two values
    // are.
    kvsim::BootOptions Options() const override {
        kvsim::BootOptions options;
        options.randomSeed = GetParam().seed;
        return options;
    }
};

TEST_P(CompletionContextTest, RenderAndCaptureAgree) {
    // Set before Plug, so that the transfers made while the keyboard starts up already use this
    // context.
    bus->SetCompletionContext(GetParam().context);
    bus->SetTiming(GetParam().timing);
    auto keyboard = Plug(1);
    midi::Handle out0 = Render("MidiOut1-1");
    midi::Handle out1 = Render("MidiOut1-2");
    midi::Handle in[2] = {Capture(), Capture()};

    const Bytes sysex = SysEx(3000);
    // Exercises running status: 3E 50 and 40 00 carry no status byte and must reach the keyboard
    // as full 0x90 messages, although the real-time byte F8 stands between them.
    const Bytes notes = {0x90, 0x3C, 0x64, 0x3E, 0x50, 0xF8, 0x40, 0x00, 0xB0, 0x07, 0x10};
    // Left pending on purpose, so that the notes for cable 0 are written while the long message is
    // still going out.
    ASSERT_EQ(midi::BeginWrite(out1, sysex.data(), static_cast<ULONG>(sysex.size())), STATUS_PENDING);
    WriteAll(out0, notes);
    while (midi::WriteResult(out1, nullptr) == STATUS_PENDING) Ticks(1);
    EXPECT_EQ(midi::WriteResult(out1, nullptr), STATUS_SUCCESS);
    keyboard->SysEx(0, sysex);
    // Goes to cable 1, which the capture streams do not read, so it is missing from the expected
    // bytes.
    keyboard->SendMidi(1, {0x90, 1, 1});
    keyboard->NoteOn(0, 3, 0x40, 0x7F);
    Ticks(300);  // 3000 bytes at 16 packets a frame take some 70 frames in frame timing

    EXPECT_EQ(keyboard->BytesOnCable(1), sysex);
    EXPECT_EQ(keyboard->BytesOnCable(0), (Bytes{0x90, 0x3C, 0x64, 0x90, 0x3E, 0x50, 0xF8, 0x90, 0x40, 0x00, 0xB0, 0x07, 0x10}));
    const Bytes expected = Concat({sysex, {0x93, 0x40, 0x7F}});
    for (midi::Handle pin : in) {
        const Bytes got = Received(pin);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(got, expected);
    }
    for (midi::Handle pin : {out0, out1, in[0], in[1]}) midi::Close(pin);
}

// The last four rows repeat contexts with a nonzero seed, each with a different one.
INSTANTIATE_TEST_SUITE_P(
    Contexts, CompletionContextTest,
    testing::Values(ContextCase{"InsideCall", CompletionContext::InsideCall, Timing::ZeroLatency, 0},
                    ContextCase{"Dpc", CompletionContext::Dpc, Timing::ZeroLatency, 0},
                    ContextCase{"SystemThread", CompletionContext::SystemThread, Timing::ZeroLatency, 0},
                    ContextCase{"FramesInsideCall", CompletionContext::InsideCall, Timing::Frames, 0},
                    ContextCase{"RandomDpc", CompletionContext::Dpc, Timing::ZeroLatency, 0x5EED1},
                    ContextCase{"RandomSystemThread", CompletionContext::SystemThread, Timing::ZeroLatency, 0x5EED2},
                    ContextCase{"RandomInsideCall", CompletionContext::InsideCall, Timing::ZeroLatency, 0x5EED3},
                    ContextCase{"RandomFrames", CompletionContext::Dpc, Timing::Frames, 0x5EED4}),
    [](const testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvmdtest
