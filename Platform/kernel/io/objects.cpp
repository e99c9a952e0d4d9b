// Object manager and device objects: the object table with reference counts, the namespace of
// device names and symbolic links, device stacks, shutdown registration, and the verifier's
// history provider that lists a device's recent IRPs.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "io_irp.h"
#include "io_objects.h"
#include "io_text.h"
#include "kvsim/machine_part.h"
#include "kvsim/pool.h"

namespace kvsim::io_detail {
namespace {

// Keeps the books on kernel objects: one table maps body addresses to records with kind, reference
// count and creation site, and a second map holds device names and symbolic links. Records outlive
// their bodies, so a stale pointer can be told from one that was never an object. Devices are
// created, attached into stacks and deleted here; a deleted device goes away once no IRP is in
// flight on it and its last reference is dropped. One mutex covers both maps, the drivers' device
// lists and the stack links; it is not recursive, so nested dereferences and reports run after it
// is released.
constexpr ULONG kDeviceTag = pool::Tag("Devi");

// One name in the namespace, either a symbolic link (link is true, target is set) or a device
// (device is set). The record pointer is borrowed from the object table; IoDeleteDevice removes
// the name before the device can be destroyed.
struct NameEntry {
    bool link = false;
    std::u16string display;  // the name as created
    std::u16string target;   // links: the name they point to
    ObjectRecord* device = nullptr;
    PDRIVER_OBJECT creator = nullptr;
    std::string site;
};

std::string Describe(const NameEntry& e) {
    return "symbolic link " + ToUtf8(e.display) + " -> " + ToUtf8(e.target) + " created at " + e.site;
}

// A device can be deleted and still exist while references or IRPs keep it; the text says so,
// which helps tell a missing IoDeleteDevice from a missing dereference.
std::string DescribeDevice(const ObjectRecord& r) {
    std::string name = r.name.empty() ? "(unnamed)" : ToUtf8(r.name);
    return "device object " + Hex(reinterpret_cast<uintptr_t>(r.body), 16) + " " + name +
           (r.deleted ? " (deleted, still referenced)" : "") + " created at " + r.site;
}

// The array is indexed by major code, so its order must match the IRP_MJ_ values: 14 gives
// IRP_MJ_DEVICE_CONTROL. A code above the maximum is printed as its number, for example IRP_MJ_40.
std::string MajorName(UCHAR major) {
    static const char* const names[] = {
        "CREATE", "CREATE_NAMED_PIPE", "CLOSE", "READ", "WRITE", "QUERY_INFORMATION", "SET_INFORMATION",
        "QUERY_EA", "SET_EA", "FLUSH_BUFFERS", "QUERY_VOLUME_INFORMATION", "SET_VOLUME_INFORMATION",
        "DIRECTORY_CONTROL", "FILE_SYSTEM_CONTROL", "DEVICE_CONTROL", "INTERNAL_DEVICE_CONTROL", "SHUTDOWN",
        "LOCK_CONTROL", "CLEANUP", "CREATE_MAILSLOT", "QUERY_SECURITY", "SET_SECURITY", "POWER",
        "SYSTEM_CONTROL", "DEVICE_CHANGE", "QUERY_QUOTA", "SET_QUOTA", "PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? std::string("IRP_MJ_") + names[major] : "IRP_MJ_" + std::to_string(major);
}

// Owner of the object records, the names and the shutdown list. Its constructor registers History
// with the verifier, so that reports about a device can list its recent IRPs.
class ObjectTable final : public SingletonPart<ObjectTable> {
public:
    ObjectTable() {
        Verifier::Get().SetHistoryProvider([](const void* device) { return History(device); });
    }

    void Reset() override {
        std::lock_guard lock(mutex);
        for (auto& [body, record] : objects) {
            // Device bodies are pool blocks (the pool is reset with the machine); driver and
            // file objects are ours.
            if (record->destroyed) continue;
            // Destroyed objects were skipped above because their bodies are already freed.
            if (record->kind == ObjectKind::Driver) FreeDriverBody(static_cast<PDRIVER_OBJECT>(record->body));
            if (record->kind == ObjectKind::File) delete static_cast<PFILE_OBJECT>(record->body);
        }
        objects.clear();
        names.clear();
        shutdown.clear();
    }

    // Lists devices, files and links. Driver objects are not reported, and device names are left
    // out since the device itself is listed.
    void CheckLeaks(std::vector<std::string>& leaks) override {
        std::lock_guard lock(mutex);
        for (const auto& [body, record] : objects) {
            if (record->destroyed) continue;
            if (record->kind == ObjectKind::Device) leaks.push_back(DescribeDevice(*record));
            if (record->kind == ObjectKind::File)
                leaks.push_back("file object " + Hex(reinterpret_cast<uintptr_t>(body), 16) + " opened at " + record->site);
        }
        for (const auto& [key, entry] : names)
            if (entry.link) leaks.push_back(Describe(entry));
    }

    // Counterpart of CreateDriverObject: both name buffers come from new[] there. The service key
    // name has to go before the extension that points to it.
    static void FreeDriverBody(PDRIVER_OBJECT driver) {
        delete[] reinterpret_cast<WCHAR*>(driver->DriverName.Buffer);
        delete[] reinterpret_cast<WCHAR*>(driver->DriverExtension->ServiceKeyName.Buffer);
        delete driver->DriverExtension;
        delete driver;
    }

    // Formats the ring oldest first. historyNext is the slot to be overwritten next and therefore
    // the oldest: in a ring of 4 with historyNext 1 the order is 1, 2, 3, 0. Slots never used have
    // a null IRP. FindObject takes the table mutex, so this must not be called with that mutex
    // held.
    static std::string History(const void* device) {
        ObjectRecord* record = FindObject(device);
        if (record == nullptr || record->kind != ObjectKind::Device) return {};
        std::lock_guard lock(record->historyMutex);
        std::string out;
        for (unsigned i = 0; i < record->history.size(); ++i) {
            const auto& e = record->history[(record->historyNext + i) % record->history.size()];
            if (e.irp == nullptr) continue;
            out += "  " + MajorName(e.major) + " minor " + Hex(e.minor, 2);
            if (e.major == IRP_MJ_DEVICE_CONTROL || e.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) out += " code " + Hex(e.code);
            out += e.completed ? " status " + Hex(static_cast<ULONG>(e.status)) : " (not completed)";
            out += "\n";
        }
        return out;
    }

    std::mutex mutex;
    std::unordered_map<const void*, std::unique_ptr<ObjectRecord>> objects;
    // An ordered map with one entry per name, shared by links and devices, so a link cannot take
    // the name of a device or the other way round.
    std::map<std::u16string, NameEntry> names;  // by normalised, upcased name
    // In order of registration; ShutdownDevices returns it reversed.
    std::vector<PDEVICE_OBJECT> shutdown;
};

// "\??\X" and "\GLOBAL??\X" are "\DosDevices\X"; names compare upcased.
std::u16string NormalName(std::u16string_view name) {
    std::u16string up = Upcase(name);
    for (std::u16string_view prefix : {u"\\??\\", u"\\GLOBAL??\\"})
        if (up.compare(0, prefix.size(), prefix) == 0) return u"\\DOSDEVICES\\" + up.substr(prefix.size());
    while (up.size() > 1 && up.back() == u'\\') up.pop_back();
    return up;
}

// Only marks and unlinks; the memory is freed by DereferenceRecord after the lock is released. The
// record stays in the table with its destroyed flag, which later lookups rely on.
void Destroy(ObjectRecord* record) {
    // Called with the table lock held, once the count reached zero.
    record->destroyed = true;
    if (record->kind == ObjectKind::Device) {
        auto* device = static_cast<PDEVICE_OBJECT>(record->body);
        if (PDRIVER_OBJECT driver = device->DriverObject) {
            // Walks the address of each link instead of the devices, so the first device of the
            // list is unlinked the same way as one in the middle.
            for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
                if (*link == device) {
                    *link = device->NextDevice;
                    break;
                }
            }
        }
        // Overwrites every field, so code that still reads the device sees an obvious pattern
        // rather than plausible old values.
        std::memset(device, 0xDD, sizeof(DEVICE_OBJECT));
    }
}

}  // namespace

// Also returns records of destroyed objects, so callers have to look at `destroyed`. The mutex is
// released on return, and no reference is taken.
ObjectRecord* FindObject(const void* body) {
    if (body == nullptr) return nullptr;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(body);
    return it == table.objects.end() ? nullptr : it->second.get();
}

// The common entry check for device arguments: it returns the record of a device that still
// exists, or reports and returns nullptr. A device already deleted but still referenced passes.
ObjectRecord* CheckDevice(PDEVICE_OBJECT device, const char* routine, const Site& site) {
    ObjectRecord* record = FindObject(device);
    if (record != nullptr && record->kind == ObjectKind::Device && !record->destroyed) return record;
    std::string what = device == nullptr ? "NULL" : record && record->destroyed ? "a destroyed device object" : "no device object";
    ReportViolation(rule::kObjectUnknown, site, std::string(routine) + " was given " + what);
    return nullptr;
}

// The table owns the record; the returned pointer is borrowed. If the allocator hands out the
// address of a destroyed object again, the assignment replaces the old record and frees it.
ObjectRecord* RegisterObject(ObjectKind kind, void* body, PDRIVER_OBJECT driver, const Site& site) {
    auto record = std::make_unique<ObjectRecord>();
    record->kind = kind;
    record->body = body;
    record->driver = driver;
    record->site = Verifier::FormatSite(site);
    ObjectRecord* raw = record.get();
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    table.objects[body] = std::move(record);
    return raw;
}

// Does not look at the count, so the caller must know that the object is still alive.
void ReferenceRecord(ObjectRecord* record) { record->refs.fetch_add(1); }

// Drops one reference, and the last one destroys the object. From a count of 2 it only goes to 1
// and returns. A file also gives back the reference on its device that CreateFileObject took,
// which can in turn destroy a device already deleted.
void DereferenceRecord(ObjectRecord* record) {
    PDEVICE_OBJECT fileDevice = nullptr;
    PFILE_OBJECT file = nullptr;
    ObjectRecord* fileDeviceRecord = nullptr;
    {
        ObjectTable& table = ObjectTable::Get();
        std::lock_guard lock(table.mutex);
        // Counted down under the mutex, so the drop to zero and the destroyed mark appear as one
        // step to others who take it.
        if (record->refs.fetch_sub(1) != 1) return;
        Destroy(record);
        if (record->kind == ObjectKind::File) {
            file = static_cast<PFILE_OBJECT>(record->body);
            fileDevice = file->DeviceObject;
            // Looks in the map directly, because FindObject would lock the mutex already held
            // here.
            auto it = table.objects.find(fileDevice);
            if (it != table.objects.end()) fileDeviceRecord = it->second.get();
        }
    }
    if (record->kind == ObjectKind::Device) {
        ExFreePoolWithTag(record->body, kDeviceTag);
    } else if (file != nullptr) {
        delete[] reinterpret_cast<WCHAR*>(file->FileName.Buffer);
        delete file;
        // Recursion takes the table mutex again, so it has to happen outside the block above. The
        // device was looked up before the file was deleted.
        if (fileDeviceRecord != nullptr) DereferenceRecord(fileDeviceRecord);
    }
}

namespace {
// Drops the deletion's reference once the device is deleted and no IRP is in flight on it;
// exactly one caller wins the flag.
void ReleaseIfDeletedAndIdle(ObjectRecord* record) {
    // IoDeleteDevice sets the flag and then reads the count, while NoteIrpLeft lowers the count
    // and then reads the flag. Whichever comes last therefore sees both conditions, and the
    // exchange lets only one of them drop the reference.
    if (record->irpsInFlight.load() == 0 && record->deleteDeferred.load() && record->deleteDeferred.exchange(false))
        DereferenceRecord(record);
}
}  // namespace

void NoteIrpEntered(PDEVICE_OBJECT device) { RecordOf(device)->irpsInFlight.fetch_add(1); }

// When the last IRP leaves a deleted device, the device may be freed inside this call, so the
// caller must not use the pointer afterwards.
void NoteIrpLeft(PDEVICE_OBJECT device) {
    ObjectRecord* record = RecordOf(device);
    if (record->irpsInFlight.fetch_sub(1) == 1) ReleaseIfDeletedAndIdle(record);
}

// Must run after the IRP has moved to the receiving device's stack location, from which the codes
// are read. The new entry overwrites the oldest one and counts as not completed until
// NoteIrpCompleted finds it.
void NoteIrpSent(PDEVICE_OBJECT device, PIRP irp) {
    ObjectRecord* record = RecordOf(device);
    if (record == nullptr) return;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    std::lock_guard lock(record->historyMutex);
    auto& e = record->history[record->historyNext];
    record->historyNext = (record->historyNext + 1) % record->history.size();
    e.irp = irp;
    e.major = sp->MajorFunction;
    e.minor = sp->MinorFunction;
    e.code = (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL || sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
                 ? sp->Parameters.DeviceIoControl.IoControlCode
                 : 0;
    e.status = STATUS_PENDING;
    e.completed = false;
}

void NoteIrpCompleted(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status) {
    if (device == nullptr || device->DeviceObjectExtension == nullptr) return;
    ObjectRecord* record = RecordOf(device);
    std::lock_guard lock(record->historyMutex);
    // Searches from the newest entry back, since the same IRP address can appear several times.
    // The size is added to stay above zero: with 4 slots, historyNext 0 and i 1, the slot is 3. If
    // the entry was overwritten meanwhile, nothing is recorded.
    for (unsigned i = 1; i <= record->history.size(); ++i) {
        auto& e = record->history[(record->historyNext + record->history.size() - i) % record->history.size()];
        if (e.irp == irp && !e.completed) {
            e.status = status;
            e.completed = true;
            return;
        }
    }
}

PDEVICE_OBJECT ResolveDeviceName(std::u16string_view name, std::u16string* remainder) {
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    std::u16string current(name);
    std::u16string rest;
    // Bounds the number of passes, so links that point at each other end in nullptr instead of
    // looping forever.
    for (int depth = 0; depth < 8; ++depth) {
        std::u16string normal = NormalName(current);
        // The longest entry that is the whole name or a prefix ending at a backslash.
        size_t cut = normal.size();
        const NameEntry* entry = nullptr;
        // Tries the whole name first, then cuts at the last backslash, again and again:
        // "\DEVICE\FOO\A\B", "\DEVICE\FOO\A", "\DEVICE\FOO". The leading backslash ends the
        // search.
        while (true) {
            auto it = table.names.find(normal.substr(0, cut));
            if (it != table.names.end()) {
                entry = &it->second;
                break;
            }
            size_t slash = normal.rfind(u'\\', cut - 1);
            if (slash == 0 || slash == std::u16string::npos) break;
            cut = slash;
        }
        if (entry == nullptr) return nullptr;
        // The rest, in the caller's case: count from the end of the original string.
        std::u16string tail = current.substr(current.size() - (normal.size() - cut));
        // The target may be a link itself, so the joined name goes through another pass.
        if (entry->link) {
            current = entry->target + tail;
            continue;
        }
        if (entry->device == nullptr || entry->device->destroyed) return nullptr;
        rest = tail;
        if (remainder) *remainder = rest;
        return static_cast<PDEVICE_OBJECT>(entry->device->body);
    }
    return nullptr;
}

// Builds a driver object named "\Driver\" plus the service name, with the bare service name in its
// extension. The table does not own the body; DestroyDriverObject or Reset frees it.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view serviceName, const Site& site) {
    auto* driver = new DRIVER_OBJECT{};
    auto* extension = new DRIVER_EXTENSION{};
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    // Copies the text into a buffer of its own with a terminator that Length leaves out: "kbd"
    // gives Length 6 and MaximumLength 8.
    auto setString = [](UNICODE_STRING& s, std::u16string_view text) {
        auto* buffer = new WCHAR[text.size() + 1];
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        buffer[text.size()] = 0;
        s.Buffer = buffer;
        s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    };
    setString(driver->DriverName, u"\\Driver\\" + std::u16string(serviceName));
    setString(extension->ServiceKeyName, serviceName);
    RegisterObject(ObjectKind::Driver, driver, driver, site);
    return driver;
}

// Frees the driver whatever its reference count is. The record stays behind marked destroyed, so a
// second call returns early and a later IoCreateDevice with this pointer is reported.
void DestroyDriverObject(PDRIVER_OBJECT driver) {
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(driver);
    if (it == table.objects.end() || it->second->destroyed) return;
    it->second->destroyed = true;
    ObjectTable::FreeDriverBody(driver);
}

// Gathers the descriptions under the mutex and reports after releasing it, because the verifier's
// history provider locks the same mutex through FindObject.
void CheckDriverLeaks(PDRIVER_OBJECT driver, const Site& site) {
    std::vector<std::string> devices, links;
    {
        ObjectTable& table = ObjectTable::Get();
        std::lock_guard lock(table.mutex);
        // Deleted devices that are still referenced count too, as their body still exists.
        for (const auto& [body, record] : table.objects)
            if (record->kind == ObjectKind::Device && !record->destroyed && record->driver == driver)
                devices.push_back(DescribeDevice(*record));
        for (const auto& [key, entry] : table.names)
            if (entry.link && entry.creator == driver) links.push_back(Describe(entry));
    }
    for (const auto& d : devices) ReportViolation(rule::kDeviceObjectLeak, site, d + " at driver unload");
    for (const auto& l : links) ReportViolation(rule::kSymbolicLinkLeak, site, l + " at driver unload");
    for (const auto& h : RegistryHandlesOf(driver))
        ReportViolation(rule::kRegistryHandleLeak, site, h + " at driver unload");
}

size_t LiveDeviceCount() {
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    size_t n = 0;
    // The comparison binds before the addition, so each live device adds 1. Deleted devices count
    // until they are destroyed.
    for (const auto& [body, record] : table.objects) n += record->kind == ObjectKind::Device && !record->destroyed;
    return n;
}

std::string DeviceHistory(const void* device) { return ObjectTable::History(device); }

// Returns a copy, last registered first, so the caller can send IRPs without holding the table
// mutex. The devices are not referenced.
std::vector<PDEVICE_OBJECT> ShutdownDevices() {
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    return {table.shutdown.rbegin(), table.shutdown.rend()};
}

// Creates a file object on `device` and takes a reference on that device, which DereferenceRecord
// returns when the file goes; a deleted device thus stays in memory while a file is open on it.
// `related` is stored without a reference.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName, PFILE_OBJECT related) {
    auto* file = new FILE_OBJECT{};
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->RelatedFileObject = related;
    // With an empty name the buffer stays null and both lengths 0, and DereferenceRecord can still
    // delete[] it.
    if (!fileName.empty()) {
        auto* buffer = new WCHAR[fileName.size() + 1];
        std::memcpy(buffer, fileName.data(), fileName.size() * sizeof(WCHAR));
        buffer[fileName.size()] = 0;
        file->FileName.Buffer = buffer;
        file->FileName.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
        file->FileName.MaximumLength = static_cast<USHORT>(file->FileName.Length + sizeof(WCHAR));
    }
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    ReferenceRecord(RecordOf(device));
    RegisterObject(ObjectKind::File, file, nullptr, Site::current());
    return file;
}

}  // namespace kvsim::io_detail

