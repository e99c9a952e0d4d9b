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
    PDRIVER_OBJECT owner;
    PDEVICE_OBJECT lastDevice;    // the device it was last sent to (for reports)         // the driver that allocated it (may be NULL)
    const char* file;             // allocation site
    unsigned line;
    // IoBuildDeviceIoControlRequest: where the output goes back.
    PVOID outputBuffer;
    ULONG outputLength;
    // System IRPs.
    IrpDone done;
    void* doneContext;
};

IrpHeader* HeaderOf(PIRP irp);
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
