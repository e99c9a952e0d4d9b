// The Tarsel Keyboard's firmware model: the OUT recorder and decoder, the IN queue that the
// play API and scripts fill, and the firmware's own MIDI-to-packet encoder.
#include "kvsim/usb_keyboard.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace kvsim::usb {

namespace {

// Interrupt time counts in units of 100 ns, so 10000 of them make one millisecond.
constexpr LONGLONG kMillisecond = 10000;

// Takes the largest IN packet size over all settings, so one chunk size serves whichever setting
// is selected. When no IN endpoint gives a size it falls back to the speed's default, so the
// result is not zero; QueueRawLocked needs that, because it steps through its bytes by this
// amount.
uint16_t LargestInPacket(const DeviceModelLayout& layout) {
    uint16_t size = 0;
    for (const InterfaceSettingLayout& s : layout.settings)
        for (const EndpointLayout& e : s.endpoints)
            if (e.address & USB_ENDPOINT_DIRECTION_MASK) size = std::max(size, e.maxPacketSize);
    return size ? size : MaxPacketFor(layout.speed);
}

// The first byte holds the cable in its high nibble and the CIN in its low one: cable 2 with CIN
// 0x9 gives 0x29. Only the cable is masked, so the CIN must already fit in four bits. Bytes the
// message does not use stay zero.
MidiPacket Packet(uint8_t cable, uint8_t cin, uint8_t a, uint8_t b = 0, uint8_t c = 0) {
    return {static_cast<uint8_t>((cable & 0x0F) << 4 | cin), a, b, c};
}

// The message must not be empty. A channel status gives its own high nibble as the CIN (0x93 gives
// 0x9), while system common messages are told apart by length: three bytes give 0x3, two give 0x2,
// one gives 0x5.
MidiPacket MessagePacket(uint8_t cable, const std::vector<uint8_t>& m) {
    const uint8_t s = m[0];
    uint8_t cin = static_cast<uint8_t>(s >> 4);
    if (s >= 0xF0) cin = m.size() == 3 ? 0x3 : m.size() == 2 ? 0x2 : 0x5;
    return Packet(cable, cin, s, m.size() > 1 ? m[1] : 0, m.size() > 2 ? m[2] : 0);
}

}  // namespace

// Walks the bytes as a state machine: an open system exclusive, a message being collected, and the
// running status. All of it is local, so nothing carries over between calls: a message split over
// two calls is not joined, and one still incomplete at the end gives no packet.
std::vector<MidiPacket> PacketizeMidi(uint8_t cable, const std::vector<uint8_t>& bytes) {
    std::vector<MidiPacket> out;
    uint8_t running = 0;
    std::vector<uint8_t> message;
    bool sysex = false;
    std::vector<uint8_t> sysexBytes;
    for (uint8_t b : bytes) {
        // Tested before anything else so that the state stays untouched: 90 3C F8 40 gives the F8
        // packet first and then the whole note 90 3C 40.
        if (b >= 0xF8) {  // real-time: one packet, even inside a system exclusive
            out.push_back(Packet(cable, 0xF, b));
            continue;
        }
        if (sysex) {
            if (b == 0xF7) {
                sysexBytes.push_back(b);
                // At most two bytes are waiting here, since three are sent at once, so n is 1 to 3
                // and the CIN 0x5 to 0x7. F0 01 02 03 F7 goes out as F0 01 02 with CIN 0x4, then
                // 03 F7 with CIN 0x6.
                const auto n = sysexBytes.size();
                out.push_back(Packet(cable, static_cast<uint8_t>(0x4 + n), sysexBytes[0], n > 1 ? sysexBytes[1] : 0,
                                     n > 2 ? sysexBytes[2] : 0));
                sysex = false;
                sysexBytes.clear();
                continue;
            }
            if (b < 0x80) {
                sysexBytes.push_back(b);
                if (sysexBytes.size() == 3) {
                    out.push_back(Packet(cable, 0x4, sysexBytes[0], sysexBytes[1], sysexBytes[2]));
                    sysexBytes.clear();
                }
                continue;
            }
            // Only bytes still waiting are discarded; packets already in the output stay there.
            // The status byte itself is then handled below as the start of something new, which
            // may be another F0.
            sysex = false;  // cut off by a status byte: dropped
            sysexBytes.clear();
        }
        if (b == 0xF0) {
            sysex = true;
            sysexBytes = {b};
            message.clear();
            running = 0;
            continue;
        }
        if (b & 0x80) {
            message = {b};
            // A channel status is remembered for running status, and a system common one cancels
            // it. Either way the new status replaces a message that was still incomplete.
            running = b < 0xF0 ? b : 0;
        } else if (!message.empty()) {
            message.push_back(b);
        } else if (running) {
            // Running status: after 90 3C 40, the bytes 3E 40 become a second message, 90 3E 40.
            message = {running, b};
        } else {
            continue;  // stray data byte
        }
        const size_t need = MidiMessageLength(message[0]);
        // An F7 with no system exclusive open is discarded here, before the length test could send
        // it as a message.
        if (message[0] == 0xF7) {
            message.clear();
        } else if (message.size() >= need) {
            out.push_back(MessagePacket(cable, message));
            message.clear();
        }
    }
    return out;
}

