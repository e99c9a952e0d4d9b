// The PnP and power manager: driver load and unload, device nodes over bus PDOs, the PnP and
// power IRPs that drive a device stack, shutdown notification, device registry keys.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "io_irp.h"
#include "io_objects.h"
#include "io_text.h"
#include "kvsim/machine_part.h"
#include "kvsim/pnp_manager.h"
#include "kvsim/registry_hive.h"
#include "io_requests.h"
#include "registry_internal.h"

namespace kvsim::pnp {

// Plays the kernel's part towards simulated drivers: it runs their entry, AddDevice and unload
// routines and sends the requests that a device stack must answer. LoadDriver prepares a driver
// object, AddDevice ties one to a PDO through a DeviceNode, and the start, stop, remove and power
// functions then act on that node. Their requests go to the top of the stack through SendPnp or
// SendPower, and SendAndWait blocks until the IRP completes. One mutex guards the shared lists and
// the log; it must be free while a request is sent, because AddLog takes it afterwards.
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    DeviceOptions options;
    std::string deviceKey;
    std::string driverKey;
    bool started = false;
    // Set after the remove IRP or when the driver's AddDevice fails. The node itself stays in the
    // list, so callers may still ask about it.
    bool removed = false;
    bool surpriseRemoved = false;
    // Set by SurpriseRemove while files are open; NoteStackFile clears it when it sends the
    // postponed remove IRP.
    bool removeWhenClosed = false;
    // Changed and tested under PnpManager's mutex, so that a close and a surprise removal agree on
    // which of them finishes the removal.
    int openFiles = 0;
};

}  // namespace kvsim::pnp

namespace kvsim::io_detail {
namespace {

using pnp::DeviceNode;

// Keeps the registry path string alive for the driver: path.Buffer points into registryPath, so
// the string must not change once path is filled in.
struct LoadedDriver {
    PDRIVER_OBJECT driver;
    std::u16string registryPath;
    UNICODE_STRING path;
};

class PnpManager final : public SingletonPart<PnpManager> {
public:

    // Drops all records without sending any IRP. DeviceNode pointers handed out by AddDevice
    // dangle from here on.
    void Reset() override {
        std::lock_guard lock(mutex);
        nodes.clear();
        drivers.clear();
        log.clear();
    }

    std::mutex mutex;
    // Entries are appended and stay until Reset. AddDevice relies on this when it takes the list
    // size as a number no earlier node has.
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    std::vector<std::unique_ptr<LoadedDriver>> drivers;
    std::deque<std::string> log;  // the last kLogLines requests
};

// A request the manager sends and waits for.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
};

// Completion callback of SendAndWait. It notifies while holding the lock because the Waiter lives
// on the sender's stack: the sender cannot wake, return and destroy it between the store and the
// notify.
void SignalWaiter(PIRP, void* context) {
    auto* w = static_cast<Waiter*>(context);
    std::lock_guard lock(w->mutex);
    w->completed = true;
    w->done.notify_all();
}

// Sends one IRP and returns its final status, even when a driver pends it and completes it on
// another thread. The setup callback runs after the defaults are filled in, so it can override
// them, as SendFileRequest does with RequestorMode.
template <typename Setup>
NTSTATUS SendAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor, NTSTATUS initial, Setup setup,
                     PFILE_OBJECT file = nullptr, ULONG_PTR* information = nullptr) {
    // The IRP needs one stack location for each device it may pass through, which is the StackSize
    // of the device it is sent to.
    PIRP irp = AllocateIrp(target->StackSize, IrpKind::System, Site::current());
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Waiter waiter;
    SetIrpDone(irp, SignalWaiter, &waiter);
    irp->IoStatus.Status = initial;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    sp->FileObject = file;
    setup(irp, sp);
    {
        DriverScope system(nullptr);
        // The return value is ignored: it may be STATUS_PENDING, and the real result is in
        // IoStatus once the callback has run.
        IofCallDriver(target, irp);
    }
    {
        std::unique_lock lock(waiter.mutex);
        // The predicate covers an IRP completed inside IofCallDriver, where the notify came before
        // this wait began, and also spurious wakeups.
        waiter.done.wait(lock, [&] { return waiter.completed; });
    }
    // Status and information must be read before ReleaseIrp gives the IRP up.
    NTSTATUS status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    ReleaseIrp(irp);
    return status;
}

