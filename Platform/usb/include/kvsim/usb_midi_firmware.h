// The Tarsel Keyboard firmware's receive side: it turns the USB-MIDI 1.0 event packets that
// arrive on its OUT endpoint into complete MIDI messages, one stream per virtual cable. It
// follows the Code Index Number table of the USB-MIDI 1.0 class definition and checks each
// packet against it, so a test sees both what the keyboard would play and every packet that
// breaks the format.
//
// Host-only model code; single-threaded (the bus model calls it under its own lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvsim::usb {

// What a Code Index Number carries.
enum class CinKind : uint8_t {
    Reserved,         // 0x0 miscellaneous function codes, 0x1 cable events
    SystemCommon,     // 0x2 two-byte, 0x3 three-byte system common
    SysExData,        // 0x4 system exclusive starts or continues
    SingleOrSysExEnd, // 0x5 single-byte system common, or system exclusive ends with one byte
    SysExEnd,         // 0x6, 0x7 system exclusive ends with two or three bytes
    Channel,          // 0x8..0xE channel voice messages; the CIN equals the status's high nibble
    SingleByte,       // 0xF one MIDI byte, passed on unparsed
};

struct CinInfo {
    uint8_t length;  // MIDI bytes the packet carries (for reserved CINs: 0, contents unknown)
    CinKind kind;
};

// The class definition's table, indexed by CIN.
extern const std::array<CinInfo, 16> kCinTable;

// One complete MIDI message as the keyboard received it. A system exclusive message is
// reassembled from its packets, F0 to F7 inclusive.
struct MidiMessage {
    uint8_t cable = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const MidiMessage&) const = default;
};

// Why a packet was not taken as the standard asks.
enum class PacketFault : uint8_t {
    None,
    ReservedCin,        // CIN 0x0 or 0x1: ignored
    StatusMismatch,     // channel CIN whose MIDI_0 is not a status byte of that kind, or a
                        // system common CIN with a byte that is not such a message
    BadDataByte,        // a data byte with bit 7 set where the message wants data
    SysExNotStarted,    // continue or end packet with no system exclusive open on the cable
    SysExInterrupted,   // a non-real-time message arrived while a system exclusive was open;
                        // the open one is dropped and the new message is taken
    SysExStartInside,   // F0 while a system exclusive was open: the old one is dropped
};

class FirmwareMidiDecoder {
public:
    // Decodes one four-byte packet in wire order.
    PacketFault Decode(const uint8_t packet[4]);
    // Decodes a transfer: every whole packet in order. A trailing part of a packet is
    // counted in Counters().partialBytes and otherwise ignored.
    void DecodeTransfer(const void* data, size_t length);

    // Every message completed so far, in arrival order over all cables.
    std::vector<MidiMessage> Messages() const;
    std::vector<MidiMessage> MessagesOnCable(uint8_t cable) const;
    // The MIDI byte stream of one cable: the bytes of its messages, in order.
    std::vector<uint8_t> BytesOnCable(uint8_t cable) const;
    // The same stream and where each of its messages ends in it, without a vector a message.
    void StreamOnCable(uint8_t cable, std::vector<uint8_t>& bytes, std::vector<uint32_t>& ends) const;
    size_t MessageCount() const { return recorded_.size(); }
    // True while a system exclusive message is open on the cable.
    bool SysExOpen(uint8_t cable) const { return sysex_[cable & 0x0F].open; }

    struct Counters {
        uint64_t packets = 0;
        uint64_t reserved = 0;
        uint64_t malformed = 0;   // StatusMismatch, BadDataByte, SysExNotStarted
        uint64_t sysexDropped = 0;  // open system exclusive messages cut off by another message
        uint64_t partialBytes = 0;
    };
    const Counters& counters() const { return counters_; }
    // Packets that broke the format, in arrival order (ReservedCin excluded).
    const std::vector<PacketFault>& Faults() const { return faults_; }

    void Reset();

private:
    struct SysExState {
        bool open = false;
        std::vector<uint8_t> bytes;
    };
    PacketFault Fault(PacketFault fault);
    void Emit(uint8_t cable, const uint8_t* bytes, size_t count);
    PacketFault SysExBytes(uint8_t cable, const uint8_t* bytes, size_t count, bool ends);

    std::array<SysExState, 16> sysex_{};
    // The messages, kept compact (a long recording holds hundreds of thousands): their bytes
    // one after the other, and for each where it ends and on which cable.
    struct Recorded {
        uint32_t end;
        uint8_t cable;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Recorded> recorded_;
    template <class Visit>
    void ForEachMessage(Visit visit) const {
        uint32_t begin = 0;
        for (const Recorded& r : recorded_) {
            visit(r.cable, bytes_.data() + begin, size_t(r.end - begin));
            begin = r.end;
        }
    }
    std::vector<PacketFault> faults_;
    Counters counters_;
};

// Number of bytes of the MIDI message that a status byte starts (system exclusive: 0, it runs
// to F7; undefined status bytes: 1).
size_t MidiMessageLength(uint8_t status);

}  // namespace kvsim::usb