TarselKeyboard::TarselKeyboard(const DeviceModelLayout& layout) : TarselKeyboard(DeviceDescription{layout, {}, {}, false}) {}

TarselKeyboard::TarselKeyboard(const DeviceDescription& description)
    : description_(description),
      descriptors_(BuildDescriptors(description.layout)),
      inPacketSize_(LargestInPacket(description.layout)) {}

std::vector<uint8_t> TarselKeyboard::DescriptorAnswer(uint8_t type, uint32_t n) const {
    if (type == USB_DEVICE_DESCRIPTOR_TYPE && !description_.deviceAnswer.empty()) return description_.deviceAnswer;
    const auto& answers = description_.configurationAnswers;
    // The last answer repeats: with two answers, read 0 gets the first and reads 1, 2 and later
    // get the second.
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && !answers.empty()) return answers[std::min<size_t>(n, answers.size() - 1)];
    return UsbDeviceModel::DescriptorAnswer(type, n);
}

void TarselKeyboard::OnConfigured(uint8_t configurationValue) {
    std::lock_guard lock(mutex_);
    configuration_ = configurationValue;
    // No setting is known after a configuration change until interface 0 is selected again.
    alternateSetting_.reset();
}

void TarselKeyboard::OnInterfaceSelected(uint8_t interfaceNumber, uint8_t alternateSetting) {
    std::lock_guard lock(mutex_);
    if (interfaceNumber == 0) alternateSetting_ = alternateSetting;
}

// Hands out bytes from one chunk at most, so chunk boundaries become transfer boundaries. No value
// means nothing is queued, whereas 0 can be a real zero-length transfer from an empty raw chunk.
// What does not fit stays at the front for the next call.
std::optional<size_t> TarselKeyboard::TakeIn(uint8_t, uint8_t* buffer, size_t capacity) {
    std::lock_guard lock(mutex_);
    if (in_.empty()) return std::nullopt;
    Chunk& front = in_.front();
    // Packets go whole; raw bytes as they come.
    size_t n = std::min(front.bytes.size(), capacity);
    // With 64 bytes of packets queued and room for 30, 28 are taken and 36 remain; a raw chunk
    // would give all 30.
    if (!front.raw) n -= n % 4;
    std::copy_n(front.bytes.begin(), n, buffer);
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<ptrdiff_t>(n));
    if (front.bytes.empty()) in_.pop_front();
    ++counters_.inTransfers;
    counters_.inBytes += n;
    return n;
}

