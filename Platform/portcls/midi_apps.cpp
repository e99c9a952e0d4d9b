// The application side: handles on filters and pins, opened and closed through the I/O
// manager, with what each capture pin received kept per handle.
#include "kvsim/midi_apps.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kvsim/machine.h"
#include "kvsim/machine_part.h"
#include "kvsim/usermode_io.h"
#include "pc_internal.h"

namespace kvsim::midi {
namespace {

using portcls_detail::AdapterData;
using portcls_detail::Filter;
using portcls_detail::ObjectKind;
using portcls_detail::Pin;

// Maps numeric handles to open files and turns application calls into calls on the port driver's
// pin, found through the file object's FsContext. An open ends in Insert; the later calls copy the
// entry out through Lookup and enter the port without the table lock. Received bytes travel the
// other way: the port calls StoreReceived, which appends to a buffer that the entry shares, and
// Receive empties it. Close takes the entry out first, then detaches the sink, then closes the
// file.
struct Received {
    std::mutex mutex;
    std::vector<TimedByte> bytes;
};

struct Entry {
    bool pin = false;
    usermode::File* file = nullptr;
    Handle ownedFilter = 0;  // closed with the pin (Open)
    // Set for capture pins only, which is how Receive and Close recognise one. It is shared
    // because Lookup hands out copies of the entry: a Receive under way keeps the buffer alive
    // even if Close drops the table's copy.
    std::shared_ptr<Received> received;
};

class Handles final : public SingletonPart<Handles> {
public:
    // Handles still open at a reset belonged to the previous machine; their files went with it.
    void Reset() override {
        std::lock_guard lock(mutex);
        // The numbering in next is not set back, so a handle kept from before the reset does not
        // soon name a new entry.
        entries.clear();
    }
    void CheckLeaks(std::vector<std::string>& leaks) override {
        std::lock_guard lock(mutex);
        for (auto& [handle, entry] : entries)
            leaks.push_back("MIDI application handle " + std::to_string(handle) + (entry.pin ? " (pin)" : " (filter)") +
                            " was not closed");
    }

