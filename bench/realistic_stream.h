// The realistic MIDI stream of the benchmarks: 16 MB of channel messages with about 75%
// running status, a system exclusive about every 600 messages, real-time bytes sprinkled
// anywhere (also inside messages); and its USB-MIDI packets on cable 0.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/midi_packetizer.h"

namespace bench {

// Builds one repeatable MIDI stream and its packet form, so that every run measures the same
// input. Stream() generates the bytes from a fixed-seed generator, and Packets() encodes that same
// array with MidiPacketizer. Each keeps its result in a function-local static, so the first call
// bears the cost and later ones return a reference.
inline constexpr size_t kStreamBytes = 16u << 20;
inline constexpr size_t kChunk = 4096;

class Rng {
public:
    uint32_t Next() {
        // A xorshift step maps zero to zero, so the state must start nonzero.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 32);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

inline const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s;
        s.reserve(kStreamBytes + 512);
        Rng rng;
        uint8_t running = 0;
        auto push = [&](uint8_t b) {
            s.push_back(b);
            // About one byte in 40 is followed by a real-time byte, 0xF8 to 0xFF; running stays as
            // it is, since real-time bytes don't affect running status.
            if (rng.Below(40) == 0) s.push_back(static_cast<uint8_t>(0xF8 + rng.Below(8)));
        };
        for (uint32_t message = 0; s.size() < kStreamBytes; ++message) {
            if (message % 600 == 599) {
                push(0xF0);
                for (uint32_t n = 16 + rng.Below(240); n != 0; --n) push(static_cast<uint8_t>(rng.Below(0x80)));
                push(0xF7);
                // System exclusive cancels running status, so the next message must send its
                // status byte.
                running = 0;
                continue;
            }
            if (running == 0 || rng.Below(4) == 0) {
                static const uint8_t kinds[] = {0x90, 0x90, 0x80, 0xB0, 0xE0, 0xC0, 0xD0, 0xA0};
                running = static_cast<uint8_t>(kinds[rng.Below(8)] | rng.Below(16));
                push(running);
            }
            push(static_cast<uint8_t>(rng.Below(0x80)));
            // Program change and channel pressure (0xC0 to 0xDF) take one data byte: 0xC5 is
            // followed by one, 0x93 by two.
            if (running < 0xC0 || running >= 0xE0) push(static_cast<uint8_t>(rng.Below(0x80)));
        }
        // The last message can overshoot the target and is cut wherever 16 MB falls.
        s.resize(kStreamBytes);
        return s;
    }();
    return stream;
}

inline const std::vector<UsbMidiPacket>& Packets() {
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

}  // namespace bench
