// The MIDI scenario fixture: KVMD420 loaded, keyboards plugged into the simulated bus, and
// MIDI applications on the port class's application side that open the unit's subdevices,
// write and receive bytes. What a test reads of a unit's record goes through its UnitProbe.
#pragma once

#include <ks.h>

#include <string>
#include <vector>

#include "core/device_context.h"
#include "driver_test.h"
#include "kvsim/midi_apps.h"
#include "kvsim/pool.h"
#include "unit_probe.h"

namespace kvmdtest {

namespace midi = kvsim::midi;
using kvsim::Machine;
using kvsim::usb::kTarselInEndpoint;
using kvsim::usb::kTarselOutEndpoint;
using Bytes = std::vector<uint8_t>;
using kvmd::EngineReading;
using kvmd::UnitProbe;

class MidiTest : public DriverTest {
protected:
    // A pin of `subdevice` on `unit`, moved to `state`.
    static midi::Handle OpenPin(const std::string& subdevice, midi::Direction direction, KSSTATE state = KSSTATE_RUN,
                                size_t unit = 0) {
        midi::Handle pin = 0;
        EXPECT_EQ(midi::Open(unit, subdevice, direction, &pin), STATUS_SUCCESS) << subdevice;
        if (pin != 0 && state != KSSTATE_STOP) {
            EXPECT_EQ(midi::SetState(pin, state), STATUS_SUCCESS);
        }
        return pin;
    }
    static midi::Handle Render(const std::string& subdevice) { return OpenPin(subdevice, midi::Direction::Render); }
    static midi::Handle Capture() { return OpenPin("MidiIn1-1", midi::Direction::Capture); }

    // Writes every byte, letting virtual time pass as a blocked application would.
    static void WriteAll(midi::Handle pin, const Bytes& bytes, LONGLONG timeout = midi::kDefaultWriteTimeout) {
        ULONG taken = 0;
        EXPECT_EQ(midi::Write(pin, bytes.data(), static_cast<ULONG>(bytes.size()), &taken, timeout), STATUS_SUCCESS);
        EXPECT_EQ(taken, bytes.size());
    }
    // What arrived on a capture pin since the last call.
    static Bytes Received(midi::Handle pin) {
        Machine::Settle();
        std::vector<midi::TimedByte> timed;
        EXPECT_EQ(midi::Receive(pin, &timed), STATUS_SUCCESS);
        Bytes out;
        for (const midi::TimedByte& b : timed) out.push_back(b.byte);
        return out;
    }
    // Lets `ticks` clock ticks pass (frames of the bus run on them).
    static void Ticks(int ticks) { Machine::AdvanceTicks(ticks); }

    // The unit carries traffic both ways: a note written on `out` is all the keyboard records on
    // cable 0 (its record empty before), and a note the keyboard plays is all `in` receives.
    static void ExpectNoteEachWay(TarselKeyboard& keyboard, midi::Handle out, midi::Handle in, uint8_t written,
                                  uint8_t played) {
        WriteAll(out, {0x90, written, written});
        keyboard.NoteOn(0, 0, played, played);
        Ticks(1);
        EXPECT_EQ(keyboard.BytesOnCable(0), Bytes({0x90, written, written}));
        EXPECT_EQ(Received(in), Bytes({0x90, played, played}));
    }

    // The unit index of the adapter device on `port`'s keyboard, or -1.
    int UnitOfPort(int port) const { return UnitProbe::UnitOfPdo(bus->Port(port).Pdo()); }

    // The view of the port class's unit `unit` (empty when there is none).
    static UnitProbe Unit(size_t unit = 0) { return UnitProbe::OfUnit(unit); }
};

// A MidiTest whose every case starts with one keyboard plugged into port 1 and its unit up.
class OneUnitTest : public MidiTest {
protected:
    void SetUp() override {
        MidiTest::SetUp();
        keyboard = Plug(1);
        unit = Unit();
        ASSERT_TRUE(unit.Exists());
    }

    std::shared_ptr<TarselKeyboard> keyboard;
    UnitProbe unit;
};

// The keyboard's packetizer and decoder agree with the driver's on whole messages: the MIDI
// bytes of `messages` as one stream.
inline Bytes Concat(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
    return out;
}

// A system exclusive message of `length` bytes in all, F0 and F7 included, with data bytes
// that count up.
inline Bytes SysEx(size_t length) {
    Bytes out{0xF0};
    for (size_t i = 0; out.size() + 1 < length; ++i) out.push_back(static_cast<uint8_t>(i & 0x7F));
    out.push_back(0xF7);
    return out;
}

}  // namespace kvmdtest