    std::mutex mutex;
    std::map<Handle, Entry> entries;
    Handle next = 1;
};

// Copies the entry so that the lock covers just the search. For an unknown handle *out is left as
// it was.
bool Lookup(Handle handle, Entry* out) {
    Handles& h = Handles::Get();
    std::lock_guard lock(h.mutex);
    auto it = h.entries.find(handle);
    if (it == h.entries.end()) return false;
    *out = it->second;
    return true;
}

Handle Insert(Entry entry) {
    Handles& h = Handles::Get();
    std::lock_guard lock(h.mutex);
    // Numbering starts at 1 because 0 stands for no handle, both in ownedFilter and in the result
    // of a failed open.
    Handle handle = h.next++;
    h.entries.emplace(handle, std::move(entry));
    return handle;
}

PFILE_OBJECT FileOf(const Entry& entry) { return static_cast<PFILE_OBJECT>(usermode::FileObject(entry.file)); }

// The pin behind a pin handle, or the status for a handle that is not one.
NTSTATUS PinOf(Handle handle, Pin** pin, Entry* entry = nullptr) {
    Entry e;
    if (!Lookup(handle, &e)) return STATUS_INVALID_HANDLE;
    // A filter's FsContext is a Filter, not a Pin, so the cast below depends on this check.
    if (!e.pin) return STATUS_INVALID_DEVICE_REQUEST;
    *pin = static_cast<Pin*>(FileOf(e)->FsContext);
    if (entry) *entry = e;
    return STATUS_SUCCESS;
}

// Installed as the pin's CaptureSink by OpenPinById. All bytes of one Read get the same time. The
// mutex is needed because Receive takes the vector from an application thread while the port's DPC
// may be appending.
void StoreReceived(void* context, const UCHAR* bytes, ULONG count, ULONGLONG time) {
    auto* received = static_cast<Received*>(context);
    std::lock_guard lock(received->mutex);
    for (ULONG i = 0; i < count; ++i) received->bytes.push_back({bytes[i], time});
}

// Clears the result and finds the filter a pin is opened on.
NTSTATUS PinOpenPrologue(Handle filter, Handle* pin, Entry* parent) {
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    *pin = 0;
    if (!Lookup(filter, parent)) return STATUS_INVALID_HANDLE;
    return parent->pin ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
}

std::string Narrow(const WCHAR* s) {
    std::string out;
    // Only ASCII survives: 0x41 stays 'A', while 0xE9 becomes '?'.
    for (; *s != 0; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
    return out;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

std::vector<UnitInfo> Units() {
    std::vector<UnitInfo> units;
    // The lock covers the whole walk because AdapterCount, AdapterAt and the subdevice arrays need
    // it. Names are copied as strings, so they stay valid after the unlock.
    portcls_detail::LockTable();
    for (ULONG i = 0; i < portcls_detail::AdapterCount(); ++i) {
        AdapterData* a = portcls_detail::AdapterAt(i);
        UnitInfo info{a->device, Narrow(a->deviceName), {}};
        for (ULONG s = 0; s < a->subdeviceCount; ++s) info.subdevices.push_back(Narrow(a->subdevices[s].name));
        units.push_back(std::move(info));
    }
    portcls_detail::UnlockTable();
    return units;
}

// The match is exact, case included. If units 0 and 2 both have the name, the result is 0.
int FindUnit(const std::string& subdevice) {
    std::vector<UnitInfo> units = Units();
    for (size_t i = 0; i < units.size(); ++i)
        for (const std::string& name : units[i].subdevices)
            if (name == subdevice) return static_cast<int>(i);
    return -1;
}

NTSTATUS OpenFilter(size_t unit, const std::string& subdevice, Handle* filter) {
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    *filter = 0;
    std::vector<UnitInfo> units = Units();
    // The index is applied to a fresh list, so one kept from an earlier Units call can mean a
    // different unit once an older adapter has gone.
    if (unit >= units.size() || subdevice.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string name = Widen(units[unit].deviceName + "\\" + subdevice);
    usermode::File* file = nullptr;
    NTSTATUS status = usermode::Open(reinterpret_cast<const wchar_t*>(name.c_str()), &file);
    if (!NT_SUCCESS(status)) return status;
    Entry entry;
    entry.file = file;
    *filter = Insert(std::move(entry));
    return status;
}

NTSTATUS OpenPinById(Handle filter, ULONG pinId, Handle* pin) {
    Entry parent;
    NTSTATUS status = PinOpenPrologue(filter, pin, &parent);
    if (!NT_SUCCESS(status)) return status;
    std::u16string name = Widen("\\");
    for (const wchar_t* c = kPinCreateName; *c != 0; ++c) name += char16_t(*c);
    name += Widen("\\");
    name += Widen(std::to_string(pinId));
    usermode::File* file = nullptr;
    status = usermode::Open(reinterpret_cast<const wchar_t*>(name.c_str()), &file, parent.file);
    if (!NT_SUCCESS(status)) return status;
    Entry entry;
    entry.pin = true;
    entry.file = file;
    auto* object = static_cast<Pin*>(FileOf(entry)->FsContext);
    // The sink is attached before the caller gets the handle, so it is in place before the caller
    // can set the pin running. The port holds a bare pointer to the buffer; the table's entry
    // keeps that buffer alive until Close detaches the sink.
    if (object->capture) {
        entry.received = std::make_shared<Received>();
        object->filter->port->AttachSink(object, StoreReceived, entry.received.get());
    }
    *pin = Insert(std::move(entry));
    return status;
}

NTSTATUS OpenPin(Handle filter, Direction direction, Handle* pin) {
    Entry parent;
    NTSTATUS status = PinOpenPrologue(filter, pin, &parent);
    if (!NT_SUCCESS(status)) return status;
    const auto* object = static_cast<const Filter*>(FileOf(parent)->FsContext);
    const PCFILTER_DESCRIPTOR* description = object->port->Description();
    const KSPIN_DATAFLOW flow = direction == Direction::Capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    for (ULONG id = 0; description != nullptr && id < description->PinCount; ++id) {
        const KSPIN_DESCRIPTOR& ks = object->port->PinDescriptor(id)->KsPinDescriptor;
        // The lowest matching pin id decides: if that pin is at its instance limit, its
        // STATUS_DEVICE_BUSY is returned and later pins are not tried. Bridge pins and pins
        // without communication are passed over because CreatePin refuses them.
        if (ks.DataFlow == flow && ks.Communication != KSPIN_COMMUNICATION_NONE &&
            ks.Communication != KSPIN_COMMUNICATION_BRIDGE)
            return OpenPinById(filter, id, pin);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS Open(size_t unit, const std::string& subdevice, Direction direction, Handle* pin) {
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    *pin = 0;
    Handle filter = 0;
    NTSTATUS status = OpenFilter(unit, subdevice, &filter);
    if (!NT_SUCCESS(status)) return status;
    status = OpenPin(filter, direction, pin);
    if (!NT_SUCCESS(status)) {
        // The caller has not been given the filter handle, so it has to be closed here or
        // CheckLeaks would report it.
        Close(filter);
        return status;
    }
    Handles& h = Handles::Get();
    std::lock_guard lock(h.mutex);
    h.entries[*pin].ownedFilter = filter;
    return status;
}

NTSTATUS SetState(Handle handle, KSSTATE state) {
    Pin* pin = nullptr;
    NTSTATUS status = PinOf(handle, &pin);
    if (!NT_SUCCESS(status)) return status;
    return pin->filter->port->SetPinState(pin, state);
}

NTSTATUS BeginWrite(Handle handle, const void* data, ULONG length, LONGLONG timeout) {
    Pin* pin = nullptr;
    NTSTATUS status = PinOf(handle, &pin);
    if (!NT_SUCCESS(status)) return status;
    // The port copies the bytes before it returns, so the caller's buffer need not outlive this
    // call.
    return pin->filter->port->BeginWrite(pin, static_cast<const UCHAR*>(data), length, timeout);
}

NTSTATUS WriteResult(Handle handle, ULONG* taken) {
    if (taken) *taken = 0;
    Pin* pin = nullptr;
    NTSTATUS status = PinOf(handle, &pin);
    if (!NT_SUCCESS(status)) return status;
    if (pin->capture) return STATUS_INVALID_DEVICE_REQUEST;
    KIRQL irql;
    KeAcquireSpinLock(&pin->writeLock, &irql);
    // WriteDpc sets the final status and count under this same lock, so a finished status is read
    // together with its final count. A pin not yet written to gives STATUS_SUCCESS and 0 bytes,
    // because CreatePin zeroes these fields.
    status = pin->writePending ? STATUS_PENDING : pin->writeStatus;
    if (taken) *taken = pin->writeTaken;
    KeReleaseSpinLock(&pin->writeLock, irql);
    return status;
}

NTSTATUS Write(Handle handle, const void* data, ULONG length, ULONG* taken, LONGLONG timeout) {
    if (taken) *taken = 0;
    NTSTATUS status = BeginWrite(handle, data, length, timeout);
    if (status != STATUS_PENDING) return status;
    const bool realTime = Machine::Options().realTimeClock;
    if (!realTime) Machine::Settle();
    // WriteDpc's retry timer and deadline run on the clock, so in virtual time the loop has to
    // move it or the result would stay pending. A stream that takes nothing ends the loop by its
    // timeout, and a handle closed meanwhile ends it with STATUS_INVALID_HANDLE.
    while ((status = WriteResult(handle, taken)) == STATUS_PENDING) {
        if (realTime)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            Machine::AdvanceTicks(1);
    }
    return status;
}

NTSTATUS Receive(Handle handle, std::vector<TimedByte>* bytes) {
    if (bytes == nullptr) return STATUS_INVALID_PARAMETER;
    bytes->clear();
    Entry entry;
    Pin* pin = nullptr;
    NTSTATUS status = PinOf(handle, &pin, &entry);
    if (!NT_SUCCESS(status)) return status;
    if (!entry.received) return STATUS_INVALID_DEVICE_REQUEST;
    std::lock_guard lock(entry.received->mutex);
    // The output was cleared above, so the swap hands over the collected bytes and leaves the
    // shared vector empty in one step.
    bytes->swap(entry.received->bytes);
    return STATUS_SUCCESS;
}

NTSTATUS Close(Handle handle) {
    Entry entry;
    {
        Handles& h = Handles::Get();
        std::lock_guard lock(h.mutex);
        auto it = h.entries.find(handle);
        if (it == h.entries.end()) return STATUS_INVALID_HANDLE;
        entry = it->second;
        // Erased before the file is closed, so a second Close of this handle gets
        // STATUS_INVALID_HANDLE. The block also ends the lock's scope here, which the nested Close
        // below needs, since it takes the same mutex.
        h.entries.erase(it);
    }
    if (entry.received) {
        auto* pin = static_cast<Pin*>(FileOf(entry)->FsContext);
        // Has to come while the pin still exists and before the entry's buffer can go, as the port
        // would otherwise keep a pointer to freed memory.
        pin->filter->port->AttachSink(pin, nullptr, nullptr);
    }
    NTSTATUS status = usermode::Close(entry.file);
    // The filter goes after its pin, because ClosePin still counts down in the filter's instance
    // array. The filter's own status is dropped and the pin's returned.
    if (entry.ownedFilter != 0) Close(entry.ownedFilter);
    return status;
}

}  // namespace kvsim::midi