bool TarselKeyboard::MayHaveIn(uint8_t) {
    std::lock_guard lock(mutex_);
    return !in_.empty();
}

bool TarselKeyboard::CanReceive(uint8_t) {
    std::lock_guard lock(mutex_);
    return !receiveBlocked_;
}

void TarselKeyboard::ReceiveOut(uint8_t, const uint8_t* data, size_t length) {
    bool echoed = false;
    {
        std::lock_guard lock(mutex_);
        ++counters_.outTransfers;
        counters_.outBytes += length;
        decoder_.DecodeTransfer(data, length);
        std::vector<MidiPacket> packets;
        // Leaves out a trailing part of a packet, as the decoder does: 10 bytes give two packets.
        // Packets the decoder faults are still recorded, and echoed when echo is on.
        for (size_t i = 0; i + 4 <= length; i += 4) packets.push_back({data[i], data[i + 1], data[i + 2], data[i + 3]});
        receivedPackets_.insert(receivedPackets_.end(), packets.begin(), packets.end());
        if (echo_ && !packets.empty()) {
            QueuePacketsLocked(packets);
            echoed = true;
        }
    }
    // Called once the lock is released, so that work it leads to can enter TakeIn without this
    // thread still holding the mutex. The other senders keep the same order.
    if (echoed) NotifyHost();
}

void TarselKeyboard::OnPipeReset(uint8_t) {
    std::lock_guard lock(mutex_);
    ++counters_.pipeResets;
}

// Relies on scheduled_ being sorted by due time: it queues entries from the front until one lies
// in the future, then erases them together. The result is the next due time, or no value when
// nothing is left to wait for.
std::optional<LONGLONG> TarselKeyboard::ReleaseDue(LONGLONG now) {
    std::lock_guard lock(mutex_);
    auto it = scheduled_.begin();
    for (; it != scheduled_.end() && it->due <= now; ++it)
        for (const Chunk& c : it->chunks) QueueChunkLocked(c);
    scheduled_.erase(scheduled_.begin(), it);
    if (scheduled_.empty()) return std::nullopt;
    return scheduled_.front().due;
}

uint8_t TarselKeyboard::Configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::optional<uint8_t> TarselKeyboard::AlternateSetting() const {
    std::lock_guard lock(mutex_);
    return alternateSetting_;
}

std::vector<MidiMessage> TarselKeyboard::Received() const {
    std::lock_guard lock(mutex_);
    return decoder_.Messages();
}

std::vector<MidiMessage> TarselKeyboard::ReceivedOnCable(uint8_t cable) const {
    std::lock_guard lock(mutex_);
    return decoder_.MessagesOnCable(cable);
}

std::vector<uint8_t> TarselKeyboard::BytesOnCable(uint8_t cable) const {
    std::lock_guard lock(mutex_);
    return decoder_.BytesOnCable(cable);
}

void TarselKeyboard::StreamOnCable(uint8_t cable, std::vector<uint8_t>& bytes, std::vector<uint32_t>& ends) const {
    std::lock_guard lock(mutex_);
    decoder_.StreamOnCable(cable, bytes, ends);
}

std::vector<MidiPacket> TarselKeyboard::ReceivedPackets() const {
    std::lock_guard lock(mutex_);
    return receivedPackets_;
}

std::vector<PacketFault> TarselKeyboard::DecoderFaults() const {
    std::lock_guard lock(mutex_);
    return decoder_.Faults();
}

FirmwareMidiDecoder::Counters TarselKeyboard::DecoderCounters() const {
    std::lock_guard lock(mutex_);
    return decoder_.counters();
}

// Clears what was received, but not the transfer counters or the IN queue.
void TarselKeyboard::ClearReceived() {
    std::lock_guard lock(mutex_);
    decoder_.Reset();
    receivedPackets_.clear();
}