const char* PnpMinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE: return "START_DEVICE";
        case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
        case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
        case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE_DEVICE";
        case IRP_MN_STOP_DEVICE: return "STOP_DEVICE";
        case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP_DEVICE";
        case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP_DEVICE";
        case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
        default: return "PNP";
    }
}

void AddLog(std::string line) {
    PnpManager& m = PnpManager::Get();
    std::lock_guard lock(m.mutex);
    m.log.push_back(std::move(line));
    if (m.log.size() > kvsim::pnp::kLogLines) m.log.pop_front();
}

// Sends a parameterless PnP request to the whole stack and logs its outcome. STATUS_NOT_SUPPORTED
// is the value PnP IRPs start with, so a request that no driver handles comes back with it and
// counts as failed.
NTSTATUS SendPnp(DeviceNode* node, UCHAR minor) {
    // The top is looked up for each request, since filters may have attached or detached since the
    // last one. The reference keeps the device object until the request is over.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = SendAndWait(top, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED, [](PIRP, PIO_STACK_LOCATION) {});
    ObfDereferenceObject(top);
    AddLog(std::string(PnpMinorName(minor)) + " " + Hex(static_cast<ULONG>(status)));
    return status;
}

// Like SendPnp, but for IRP_MJ_POWER. The type tells which member of the state union is meant, and
// the log line depends on it too.
NTSTATUS SendPower(DeviceNode* node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = SendAndWait(top, IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED, [&](PIRP, PIO_STACK_LOCATION sp) {
        sp->Parameters.Power.Type = type;
        sp->Parameters.Power.State = state;
        sp->Parameters.Power.ShutdownType =
            type == SystemPowerState && state.SystemState != PowerSystemWorking ? PowerActionSleep : PowerActionNone;
    });
    ObfDereferenceObject(top);
    char what[16];
    // Both enumerations have an unspecified state at 0, so the usual name is one less than the
    // value: PowerSystemWorking is 1 and prints S0, PowerDeviceD3 is 4 and prints D3.
    std::snprintf(what, sizeof(what), "%c%d", type == SystemPowerState ? 'S' : 'D',
                  type == SystemPowerState ? state.SystemState - 1 : state.DeviceState - 1);
    AddLog(std::string(minor == IRP_MN_SET_POWER ? "SET_POWER " : "QUERY_POWER ") + what + " " +
        Hex(static_cast<ULONG>(status)));
    return status;
}

// The devices above the PDO, bottom first.
std::vector<PDEVICE_OBJECT> StackAbove(PDEVICE_OBJECT pdo) {
    std::vector<PDEVICE_OBJECT> out;
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d; d = d->AttachedDevice) out.push_back(d);
    return out;
}

void FinishRemove(DeviceNode* node, const Site& site) {
    std::vector<PDEVICE_OBJECT> above = StackAbove(node->pdo);
    std::vector<ObjectRecord*> records;
    for (PDEVICE_OBJECT d : above) records.push_back(RecordOf(d));
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
    node->removed = true;
    node->started = false;
    for (ObjectRecord* r : records) {
        if (r->deleted || r->destroyed) continue;
        ReportViolation(rule::kDeviceObjectLeak, site,
                        ("device object " + (r->name.empty() ? std::string("(unnamed)") : ToUtf8(r->name)) +
                         " created at " + r->site + " was not deleted by IRP_MN_REMOVE_DEVICE"),
                        r->body);
    }
    ObjectRecord* pdo = FindObject(node->pdo);
    if (pdo != nullptr && !pdo->destroyed) {
        pdo->node = nullptr;
        DereferenceRecord(pdo);
    }
}

// Stands in for each major function a driver leaves unset. It must complete the IRP itself, or the
// sender would wait forever in SendAndWait.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Follows attachedTo down to the lowest device, where AddDevice stored the node. The result is
// null when that device has no node, as with a control device or a removed PDO.
DeviceNode* NodeOfStack(PDEVICE_OBJECT device) {
    ObjectRecord* r = FindObject(device);
    while (r != nullptr && !r->destroyed && r->attachedTo != nullptr) r = FindObject(r->attachedTo);
    return r && !r->destroyed ? r->node : nullptr;
}

