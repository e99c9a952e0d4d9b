// Helpers shared by the codec tests: hex notation for bytes and packets, and sinks that
// record what the decoder and the packetizer put.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/midi_depacketizer.h"
#include "codec/midi_packetizer.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// "90 3C 64" -> {0x90, 0x3C, 0x64}.
inline Bytes Hex(std::string_view text) {
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        value = (value << 4) | static_cast<unsigned>(v);
        if (++nibbles == 2) {
            out.push_back(static_cast<uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

// Packets written as their wire bytes: "09 90 3C 64 09 90 3E 64" -> two packets.
inline std::vector<UsbMidiPacket> PacketsHex(std::string_view text) {
    const Bytes bytes = Hex(text);
    std::vector<UsbMidiPacket> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(UsbMidiPacket::FromWire(&bytes[i]));
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<UsbMidiPacket>& packets) {
    std::string s;
    for (const UsbMidiPacket& p : packets) {
        uint8_t wire[4];
        p.ToWire(wire);
        if (!s.empty()) s += " | ";
        s += ToHex(Bytes(wire, wire + 4));
    }
    return s;
}

class RecordingByteSink final : public MidiByteSink {
public:
    VOID PutByte(UCHAR Byte) override { bytes.push_back(Byte); }
    Bytes bytes;
};

// Records packets; HasRoom answers true for the first `roomAnswers` questions (all when < 0).
class RecordingPacketSink final : public PacketSink {
public:
    VOID PutPacket(UsbMidiPacket Packet) override { packets.push_back(Packet); }
    BOOLEAN HasRoom() override {
        ++hasRoomCalls;
        if (roomAnswers < 0) return TRUE;
        if (roomAnswers == 0) return FALSE;
        --roomAnswers;
        return TRUE;
    }
    std::vector<UsbMidiPacket> packets;
    long roomAnswers = -1;
    long hasRoomCalls = 0;
};

// Decodes packets one after another into one byte stream.
inline Bytes DecodeAll(const std::vector<UsbMidiPacket>& packets) {
    RecordingByteSink sink;
    for (const UsbMidiPacket& p : packets) MidiDepacketizer::Decode(p, sink);
    return sink.bytes;
}

}  // namespace codec_test