// The caller must hold the mutex. Packets fill the last chunk up to the packet size, so with 64
// bytes, 17 packets make chunks of 64 and 4, and separate calls can share a chunk. A raw chunk is
// not extended, which keeps its boundaries as sent.
void TarselKeyboard::QueuePacketsLocked(const std::vector<MidiPacket>& packets) {
    for (const MidiPacket& p : packets) {
        if (in_.empty() || in_.back().raw || in_.back().bytes.size() + 4 > inPacketSize_) in_.push_back({});
        in_.back().bytes.insert(in_.back().bytes.end(), p.begin(), p.end());
    }
}

void TarselKeyboard::QueueRawLocked(const std::vector<uint8_t>& bytes) {
    // Without this case the loop would queue nothing; the empty chunk is what lets TakeIn return a
    // zero-length transfer.
    if (bytes.empty()) {
        in_.push_back({{}, true});
        return;
    }
    // With a packet size of 64, 150 bytes become chunks of 64, 64 and 22.
    for (size_t i = 0; i < bytes.size(); i += inPacketSize_) {
        const size_t n = std::min<size_t>(inPacketSize_, bytes.size() - i);
        in_.push_back({std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(i),
                                            bytes.begin() + static_cast<ptrdiff_t>(i + n)),
                       true});
    }
}

void TarselKeyboard::QueueChunkLocked(const Chunk& chunk) {
    if (chunk.raw) {
        QueueRawLocked(chunk.bytes);
        return;
    }
    // Scheduled chunks can be longer than a USB packet, so they are taken apart and queued again,
    // which splits them to size and merges them with packets already waiting.
    std::vector<MidiPacket> packets;
    for (size_t i = 0; i + 4 <= chunk.bytes.size(); i += 4)
        packets.push_back({chunk.bytes[i], chunk.bytes[i + 1], chunk.bytes[i + 2], chunk.bytes[i + 3]});
    QueuePacketsLocked(packets);
}

void TarselKeyboard::Play(const std::vector<MidiPacket>& packets) {
    {
        std::lock_guard lock(mutex_);
        QueuePacketsLocked(packets);
    }
    NotifyHost();
}

// Out-of-range arguments are masked, not refused: note 130 becomes 2. A velocity of 0 is sent as
// it is, which MIDI receivers treat as a note-off.
void TarselKeyboard::NoteOn(uint8_t cable, uint8_t channel, uint8_t note, uint8_t velocity) {
    SendMidi(cable, {static_cast<uint8_t>(0x90 | (channel & 0x0F)), static_cast<uint8_t>(note & 0x7F),
                     static_cast<uint8_t>(velocity & 0x7F)});
}

void TarselKeyboard::NoteOff(uint8_t cable, uint8_t channel, uint8_t note, uint8_t velocity) {
    SendMidi(cable, {static_cast<uint8_t>(0x80 | (channel & 0x0F)), static_cast<uint8_t>(note & 0x7F),
                     static_cast<uint8_t>(velocity & 0x7F)});
}

void TarselKeyboard::ControlChange(uint8_t cable, uint8_t channel, uint8_t controller, uint8_t value) {
    SendMidi(cable, {static_cast<uint8_t>(0xB0 | (channel & 0x0F)), static_cast<uint8_t>(controller & 0x7F),
                     static_cast<uint8_t>(value & 0x7F)});
}

void TarselKeyboard::ProgramChange(uint8_t cable, uint8_t channel, uint8_t program) {
    SendMidi(cable, {static_cast<uint8_t>(0xC0 | (channel & 0x0F)), static_cast<uint8_t>(program & 0x7F)});
}

// The value has 14 bits, low seven first: the centre, 8192, is sent as 00 40. Higher bits are
// lost, so 16384 is sent as 0.
void TarselKeyboard::PitchBend(uint8_t cable, uint8_t channel, uint16_t value) {
    SendMidi(cable, {static_cast<uint8_t>(0xE0 | (channel & 0x0F)), static_cast<uint8_t>(value & 0x7F),
                     static_cast<uint8_t>((value >> 7) & 0x7F)});
}

