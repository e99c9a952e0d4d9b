// A small test-only USB client driver that talks to the simulated USB stack the way the
// product driver does: an FDO attached over the PDO (start forwarded and acted on after the
// PDO, removal forwarded then detach and delete), synchronous URBs through
// IoBuildDeviceIoControlRequest and an event, the bus interface through IRP_MN_QUERY_INTERFACE
// with a completion routine that keeps the IRP, and reusable transfer slots whose completion
// routine keeps the IRP (STATUS_MORE_PROCESSING_REQUIRED) and may submit it again at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wdm.h>

namespace usbtest {

// Loads the driver ("\Driver\kvusbclient"); NULL on failure.
PDRIVER_OBJECT LoadClientDriver();

// ---- Synchronous requests, at PASSIVE_LEVEL, sent to `target` (the PDO) ----
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT target, PURB urb);
NTSTATUS GetPortStatus(PDEVICE_OBJECT target, ULONG* word);
// A 2052-byte reply buffer with 2046 as its length, as the driver sends it.
NTSTATUS GetControllerName(PDEVICE_OBJECT target, std::vector<uint8_t>* reply);
NTSTATUS QueryBusInterface(PDEVICE_OBJECT target, USB_BUS_INTERFACE_USBDI_V1* out, USHORT version = 1,
                           USHORT size = sizeof(USB_BUS_INTERFACE_USBDI_V1));

// A descriptor read: the URB's status and TransferBufferLength come back.
struct DescriptorRead {
    NTSTATUS status;
    USBD_STATUS usbd;
    std::vector<uint8_t> bytes;  // the bytes moved
};
DescriptorRead ReadDescriptor(PDEVICE_OBJECT target, UCHAR type, ULONG length);

// Reads the configuration descriptor set in two passes and selects it; the handle on success.
NTSTATUS Configure(PDEVICE_OBJECT target, USBD_CONFIGURATION_HANDLE* handle, std::vector<uint8_t>* config = nullptr);
NTSTATUS Unconfigure(PDEVICE_OBJECT target, const std::vector<uint8_t>& config);

// Selects interface 0 in `alternate` with a request of 48*n + 208 bytes for n endpoints (or
// `lengthOverride` bytes), as the driver sizes it; the pipes on success.
struct Selection {
    NTSTATUS status;
    USBD_STATUS usbd;
    std::vector<USBD_PIPE_INFORMATION> pipes;
};
Selection SelectInterface(PDEVICE_OBJECT target, USBD_CONFIGURATION_HANDLE handle, const std::vector<uint8_t>& config,
                          UCHAR alternate, USHORT lengthOverride = 0);

// URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL (or another pipe request).
NTSTATUS PipeRequest(PDEVICE_OBJECT target, USBD_PIPE_HANDLE pipe, USBD_STATUS* usbd,
                     USHORT function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);

// ---- A reusable transfer slot ----
class TransferSlot {
public:
    struct Completion {
        NTSTATUS status;
        USBD_STATUS usbd;
        ULONG length;  // TransferBufferLength after completion
        std::vector<uint8_t> data;
        KIRQL irql;
        bool cancel;  // Irp->Cancel
    };

    // The IRP has the target's stack size plus one; the URB and the buffer come from the pool.
    TransferSlot(PDEVICE_OBJECT target, ULONG bufferSize = 512);
    ~TransferSlot();

    // Builds a bulk or interrupt transfer in the slot and calls the target; IoCallDriver's
    // status. `data` is copied into the buffer for OUT.
    NTSTATUS Submit(USBD_PIPE_HANDLE pipe, bool in, ULONG length, const std::vector<uint8_t>& data = {});
    // After each successful completion the routine submits the same IRP again at once, up to
    // `times` more transfers (-1: for ever), the way the driver's reader and writer do.
    void Resubmit(int times) { resubmit_ = times; }

    std::vector<Completion> Completions() const;
    size_t CompletionCount() const;
    bool InFlight() const { return busy_.load(); }
    PIRP Irp() const { return irp_; }
    PURB Urb() const { return urb_; }
    PUCHAR Buffer() const { return buffer_; }
    // The status IoCallDriver returned for resubmissions made from the completion routine.
    std::vector<NTSTATUS> ResubmitResults() const;

private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
    NTSTATUS Send();

    PDEVICE_OBJECT target_;
    PIRP irp_;
    PURB urb_;
    PUCHAR buffer_;
    ULONG bufferSize_;
    USBD_PIPE_HANDLE pipe_ = nullptr;
    bool in_ = false;
    ULONG length_ = 0;
    std::atomic<int> resubmit_{0};
    std::atomic<bool> busy_{false};
    mutable std::mutex mutex_;
    std::vector<Completion> completions_;
    std::vector<NTSTATUS> resubmitResults_;
};

}  // namespace usbtest
