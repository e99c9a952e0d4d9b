/*
 * Three small WDM drivers whose behaviour a test chooses through config objects and reads back
 * from recorded state. Requests enter at a dispatch routine: the lower driver records each one and
 * finishes it in the configured mode, the pass-through driver forwards with a completion routine,
 * and the function driver sits on a PDO and logs PnP, power and file requests. All of them share
 * file-level globals, so a test sets the config before it sends a request, and ResetDrivers puts
 * everything back to defaults.
 */
#include "test_drivers.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "kvsim/io_manager.h"
#include "event_log.h"
#include "kvsim/pnp_manager.h"

namespace iotest {
namespace {

// Guards the lower driver's records: g_seen, g_held and g_cancelRuns. It is not recursive, so no
// code may hold it while completing an IRP or calling Hold.
std::mutex g_mutex;
kvsim::test::EventLog g_events;
LowerConfig g_lower;
std::vector<LowerSeen> g_seen;
std::deque<PIRP> g_held;
int g_cancelRuns = 0;
PassConfig g_pass;
PIRP g_passKept = nullptr;
FunctionConfig g_function;
PDEVICE_OBJECT g_lastFdo = nullptr;

std::string Hex32(NTSTATUS s) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08X", static_cast<unsigned>(s));
    return b;
}

// ---- Lower driver ----

VOID LowerCancel(PDEVICE_OBJECT, PIRP irp) {
    {
        std::lock_guard lock(g_mutex);
        ++g_cancelRuns;
        // The IRP leaves the queue before it is completed below, so TakeHeld cannot hand out an
        // IRP that is already finished.
        for (auto it = g_held.begin(); it != g_held.end(); ++it)
            if (*it == irp) {
                g_held.erase(it);
                break;
            }
    }
    // A cancel routine is entered with the cancel spin lock held. It is released with the IRQL
    // saved in the IRP before completion runs the completion routines of other drivers.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void Hold(PIRP irp) {
    std::lock_guard lock(g_mutex);
    g_held.push_back(irp);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    LowerConfig config;
    {
        std::lock_guard lock(g_mutex);
        // One copy taken under the lock serves the whole dispatch, so a later change through
        // Lower() does not affect a request already on its way.
        config = g_lower;
        // The code and lengths stay 0 and the buffer copy stays empty for anything but device
        // control.
        LowerSeen seen{sp->MajorFunction, sp->MinorFunction, 0, 0, 0, {}};
        if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL || sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            seen.code = sp->Parameters.DeviceIoControl.IoControlCode;
            seen.inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
            seen.outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
            if (auto* system = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)) {
                // The input is copied before the fill because both directions share this buffer.
                // With 6 bytes in and fillBytes 2, the record holds 1 to 6 while the buffer then
                // starts AB AB 3.
                seen.systemBufferStart.assign(system, system + seen.inLength);
                // It writes inside the system buffer: max(in, out) bytes.
                if (METHOD_FROM_CTL_CODE(seen.code) == METHOD_BUFFERED && config.fillBytes)
                    std::memset(system, 0xAB, std::min(config.fillBytes, std::max(seen.inLength, seen.outLength)));
            }
        }
        // Recorded before the mode is acted on, so pending requests show up in LowerRequests too.
        g_seen.push_back(std::move(seen));
    }
    irp->IoStatus.Status = config.status;
    irp->IoStatus.Information = config.information;
    switch (config.mode) {
        case LowerMode::CompleteInline:
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // The status comes from the local copy because the IRP may no longer exist after
            // IoCompleteRequest.
            return config.status;
        case LowerMode::Pend:
            // Returning STATUS_PENDING and marking the IRP go together; the modes that break this
            // pairing do so on purpose.
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, LowerCancel);
            Hold(irp);
            return STATUS_PENDING;
        case LowerMode::PendThenDpc:
            IoMarkIrpPending(irp);
            // Status and information are passed along because completion happens later, outside
            // this call.
            kvsim::io::CompleteOnDpc(irp, config.status, config.information, 1);
            return STATUS_PENDING;
        case LowerMode::CompleteTwice:
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return config.status;
        case LowerMode::CompleteWithCancelSet:
            IoSetCancelRoutine(irp, LowerCancel);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return config.status;
        case LowerMode::PendingNotMarked:
            // No cancel routine is set here, yet the IRP is queued, so the test can still fetch it
            // with TakeHeld.
            Hold(irp);
            return STATUS_PENDING;
        case LowerMode::MarkedNotPending:
            IoMarkIrpPending(irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case LowerMode::CompleteWithPending:
            // Overrides the configured status stored before the switch.
            irp->IoStatus.Status = STATUS_PENDING;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case LowerMode::CompleteUnderSpinLock: {
            // A local lock is enough: nobody competes for it, and what matters is that completion
            // runs while it is held.
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeReleaseSpinLock(&lock, irql);
            return config.status;
        }
        case LowerMode::RaiseAndReturn: {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return config.status;
        }
    }
    // Each case above returns, so control gets here only for a value outside the enumerators.
    return STATUS_SUCCESS;
}

