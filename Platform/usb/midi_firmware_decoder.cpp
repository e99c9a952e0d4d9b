// The keyboard firmware's USB-MIDI 1.0 receive side. Written from the class definition's
// Code Index Number table; it shares nothing with the driver's codec, so a test that checks
// the driver's packets against it compares two independent readings of the standard.
#include "kvsim/usb_midi_firmware.h"

namespace kvsim::usb {

const std::array<CinInfo, 16> kCinTable = {{
    {0, CinKind::Reserved},          // 0x0 miscellaneous function codes
    {0, CinKind::Reserved},          // 0x1 cable events
    {2, CinKind::SystemCommon},      // 0x2 two-byte system common (F1, F3)
    {3, CinKind::SystemCommon},      // 0x3 three-byte system common (F2)
    {3, CinKind::SysExData},         // 0x4 system exclusive starts or continues
    {1, CinKind::SingleOrSysExEnd},  // 0x5 single-byte system common, or SysEx end with 1 byte
    {2, CinKind::SysExEnd},          // 0x6 system exclusive ends with two bytes
    {3, CinKind::SysExEnd},          // 0x7 system exclusive ends with three bytes
    {3, CinKind::Channel},           // 0x8 note off
    {3, CinKind::Channel},           // 0x9 note on
    {3, CinKind::Channel},           // 0xA polyphonic key pressure
    {3, CinKind::Channel},           // 0xB control change
    {2, CinKind::Channel},           // 0xC program change
    {2, CinKind::Channel},           // 0xD channel pressure
    {3, CinKind::Channel},           // 0xE pitch bend
    {1, CinKind::SingleByte},        // 0xF single byte
}};

namespace {

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;

bool IsData(uint8_t b) { return b < 0x80; }

bool AllData(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!IsData(bytes[i])) return false;
    }
    return true;
}

}  // namespace

size_t MidiMessageLength(uint8_t status) {
    if (status < 0x80) return 0;
    if (status < 0xF0) return kCinTable[status >> 4].length;
    switch (status) {
    case 0xF0: return 0;
    case 0xF1: case 0xF3: return 2;
    case 0xF2: return 3;
    default: return 1;
    }
}

PacketFault FirmwareMidiDecoder::Fault(PacketFault fault) {
    faults_.push_back(fault);
    if (fault == PacketFault::StatusMismatch || fault == PacketFault::BadDataByte ||
        fault == PacketFault::SysExNotStarted) {
        ++counters_.malformed;
    }
    return fault;
}

void FirmwareMidiDecoder::Emit(uint8_t cable, const uint8_t* bytes, size_t count) {
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    recorded_.push_back(Recorded{uint32_t(bytes_.size()), cable});
}

// Appends system exclusive bytes to the cable's open message (opening it on F0); on the end
// packet the message is complete. The caller has checked the packet's shape.
PacketFault FirmwareMidiDecoder::SysExBytes(uint8_t cable, const uint8_t* bytes, size_t count,
                                            bool ends) {
    SysExState& state = sysex_[cable];
    PacketFault result = PacketFault::None;
    if (bytes[0] == kSysExStart) {
        if (state.open) {
            ++counters_.sysexDropped;
            result = Fault(PacketFault::SysExStartInside);
        }
        state.open = true;
        state.bytes.clear();
    } else if (!state.open) {
        return Fault(PacketFault::SysExNotStarted);
    }
    state.bytes.insert(state.bytes.end(), bytes, bytes + count);
    if (ends) {
        Emit(cable, state.bytes.data(), state.bytes.size());
        state.open = false;
        state.bytes.clear();
    }
    return result;
}

