// Latency as a player feels it: KVMD420 on the simulated machine at full and high speed, measured
// in virtual time (deterministic: the same figures on every run and every machine), against
// the bus's limit. Prints Markdown tables; scripts/performance puts them in docs/performance.md.
//
// Measured, in each of four situations:
//   render latency   from the moment an application's write of a message returns to the
//                    completion of the OUT transfer that carries its packet to the keyboard
//   capture latency  from the moment the keyboard has the packet to send to (bus) the
//                    completion of the IN transfer that carries it and (read) the moment an
//                    application's read returns its bytes
//   jitter           a MIDI clock (F8 every 1 ms at high speed, every 4 ms at full speed) sent
//                    each way: the intervals between the clock bytes at the far end (the OUT
//                    transfers' completions at the keyboard, the applications' reads)
// Situations:
//   idle        one message every 10 ms each way, one render and one capture application
//   8 writers   eight render applications (four on each OUT port) writing 1,000 messages a
//               second each, every one of them measured
//   ring 3/4    a bulk writer on MidiOut1-2 keeps the OUT ring three quarters full (7,680
//               packets queued); a probe on MidiOut1-1 writes one message every 10 ms
//   4 captures  four capture applications, the keyboard sending at the link's rate (64 bytes
//               a frame at full speed, 512 bytes a microframe at high speed); the message
//               measured is the first the keyboard has to send in its millisecond
// In the clock runs the clock takes the measured application's place (in "8 writers" the
// first writer on MidiOut1-1 writes the clock instead of its notes).
//
// The machine's clock ticks every millisecond while a stream is open, and applications act on
// the ticks; the host controller runs the (micro)frames that passed at each tick, so a
// transfer's completion carries its microframe while the application's read carries the tick.
//
// Usage: latency_bench [--short]   (--short: 200 ms of messages and 100 ms of clock per run,
// the CI smoke form). Exit status 1 when a measured message or clock byte is lost, or on a
// verifier report or a leak.
#include <ks.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/usb_bus.h"
#include "kvsim/usb_keyboard.h"
#include "kvsim/verifier.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

namespace midi = kvsim::midi;
using kvsim::Machine;
using kvsim::usb::MidiPacket;
using kvsim::usb::TarselKeyboard;
using kvsim::usb::TransferRecord;
using kvsim::usb::UsbSpeed;

constexpr LONGLONG kMillisecond = 10000;  // 100-ns units
constexpr LONGLONG kMicroframe = 1250;    // 125 us
constexpr int kProbeEveryMs = 10;
constexpr uint32_t kRingSlots = 10240;
constexpr uint32_t kRingTarget = kRingSlots * 3 / 4;
// After the last message a run goes on, load and all, until everything measured has arrived
// (a ring three quarters full takes 480 ms to drain at full speed), at most this long.
constexpr int kDrainMs = 3000;

enum class Situation { Idle, EightWriters, RingThreeQuarters, FourCaptures };
constexpr Situation kSituations[] = {Situation::Idle, Situation::EightWriters, Situation::RingThreeQuarters,
                                     Situation::FourCaptures};

const char* Name(Situation s) {
    switch (s) {
        case Situation::Idle: return "idle";
        case Situation::EightWriters: return "8 writers";
        case Situation::RingThreeQuarters: return "ring 3/4";
        case Situation::FourCaptures: return "4 captures";
    }
    return "?";
}

// A measured message: a note-on whose channel and data bytes carry an 18-bit number.
MidiPacket ProbePacket(uint8_t cable, uint32_t id) {
    return {static_cast<uint8_t>(cable << 4 | 0x9), static_cast<uint8_t>(0x90 | ((id >> 14) & 0xF)),
            static_cast<uint8_t>((id >> 7) & 0x7F), static_cast<uint8_t>(id & 0x7F)};
}
uint32_t ProbeId(uint8_t status, uint8_t data1, uint8_t data2) {
    return static_cast<uint32_t>(status & 0xF) << 14 | static_cast<uint32_t>(data1) << 7 | data2;
}
bool IsProbeStatus(uint8_t status) { return (status & 0xF0) == 0x90; }
// The load: polyphonic key pressure, never a note-on or a clock.
constexpr MidiPacket kLoadPacket = {0x0A, 0xA0, 0x10, 0x20};
constexpr MidiPacket kClockPacket = {0x0F, 0xF8, 0x00, 0x00};