// The message must bring its own F0 and F7; nothing adds them.
void TarselKeyboard::SysEx(uint8_t cable, const std::vector<uint8_t>& message) { SendMidi(cable, message); }

void TarselKeyboard::RealTime(uint8_t cable, uint8_t status) { SendMidi(cable, {status}); }

void TarselKeyboard::SendMidi(uint8_t cable, const std::vector<uint8_t>& bytes) { Play(PacketizeMidi(cable, bytes)); }

void TarselKeyboard::SendPackets(const std::vector<MidiPacket>& packets) { Play(packets); }

void TarselKeyboard::SendRaw(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard lock(mutex_);
        QueueRawLocked(bytes);
    }
    NotifyHost();
}

namespace {

bool ParseNumber(const std::string& token, int base, int max, int* out) {
    int value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
    // The whole token must be a number: "12x" fails, and so does "0x7F" in base 16, because
    // from_chars takes no prefix and stops at the x. On failure *out is left alone.
    if (ec != std::errc() || end != token.data() + token.size() || value < 0 || value > max) return false;
    *out = value;
    return true;
}

// One script line as packets or raw bytes; false when malformed. `wait` adds to *offset.
bool ParseLine(const std::vector<std::string>& t, LONGLONG* offset, std::vector<MidiPacket>* packets,
               std::vector<uint8_t>* raw, bool* isRaw) {
    // Needs at least one word; PlayScript skips blank lines before calling.
    const std::string& cmd = t[0];
    auto dec = [&](size_t i, int max, int* v) { return i < t.size() && ParseNumber(t[i], 10, max, v); };
    auto hexFrom = [&](size_t first, std::vector<uint8_t>* out) {
        for (size_t i = first; i < t.size(); ++i) {
            int v;
            if (!ParseNumber(t[i], 16, 0xFF, &v)) return false;
            out->push_back(static_cast<uint8_t>(v));
        }
        return true;
    };
    int cable = 0, ch = 0, a = 0, b = 0;
    std::vector<uint8_t> bytes;
    if (cmd == "wait") {
        // Waits add up: 100 and then 50 puts later lines at 150 ms. The limit is 1000 seconds.
        if (!dec(1, 1000000, &a) || t.size() != 2) return false;
        *offset += a * kMillisecond;
        return true;
    }
    if (cmd == "raw") {
        *isRaw = true;
        // A bare "raw" is accepted and stands for a zero-length transfer.
        return hexFrom(1, raw);
    }
    // Handled before the cable is parsed, since each packet already names its cable in its first
    // byte.
    if (cmd == "packet") {
        if (!hexFrom(1, &bytes) || bytes.empty() || bytes.size() % 4) return false;
        for (size_t i = 0; i < bytes.size(); i += 4) packets->push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
        return true;
    }
    if (!dec(1, 15, &cable)) return false;
    if (cmd == "sysex" || cmd == "realtime" || cmd == "midi") {
        if (!hexFrom(2, &bytes) || bytes.empty()) return false;
        if (cmd == "sysex" && (bytes.front() != 0xF0 || bytes.back() != 0xF7)) return false;
        if (cmd == "realtime" && (bytes.size() != 1 || bytes[0] < 0xF8)) return false;
    } else {
        if (!dec(2, 15, &ch)) return false;
        const uint8_t c = static_cast<uint8_t>(ch);
        if (cmd == "note-on" && t.size() == 5 && dec(3, 127, &a) && dec(4, 127, &b)) {
            bytes = {static_cast<uint8_t>(0x90 | c), uint8_t(a), uint8_t(b)};
        } else if (cmd == "note-off" && (t.size() == 4 || t.size() == 5) && dec(3, 127, &a) &&
                   (t.size() == 4 || dec(4, 127, &b))) {
            bytes = {static_cast<uint8_t>(0x80 | c), uint8_t(a), uint8_t(b)};
        } else if (cmd == "cc" && t.size() == 5 && dec(3, 127, &a) && dec(4, 127, &b)) {
            bytes = {static_cast<uint8_t>(0xB0 | c), uint8_t(a), uint8_t(b)};
        } else if (cmd == "program" && t.size() == 4 && dec(3, 127, &a)) {
            bytes = {static_cast<uint8_t>(0xC0 | c), uint8_t(a)};
        } else if (cmd == "pitch-bend" && t.size() == 4 && dec(3, 16383, &a)) {
            bytes = {static_cast<uint8_t>(0xE0 | c), uint8_t(a & 0x7F), uint8_t(a >> 7)};
        } else {
            return false;
        }
    }
    *packets = PacketizeMidi(static_cast<uint8_t>(cable), bytes);
    return true;
}

}  // namespace

