// UnitProbe, the view tests and the simulator read a unit through: each reading follows what the
// unit does, comes from the unit it names, and is taken under the lock the driver guards that
// field with.
#include <functional>
#include <mutex>
#include <thread>

#include "midi_test.h"
#include "unit_probe.h"

namespace kvmdtest {
namespace {

using kvmd::UnitProbe;

// `count` note-ons, three bytes and one USB-MIDI packet each.
Bytes Notes(int count) {
    Bytes out;
    for (int n = 0; n < count; ++n) out.insert(out.end(), {0x90, static_cast<uint8_t>(n & 0x7F), 1});
    return out;
}

// The spin locks the calling thread acquires while `read` runs, in order.
std::vector<const void*> LocksTakenBy(const std::function<void()>& read) {
    std::mutex mutex;
    std::vector<const void*> taken;
    const std::thread::id reader = std::this_thread::get_id();
    Machine::SetKernelCallHook([&](const char* call, const void* object) {
        if (std::this_thread::get_id() != reader || std::strcmp(call, "KeAcquireSpinLockRaiseToDpc") != 0) return;
        std::lock_guard lock(mutex);
        taken.push_back(object);
    });
    read();
    Machine::SetKernelCallHook({});
    return taken;
}

TEST_F(MidiTest, ProbeReadingsFollowTheUnit) {
    auto keyboard = Plug(1);
    const UnitProbe unit = UnitProbe::OfUnit(0);
    ASSERT_TRUE(unit.Exists());
    EXPECT_EQ(unit.UnitState(), Running);
    EXPECT_EQ(unit.References(), 1) << "the unit's own reference";
    EXPECT_TRUE(unit.RecoveryTimerArmed());
    EXPECT_TRUE(unit.WorkerRunning());
    EXPECT_EQ(unit.Reader().inFlight, 1) << "the reader keeps one read outstanding";
    EXPECT_EQ(unit.Writer().inFlight, 0);
    EXPECT_EQ(unit.PacketsQueued(), 0);
    EXPECT_EQ(unit.PacketRoom(), 10240);
    EXPECT_EQ(unit.FineClockUsers(), 0);

    // Two render streams on the second OUT port and one capture stream.
    const midi::Handle a = Render("MidiOut1-2");
    const midi::Handle b = Render("MidiOut1-2");
    const midi::Handle in = Capture();
    EXPECT_EQ(unit.RenderOpens(0), 0);
    EXPECT_EQ(unit.RenderOpens(1), 2);
    EXPECT_EQ(unit.CaptureOpens(), 1);
    EXPECT_TRUE(unit.CaptureQueuesListed());
    EXPECT_EQ(unit.FineClockUsers(), 3);

    // The keyboard holds its OUT endpoint: one transfer of 16 packets in flight, the rest queued.
    bus->Port(1).HoldOut(kTarselOutEndpoint, true);
    WriteAll(a, Notes(100));
    EXPECT_EQ(unit.WriterState(), OutRunning);
    EXPECT_EQ(unit.Writer().inFlight, 1);
    EXPECT_TRUE(unit.Writer().slotBusy);
    EXPECT_EQ(unit.PacketsQueued(), 100 - 16);
    EXPECT_EQ(unit.PacketRoom(), 10240 - (100 - 16));
    bus->Port(1).HoldOut(kTarselOutEndpoint, false);
    Ticks(10);
    EXPECT_EQ(unit.PacketsQueued(), 0);
    EXPECT_EQ(unit.Writer().inFlight, 0);

    // A stalled read halts the reader alone, and the recovery timer counts its ticks.
    bus->Port(1).Stall(kTarselInEndpoint);
    keyboard->NoteOn(0, 0, 1, 1);
    Machine::Settle();
    EXPECT_TRUE(unit.Reader().halted);
    EXPECT_EQ(unit.Reader().haltTicks, 0);
    EXPECT_FALSE(unit.Writer().halted);
    Ticks(10);
    EXPECT_EQ(unit.Reader().haltTicks, 10);
    EXPECT_EQ(unit.Writer().haltTicks, 0);

    for (midi::Handle pin : {a, b, in}) midi::Close(pin);
    EXPECT_EQ(unit.RenderOpens(1), 0);
    EXPECT_EQ(unit.CaptureOpens(), 0);
    EXPECT_FALSE(unit.CaptureQueuesListed());
    EXPECT_EQ(unit.FineClockUsers(), 0);
}

TEST_F(MidiTest, EachProbeReadsTheUnitItNames) {
    Plug(1);
    Plug(3);
    EXPECT_EQ(UnitProbe::UnitOfPdo(bus->Port(1).Pdo()), 0);
    EXPECT_EQ(UnitProbe::UnitOfPdo(bus->Port(3).Pdo()), 1);
    EXPECT_EQ(UnitProbe::UnitOfPdo(bus->Port(2).Pdo()), -1) << "nothing on port 2";
    EXPECT_FALSE(UnitProbe::OfUnit(2).Exists());
    const UnitProbe first = UnitProbe::OfUnit(0);
    const UnitProbe second = UnitProbe::OfUnit(1);
    ASSERT_TRUE(first.Exists());
    ASSERT_TRUE(second.Exists());
    EXPECT_EQ(first.ControlNumber(), 1);
    EXPECT_EQ(second.ControlNumber(), 2);

    const midi::Handle pin = OpenPin("MidiOut1-1", midi::Direction::Render, KSSTATE_RUN, 1);
    EXPECT_EQ(second.RenderOpens(0), 1);
    EXPECT_EQ(first.RenderOpens(0), 0);
    EXPECT_EQ(second.FineClockUsers(), 1);
    EXPECT_EQ(first.FineClockUsers(), 0);
    midi::Close(pin);
}

TEST_F(MidiTest, ProbeReadingsTakeTheLockTheDriverGuardsTheFieldWith) {
    Plug(1);
    const UnitProbe unit = UnitProbe::OfUnit(0);
    ASSERT_TRUE(unit.Exists());
    const void* writer = WriterLock(unit.WriterRecord());
    const void* reader = ReaderLock(unit.ReaderRecord());
    const void* clock = unit.FineClockLock();
    struct Reading {
        const char* name;
        std::function<void()> read;
        const void* lock;
    };
    const Reading readings[] = {
        {"Writer", [&] { unit.Writer(); }, writer},
        {"WriterState", [&] { unit.WriterState(); }, writer},
        {"PacketsQueued", [&] { unit.PacketsQueued(); }, writer},
        {"PacketRoom", [&] { unit.PacketRoom(); }, writer},
        {"RenderOpens", [&] { unit.RenderOpens(1); }, writer},
        {"Reader", [&] { unit.Reader(); }, reader},
        {"CaptureOpens", [&] { unit.CaptureOpens(); }, reader},
        {"CaptureQueuesListed", [&] { unit.CaptureQueuesListed(); }, reader},
        {"FineClockUsers", [&] { unit.FineClockUsers(); }, clock},
    };
    for (const Reading& r : readings) EXPECT_EQ(LocksTakenBy(r.read), std::vector<const void*>{r.lock}) << r.name;
}

}  // namespace
}  // namespace kvmdtest