struct Figures {
    std::vector<LONGLONG> render;        // write returned -> OUT transfer done
    std::vector<LONGLONG> captureBus;    // keyboard has it -> IN transfer done
    std::vector<LONGLONG> capture;       // keyboard has it -> application's read returned
    std::vector<LONGLONG> renderClock;   // intervals at the keyboard
    std::vector<LONGLONG> captureClock;  // intervals at the applications
    size_t lost = 0;
    size_t findings = 0;
    size_t leaks = 0;
};

// One render application: its pin and the write it may have pending.
struct Writer {
    midi::Handle pin = 0;
    bool pending = false;
    bool measured = false;  // the pending write is a probe whose return time is wanted
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
};

// One capture application: its pin, the message it is in the middle of, its clock bytes.
struct Reader {
    midi::Handle pin = 0;
    uint8_t message[3] = {};
    int have = 0;
    LONGLONG lastClock = -1;
};

// A run of packets the keyboard was given at one tick: the first may be a probe or the clock.
struct InRun {
    uint32_t count;
    LONGLONG queued;
    int64_t probe;  // id of the first packet when it is a probe, else -1
};

class Run {
public:
    Run(UsbSpeed speed, Situation situation, bool clock, int messagesMs)
        : speed_(speed), situation_(situation), clock_(clock), messagesMs_(messagesMs) {}

    Figures Go() {
        Machine::Boot();
        {
            kvsim::usb::BusOptions busOptions;
            busOptions.timing = kvsim::usb::Timing::Frames;
            bus_ = kvsim::usb::UsbBus::Create(busOptions);
            kvsim::pnp::LoadDriver("KVMD420", DriverEntry, &driver_);
            keyboard_ = std::make_shared<TarselKeyboard>(kvsim::usb::TarselKeyboardLayout(speed_));
            bus_->Port(1).Attach(keyboard_, driver_);
            OpenApplications();
            Machine::Settle();
            bus_->Port(1).ClearTransfers();
            keyboard_->ClearReceived();
            Loop();
            for (Writer& w : writers_) midi::Close(w.pin);
            for (Reader& r : readers_) midi::Close(r.pin);
            bus_.reset();
            kvsim::pnp::UnloadDriver(driver_);
        }
        figures_.findings = kvsim::Verifier::Get().Findings().size();
        figures_.leaks = Machine::CheckLeaks(false).size();
        Machine::Shutdown();
        return figures_;
    }

private:
    bool High() const { return speed_ == UsbSpeed::High; }
    int ClockEveryMs() const { return High() ? 1 : 4; }
    // Packets the IN pipe carries in a millisecond: one maximum-size packet per (micro)frame.
    uint32_t LinkPacketsPerMs() const { return High() ? 8 * 512 / 4 : 64 / 4; }

    void OpenApplications() {
        auto openWriter = [&](const char* subdevice) {
            Writer w;
            midi::Open(0, subdevice, midi::Direction::Render, &w.pin);
            midi::SetState(w.pin, KSSTATE_RUN);
            writers_.push_back(std::move(w));
        };
        auto openReader = [&] {
            Reader r;
            midi::Open(0, "MidiIn1-1", midi::Direction::Capture, &r.pin);
            midi::SetState(r.pin, KSSTATE_RUN);
            readers_.push_back(r);
        };
        if (situation_ == Situation::EightWriters) {
            for (int i = 0; i < 4; ++i) openWriter("MidiOut1-1");
            for (int i = 0; i < 4; ++i) openWriter("MidiOut1-2");
        } else {
            openWriter("MidiOut1-1");
        }
        if (situation_ == Situation::RingThreeQuarters) {
            openWriter("MidiOut1-2");
            filler_ = &writers_.back();
        }
        for (int i = situation_ == Situation::FourCaptures ? 4 : 1; i > 0; --i) openReader();
    }

    // ---- Each tick ----

    void Loop() {
        const int activeMs = clock_ ? messagesMs_ / 2 : messagesMs_;
        for (int ms = 0; ms < activeMs + kDrainMs; ++ms) {
            Collect();
            if (ms >= activeMs && Outstanding() == 0) break;
            // The load first: the ring is three quarters full before the first message.
            KeepLoad();
            if (ms < activeMs) Act(ms);
            Machine::Settle();
            CheckWrites();
            Machine::AdvanceTicks(1);
        }
        Collect();
        figures_.lost += Outstanding();
    }

    size_t Outstanding() const {
        size_t n = renderWaiting_.size() + captureBusWaiting_.size();
        for (const auto& [id, readers] : captureWaiting_) n += readers.second;
        return n + renderClocksOwed_ + captureClocksOwed_;
    }

