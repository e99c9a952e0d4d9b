#include "control_units.h"

#include <wdm.h>

#include <cstring>
#include <map>
#include <string>

#include "kvsim/machine.h"
#include "kvsim/pnp_manager.h"

namespace units {
namespace {

struct Unit {
    PDEVICE_OBJECT device = nullptr;
    bool linked = false;
    Behaviour behaviour;
    Record requested{};
    Record started{};  // what became active at the unit's start
    int opens = 0;
    int requests = 0;
    size_t writes = 0;
};

PDRIVER_OBJECT g_driver = nullptr;
std::map<int, Unit> g_units;
std::vector<Request> g_log;

struct Names {
    WCHAR device[32];
    WCHAR link[32];
    UNICODE_STRING deviceName, linkName;
    explicit Names(int number) {
        std::string digits = std::to_string(1000 + number).substr(1);
        Fill(device, "\\Device\\Kvmd4420" + digits);
        Fill(link, "\\DosDevices\\Kvmd4420" + digits);
        RtlInitUnicodeString(&deviceName, device);
        RtlInitUnicodeString(&linkName, link);
    }
    static void Fill(WCHAR* out, const std::string& s) {
        for (size_t i = 0; i <= s.size(); ++i) out[i] = static_cast<WCHAR>(i < s.size() ? s[i] : 0);
    }
};

int UnitNumber(PDEVICE_OBJECT device) { return *static_cast<int*>(device->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) ++g_units[UnitNumber(device)].opens;
    return Complete(irp, STATUS_SUCCESS, 0);
}

bool StartTimeFieldsDiffer(const Record& a, const Record& b) {
    return std::memcmp(a.data() + kMidiInLite, b.data() + kMidiInLite, kRecordBytes - kMidiInLite) != 0;
}

NTSTATUS Control(PDEVICE_OBJECT device, PIRP irp) {
    const int number = UnitNumber(device);
    Unit& unit = g_units[number];
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);

    Request logged{number, code, kvsim::Machine::Now(), {}, 0, in, out};
    if (buffer && in >= kBlockBytes) {
        std::memcpy(logged.record.data(), buffer, kRecordBytes);
        std::memcpy(&logged.resultWord, buffer + kRecordBytes, 4);
    }
    g_log.push_back(logged);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    const Behaviour& b = unit.behaviour;
    if (b.fail) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if ((code != kGet && code != kSet) || !buffer) {
        status = STATUS_INVALID_PARAMETER;
    } else if (in < kBlockBytes || out < kBlockBytes) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        uint32_t result;
        if (code == kGet) {
            std::memcpy(buffer, unit.requested.data(), kRecordBytes);
            result = b.readResult;
        } else {
            std::memcpy(unit.requested.data(), buffer, kRecordBytes);
            if (b.writeResults.empty())
                result = StartTimeFieldsDiffer(unit.requested, unit.started) ? 2 : 0;
            else
                result = b.writeResults[std::min(unit.writes, b.writeResults.size() - 1)];
            ++unit.writes;
        }
        std::memcpy(buffer + kRecordBytes, &result, 4);
        information = std::min<ULONG>(b.replyLength, out);
    }
    if (++unit.requests == b.vanishAfter && unit.linked) {
        Names names(number);
        IoDeleteSymbolicLink(&names.linkName);
        unit.linked = false;
    }
    return Complete(irp, status, information);
}

void DeleteUnit(int number) {
    Unit& unit = g_units[number];
    Names names(number);
    if (unit.linked) IoDeleteSymbolicLink(&names.linkName);
    unit.linked = false;
    if (unit.device) IoDeleteDevice(unit.device);
    unit.device = nullptr;
}

void DriverUnload(PDRIVER_OBJECT) {
    for (auto& [number, unit] : g_units) DeleteUnit(number);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

}  // namespace

Record DefaultRecord(int unit) {
    Record r{};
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
    kvsim::pnp::LoadDriver("KvspTestUnits", Entry, &g_driver);
}

void Unload() {
    if (g_driver) kvsim::pnp::UnloadDriver(g_driver);
    g_driver = nullptr;
    g_units.clear();
}

void Attach(int number, Behaviour behaviour, uint32_t midiInLite) {
    Unit& unit = g_units[number];
    if (unit.device) DeleteUnit(number);
    unit = Unit{};
    unit.behaviour = std::move(behaviour);
    unit.requested = DefaultRecord(number);
    SetField(unit.requested, kMidiInLite, midiInLite);
    unit.started = unit.requested;
    Names names(number);
    if (!NT_SUCCESS(IoCreateDevice(g_driver, sizeof(int), &names.deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                   &unit.device)))
        return;
    *static_cast<int*>(unit.device->DeviceExtension) = number;
    unit.device->Flags |= DO_BUFFERED_IO;
    unit.device->Flags &= ~DO_DEVICE_INITIALIZING;
    unit.linked = NT_SUCCESS(IoCreateSymbolicLink(&names.linkName, &names.deviceName));
}

void Detach(int number) { DeleteUnit(number); }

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

int Opens(int number) {
    auto it = g_units.find(number);
    return it == g_units.end() ? 0 : it->second.opens;
}

}  // namespace units