// What PowerRequestDone needs to call the driver back. PoRequestPowerIrp allocates it and the
// callback frees it.
struct PowerRequest {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// Ends an IRP sent by PoRequestPowerIrp. The driver's routine is optional and gets a pointer into
// the IRP, so the IRP is released only after it returns.
void PowerRequestDone(PIRP irp, void* context) {
    std::unique_ptr<PowerRequest> request(static_cast<PowerRequest*>(context));
    if (request->completion)
        request->completion(request->device, request->minor, request->state, request->context, &irp->IoStatus);
    ReleaseIrp(irp);
}

}  // namespace

// Counts the files open on a device's stack; the last close lets a surprise-removed stack go.
void NoteStackFile(PDEVICE_OBJECT device, int delta) {
    DeviceNode* node = NodeOfStack(device);
    if (node == nullptr) return;
    bool removeNow = false;
    {
        PnpManager& m = PnpManager::Get();
        std::lock_guard lock(m.mutex);
        node->openFiles += delta;
        // With two files open at a surprise removal, the first close leaves 1 and does nothing;
        // the second reaches 0 and sends the remove IRP. Clearing the flag under the same lock
        // keeps a later close from sending it again.
        removeNow = node->openFiles == 0 && node->removeWhenClosed && !node->removed;
        if (removeNow) node->removeWhenClosed = false;
    }
    // Runs after the lock is dropped, because FinishRemove logs through AddLog, which takes the
    // same non-recursive mutex.
    if (removeNow) FinishRemove(node, Site::current());
}

// Sends a file request as if from user mode, with the file object in both the IRP and its stack
// location. The setup function may be null when the request has no parameters.
NTSTATUS SendFileRequest(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file,
                         void (*setup)(PIRP, PIO_STACK_LOCATION, void*), void* context, ULONG_PTR* information) {
    return SendAndWait(
        target, major, 0, STATUS_SUCCESS,
        [&](PIRP irp, PIO_STACK_LOCATION sp) {
            irp->RequestorMode = UserMode;
            if (setup) setup(irp, sp, context);
        },
        file, information);
}

}  // namespace kvsim::io_detail

using namespace kvsim::io_detail;
namespace rule = kvsim::rule;

namespace kvsim::pnp {

std::string ServiceKeyPath(std::string_view serviceName) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::string(serviceName);
}

std::vector<registry::NamedValue> InstalledDriverValues(std::string_view infPath) {
    return {{"InfPath", registry::StringValue(infPath)},
            {"InfSection", registry::StringValue("Install")},
            {"DriverDesc", registry::StringValue("USB Device")}};
}

NTSTATUS LoadDriver(std::string_view serviceName, DriverEntryRoutine entry, PDRIVER_OBJECT* driver) {
    *driver = nullptr;
    std::string path = ServiceKeyPath(serviceName);
    registry::CreateKey(path);
    PDRIVER_OBJECT d = CreateDriverObject(FromUtf8(serviceName), Site::current());
    // Filled in before DriverEntry runs, so the driver's own entries replace these defaults.
    for (auto& f : d->MajorFunction) f = DefaultDispatch;
    d->DriverInit = entry;
    auto loaded = std::make_unique<LoadedDriver>();
    loaded->driver = d;
    loaded->registryPath = FromUtf8(path);
    loaded->path.Buffer = reinterpret_cast<PWSTR>(loaded->registryPath.data());
    // UNICODE_STRING lengths count bytes without a terminator. The fixed prefix has 52 characters,
    // so a five-character service name gives 57 characters and a Length of 114.
    loaded->path.Length = static_cast<USHORT>(loaded->registryPath.size() * sizeof(WCHAR));
    loaded->path.MaximumLength = loaded->path.Length;
    // Taken before the move below empties loaded. Moving the unique_ptr does not move the record,
    // so this pointer stays good until Reset.
    PUNICODE_STRING registryPath = &loaded->path;
    {
        PnpManager& m = PnpManager::Get();
        std::lock_guard lock(m.mutex);
        m.drivers.push_back(std::move(loaded));
    }
    NTSTATUS status;
    {
        DriverScope scope(d);
        IrqlGuard guard("DriverEntry");
        status = entry(d, registryPath);
    }
    if (!NT_SUCCESS(status)) {
        DestroyDriverObject(d);
        return status;
    }
    *driver = d;
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driver, Site site) {
    if (FindObject(driver) == nullptr) {
        ReportViolation(rule::kObjectUnknown, site, "UnloadDriver of no loaded driver");
        return;
    }
    if (driver->DriverUnload) {
        DriverScope scope(driver);
        IrqlGuard guard("DriverUnload", site);
        driver->DriverUnload(driver);
    }
    CheckDriverLeaks(driver, site);
    CheckIrpLeaks(driver, site, true);
    internal::Findings remnants;
    internal::CollectDriverRemnants(driver, remnants);
    for (const auto& [rule, detail] : remnants) ReportViolation(rule, site, detail + " at driver unload");
    if (driver->DeviceObject == nullptr) DestroyDriverObject(driver);
}

