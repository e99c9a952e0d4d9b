// The simulated PnP and power manager: load and unload drivers, hand a bus driver's physical
// device objects (PDOs) to their function driver, and drive the device stack through start,
// stop, surprise removal, removal, system and device power changes and shutdown.
//
// Every call runs on the calling thread at PASSIVE_LEVEL as the system's PnP thread would:
// it sends the IRP to the top of the device's stack and waits for its completion (which the
// drivers may complete inside IoCallDriver or later from another thread).
//
// Checks (verifier rules): at device removal every device object that sat above the PDO must
// have been deleted ("DEVICE_OBJECT_LEAK"); at driver unload the driver must hold no device
// object ("DEVICE_OBJECT_LEAK"), symbolic link ("SYMBOLIC_LINK_LEAK"), registry handle
// ("REGISTRY_HANDLE_LEAK") or IRP it allocated ("IRP_LEAK"), and nothing of it may remain in
// the kernel: pool ("POOL_LEAK_AT_UNLOAD"), a set timer ("TIMER_SET_AT_UNLOAD"), a queued DPC
// ("DPC_QUEUED_AT_UNLOAD"), a running system thread ("THREAD_RUNNING_AT_UNLOAD").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>

#include "kvsim/registry_hive.h"

namespace kvsim::pnp {

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The registry path a driver gets: \Registry\Machine\System\CurrentControlSet\Services\<name>.
std::string ServiceKeyPath(std::string_view serviceName);

// Values to give a service key before LoadDriver (registry::SetValues on ServiceKeyPath, or a
// subkey of it, e.g. "Parameters\Common"): LoadDriver keeps what the key already holds.
//
// Creates the service key and the driver object "\Driver\<name>" (every MajorFunction entry
// completes with STATUS_INVALID_DEVICE_REQUEST) and calls DriverEntry. On failure the driver
// object is gone and *driver is NULL.
NTSTATUS LoadDriver(std::string_view serviceName, DriverEntryRoutine entry, PDRIVER_OBJECT* driver);
// Calls DriverUnload (when set), then checks what the driver still holds (see above). The
// driver object goes unless device objects of the driver remain.
void UnloadDriver(PDRIVER_OBJECT driver, Site site = Site::current());

struct DeviceNode;

// What device installation writes into a device's new driver key: InfPath (the INF as the
// system stored it, "oemN.inf"), InfSection and DriverDesc, each REG_SZ.
std::vector<registry::NamedValue> InstalledDriverValues(std::string_view infPath = "oem0.inf");

struct DeviceOptions {
    std::string instanceId = "USB\\VID_0000&PID_0000\\0001";
    std::string classGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";  // MEDIA
    // Written into the driver key before AddDevice, as installation leaves it. Replace or
    // extend it for a test (any name, type and length); clear it for a key without them.
    std::vector<registry::NamedValue> driverKeyValues = InstalledDriverValues();
    bool start = true;                     // send IRP_MN_START_DEVICE after AddDevice
    bool managerSendsDevicePower = true;   // follow each system power IRP with the device one
};

// Creates the PDO's device node (device key under Enum\<instanceId>, driver key under
// Control\Class\<classGuid>\NNNN holding options.driverKeyValues), calls the function
// driver's AddDevice and, with options.start, starts the stack. NULL when AddDevice fails.
DeviceNode* AddDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT functionDriver, const DeviceOptions& options = {});

// IRP_MN_START_DEVICE (also a restart after a stop).
NTSTATUS StartDevice(DeviceNode* node);
// IRP_MN_QUERY_STOP_DEVICE, then IRP_MN_STOP_DEVICE when the query succeeded (otherwise
// IRP_MN_CANCEL_STOP_DEVICE); returns the query's status. `whileStopPending` runs between a
// successful query and the stop, as a request of another thread that arrives then would.
NTSTATUS StopDevice(DeviceNode* node, const std::function<void()>& whileStopPending = {});
// IRP_MN_QUERY_REMOVE_DEVICE then IRP_MN_REMOVE_DEVICE, and the removal check.
NTSTATUS RemoveDevice(DeviceNode* node, Site site = Site::current());
// IRP_MN_SURPRISE_REMOVAL; IRP_MN_REMOVE_DEVICE follows at once when no file is open on the
// stack, or when the last one is closed.
void SurpriseRemove(DeviceNode* node, Site site = Site::current());

// System IRP_MN_SET_POWER to every started stack (preceded by IRP_MN_QUERY_POWER for a sleeping
// state), each followed by the device IRP_MN_SET_POWER (D0 for the working state, D3 for any
// other) unless the node's options leave that to the power policy owner (PoRequestPowerIrp).
void SetSystemPower(SYSTEM_POWER_STATE state);
NTSTATUS SetDevicePower(DeviceNode* node, DEVICE_POWER_STATE state);
// IRP_MJ_SHUTDOWN to every device registered with IoRegisterShutdownNotification, most recent
// registration first.
void Shutdown();

PDEVICE_OBJECT Pdo(DeviceNode* node);
bool Started(DeviceNode* node);
bool Removed(DeviceNode* node);
std::string DeviceKeyPath(DeviceNode* node);  // PLUGPLAY_REGKEY_DEVICE
std::string DriverKeyPath(DeviceNode* node);  // PLUGPLAY_REGKEY_DRIVER

// The last kLogLines PnP and power IRPs the manager sent, oldest first, as
// "START_DEVICE 0x00000000", "SET_POWER S4 0x00000000" (system state), "SET_POWER D3 ..."
// (device state) ... (bounded, so that a long run does not keep every request it made).
inline constexpr size_t kLogLines = 1024;
std::vector<std::string> Log();

}  // namespace kvsim::pnp