// ---- Pass-through driver ----

struct PassExtension {
    PDEVICE_OBJECT lower;
};

NTSTATUS PassCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
    LogEvent("pass completion pending=" + std::to_string(irp->PendingReturned));
    if (g_pass.returnMoreProcessing) {
        // STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, so the IRP stays alive
        // until the test takes it from PassKept and completes it again.
        g_passKept = irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // With a completion routine set, the pending mark is not carried up automatically. It must be
    // repeated here to match the STATUS_PENDING that PassDispatch returned.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS PassDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<PassExtension*>(device->DeviceExtension);
    // The copy comes first because it clears the control flags of the next stack location, which
    // IoSetCompletionRoutine then sets. The three TRUE values call the routine on success, error
    // and cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PassCompletion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->lower, irp);
}

// ---- Function driver ----

struct FdoExtension {
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    // One event per device, so only one ForwardAndWait may be in progress on it at a time.
    KEVENT forwarded;
    UNICODE_STRING name;
};

NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here, which hands the IRP back to ForwardAndWait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits until the lower drivers completed it; the IRP is then ours again.
NTSTATUS ForwardAndWait(FdoExtension* ext, PIRP irp) {
    // A notification event stays signalled, so without this a second use would not wait.
    KeInitializeEvent(&ext->forwarded, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalForwarded, &ext->forwarded, TRUE, TRUE, TRUE);
    // If the lower driver completed inline, SignalForwarded has already run and there is nothing
    // to wait for.
    if (IoCallDriver(ext->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&ext->forwarded, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(ext, irp);
            LogEvent("fdo START after lower " + Hex32(status));
            // SignalForwarded stopped the first completion, so the IRP has to be completed again
            // here; the saved status is returned because the IRP may then be gone.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        case IRP_MN_REMOVE_DEVICE: {
            LogEvent("fdo REMOVE");
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            // The IRP goes down first, since detaching ends the link to the lower device. Deleting
            // the FDO comes last because ext lives inside it.
            NTSTATUS status = IoCallDriver(ext->lower, irp);
            IoDetachDevice(ext->lower);
            if (g_function.deleteOnRemove) IoDeleteDevice(fdo);
            return status;
        }
        default:
            LogEvent("fdo pnp " + std::to_string(sp->MinorFunction));
            // An interface query keeps its incoming status, so a query that no lower driver
            // handles is not reported as a success.
            if (sp->MinorFunction != IRP_MN_QUERY_INTERFACE) irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(ext->lower, irp);
    }
}

