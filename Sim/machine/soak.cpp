#include "soak.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <random>

#include "core/device_context.h"
#include "kvmd_control.h"
#include "kvmd_machine.h"
#include "kvsim/machine.h"
#include "kvsim/midi_apps.h"
#include "kvsim/verifier.h"
#include "unit_probe.h"

namespace kvmd::soak {
namespace {

namespace midi = kvsim::midi;
using kvsim::Machine;
using kvsim::usb::kTarselInEndpoint;
using kvsim::usb::kTarselOutEndpoint;
using Message = std::vector<uint8_t>;

constexpr LONGLONG kWriteTimeout = 20000;  // 2 ms: a write not taken by then is not promised
constexpr int kRecoveryRounds = 20;

// Message `n` of a stream: a note-on whose channel, note and velocity number it.
Message Numbered(uint32_t n) {
    const uint32_t id = n % (16u * 128u * 127u);
    return {static_cast<uint8_t>(0x90 | (id / (128u * 127u))), static_cast<uint8_t>((id / 127u) % 128u),
            static_cast<uint8_t>(1 + id % 127u)};
}

// One direction of one unit's traffic since its last attach: the messages promised and not yet
// seen at the far end, in order. Losses are judged at quiet points (nothing of the direction
// left inside the driver or the device): what went missing since the previous quiet point is
// allowed only when a loss the rules allow happened in between.
class Ledger {
public:
    explicit Ledger(Direction* totals) : totals_(totals) {}

    Message Promise() {
        Message m = Numbered(next_++);
        pending_.push_back(m);
        ++totals_->messages;
        totals_->bytes += m.size();
        return m;
    }
    // What arrived, in order, as a byte stream of whole messages.
    void Arrived(const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i + 3 <= bytes.size(); i += 3) Match(Message(bytes.begin() + i, bytes.begin() + i + 3));
        if (bytes.size() % 3 != 0) ++totals_->corrupted;
    }
    // The last promise was not kept by the driver's side (a write not wholly taken).
    void Withdraw() {
        totals_->bytes -= pending_.back().size();
        --totals_->messages;
        pending_.pop_back();
    }
    void LossAllowed() { ++allowedLosses_; }
    // A quiet point: whatever is still pending has gone missing.
    void Quiet() {
        missing_ += pending_.size();
        pending_.clear();
        if (allowedLosses_ > 0)
            totals_->dropped += missing_;
        else
            totals_->lost += missing_;
        missing_ = 0;
        allowedLosses_ = 0;
    }
    // The unit is gone: what is pending was lost with it.
    void Removed() {
        LossAllowed();
        Quiet();
    }
    size_t Pending() const { return pending_.size(); }

private:
    void Match(const Message& m) {
        auto found = std::find(pending_.begin(), pending_.end(), m);
        if (found == pending_.end()) {
            ++totals_->corrupted;
            return;
        }
        missing_ += static_cast<uint64_t>(found - pending_.begin());
        pending_.erase(pending_.begin(), found + 1);
        ++totals_->delivered;
    }

    Direction* totals_;
    uint32_t next_ = 0;
    std::deque<Message> pending_;
    uint64_t missing_ = 0;
    uint64_t allowedLosses_ = 0;
};

struct Slot {
    Slot(int portNumber, Result* result) : port(portNumber), out(&result->out), in(&result->in) {}
    int port;
    std::shared_ptr<TarselKeyboard> keyboard;
    midi::Handle render = 0;
    midi::Handle capture = 0;
    bool asleep = false;
    Ledger out;
    Ledger in;
};

class Soak {
public:
    Soak(const Options& options, Result* result) : options_(options), result_(*result), random_(options.seed) {}

    void Run() {
        const size_t reportsBefore = UnexpectedReports().size();
        result_.loaded = NT_SUCCESS(machine_.Load());
        if (result_.loaded) {
            const int units = std::clamp(options_.units, 1, 4);
            for (int i = 0; i < units; ++i) slots_.push_back(std::make_unique<Slot>(i + 1, &result_));
            for (auto& slot : slots_) Attach(*slot);
            for (int step = 0; step < options_.steps; ++step) {
                Step(*slots_[random_() % slots_.size()]);
                Account();
                result_.steps = step + 1;
                if (options_.progress) options_.progress(step + 1, options_.steps);
            }
            for (auto& slot : slots_) Finish(*slot);
            for (auto& slot : slots_) Close(*slot);
        }
        machine_.Unload();
        Machine::Settle();
        result_.leaks = Machine::CheckLeaks(false);
        std::vector<std::string> reports = UnexpectedReports();
        result_.verifierReports.assign(reports.begin() + static_cast<std::ptrdiff_t>(std::min(reportsBefore, reports.size())),
                                       reports.end());
    }

private:
    static std::vector<std::string> UnexpectedReports() {
        std::vector<std::string> lines;
        for (const kvsim::Finding& f : kvsim::Verifier::Get().Findings())
            if (!f.expected) lines.push_back(f.rule + " at " + f.site + ": " + f.detail);
        return lines;
    }
    bool Allowed(Fault fault) const { return options_.faults.count(fault) != 0; }
    void Injected(Fault fault) { ++result_.faultsInjected[fault]; }

