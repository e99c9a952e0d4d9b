/*
 * Simulates numbered control units that answer settings reads and writes from records held in
 * memory, with replies a test can script. Load installs Answer as the request handler, and Attach
 * prepares a unit before its device appears. Answer logs each request before judging it, then
 * replies from the unit's state. Load clears the log, but Unload keeps it, so a test can still
 * inspect it afterwards.
 */
#include "control_units.h"

#include <wdm.h>

#include <cstring>
#include <map>
#include <string>

#include "kvsim/machine.h"
#include "test_control_driver.h"

namespace units {
namespace {

// requests counts failed requests too, while writes counts only the accepted ones.
struct Unit {
    Behaviour behaviour;
    Record requested{};
    Record started{};  // what became active at the unit's start
    int requests = 0;
    size_t writes = 0;
};

std::map<int, Unit> g_units;
std::vector<Request> g_log;

// "\Device\Kvmd4420NNN" or "\DosDevices\Kvmd4420NNN" for unit NNN.
std::vector<WCHAR> UnitName(const char* folder, int number) {
    // Adding 1000 and dropping the first digit pads to three digits: 7 gives "1007" and then
    // "007". This holds for numbers 0 to 999.
    const std::string text = std::string(folder) + "Kvmd4420" + std::to_string(1000 + number).substr(1);
    std::vector<WCHAR> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Only bytes from kMidiInLite to the end count; a change before that offset takes effect without a
// restart.
bool StartTimeFieldsDiffer(const Record& a, const Record& b) {
    return std::memcmp(a.data() + kMidiInLite, b.data() + kMidiInLite, kRecordBytes - kMidiInLite) != 0;
}

NTSTATUS Answer(const kvsim::test::ControlRequest& r, ULONG_PTR* information) {
    Unit& unit = g_units[r.device];
    Request logged{r.device, r.code, kvsim::Machine::Now(), {}, 0, r.inLength, r.outLength};
    // The copy must come before the reply, which overwrites the same buffer. A shorter input
    // leaves the logged record zero.
    if (r.buffer && r.inLength >= kBlockBytes) {
        std::memcpy(logged.record.data(), r.buffer, kRecordBytes);
        std::memcpy(&logged.resultWord, r.buffer + kRecordBytes, 4);
    }
    g_log.push_back(logged);

    NTSTATUS status = STATUS_SUCCESS;
    const Behaviour& b = unit.behaviour;
    if (b.fail) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if ((r.code != kGet && r.code != kSet) || !r.buffer) {
        status = STATUS_INVALID_PARAMETER;
    } else if (r.inLength < kBlockBytes || r.outLength < kBlockBytes) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        uint32_t result;
        if (r.code == kGet) {
            std::memcpy(r.buffer, unit.requested.data(), kRecordBytes);
            result = b.readResult;
        } else {
            std::memcpy(unit.requested.data(), r.buffer, kRecordBytes);
            if (b.writeResults.empty())
                result = StartTimeFieldsDiffer(unit.requested, unit.started) ? 2 : 0;
            else
                result = b.writeResults[std::min(unit.writes, b.writeResults.size() - 1)];
            ++unit.writes;
        }
        std::memcpy(r.buffer + kRecordBytes, &result, 4);
        *information = std::min<ULONG>(b.replyLength, r.outLength);
    }
    // With vanishAfter 3 the link goes during the third request, which still gets its answer; 0
    // never matches.
    if (++unit.requests == b.vanishAfter) kvsim::test::RemoveControlLink(r.device);
    return status;
}

}  // namespace

Record DefaultRecord(int unit) {
    Record r{};
    // The fill wraps at 256 and differs between neighbouring units: unit 2 starts at 32 and
    // reaches 0 at index 224.
    for (size_t i = 0; i < 280; ++i) r[i] = static_cast<uint8_t>(unit * 16 + i);
    SetField(r, 288, 5);
    SetField(r, 296, 1);
    SetField(r, 304, 1);
    SetField(r, 316, 1);
    return r;
}

uint32_t Field(const Record& record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, record.data() + offset, 4);
    return v;
}

void SetField(Record& record, size_t offset, uint32_t value) { std::memcpy(record.data() + offset, &value, 4); }

void Load() {
    g_units.clear();
    g_log.clear();
    kvsim::test::LoadControlDriver("KvspTestUnits", Answer);
}

void Unload() {
    kvsim::test::UnloadControlDriver();
    g_units.clear();
}

void Attach(int number, Behaviour behaviour, uint32_t midiInLite) {
    Unit& unit = g_units[number];
    unit = Unit{};
    unit.behaviour = std::move(behaviour);
    unit.requested = DefaultRecord(number);
    SetField(unit.requested, kMidiInLite, midiInLite);
    // Copied after MidiInLite is set, so writing the same record back reports 0.
    unit.started = unit.requested;
    kvsim::test::AddControlDevice(number, UnitName("\\Device\\", number).data(),
                                  UnitName("\\DosDevices\\", number).data());
}

void Detach(int number) { kvsim::test::RemoveControlDevice(number); }

// An unknown number creates an empty unit here.
Behaviour& Of(int number) { return g_units[number].behaviour; }
Record& StoredRecord(int number) { return g_units[number].requested; }
const std::vector<Request>& Requests() { return g_log; }
void ClearLog() { g_log.clear(); }

std::vector<int> UnitsOf(uint32_t code) {
    std::vector<int> out;
    for (const Request& r : g_log)
        if (r.code == code) out.push_back(r.unit);
    return out;
}

int Opens(int number) { return kvsim::test::ControlCreates(number); }

}  // namespace units