PacketFault FirmwareMidiDecoder::Decode(const uint8_t packet[4]) {
    ++counters_.packets;
    const uint8_t cable = packet[0] >> 4;
    const uint8_t cin = packet[0] & 0x0F;
    const uint8_t* midi = packet + 1;
    const CinInfo info = kCinTable[cin];
    SysExState& sysex = sysex_[cable];

    // A complete non-real-time message cuts off an open system exclusive on its cable.
    auto takeMessage = [&]() {
        PacketFault result = PacketFault::None;
        if (sysex.open) {
            sysex.open = false;
            sysex.bytes.clear();
            ++counters_.sysexDropped;
            result = Fault(PacketFault::SysExInterrupted);
        }
        Emit(cable, midi, info.length);
        return result;
    };

    switch (info.kind) {
    case CinKind::Reserved:
        ++counters_.reserved;
        return PacketFault::ReservedCin;

    case CinKind::Channel:
        if ((midi[0] >> 4) != cin) return Fault(PacketFault::StatusMismatch);
        if (!AllData(midi + 1, info.length - 1u)) return Fault(PacketFault::BadDataByte);
        return takeMessage();

    case CinKind::SystemCommon:
        if (MidiMessageLength(midi[0]) != info.length || midi[0] < 0xF1 || midi[0] > 0xF3) {
            return Fault(PacketFault::StatusMismatch);
        }
        if (!AllData(midi + 1, info.length - 1u)) return Fault(PacketFault::BadDataByte);
        return takeMessage();

    case CinKind::SysExData:
        if (!AllData(midi + 1, 2) || (midi[0] != kSysExStart && !IsData(midi[0]))) {
            return Fault(PacketFault::BadDataByte);
        }
        return SysExBytes(cable, midi, 3, false);

    case CinKind::SingleOrSysExEnd:
        if (midi[0] == kSysExEnd) return SysExBytes(cable, midi, 1, true);
        if (midi[0] >= 0xF4 && midi[0] <= 0xF6) return takeMessage();
        return Fault(PacketFault::StatusMismatch);

    case CinKind::SysExEnd: {
        const size_t last = info.length - 1u;
        if (midi[last] != kSysExEnd) return Fault(PacketFault::StatusMismatch);
        if (!AllData(midi + 1, last - 1) || (midi[0] != kSysExStart && !IsData(midi[0]))) {
            return Fault(PacketFault::BadDataByte);
        }
        return SysExBytes(cable, midi, info.length, true);
    }

    case CinKind::SingleByte:
        // Passed on as it is; real-time bytes may stand inside a system exclusive.
        Emit(cable, midi, 1);
        return PacketFault::None;
    }
    return PacketFault::None;
}

void FirmwareMidiDecoder::DecodeTransfer(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t offset = 0;
    for (; offset + 4 <= length; offset += 4) Decode(bytes + offset);
    counters_.partialBytes += length - offset;
}

std::vector<MidiMessage> FirmwareMidiDecoder::Messages() const {
    std::vector<MidiMessage> result;
    result.reserve(recorded_.size());
    ForEachMessage([&](uint8_t cable, const uint8_t* bytes, size_t count) {
        result.push_back(MidiMessage{cable, std::vector<uint8_t>(bytes, bytes + count)});
    });
    return result;
}

std::vector<MidiMessage> FirmwareMidiDecoder::MessagesOnCable(uint8_t cable) const {
    std::vector<MidiMessage> result;
    ForEachMessage([&](uint8_t on, const uint8_t* bytes, size_t count) {
        if (on == cable) result.push_back(MidiMessage{cable, std::vector<uint8_t>(bytes, bytes + count)});
    });
    return result;
}

std::vector<uint8_t> FirmwareMidiDecoder::BytesOnCable(uint8_t cable) const {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> ends;
    StreamOnCable(cable, bytes, ends);
    return bytes;
}

void FirmwareMidiDecoder::StreamOnCable(uint8_t cable, std::vector<uint8_t>& bytes, std::vector<uint32_t>& ends) const {
    bytes.clear();
    ends.clear();
    ForEachMessage([&](uint8_t on, const uint8_t* data, size_t count) {
        if (on != cable) return;
        bytes.insert(bytes.end(), data, data + count);
        ends.push_back(uint32_t(bytes.size()));
    });
}

void FirmwareMidiDecoder::Reset() {
    sysex_ = {};
    bytes_.clear();
    recorded_.clear();
    faults_.clear();
    counters_ = {};
}

}  // namespace kvsim::usb
