// IRP bookkeeping of the I/O manager: every IRP carries a hidden header in front of it with
// its kind (who frees it), its state (sent, completing, held by a completion routine that
// returned STATUS_MORE_PROCESSING_REQUIRED, completed), the pending marks seen during
// completion and a hold count that keeps the memory alive while IoCallDriver or
// IoCompleteRequest still run on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "io_internal.h"

namespace kvsim::io_detail {

enum class IrpKind : uint8_t {
    Driver,         // IoAllocateIrp: the allocator frees it
    DeviceControl,  // IoBuildDeviceIoControlRequest: freed by the I/O manager at completion
    System,         // built by the I/O, PnP or power manager, or the user-mode gateway
};

enum class IrpState : uint8_t { Idle, Sent, Completing, Held, Completed };

// Called when a System IRP reaches the top of its completion.
using IrpDone = void (*)(PIRP irp, void* context);

struct IrpHeader {
    uint32_t magic;
    IrpKind kind;
    std::atomic<IrpState> state;
    std::atomic<uint32_t> holds;  // 2 per running IoCallDriver / IoCompleteRequest, bit 0: freed
    std::atomic<uint32_t> generation;
    // Per stack location number (1..StackCount): how its dispatch routine returned and whether
    // it was marked pending when completion passed it (bits kReturned*, kDone*).
    std::atomic<uint8_t> locations[128];
    std::atomic<bool> pendingReported;
    // Per stack location (1..kEnteredLocations): the device IoCallDriver sent the IRP to there and
    // that completion has not passed yet (the device's in-flight count includes this IRP).
    PDEVICE_OBJECT entered[32];
    PDRIVER_OBJECT owner;         // the driver that allocated it (may be NULL)
    PDEVICE_OBJECT lastDevice;    // the device it was last sent to (for reports)
    const char* file;             // allocation site
    unsigned line;
    // IoBuildDeviceIoControlRequest: where the output goes back.
    PVOID outputBuffer;
    ULONG outputLength;
    // System IRPs.
    IrpDone done;
    void* doneContext;
};

inline constexpr int kEnteredLocations = 32;

IrpHeader* HeaderOf(PIRP irp);
// The calling thread runs `device`'s dispatch routine now (for an IRP it may still hold).
bool DispatchingOnThisThread(PDEVICE_OBJECT device);
// Allocates an IRP of `kind` (NULL on pool failure).
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind, const Site& site);
// Sets the routine that a System IRP calls when its completion reaches the top.
void SetIrpDone(PIRP irp, IrpDone done, void* context);
// Frees an IRP without the in-use check (the I/O manager's own IRPs after completion).
void ReleaseIrp(PIRP irp);
// IRPs still allocated that `driver` allocated (or that no driver context claims); reports
// "IRP_LEAK" for each when `report`.
size_t LiveIrpCount();
size_t CheckIrpLeaks(PDRIVER_OBJECT driver, const Site& site, bool report);

}  // namespace kvsim::io_detail
