// The virtual Tarsel Keyboard: the firmware behind the descriptors of usb_tarsel_descriptors.h.
//
// OUT: every transfer the host sends is recorded, packet by packet, and decoded per cable into
// MIDI messages by the keyboard's own USB-MIDI 1.0 decoder (FirmwareMidiDecoder); optionally
// the packets are echoed back on IN. IN: what a test (or the simulator) plays, through the API
// (keys, controllers, system exclusive, real-time, any MIDI byte stream, raw packets or raw
// transfer bytes) or a small script with waits in virtual time, is queued as USB-MIDI packets
// and sent in packets of at most the IN endpoint's maximum size. It also tells which
// configuration and alternate setting the host selected and counts its transfers.
//
// Built from any DeviceModelLayout, so the edge-case variants (IN endpoint first, fewer
// endpoints, longer or shorter descriptor sets) attach as a second, configurable device model;
// or from a DeviceDescription, whose descriptor answers may be any bytes, read by read.
// Every method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvsim/usb_bus.h"
#include "kvsim/usb_midi_firmware.h"
#include "kvsim/usb_tarsel_descriptors.h"

namespace kvsim::usb {

// One USB-MIDI event packet in wire order.
using MidiPacket = std::array<uint8_t, 4>;

// The keyboard firmware's packetizer: a MIDI byte stream (running status, system exclusive,
// real-time bytes anywhere) into USB-MIDI 1.0 event packets for one cable. Stray data bytes
// and an F7 outside system exclusive are dropped; a system exclusive cut off by another
// status byte is dropped.
std::vector<MidiPacket> PacketizeMidi(uint8_t cable, const std::vector<uint8_t>& bytes);

class TarselKeyboard final : public UsbDeviceModel {
public:
    explicit TarselKeyboard(const DeviceModelLayout& layout = TarselKeyboardLayout(UsbSpeed::Full));
    explicit TarselKeyboard(const DeviceDescription& description);

    // ---- UsbDeviceModel ----
    const DescriptorSet& Descriptors() const override { return descriptors_; }
    UsbSpeed Speed() const override { return layout_.speed; }
    std::vector<uint8_t> DescriptorAnswer(uint8_t type, uint32_t n) const override;
    bool RefusesBusInterface() const override { return description_.refuseBusInterface; }
    void OnConfigured(uint8_t configurationValue) override;
    void OnInterfaceSelected(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    std::optional<size_t> TakeIn(uint8_t endpoint, uint8_t* buffer, size_t capacity) override;
    bool CanReceive(uint8_t endpoint) override;
    void ReceiveOut(uint8_t endpoint, const uint8_t* data, size_t length) override;
    void OnPipeReset(uint8_t endpoint) override;
    std::optional<LONGLONG> ReleaseDue(LONGLONG now) override;
    bool MayHaveIn(uint8_t endpoint) override;

    const DeviceModelLayout& Layout() const { return layout_; }

    // ---- What the host selected ----
    uint8_t Configuration() const;
    // Alternate setting of interface 0; nullopt while unconfigured.
    std::optional<uint8_t> AlternateSetting() const;

    // ---- What the keyboard received (OUT) ----
    std::vector<MidiMessage> Received() const;
    std::vector<MidiMessage> ReceivedOnCable(uint8_t cable) const;
    std::vector<uint8_t> BytesOnCable(uint8_t cable) const;
    // That stream and where each message ends in it: a long recording without a vector a message.
    void StreamOnCable(uint8_t cable, std::vector<uint8_t>& bytes, std::vector<uint32_t>& ends) const;
    std::vector<MidiPacket> ReceivedPackets() const;
    std::vector<PacketFault> DecoderFaults() const;
    FirmwareMidiDecoder::Counters DecoderCounters() const;
    void ClearReceived();

    // ---- What the keyboard plays (IN) ----
    void NoteOn(uint8_t cable, uint8_t channel, uint8_t note, uint8_t velocity);
    void NoteOff(uint8_t cable, uint8_t channel, uint8_t note, uint8_t velocity = 0);
    void ControlChange(uint8_t cable, uint8_t channel, uint8_t controller, uint8_t value);
    void ProgramChange(uint8_t cable, uint8_t channel, uint8_t program);
    void PitchBend(uint8_t cable, uint8_t channel, uint16_t value);  // 0 .. 16383, 8192 centre
    void SysEx(uint8_t cable, const std::vector<uint8_t>& message);  // F0 ... F7
    void RealTime(uint8_t cable, uint8_t status);                    // F8 ... FF
    void SendMidi(uint8_t cable, const std::vector<uint8_t>& bytes);
    void SendPackets(const std::vector<MidiPacket>& packets);
    // Exactly these bytes in one IN transfer of their own (any length, 0 for a zero-length
    // packet; more than the endpoint's maximum packet is split).
    void SendRaw(const std::vector<uint8_t>& bytes);
    // Plays a script, one command per line ('#' starts a comment; numbers are decimal, byte
    // lists hexadecimal):
    //   note-on C CH N V | note-off C CH N [V] | cc C CH CTRL V | program C CH P
    //   pitch-bend C CH VALUE | sysex C F0 .. F7 | realtime C F8 | midi C 90 3C 64 ...
    //   packet 09 90 3C 64 [...] (whole packets) | raw 09 90 3C (one transfer) | wait MS
    // Commands after a wait are released when the virtual clock reaches their time (the bus
    // runs its frame timer for them). False, with the line in *error, on a malformed line;
    // nothing of the script is played then.
    bool PlayScript(std::string_view script, std::string* error = nullptr);
    // Bytes queued for IN and not yet sent; events of scripts still waiting for their time.
    size_t QueuedInBytes() const;
    size_t ScheduledEvents() const;

    // OUT packets are sent back on IN.
    void SetEcho(bool on);
    // The device has no room: OUT packets are NAKed until released.
    void SetReceiveBlocked(bool blocked);

    struct Counters {
        uint64_t inTransfers = 0;   // IN packets sent (zero-length ones included)
        uint64_t outTransfers = 0;  // OUT transfers received
        uint64_t inBytes = 0;
        uint64_t outBytes = 0;
        uint64_t pipeResets = 0;
    };
    Counters counters() const;

private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        bool raw = false;  // sent as it is, never merged with packets queued after it
    };
    struct Scheduled {
        LONGLONG due;
        std::vector<Chunk> chunks;
    };

    void QueuePacketsLocked(const std::vector<MidiPacket>& packets);
    void QueueRawLocked(const std::vector<uint8_t>& bytes);
    void QueueChunkLocked(const Chunk& chunk);
    void Play(const std::vector<MidiPacket>& packets);

    const DeviceDescription description_;
    const DeviceModelLayout& layout_ = description_.layout;
    const DescriptorSet descriptors_;
    const uint16_t inPacketSize_;

    mutable std::mutex mutex_;
    uint8_t configuration_ = 0;
    std::optional<uint8_t> alternateSetting_;
    std::deque<Chunk> in_;
    std::vector<Scheduled> scheduled_;  // in due-time order
    FirmwareMidiDecoder decoder_;
    std::vector<MidiPacket> receivedPackets_;
    bool echo_ = false;
    bool receiveBlocked_ = false;
    Counters counters_;
};

}  // namespace kvsim::usb