using namespace kvsim::io_detail;
namespace rule = kvsim::rule;

namespace {

// Shared by both link routines. The target is not looked up, so a link may be created before its
// device; ResolveDeviceName finds out when the name is used.
NTSTATUS AddLink(PUNICODE_STRING link, PUNICODE_STRING target, const kvsim::Site& site) {
    IrqlAbove(PASSIVE_LEVEL, "IoCreateSymbolicLink", site);
    if (link == nullptr || target == nullptr || link->Length == 0) return STATUS_INVALID_PARAMETER;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    std::u16string key = NormalName(View(link));
    if (table.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    NameEntry entry;
    entry.link = true;
    entry.display = std::u16string(View(link));
    entry.target = std::u16string(View(target));
    entry.creator = CurrentDriver();
    entry.site = kvsim::Verifier::FormatSite(site);
    table.names.emplace(key, std::move(entry));
    return STATUS_SUCCESS;
}

}  // namespace

// Gives the opaque type a body, so that each object type has an address of its own. The comparison
// in ObReferenceObjectByHandle uses that address, not the name.
struct _OBJECT_TYPE {
    const char* name;
};

namespace {

_OBJECT_TYPE g_fileType{"File"}, g_deviceType{"Device"}, g_driverType{"Driver"}, g_threadType{"Thread"};
POBJECT_TYPE g_fileTypePointer = &g_fileType, g_deviceTypePointer = &g_deviceType,
             g_driverTypePointer = &g_driverType, g_threadTypePointer = &g_threadType;

}  // namespace

// Exported as a pointer to a pointer, the way drivers expect it: they pass *IoFileObjectType or
// *PsThreadType.
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePointer;
POBJECT_TYPE* IoDriverObjectType = &g_driverTypePointer;
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

// Adds a reference and returns the new count, or 0 after a report. For a thread the result is 1
// regardless of its real count, so only I/O objects give a usable number.
LONG_PTR ObfReferenceObject(PVOID Object, kvsim::Site kvSite) {
    // A live thread first: the host may have placed it where a destroyed I/O object was.
    if (Object != nullptr && kvsim::ReferenceKernelObject(Object)) return 1;
    ObjectRecord* record = FindObject(Object);
    if (record == nullptr) {
        kvsim::ReportViolation(rule::kObjectUnknown, kvSite, "ObfReferenceObject of a pointer that is no object");
        return 0;
    }
    // A record can outlive its object, so finding one is not enough: raising the count from zero
    // would not bring the body back.
    if (record->destroyed || record->refs.load() <= 0) {
        kvsim::ReportViolation(rule::kReferenceFromZero, kvSite,
                               "ObfReferenceObject of an object whose reference count already reached zero");
        return 0;
    }
    return record->refs.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object, kvsim::Site kvSite) {
    if (Object != nullptr && kvsim::DereferenceKernelObject(Object)) return 0;  // a live thread, as above
    ObjectRecord* record = FindObject(Object);
    if (record == nullptr) {
        kvsim::ReportViolation(rule::kObjectUnknown, kvSite, "ObfDereferenceObject of a pointer that is no object");
        return 0;
    }
    if (record->destroyed || record->refs.load() <= 0) {
        kvsim::ReportViolation(rule::kReferenceFromZero, kvSite,
                               "ObfDereferenceObject of an object whose reference count already reached zero");
        return 0;
    }
    // Read before the drop, because the call below does not return the count. It is a snapshot;
    // other threads may change the count in between.
    long before = record->refs.load();
    DereferenceRecord(record);
    return before - 1;
}

// Resolves thread handles only. AccessMode has no influence, and the access asked for is reported
// as granted in full. On success the caller owns a reference and drops it with
// ObfDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation,
                                   kvsim::Site kvSite) {
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    PVOID thread = kvsim::ReferenceThreadByHandle(Handle);
    if (thread == nullptr) return STATUS_INVALID_HANDLE;
    // Threads are the only objects referenced through a handle (a key's handle is no object).
    if (ObjectType != nullptr && ObjectType != *PsThreadType) {
        // The lookup has already taken a reference, which must be given back when the type does
        // not fit.
        ObfDereferenceObject(thread, kvSite);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *Object = thread;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return STATUS_SUCCESS;
}

// Creates a device with its extension in one zeroed pool block, registers it, and publishes its
// name and its place in the driver's list together. *DeviceObject is cleared first and set only on
// success.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject, kvsim::Site kvSite) {
    IrqlAbove(PASSIVE_LEVEL, "IoCreateDevice", kvSite);
    if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    ObjectRecord* driverRecord = FindObject(DriverObject);
    if (driverRecord == nullptr || driverRecord->kind != ObjectKind::Driver || driverRecord->destroyed) {
        kvsim::ReportViolation(rule::kObjectUnknown, kvSite, "IoCreateDevice was given no loaded driver object");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name(View(DeviceName));
    std::u16string key = name.empty() ? u"" : NormalName(name);
    ObjectTable& table = ObjectTable::Get();
    if (!name.empty()) {
        std::lock_guard lock(table.mutex);
        // An early exit before anything is allocated. It does not settle the matter, since the
        // lock is released again for the allocation; the check further down does.
        if (table.names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    }
    // Padding the body to a multiple of 16 makes the extension behind it start aligned: 330 bytes
    // would become 336.
    const size_t bodySize = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    PDEVICE_OBJECT device;
    {
        DriverScope io(nullptr);  // the object manager's memory: DEVICE_OBJECT_LEAK names a lost device
        device = static_cast<PDEVICE_OBJECT>(
            ExAllocatePoolWithTag(NonPagedPoolNx, bodySize + DeviceExtensionSize, kDeviceTag, kvSite));
    }
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(device, 0, bodySize + DeviceExtensionSize);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<uint8_t*>(device) + bodySize : nullptr;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    // A device alone needs one stack location per IRP; attaching it above another device raises
    // this.
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (name.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Queue.ListEntry.Flink = device->Queue.ListEntry.Blink = &device->Queue.ListEntry;
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);

    ObjectRecord* record = RegisterObject(ObjectKind::Device, device, DriverObject, kvSite);
    record->name = name;
    // The route from a device back to its record, set before the name is published, as another
    // thread could open the device by name right after that.
    device->DeviceObjectExtension = reinterpret_cast<struct _DEVOBJ_EXTENSION*>(record);
    {
        std::lock_guard lock(table.mutex);
        if (!name.empty()) {
            if (table.names.count(key)) {
                // Another thread took the name meanwhile.
                record->destroyed = true;
                // Neither the name nor the driver's list knows the device yet, so marking the
                // record and freeing the block undoes everything.
                ExFreePoolWithTag(device, kDeviceTag);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            NameEntry entry;
            entry.display = name;
            entry.device = record;
            entry.creator = DriverObject;
            entry.site = record->site;
            table.names.emplace(key, std::move(entry));
        }
        // Put in front, so the list runs from the newest device to the oldest.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Makes the device unreachable at once by removing its name, shutdown registration and link to the
// lower device, but the object itself stays until its IRPs and references are gone. A second call
// returns silently. After the last line the pointer may no longer be valid.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject, kvsim::Site kvSite) {
    IrqlAbove(PASSIVE_LEVEL, "IoDeleteDevice", kvSite);
    ObjectRecord* record = CheckDevice(DeviceObject, "IoDeleteDevice", kvSite);
    if (record == nullptr) return;
    ObjectTable& table = ObjectTable::Get();
    bool attached = false;
    {
        std::lock_guard lock(table.mutex);
        if (record->deleted) return;
        record->deleted = true;
        // Removed now rather than at destruction, so the name can be used again while old
        // references still keep the device.
        if (!record->name.empty()) table.names.erase(NormalName(record->name));
        auto& sd = table.shutdown;
        sd.erase(std::remove(sd.begin(), sd.end(), DeviceObject), sd.end());
        // Still sitting on a lower device: unhook it, so the lower device never leads to freed memory.
        if (PDEVICE_OBJECT lower = record->attachedTo) {
            attached = true;
            auto it = table.objects.find(lower);
            if (it != table.objects.end() && !it->second->destroyed && lower->AttachedDevice == DeviceObject)
                lower->AttachedDevice = nullptr;
            record->attachedTo = nullptr;
        }
    }
    if (attached)
        kvsim::ReportViolation(
            rule::kDeviceDeletedAttached, kvSite,
            "IoDeleteDevice of a device still attached to a lower device (IoDetachDevice comes first)", DeviceObject);
    // The IRP whose dispatch routine deletes the device does not count: it may still be passed on.
    int inFlight = record->irpsInFlight.load() - (DispatchingOnThisThread(DeviceObject) ? 1 : 0);
    if (inFlight > 0)
        kvsim::ReportViolation(rule::kDeviceDeletedWithIrps, kvSite,
                               ("IoDeleteDevice of a device with " + std::to_string(inFlight) +
                                " IRP(s) sent to it and not completed; the object stays until they are"),
                               DeviceObject);
    // Set only after the checks above, which still use the device: once it is set, the last IRP to
    // leave on another thread may free it.
    record->deleteDeferred.store(true);
    ReleaseIfDeletedAndIdle(record);
}

// Puts SourceDevice on top of the stack TargetDevice belongs to and returns the device directly
// below it, which is not necessarily TargetDevice. That result is where the driver sends its IRPs
// and what it later passes to IoDetachDevice.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice, kvsim::Site kvSite) {
    IrqlAbove(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack", kvSite);
    if (!CheckDevice(SourceDevice, "IoAttachDeviceToDeviceStack", kvSite) ||
        !CheckDevice(TargetDevice, "IoAttachDeviceToDeviceStack", kvSite))
        return nullptr;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // A deleted device may still linger at the top; attaching to it would leave the new device
    // above one that is about to vanish.
    if (RecordOf(top)->deleted) return nullptr;
    top->AttachedDevice = SourceDevice;
    // One location more than the device below: on a single device with StackSize 1 the new one
    // gets 2. IRPs built for the top then have a location for each driver they pass.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->SectorSize = top->SectorSize;
    RecordOf(SourceDevice)->attachedTo = top;
    return top;
}

// Takes the lower device, not the one being removed, and clears the link in both directions, so
// that IoDeleteDevice of the upper device no longer finds it attached. With nothing attached it
// changes nothing.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice, kvsim::Site kvSite) {
    if (!CheckDevice(TargetDevice, "IoDetachDevice", kvSite)) return;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    if (PDEVICE_OBJECT above = TargetDevice->AttachedDevice) RecordOf(above)->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Takes no reference, so the result stays valid only as long as something else keeps the stack in
// place.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject, kvsim::Site kvSite) {
    if (!CheckDevice(DeviceObject, "IoGetAttachedDeviceReference", kvSite)) return nullptr;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    while (DeviceObject->AttachedDevice) DeviceObject = DeviceObject->AttachedDevice;
    // Taken under the lock used for the walk: destruction needs that lock too, so the top device
    // cannot vanish between finding it and counting it. The caller drops the reference with
    // ObfDereferenceObject.
    RecordOf(DeviceObject)->refs.fetch_add(1);
    return DeviceObject;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, kvsim::Site kvSite) {
    return AddLink(SymbolicLinkName, DeviceName, kvSite);
}

// Behaves exactly like IoCreateSymbolicLink, as links carry no protection here.
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, kvsim::Site kvSite) {
    return AddLink(SymbolicLinkName, DeviceName, kvSite);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName, kvsim::Site kvSite) {
    IrqlAbove(PASSIVE_LEVEL, "IoDeleteSymbolicLink", kvSite);
    if (SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    auto it = table.names.find(NormalName(View(SymbolicLinkName)));
    // The map also holds device names; those are answered as not found, so only IoDeleteDevice can
    // remove them.
    if (it == table.names.end() || !it->second.link) return STATUS_OBJECT_NAME_NOT_FOUND;
    table.names.erase(it);
    return STATUS_SUCCESS;
}

// Registering twice succeeds but adds the device once, so it appears a single time in
// ShutdownDevices.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject, kvsim::Site kvSite) {
    IrqlAbove(PASSIVE_LEVEL, "IoRegisterShutdownNotification", kvSite);
    ObjectRecord* record = CheckDevice(DeviceObject, "IoRegisterShutdownNotification", kvSite);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    if (!record->shutdownRegistered) table.shutdown.push_back(DeviceObject);
    record->shutdownRegistered = true;
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return STATUS_SUCCESS;
}

// Also works for a device that was never registered: nothing is found to erase and the flags end
// up clear.
VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject, kvsim::Site kvSite) {
    ObjectRecord* record = CheckDevice(DeviceObject, "IoUnregisterShutdownNotification", kvSite);
    if (record == nullptr) return;
    ObjectTable& table = ObjectTable::Get();
    std::lock_guard lock(table.mutex);
    auto& sd = table.shutdown;
    sd.erase(std::remove(sd.begin(), sd.end(), DeviceObject), sd.end());
    record->shutdownRegistered = false;
    DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
}