// Builds the node and its registry keys, then calls the driver's AddDevice. It returns null when
// the PDO is unknown, the driver has no AddDevice routine or that routine fails. A failed start
// still returns the node, with started false.
DeviceNode* AddDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT functionDriver, const DeviceOptions& options) {
    ObjectRecord* record = CheckDevice(pdo, "pnp::AddDevice", Site::current());
    if (record == nullptr || functionDriver == nullptr || functionDriver->DriverExtension->AddDevice == nullptr)
        return nullptr;
    auto node = std::make_unique<DeviceNode>();
    node->pdo = pdo;
    node->driver = functionDriver;
    node->options = options;
    node->deviceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + options.instanceId;
    DeviceNode* raw = node.get();
    {
        PnpManager& m = PnpManager::Get();
        std::lock_guard lock(m.mutex);
        char index[8];
        // The size is read and the node appended under one lock, so each node gets its own number:
        // the first is 0000, the third 0002.
        std::snprintf(index, sizeof(index), "%04zu", m.nodes.size());
        node->driverKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + options.classGuid + "\\" + index;
        m.nodes.push_back(std::move(node));
    }
    registry::CreateKey(raw->deviceKey + "\\Device Parameters");
    registry::SetValues(raw->driverKey, options.driverKeyValues);
    // Stores the class key relative to Class, such as {guid}\0002. The class GUID must contain its
    // opening brace, because substr throws when find returns npos.
    registry::SetString(raw->deviceKey, "Driver", raw->driverKey.substr(raw->driverKey.find("{")));
    // The link and the keys are in place before the driver runs, so its AddDevice routine can
    // already call IoOpenDeviceRegistryKey on the PDO.
    record->node = raw;
    ReferenceRecord(record);  // the device node holds the PDO until its removal
    // This flag outlives the node link. IoOpenDeviceRegistryKey uses it to tell a removed PDO from
    // a device that never was one.
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    NTSTATUS status;
    {
        DriverScope scope(functionDriver);
        IrqlGuard guard("AddDevice");
        status = functionDriver->DriverExtension->AddDevice(functionDriver, pdo);
    }
    AddLog("ADD_DEVICE " + Hex(static_cast<ULONG>(status)));
    if (!NT_SUCCESS(status)) {
        // Undo the link and the PDO reference. The node stays listed as removed, which keeps the
        // numbering of later nodes unique.
        record->node = nullptr;
        raw->removed = true;
        DereferenceRecord(record);
        return nullptr;
    }
    if (options.start) StartDevice(raw);
    return raw;
}

NTSTATUS StartDevice(DeviceNode* node) {
    NTSTATUS status = SendPnp(node, IRP_MN_START_DEVICE);
    node->started = NT_SUCCESS(status);
    return status;
}

// Asks first and stops only if the stack agrees. A refusal is followed by the cancel request, so
// that drivers which had already prepared to stop resume, and started stays as it was. The
// callback runs between the two requests, while the drivers are in the stop-pending state.
NTSTATUS StopDevice(DeviceNode* node, const std::function<void()>& whileStopPending) {
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    if (whileStopPending) whileStopPending();
    SendPnp(node, IRP_MN_STOP_DEVICE);
    node->started = false;
    return status;
}

// Orderly removal, which the stack may refuse; the device then keeps running after the cancel
// request. Open files are not counted here, unlike in SurpriseRemove.
NTSTATUS RemoveDevice(DeviceNode* node, Site site) {
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    FinishRemove(node, site);
    return status;
}

// The device is already gone, so drivers are told rather than asked and the status is only logged.
// The remove IRP follows at once if no file is open, otherwise at the last close.
void SurpriseRemove(DeviceNode* node, Site site) {
    SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
    node->surpriseRemoved = true;
    node->started = false;
    bool removeNow;
    {
        PnpManager& m = PnpManager::Get();
        std::lock_guard lock(m.mutex);
        removeNow = node->openFiles == 0;
        // Decided under the same lock as the count, so a close running at the same time either is
        // seen here or finds the flag set.
        node->removeWhenClosed = !removeNow;
    }
    if (removeNow) FinishRemove(node, site);
}