    void Act(int ms) {
        const LONGLONG now = Machine::Now();
        // Render: the measured application(s).
        if (situation_ == Situation::EightWriters) {
            for (size_t i = 0; i < 8; ++i) {
                if (clock_ && i == 0) {
                    if (ms % ClockEveryMs() == 0) WriteClock(writers_[0]);
                } else if (!clock_) {
                    WriteProbe(writers_[i], i < 4 ? 0 : 1);
                } else {
                    WriteMessage(writers_[i], ProbePacket(i < 4 ? 0 : 1, nextRenderId_++), false);
                }
            }
        } else if (clock_) {
            if (ms % ClockEveryMs() == 0) WriteClock(writers_[0]);
        } else if (ms % kProbeEveryMs == 0) {
            WriteProbe(writers_[0], 0);
        }
        // Capture: what the keyboard has to send this millisecond, the measured packet first.
        std::vector<MidiPacket> packets;
        int64_t probe = -1;
        if (clock_ && ms % ClockEveryMs() == 0) {
            packets.push_back(kClockPacket);
            captureClocksOwed_ += readers_.size();
        } else if (!clock_ && ms % kProbeEveryMs == 0) {
            const uint32_t id = nextCaptureId_++;
            packets.push_back(ProbePacket(0, id));
            captureBusWaiting_[id] = now;
            captureWaiting_[id] = {now, readers_.size()};
            probe = id;
        }
        if (situation_ == Situation::FourCaptures)
            while (packets.size() < LinkPacketsPerMs()) packets.push_back(kLoadPacket);
        if (!packets.empty()) {
            inRuns_.push_back({static_cast<uint32_t>(packets.size()), now, probe});
            keyboard_->SendPackets(packets);
        }
    }

    void WriteProbe(Writer& w, uint8_t cable) {
        const uint32_t id = nextRenderId_++;
        if (WriteMessage(w, ProbePacket(cable, id), true)) w.id = id;
    }
    void WriteClock(Writer& w) {
        if (WriteMessage(w, kClockPacket, false)) ++renderClocksOwed_;
    }
    // The message of `packet` (its MIDI bytes) as the writer's next write; false while its
    // last write is still pending (the application is blocked in it).
    bool WriteMessage(Writer& w, const MidiPacket& packet, bool measured) {
        if (w.pending) return false;
        const size_t length = packet[1] == 0xF8 ? 1 : 3;
        w.bytes.assign(packet.begin() + 1, packet.begin() + 1 + static_cast<ptrdiff_t>(length));
        if (midi::BeginWrite(w.pin, w.bytes.data(), static_cast<ULONG>(length)) != STATUS_PENDING) return false;
        w.pending = true;
        w.measured = measured;
        return true;
    }

    // The bulk writer keeps the ring three quarters full: it writes what the keyboard took.
    void KeepLoad() {
        if (filler_ == nullptr || filler_->pending) return;
        // Queued: its own packets not yet at the keyboard, and the measured ones among them.
        const uint64_t queued = fillerTaken_ - fillerArrived_ + renderWaiting_.size() + renderClocksOwed_;
        if (queued >= kRingTarget) return;
        const uint64_t messages = kRingTarget - queued;
        filler_->bytes.clear();
        for (uint64_t i = 0; i < messages; ++i)
            filler_->bytes.insert(filler_->bytes.end(), kLoadPacket.begin() + 1, kLoadPacket.end());
        if (midi::BeginWrite(filler_->pin, filler_->bytes.data(), static_cast<ULONG>(filler_->bytes.size())) ==
            STATUS_PENDING) {
            filler_->pending = true;
            filler_->measured = false;
        }
    }

    // Writes that returned: the moment a probe's write returned is where its latency starts.
    void CheckWrites() {
        for (Writer& w : writers_) {
            if (!w.pending) continue;
            ULONG taken = 0;
            const NTSTATUS status = midi::WriteResult(w.pin, &taken);
            if (status == STATUS_PENDING) continue;
            w.pending = false;
            if (&w == filler_) {
                fillerTaken_ += taken / 3;
            } else if (w.measured && status == STATUS_SUCCESS) {
                renderWaiting_[w.id] = Machine::Now();
            }
        }
    }