// The whole script is parsed before anything is queued, so a malformed line leaves the keyboard
// unchanged. The error names the line, counted from 1 with blank lines included, and shows it
// without its # comment.
bool TarselKeyboard::PlayScript(std::string_view script, std::string* error) {
    struct Event {
        LONGLONG offset;
        Chunk chunk;
    };
    std::vector<Event> events;
    LONGLONG offset = 0;
    std::istringstream lines{std::string(script)};
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> t;
        for (std::string w; words >> w;) t.push_back(w);
        if (t.empty()) continue;
        std::vector<MidiPacket> packets;
        std::vector<uint8_t> raw;
        bool isRaw = false;
        if (!ParseLine(t, &offset, &packets, &raw, &isRaw)) {
            if (error) *error = "line " + std::to_string(number) + ": " + line;
            return false;
        }
        if (isRaw) {
            events.push_back({offset, {raw, true}});
        } else if (!packets.empty()) {
            Chunk c;
            for (const MidiPacket& p : packets) c.bytes.insert(c.bytes.end(), p.begin(), p.end());
            events.push_back({offset, std::move(c)});
        }
    }
    {
        std::lock_guard lock(mutex_);
        // One clock reading serves all events, so their spacing is exact: offsets of 100 and 250
        // ms stay 150 ms apart.
        const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
        for (Event& e : events) {
            if (e.offset == 0) {
                QueueChunkLocked(e.chunk);
                continue;
            }
            const LONGLONG due = now + e.offset;
            // Inserts in due order, which ReleaseDue depends on. Events with the same due time
            // share an entry and keep their script order.
            auto at = std::find_if(scheduled_.begin(), scheduled_.end(), [due](const Scheduled& s) { return s.due >= due; });
            if (at == scheduled_.end() || at->due != due) at = scheduled_.insert(at, Scheduled{due, {}});
            at->chunks.push_back(std::move(e.chunk));
        }
    }
    NotifyHost();
    return true;
}

// Counts only what is ready to send, not scheduled events. An empty raw chunk adds nothing, so 0
// does not prove the queue is empty.
size_t TarselKeyboard::QueuedInBytes() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Chunk& c : in_) n += c.bytes.size();
    return n;
}

// Counts chunks, not due times: two lines after the same wait count as two.
size_t TarselKeyboard::ScheduledEvents() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Scheduled& s : scheduled_) n += s.chunks.size();
    return n;
}

void TarselKeyboard::SetEcho(bool on) {
    std::lock_guard lock(mutex_);
    echo_ = on;
}

void TarselKeyboard::SetReceiveBlocked(bool blocked) {
    {
        std::lock_guard lock(mutex_);
        receiveBlocked_ = blocked;
    }
    // Only unblocking can let a held transfer go on, so blocking does not notify the host.
    if (!blocked) NotifyHost();
}

TarselKeyboard::Counters TarselKeyboard::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

}  // namespace kvsim::usb
