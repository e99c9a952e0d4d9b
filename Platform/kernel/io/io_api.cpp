// Test-facing helpers of the I/O manager (kvsim/io_manager.h).
#include "../kernel_internal.h"
#include "io_irp.h"
#include "io_objects.h"
#include "io_text.h"
#include "kvsim/io_manager.h"

using namespace kvsim::io_detail;

namespace {

// Lives on the heap so that the KDPC and the completion arguments outlast the call that queued
// them; Complete deletes it.
struct DeferredCompletion {
    KDPC dpc;
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
};

// Each record may run only once, because this deletes it, KDPC included. The IRP is not touched
// after IofCompleteRequest, which may free it.
void Complete(DeferredCompletion* c) {
    c->irp->IoStatus.Status = c->status;
    c->irp->IoStatus.Information = c->information;
    IofCompleteRequest(c->irp, IO_NO_INCREMENT);
    delete c;
}

void CompletionDpc(PKDPC, PVOID context, PVOID, PVOID) { Complete(static_cast<DeferredCompletion*>(context)); }

void CompletionThread(PVOID context) {
    // Must come before PsTerminateSystemThread, which does not return.
    Complete(static_cast<DeferredCompletion*>(context));
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

namespace kvsim::io {

void CompleteOnDpc(PIRP irp, NTSTATUS status, ULONG_PTR information, int processor) {
    auto* c = new DeferredCompletion{};
    c->irp = irp;
    c->status = status;
    c->information = information;
    KeInitializeDpc(&c->dpc, CompletionDpc, c);
    // The target has to be set before the DPC is queued, since queueing picks the processor.
    KeSetTargetProcessorDpc(&c->dpc, static_cast<CHAR>(processor));
    KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
}

void CompleteOnSystemThread(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    auto* c = new DeferredCompletion{};
    c->irp = irp;
    c->status = status;
    c->information = information;
    // The host controller's own thread: started from whatever level the submission came at
    // (a USB client submits at DISPATCH_LEVEL too), which the driver-facing routine would not allow.
    HANDLE thread = kvsim::internal::StartSystemThread(CompletionThread, c, nullptr, kvsim::Site::current(), false);
    // Once the thread has started it owns c, and closing the handle does not stop it. Without a
    // thread nobody else will delete c.
    if (thread != nullptr)
        kvsim::CloseKernelHandle(thread);
    else
        delete c;
}

size_t LiveIrps() { return LiveIrpCount(); }
size_t LiveDeviceObjects() { return LiveDeviceCount(); }
std::string History(PDEVICE_OBJECT device) { return DeviceHistory(device); }

PDEVICE_OBJECT ResolveName(const wchar_t* name) { return ResolveDeviceName(View(name), nullptr); }

long ReferenceCount(PDEVICE_OBJECT device) {
    ObjectRecord* record = FindObject(device);
    // Destroyed objects stay in the table until the next boot, so a record alone does not mean a
    // live device; unknown and destroyed devices both give 0.
    return record && !record->destroyed ? record->refs.load() : 0;
}

}  // namespace kvsim::io
