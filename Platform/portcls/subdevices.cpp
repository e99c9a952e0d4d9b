// The table of adapters and their subdevices: PcRegisterSubdevice publishes a port under a
// name; teardown unregisters them all. The table is host state of the framework (a machine
// part), guarded by one lock that is never held across a call into a driver.
#include <cstdio>
#include <mutex>
#include <vector>

#include "kvsim/machine_part.h"
#include "kvsim/verifier.h"
#include "pc_internal.h"

namespace kvsim::portcls_detail {
namespace {

class AdapterTable final : public SingletonPart<AdapterTable> {
public:
    void Reset() override {
        std::lock_guard lock(mutex);
        adapters.clear();
        nextNumber = 0;
    }
    void CheckLeaks(std::vector<std::string>& leaks) override {
        std::lock_guard lock(mutex);
        for (AdapterData* a : adapters) {
            char line[96];
            std::snprintf(line, sizeof(line), "port-class adapter device number %lu was not removed",
                          static_cast<unsigned long>(a->number));
            leaks.emplace_back(line);
        }
    }

    std::recursive_mutex mutex;
    std::vector<AdapterData*> adapters;
    ULONG nextNumber = 0;
};

bool SameName(const WCHAR* a, const WCHAR* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

}  // namespace

void LockTable() { AdapterTable::Get().mutex.lock(); }
void UnlockTable() { AdapterTable::Get().mutex.unlock(); }

void AddAdapter(AdapterData* adapter) {
    std::lock_guard lock(AdapterTable::Get().mutex);
    AdapterTable::Get().adapters.push_back(adapter);
}

void RemoveAdapter(AdapterData* adapter) {
    AdapterTable& t = AdapterTable::Get();
    std::lock_guard lock(t.mutex);
    std::erase(t.adapters, adapter);
}

ULONG AdapterCount() { return ULONG(AdapterTable::Get().adapters.size()); }
AdapterData* AdapterAt(ULONG index) { return AdapterTable::Get().adapters[index]; }

ULONG NextAdapterNumber() {
    std::lock_guard lock(AdapterTable::Get().mutex);
    return AdapterTable::Get().nextNumber++;
}

void UnregisterSubdevices(AdapterData* adapter) {
    for (;;) {
        CPortMidi* port = nullptr;
        LockTable();
        if (adapter->subdeviceCount != 0) {
            Subdevice& last = adapter->subdevices[--adapter->subdeviceCount];
            port = last.port;
            last = Subdevice{};
        }
        UnlockTable();
        if (port == nullptr) return;
        port->ReleaseChildren();  // breaks the port <-> miniport cycle
        port->Release();
    }
}

}  // namespace kvsim::portcls_detail

using namespace kvsim::portcls_detail;

// PASSIVE_LEVEL. The registration keeps its own reference on the port; the port's miniport is
// asked for its filter description once the subdevice is in the table.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        kvsim::ReportViolation(kvsim::rule::kIrqlTooHigh, kvsim::Site::current(),
                               "PcRegisterSubdevice above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    AdapterData* adapter = AdapterOf(DeviceObject);
    if (adapter == nullptr || Name == nullptr || Name[0] == 0 || Unknown == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG length = 0;
    while (Name[length] != 0 && length < kMaxSubdeviceName) ++length;
    if (length >= kMaxSubdeviceName) return STATUS_INVALID_PARAMETER;

    PVOID object = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IKvPortMidiPrivate, &object)) || object == nullptr)
        return STATUS_INVALID_PARAMETER;  // not a port of this framework
    auto* port = static_cast<CPortMidi*>(object);

    LockTable();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < adapter->subdeviceCount && NT_SUCCESS(status); ++i)
        if (SameName(adapter->subdevices[i].name, Name)) status = STATUS_OBJECT_NAME_COLLISION;
    if (NT_SUCCESS(status) && adapter->subdeviceCount >= adapter->maxSubdevices)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        Subdevice& s = adapter->subdevices[adapter->subdeviceCount++];
        for (ULONG i = 0; i <= length; ++i) s.name[i] = Name[i];
        s.port = port;
    }
    UnlockTable();
    if (!NT_SUCCESS(status)) {
        port->ReleaseChildren();  // the driver's release of the port then frees it
        port->Release();
        return status;
    }

    status = port->FetchDescription();
    if (!NT_SUCCESS(status)) {
        LockTable();
        for (ULONG i = 0; i < adapter->subdeviceCount; ++i) {
            if (adapter->subdevices[i].port != port) continue;
            for (ULONG j = i + 1; j < adapter->subdeviceCount; ++j) adapter->subdevices[j - 1] = adapter->subdevices[j];
            adapter->subdevices[--adapter->subdeviceCount] = Subdevice{};
            break;
        }
        UnlockTable();
        port->ReleaseChildren();
        port->Release();
    }
    return status;
}