NTSTATUS FunctionPower(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MinorFunction == IRP_MN_SET_POWER) {
        bool system = sp->Parameters.Power.Type == SystemPowerState;
        // Both enumerations reserve 0 for "unspecified", so the printed number is one less:
        // PowerDeviceD3 is 4 and logs "D3", PowerSystemWorking is 1 and logs "S0".
        int n = system ? sp->Parameters.Power.State.SystemState - 1 : sp->Parameters.Power.State.DeviceState - 1;
        LogEvent(std::string("fdo SET_POWER ") + (system ? "S" : "D") + std::to_string(n));
    }
    // Must be called while the current stack location is still this driver's, so before the skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS FunctionComplete(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    LogEvent("fdo major " + std::to_string(sp->MajorFunction));
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS FunctionAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, g_function.deviceName);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), g_function.deviceName ? &name : nullptr,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    ext->pdo = pdo;
    // The attach returns the device that was on top of the stack, which need not be the PDO
    // itself. Requests must go to that device.
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the extension and flags are ready, because the flag keeps others from
    // opening or attaching to the device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_lastFdo = fdo;
    LogEvent("fdo ADD");
    return STATUS_SUCCESS;
}

VOID FunctionUnload(PDRIVER_OBJECT) { LogEvent("function unload"); }

}  // namespace

void LogEvent(std::string line) { g_events.Add(std::move(line)); }
std::vector<std::string> Events() { return g_events.Lines(); }
void ClearEvents() { g_events.Clear(); }

LowerConfig& Lower() { return g_lower; }

std::vector<LowerSeen> LowerRequests() {
    std::lock_guard lock(g_mutex);
    return g_seen;
}

int CancelRoutineRuns() {
    std::lock_guard lock(g_mutex);
    return g_cancelRuns;
}

size_t HeldCount() {
    std::lock_guard lock(g_mutex);
    return g_held.size();
}

PIRP TakeHeld() {
    PIRP irp = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (g_held.empty()) return nullptr;
        irp = g_held.front();
        g_held.pop_front();
    }
    // The IRP now belongs to the caller, who must complete it. An IRP must not be completed with a
    // cancel routine still set.
    IoSetCancelRoutine(irp, nullptr);
    return irp;
}

NTSTATUS LowerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = LowerDispatch;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreateLowerDevice(PDRIVER_OBJECT* driver, const wchar_t* name) {
    if (!NT_SUCCESS(kvsim::pnp::LoadDriver("kvlower", LowerDriverEntry, driver))) return nullptr;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(*driver, 16, name ? &n : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // The device is created after DriverEntry has returned, so the flag has to be cleared by hand.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

void DeleteLowerDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT device) {
    IoDeleteDevice(device);
    kvsim::pnp::UnloadDriver(driver);
}

PassConfig& Pass() { return g_pass; }
PIRP PassKept() { return g_passKept; }

NTSTATUS PassDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = PassDispatch;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreatePassDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT lower) {
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, sizeof(PassExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    // PassDispatch forwards to this pointer unchecked, so it must be set before the first request
    // arrives.
    static_cast<PassExtension*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, lower);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

FunctionConfig& Function() { return g_function; }

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // No device is created at load time; FunctionAddDevice makes one for each PDO it is given.
    driver->DriverExtension->AddDevice = FunctionAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
    driver->MajorFunction[IRP_MJ_CREATE] = FunctionComplete;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FunctionComplete;
    driver->MajorFunction[IRP_MJ_CLOSE] = FunctionComplete;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = FunctionComplete;
    driver->DriverUnload = FunctionUnload;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT LastFdo() { return g_lastFdo; }

void ResetDrivers() {
    std::lock_guard lock(g_mutex);
    g_events.Clear();
    g_lower = {};
    g_seen.clear();
    // This only forgets the held IRPs and does not complete them, so a test takes and completes
    // its own first.
    g_held.clear();
    g_cancelRuns = 0;
    g_pass = {};
    g_passKept = nullptr;
    g_function = {};
    g_lastFdo = nullptr;
}

}  // namespace iotest