void SetSystemPower(SYSTEM_POWER_STATE state) {
    // Collected under the lock and used after it is released, because SendPower logs through the
    // same mutex.
    std::vector<DeviceNode*> nodes;
    {
        PnpManager& m = PnpManager::Get();
        std::lock_guard lock(m.mutex);
        for (auto& n : m.nodes)
            if (n->started && !n->removed) nodes.push_back(n.get());
    }
    for (DeviceNode* node : nodes) {
        POWER_STATE s;
        s.SystemState = state;
        // A query precedes only a move away from the working state. Its result goes to the log and
        // does not stop the set request that follows.
        if (state != PowerSystemWorking) SendPower(node, IRP_MN_QUERY_POWER, SystemPowerState, s);
        SendPower(node, IRP_MN_SET_POWER, SystemPowerState, s);
        if (node->options.managerSendsDevicePower)
            SetDevicePower(node, state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3);
    }
}

NTSTATUS SetDevicePower(DeviceNode* node, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return SendPower(node, IRP_MN_SET_POWER, DevicePowerState, s);
}

void Shutdown() {
    for (PDEVICE_OBJECT device : ShutdownDevices()) {
        // Sent to the listed device itself, not to the top of its stack.
        NTSTATUS status = SendAndWait(device, IRP_MJ_SHUTDOWN, 0, STATUS_SUCCESS, [](PIRP, PIO_STACK_LOCATION) {});
        AddLog("SHUTDOWN " + Hex(static_cast<ULONG>(status)));
    }
}

PDEVICE_OBJECT Pdo(DeviceNode* node) { return node->pdo; }
bool Started(DeviceNode* node) { return node->started; }
bool Removed(DeviceNode* node) { return node->removed; }
std::string DeviceKeyPath(DeviceNode* node) { return node->deviceKey + "\\Device Parameters"; }
std::string DriverKeyPath(DeviceNode* node) { return node->driverKey; }

std::vector<std::string> Log() {
    PnpManager& m = PnpManager::Get();
    std::lock_guard lock(m.mutex);
    return {m.log.begin(), m.log.end()};
}

}  // namespace kvsim::pnp

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey, kvsim::Site kvSite) {
    IrqlAbove(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey", kvSite);
    if (DeviceRegKey == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    ObjectRecord* record = CheckDevice(DeviceObject, "IoOpenDeviceRegistryKey", kvSite);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    if (record->node == nullptr && (DeviceObject->Flags & DO_BUS_ENUMERATED_DEVICE) == 0) {
        // The keys belong to the device node, which only the PDO leads to; an FDO or a control
        // device is the caller's mistake (a removed PDO merely has no keys any more).
        kvsim::ReportViolation(rule::kNotPdo, kvSite, "IoOpenDeviceRegistryKey on a device object that is not a PDO",
                               DeviceObject);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (record->node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::string path;
    if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER)
        path = kvsim::pnp::DriverKeyPath(record->node);
    else if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE)
        path = kvsim::pnp::DeviceKeyPath(record->node);
    else
        return STATUS_INVALID_PARAMETER;
    return OpenKeyByPath(FromUtf8(path), DesiredAccess, true, DeviceRegKey, kvSite);
}

// Sends a device power IRP and returns STATUS_PENDING once it is on its way, even if it has
// already completed. The outcome reaches the caller only through the completion function.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp, kvsim::Site kvSite) {
    IrqlAbove(DISPATCH_LEVEL, "PoRequestPowerIrp", kvSite);
    if (!CheckDevice(DeviceObject, "PoRequestPowerIrp", kvSite)) return STATUS_INVALID_PARAMETER;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject, kvSite);
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::System, kvSite);
    if (irp == nullptr) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SetIrpDone(irp, PowerRequestDone, new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context});
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_POWER;
    sp->MinorFunction = MinorFunction;
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State = PowerState;
    // Stored before the IRP is sent, because PowerRequestDone may release it before IofCallDriver
    // returns. For the same reason nothing below touches the IRP.
    if (Irp) *Irp = irp;
    IofCallDriver(top, irp, kvSite);
    ObfDereferenceObject(top);
    return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    (void)DeviceObject;
    (void)Type;
    return State;
}