    // The adapter device of the keyboard on `port`, as a unit index of the port class, or -1.
    int UnitOfPort(int port) const { return UnitProbe::UnitOfPdo(machine_.bus->Port(port).Pdo()); }
    UnitProbe RecordOf(const Slot& slot) const {
        const int u = UnitOfPort(slot.port);
        return u >= 0 ? UnitProbe::OfUnit(static_cast<size_t>(u)) : UnitProbe();
    }

    void Attach(Slot& slot) {
        slot.keyboard = machine_.Plug(slot.port);
        slot.asleep = false;
        const int u = UnitOfPort(slot.port);
        if (slot.keyboard == nullptr || u < 0) {
            result_.unrecovered.push_back("port " + std::to_string(slot.port) + ": no unit after attach");
            return;
        }
        OpenRunning(static_cast<size_t>(u), "MidiOut1-1", midi::Direction::Render, &slot.render);
        OpenRunning(static_cast<size_t>(u), "MidiIn1-1", midi::Direction::Capture, &slot.capture);
    }
    static void OpenRunning(size_t unit, const char* subdevice, midi::Direction direction, midi::Handle* pin) {
        if (NT_SUCCESS(midi::Open(unit, subdevice, direction, pin)) && midi::SetState(*pin, KSSTATE_RUN) != STATUS_SUCCESS) {
            midi::Close(*pin);
            *pin = 0;
        }
    }
    void Close(Slot& slot) {
        if (slot.render != 0) midi::Close(slot.render);
        if (slot.capture != 0) midi::Close(slot.capture);
        slot.render = slot.capture = 0;
        if (slot.keyboard != nullptr) result_.restarts += slot.keyboard->counters().pipeResets;
    }
    void Reattach(Slot& slot) {
        machine_.bus->Port(slot.port).Detach();
        Machine::Settle();
        Harvest(slot);
        ReceiveCapture(slot);
        slot.out.Removed();
        slot.in.Removed();
        Close(slot);
        Machine::Settle();
        Attach(slot);
    }

    void Write(Slot& slot) {
        if (slot.render == 0) return;
        ULONG taken = 0;
        // The ledger numbers the message; a write not wholly taken is no promise, and its
        // fragment is dropped by the next message's status byte.
        Message message = slot.out.Promise();
        // A writer stopped for low power takes writes in full and discards them with whatever
        // it still held.
        const UnitProbe unit = RecordOf(slot);
        if (unit.Exists() && unit.WriterState() == OutStopped) slot.out.LossAllowed();
        midi::Write(slot.render, message.data(), static_cast<ULONG>(message.size()), &taken, kWriteTimeout);
        if (taken != message.size()) slot.out.Withdraw();
    }

    void Step(Slot& slot) {
        if (slot.keyboard == nullptr) return;
        kvsim::usb::UsbPort& port = machine_.bus->Port(slot.port);
        switch (random_() % 12) {
            case 0:
            case 1: Write(slot); break;
            case 2:
            case 3: {
                const Message m = slot.in.Promise();
                slot.keyboard->NoteOn(0, m[0] & 0x0F, m[1], m[2]);
                break;
            }
            case 4: ReceiveCapture(slot); break;
            case 5:
                if (!Allowed(Fault::Stall)) break;
                port.Stall((random_() & 1) != 0 ? kTarselInEndpoint : kTarselOutEndpoint);
                Injected(Fault::Stall);
                break;
            case 6:
                if (!Allowed(Fault::TransactionError)) break;
                port.TransactionError((random_() & 1) != 0 ? kTarselInEndpoint : kTarselOutEndpoint);
                Injected(Fault::TransactionError);
                break;
            case 7:
                if (!Allowed(Fault::Power)) break;
                slot.asleep = !slot.asleep;
                kvsim::pnp::SetDevicePower(port.Node(), slot.asleep ? PowerDeviceD3 : PowerDeviceD0);
                Injected(Fault::Power);
                break;
            case 8:
                if (!Allowed(Fault::Wake)) break;
                kvsim::pnp::SetSystemPower(PowerSystemWorking);
                Injected(Fault::Wake);
                break;
            case 9:
                if (!Allowed(Fault::Settings) || slot.asleep) break;
                WriteSettings(slot, (random_() & 1) != 0);
                Injected(Fault::Settings);
                break;
            case 10:
                if (!Allowed(Fault::Removal) || random_() % 8 != 0) break;
                Reattach(slot);
                ++result_.surpriseRemovals;
                Injected(Fault::Removal);
                break;
            default: Machine::AdvanceTicks(static_cast<int>(random_() % 30)); break;
        }
    }