    // What reached the keyboard and the applications since the last tick.
    void Collect() {
        CheckWrites();
        const std::vector<TransferRecord> records = bus_->Port(1).Transfers();
        bus_->Port(1).ClearTransfers();
        const std::vector<MidiPacket> received = keyboard_->ReceivedPackets();
        keyboard_->ClearReceived();
        size_t next = 0;
        for (const TransferRecord& r : records) {
            if (r.status != STATUS_SUCCESS || r.moved == 0) continue;
            const LONGLONG done = static_cast<LONGLONG>(r.microframe) * kMicroframe;
            if (r.endpoint == kvsim::usb::kTarselOutEndpoint) {
                for (ULONG k = 0; k < r.moved / 4 && next < received.size(); ++k) Arrived(received[next++], done);
            } else if (r.endpoint == kvsim::usb::kTarselInEndpoint) {
                Sent(r.moved / 4, done);
            }
        }
        for (Reader& reader : readers_) {
            std::vector<midi::TimedByte> bytes;
            midi::Receive(reader.pin, &bytes);
            for (const midi::TimedByte& b : bytes) Read(reader, b);
        }
    }

    // An OUT packet the keyboard got in a transfer done at `done`.
    void Arrived(const MidiPacket& p, LONGLONG done) {
        if ((p[0] & 0x0F) == 0x0A) {  // the bulk writer's key pressure
            ++fillerArrived_;
        } else if (p == kClockPacket) {
            if (lastRenderClock_ >= 0) figures_.renderClock.push_back(done - lastRenderClock_);
            lastRenderClock_ = done;
            if (renderClocksOwed_ > 0) --renderClocksOwed_;
        } else if (IsProbeStatus(p[1])) {
            auto it = renderWaiting_.find(ProbeId(p[1], p[2], p[3]));
            if (it == renderWaiting_.end()) return;  // a writer of the clock runs, not measured
            figures_.render.push_back(done - it->second);
            renderWaiting_.erase(it);
        }
    }

    // `packets` IN packets left the keyboard in a transfer done at `done`, in the order given.
    void Sent(uint32_t packets, LONGLONG done) {
        while (packets > 0 && !inRuns_.empty()) {
            InRun& run = inRuns_.front();
            if (run.probe >= 0) {
                const auto id = static_cast<uint32_t>(run.probe);
                auto it = captureBusWaiting_.find(id);
                if (it != captureBusWaiting_.end()) {
                    figures_.captureBus.push_back(done - it->second);
                    captureBusWaiting_.erase(it);
                }
                run.probe = -1;
            }
            const uint32_t n = std::min(packets, run.count);
            run.count -= n;
            packets -= n;
            if (run.count == 0) inRuns_.pop_front();
        }
    }

    void Read(Reader& reader, const midi::TimedByte& b) {
        const auto time = static_cast<LONGLONG>(b.time);
        if (b.byte == 0xF8) {
            if (reader.lastClock >= 0) figures_.captureClock.push_back(time - reader.lastClock);
            reader.lastClock = time;
            if (captureClocksOwed_ > 0) --captureClocksOwed_;
            return;
        }
        if ((b.byte & 0x80) != 0) {
            reader.message[0] = b.byte;
            reader.have = 1;
            return;
        }
        if (reader.have == 0 || reader.have >= 3) return;
        reader.message[reader.have++] = b.byte;
        if (reader.have < 3 || !IsProbeStatus(reader.message[0])) return;
        auto it = captureWaiting_.find(ProbeId(reader.message[0], reader.message[1], reader.message[2]));
        if (it == captureWaiting_.end()) return;
        figures_.capture.push_back(time - it->second.first);
        if (--it->second.second == 0) captureWaiting_.erase(it);
    }

    const UsbSpeed speed_;
    const Situation situation_;
    const bool clock_;
    const int messagesMs_;

    std::unique_ptr<kvsim::usb::UsbBus> bus_;
    std::shared_ptr<TarselKeyboard> keyboard_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<Writer> writers_;
    std::vector<Reader> readers_;
    Writer* filler_ = nullptr;
    uint64_t fillerTaken_ = 0;
    uint64_t fillerArrived_ = 0;

    uint32_t nextRenderId_ = 0;
    uint32_t nextCaptureId_ = 0;
    std::unordered_map<uint32_t, LONGLONG> renderWaiting_;                      // id -> write returned
    std::unordered_map<uint32_t, LONGLONG> captureBusWaiting_;                  // id -> keyboard has it
    std::unordered_map<uint32_t, std::pair<LONGLONG, size_t>> captureWaiting_;  // id -> (then, reads owed)
    std::deque<InRun> inRuns_;
    size_t renderClocksOwed_ = 0;
    size_t captureClocksOwed_ = 0;
    LONGLONG lastRenderClock_ = -1;
    Figures figures_;
};

// ---- Tables -------------------------------------------------------------------------------------

// Microseconds, from 100-ns units.
std::string Us(LONGLONG t) {
    char text[32];
    if (t % 10 == 0)
        std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(t / 10));
    else
        std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(t) / 10.0);
    return text;
}

