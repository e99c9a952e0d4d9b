// The object table of the I/O manager: device, driver and file objects with their reference
// counts, the namespace of device names and symbolic links, and each device's recent IRPs.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "io_internal.h"

namespace kvsim::pnp {
struct DeviceNode;
}

namespace kvsim::io_detail {

enum class ObjectKind : uint8_t { Device, Driver, File };

struct IrpHistoryEntry {
    const void* irp = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG code = 0;
    NTSTATUS status = STATUS_PENDING;
    bool completed = false;
};

struct ObjectRecord {
    ObjectKind kind = ObjectKind::Device;
    void* body = nullptr;
    std::atomic<long> refs{1};
    bool destroyed = false;  // the count reached zero; the body is gone
    bool deleted = false;    // devices: IoDeleteDevice was called
    std::u16string name;     // devices: their name, if any
    PDRIVER_OBJECT driver = nullptr;  // devices: their driver
    std::string site;        // where the object was created
    // Devices.
    PDEVICE_OBJECT attachedTo = nullptr;  // the device this one sits on
    bool shutdownRegistered = false;
    pnp::DeviceNode* node = nullptr;           // PDOs handed to the PnP manager
    std::atomic<int> openFiles{0};        // file objects opened on this device's stack
    std::atomic<int> irpsInFlight{0};     // IRPs sent to it that completion has not passed yet
    std::atomic<bool> deleteDeferred{false};  // deleted: the object goes when irpsInFlight is 0
    std::mutex historyMutex;
    std::array<IrpHistoryEntry, 8> history{};
    unsigned historyNext = 0;
};

inline ObjectRecord* RecordOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<ObjectRecord*>(device->DeviceObjectExtension);
}

// Looks a pointer up in the object table (destroyed objects stay known until the next boot).
ObjectRecord* FindObject(const void* body);
// The record of a live device object, or NULL after reporting "OBJECT_UNKNOWN" for `routine`.
ObjectRecord* CheckDevice(PDEVICE_OBJECT device, const char* routine, const Site& site);
ObjectRecord* RegisterObject(ObjectKind kind, void* body, PDRIVER_OBJECT driver, const Site& site);
void ReferenceRecord(ObjectRecord* record);
void DereferenceRecord(ObjectRecord* record);

// An IRP reached `device` (IoCallDriver) / completion passed it (or the IRP was freed or reused
// before): the device's in-flight count, which keeps a deleted device object until it is 0.
void NoteIrpEntered(PDEVICE_OBJECT device);
void NoteIrpLeft(PDEVICE_OBJECT device);

// Records an IRP sent to `device` / completed by it in the device's history.
void NoteIrpSent(PDEVICE_OBJECT device, PIRP irp);
void NoteIrpCompleted(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status);

// Resolves a name through symbolic links to a live device object. `remainder` receives the
// rest of the name after the device's name ("" when the name is the device's own).
PDEVICE_OBJECT ResolveDeviceName(std::u16string_view name, std::u16string* remainder);

// Drivers: objects the PnP manager creates and destroys.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name, const Site& site);
void DestroyDriverObject(PDRIVER_OBJECT driver);
// What a driver still holds at unload: device objects, links and registry handles (reports each).
void CheckDriverLeaks(PDRIVER_OBJECT driver, const Site& site);

size_t LiveDeviceCount();
std::string DeviceHistory(const void* device);

// Devices registered for shutdown notification, most recent first.
std::vector<PDEVICE_OBJECT> ShutdownDevices();

// File objects (the user-mode gateway): a zeroed FILE_OBJECT on `device` holding a reference
// on it; freed when its last reference goes.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view fileName, PFILE_OBJECT related);

}  // namespace kvsim::io_detail