    // As KVSP420 does: read the unit's block and write it back with the setting changed.
    void WriteSettings(const Slot& slot, bool lightLoad) {
        const UnitProbe unit = RecordOf(slot);
        if (!unit.Exists()) return;
        File* file = Kvmd420::Open(unit.ControlNumber());
        if (file == nullptr) return;
        SettingsBlock block{};
        uintptr_t information = 0;
        if (kvsim::usermode::DeviceIoControl(file, IOCTL_KVMD_GET_SETTINGS, &block, sizeof block, &block, sizeof block,
                                             &information) == STATUS_SUCCESS) {
            block.Record.MidiInLite = lightLoad ? 1 : 0;
            kvsim::usermode::DeviceIoControl(file, IOCTL_KVMD_SET_SETTINGS, &block, sizeof block, &block, sizeof block,
                                             &information);
        }
        kvsim::usermode::Close(file);
    }

    // What the keyboard and the bus saw since the last look: messages the keyboard received,
    // and failed OUT transfers (each may take the OUT ring with it).
    void Harvest(Slot& slot) {
        if (slot.keyboard == nullptr) return;
        kvsim::usb::UsbPort& port = machine_.bus->Port(slot.port);
        for (const kvsim::usb::TransferRecord& t : port.Transfers())
            if (t.endpoint == kTarselOutEndpoint && !NT_SUCCESS(t.status)) slot.out.LossAllowed();
        port.ClearTransfers();
        for (const kvsim::usb::MidiMessage& m : slot.keyboard->ReceivedOnCable(0)) slot.out.Arrived(m.bytes);
        slot.keyboard->ClearReceived();
    }
    void ReceiveCapture(Slot& slot) {
        if (slot.capture == 0) return;
        Machine::Settle();
        std::vector<midi::TimedByte> timed;
        midi::Receive(slot.capture, &timed);
        std::vector<uint8_t> bytes;
        for (const midi::TimedByte& b : timed) bytes.push_back(b.byte);
        slot.in.Arrived(bytes);
        // Quiet when the keyboard has nothing queued and the reader is not halted: all it sent
        // has been delivered.
        const UnitProbe unit = RecordOf(slot);
        if (unit.Exists() && slot.keyboard->QueuedInBytes() == 0 && !unit.Reader().halted)
            slot.in.Quiet();
    }
    // After every step: the OUT side of every unit, judged where its writer is quiet (not
    // halted, since the restart discards what a halted writer's ring took meanwhile).
    void Account() {
        Machine::Settle();
        for (auto& slot : slots_) {
            Harvest(*slot);
            const UnitProbe unit = RecordOf(*slot);
            if (!unit.Exists()) continue;
            const EngineReading writer = unit.Writer();
            if (!writer.halted && unit.PacketsQueued() == 0 && writer.inFlight == 0)
                slot->out.Quiet();
        }
    }

    // The unit recovers from whatever the run left (faults armed on idle endpoints are taken
    // by traffic, each halt restarts a hundred ticks later), then carries one last message
    // each way; everything promised must be accounted for.
    void Finish(Slot& slot) {
        if (slot.keyboard == nullptr) return;
        kvsim::pnp::SetDevicePower(machine_.bus->Port(slot.port).Node(), PowerDeviceD0);
        slot.asleep = false;
        const UnitProbe unit = RecordOf(slot);
        for (int round = 0; unit.Exists() && round < kRecoveryRounds; ++round) {
            Write(slot);
            const Message m = slot.in.Promise();
            slot.keyboard->NoteOn(0, m[0] & 0x0F, m[1], m[2]);
            Machine::AdvanceTicks(2);
            Account();
            ReceiveCapture(slot);
            if (!unit.Writer().halted && !unit.Reader().halted && slot.out.Pending() == 0 &&
                slot.in.Pending() == 0)
                break;
            Machine::AdvanceTicks(KVMD_RESTART_TICKS);
        }
        Write(slot);
        const Message last = slot.in.Promise();
        slot.keyboard->NoteOn(0, last[0] & 0x0F, last[1], last[2]);
        Machine::AdvanceTicks(2);
        Account();
        ReceiveCapture(slot);
        if (slot.out.Pending() != 0 || slot.in.Pending() != 0 || !unit.Exists())
            result_.unrecovered.push_back("port " + std::to_string(slot.port) + ": " +
                                          std::to_string(slot.out.Pending()) + " out, " +
                                          std::to_string(slot.in.Pending()) + " in still pending");
        // Whatever did not arrive by now is lost.
        slot.out.Quiet();
        slot.in.Quiet();
    }

    const Options& options_;
    Result& result_;
    std::mt19937 random_;
    Kvmd420 machine_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace

const std::vector<Fault>& AllFaults() {
    static const std::vector<Fault> all = {Fault::Stall, Fault::TransactionError, Fault::Power,
                                           Fault::Wake,  Fault::Settings,         Fault::Removal};
    return all;
}

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::Stall: return "stall";
        case Fault::TransactionError: return "transaction-error";
        case Fault::Power: return "power";
        case Fault::Wake: return "wake";
        case Fault::Settings: return "settings";
        case Fault::Removal: return "removal";
    }
    return "?";
}

std::optional<Fault> FaultByName(const std::string& name) {
    for (Fault fault : AllFaults())
        if (name == FaultName(fault)) return fault;
    return std::nullopt;
}

Result Run(const Options& options) {
    Result result;
    Soak(options, &result).Run();
    return result;
}

}  // namespace kvmd::soak