struct Distribution {
    size_t n = 0;
    LONGLONG min = 0, median = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Distribution Of(std::vector<LONGLONG> v) {
    Distribution d;
    d.n = v.size();
    if (v.empty()) return d;
    std::sort(v.begin(), v.end());
    auto rank = [&](double p) {
        size_t r = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
        return v[std::clamp<size_t>(r, 1, v.size()) - 1];
    };
    d.min = v.front();
    d.median = rank(0.5);
    d.p99 = rank(0.99);
    d.max = v.back();
    return d;
}

void Row(const char* situation, const char* measure, const Distribution& d, const std::string& goal) {
    if (d.n == 0) {
        std::printf("| %s | %s | 0 | | | | | %s |\n", situation, measure, goal.c_str());
        return;
    }
    std::printf("| %s | %s | %zu | %s | %s | %s | %s | %s |\n", situation, measure, d.n, Us(d.min).c_str(),
                Us(d.median).c_str(), Us(d.p99).c_str(), Us(d.max).c_str(), goal.c_str());
}

// "met" or "missed (...)": whether `value` stays within `frames` (micro)frames of the limit.
std::string Goal(const char* what, LONGLONG value, LONGLONG limit, LONGLONG frame, int frames) {
    const LONGLONG bound = limit + frames * frame;
    std::string text = std::string(what) + " <= " + Us(bound) + ": ";
    return text + (value <= bound ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    if (argc > 1 && !quick) {
        std::fprintf(stderr, "usage: %s [--short]\n", argv[0]);
        return 2;
    }
    const int messagesMs = quick ? 200 : 2000;
    bool failed = false;
    std::printf("Virtual time, microseconds. Messages: %d ms per run; clock: %d ms per run.\n\n", messagesMs,
                messagesMs / 2);
    for (UsbSpeed speed : {UsbSpeed::Full, UsbSpeed::High}) {
        const bool high = speed == UsbSpeed::High;
        const LONGLONG frame = high ? kMicroframe : kMillisecond;
        const LONGLONG period = high ? kMillisecond : 4 * kMillisecond;
        std::printf("### %s speed\n\n", high ? "High" : "Full");
        std::printf("Limit: a transfer completes at the earliest at the next %s, %s us; clock every %s us.\n\n",
                    high ? "microframe" : "frame", Us(frame).c_str(), Us(period).c_str());
        std::printf("| situation | measure | samples | min | median | p99 | max | goal |\n");
        std::printf("|---|---|---:|---:|---:|---:|---:|---|\n");
        for (Situation s : kSituations) {
            const Figures m = Run(speed, s, false, messagesMs).Go();
            const Figures c = Run(speed, s, true, messagesMs).Go();
            const Distribution render = Of(m.render), captureBus = Of(m.captureBus), capture = Of(m.capture);
            const Distribution renderClock = Of(c.renderClock), captureClock = Of(c.captureClock);
            std::string renderGoal, captureGoal;
            if (s == Situation::Idle) {
                renderGoal = Goal("max", render.max, frame, frame, 1);
                captureGoal = Goal("max", capture.max, frame, frame, 1);
            } else if (s == Situation::EightWriters) {
                renderGoal = Goal("p99", render.p99, frame, frame, 2);
            } else if (s == Situation::RingThreeQuarters) {
                // The message waits for the 7,680 packets ahead of it: one full transfer a frame.
                const LONGLONG drain = kRingTarget / (high ? 128 : 16) * frame;
                renderGoal = Goal("max", render.max, drain + frame, frame, 1);
            }
            auto spreadGoal = [&](const Distribution& d) {
                // No jitter beyond the frame grid: every interval is the period within one frame.
                const bool met = d.n > 0 && d.min >= period - frame && d.max <= period + frame;
                return "spread " + Us(d.max - d.min) + (met ? ", within a frame: met" : ", beyond a frame: missed");
            };
            Row(Name(s), "render", render, renderGoal);
            Row(Name(s), "capture, bus", captureBus, "");
            Row(Name(s), "capture, read", capture, captureGoal);
            Row(Name(s), "render clock interval", renderClock, spreadGoal(renderClock));
            Row(Name(s), "capture clock interval", captureClock, spreadGoal(captureClock));
            for (const Figures* f : {&m, &c}) {
                if (f->lost != 0 || f->findings != 0 || f->leaks != 0) {
                    std::fprintf(stderr, "%s speed, %s: %zu lost, %zu verifier reports, %zu leaks\n",
                                 high ? "high" : "full", Name(s), f->lost, f->findings, f->leaks);
                    failed = true;
                }
            }
        }
        std::printf("\n");
    }
    return failed ? 1 : 0;
}
