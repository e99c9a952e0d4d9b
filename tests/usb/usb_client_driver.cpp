/*
 * Gives the USB tests a small function driver and a set of helpers that send requests straight to
 * a device object. The driver attaches its FDO above the PDO, handles start and removal and passes
 * other PnP and power requests down. The synchronous helpers build a request, send it and wait if
 * it is pending, so they need a context that may block. Configure yields the configuration handle
 * and descriptor bytes that SelectInterface needs, and the pipe handles from there serve
 * PipeRequest and TransferSlot. A TransferSlot owns one IRP, URB and buffer, and can send them
 * again from its own completion routine.
 */
#include "usb_client_driver.h"

#include <cstring>

#include "kvsim/pnp_manager.h"

namespace usbtest {
namespace {

// `lower` is set once in ClientAddDevice and is where requests are forwarded. `forwarded` is
// initialized anew for each start request.
struct FdoExtension {
    PDEVICE_OBJECT lower;
    KEVENT forwarded;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP still belongs to the
// waiting sender, who reads its status and then completes or frees it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ClientPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
        // The device below must have started before this driver reports success, so the request
        // goes down first and is completed here on its way back.
        case IRP_MN_START_DEVICE: {
            // Must come before IoCallDriver, since the completion routine may set the event inside
            // that call.
            KeInitializeEvent(&ext->forwarded, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SignalEvent, &ext->forwarded, TRUE, TRUE, TRUE);
            if (IoCallDriver(ext->lower, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&ext->forwarded, Executive, KernelMode, FALSE, nullptr);
            // Read before IoCompleteRequest, after which the IRP may no longer be touched.
            NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        case IRP_MN_REMOVE_DEVICE: {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            // The lower devices handle the removal first. The status goes into a local because
            // neither the IRP nor the FDO can be used once the lines below are done.
            NTSTATUS status = IoCallDriver(ext->lower, irp);
            // Has to precede IoDeleteDevice, as `ext` lies inside the FDO and goes away with it.
            IoDetachDevice(ext->lower);
            IoDeleteDevice(fdo);
            return status;
        }
        default:
            // These two keep the status their sender set. Success written here would make a query
            // that nobody answered look served.
            if (sp->MinorFunction != IRP_MN_QUERY_INTERFACE && sp->MinorFunction != IRP_MN_QUERY_CAPABILITIES)
                irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(ext->lower, irp);
    }
}

NTSTATUS ClientPower(PDEVICE_OBJECT fdo, PIRP irp) {
    // Called while the IRP's current stack location is still this driver's, hence before the skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<FdoExtension*>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS ClientAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    // The attach call returns the device directly beneath the FDO, which is where requests must be
    // forwarded.
    static_cast<FdoExtension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Cleared last, when the FDO is attached and can take requests.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS ClientEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = ClientPnp;
    driver->MajorFunction[IRP_MJ_POWER] = ClientPower;
    driver->DriverExtension->AddDevice = ClientAddDevice;
    return STATUS_SUCCESS;
}

// An internal device-control request built and waited for the way the driver does it.
NTSTATUS SendInternal(PDEVICE_OBJECT target, ULONG code, PVOID argument1, PVOID argument2 = nullptr) {
    // The event and the status block live on this stack frame, so the function must not return
    // while the request is pending.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE makes it an internal device-control request. The I/O manager frees this IRP on
    // completion, so its result is taken from `iosb` or the return value and not from the IRP.
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The target reads its arguments from the next stack location. Argument1 and Argument2 do not
    // overlap the control code there, which shares its place with Argument3.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// `size` counts bytes, not elements, and no constructor runs. Gives null when the pool does; the
// memory goes back through Free, which uses the same tag.
template <typename T>
T* AllocZeroed(size_t size) {
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, 'tUvK');
    if (p) std::memset(p, 0, size);
    return static_cast<T*>(p);
}

void Free(void* p) {
    if (p) ExFreePoolWithTag(p, 'tUvK');
}

}  // namespace

PDRIVER_OBJECT LoadClientDriver() {
    PDRIVER_OBJECT driver = nullptr;
    return NT_SUCCESS(kvsim::pnp::LoadDriver("kvusbclient", ClientEntry, &driver)) ? driver : nullptr;
}

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT target, PURB urb) {
    return SendInternal(target, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

NTSTATUS GetPortStatus(PDEVICE_OBJECT target, ULONG* word) {
    return SendInternal(target, IOCTL_INTERNAL_USB_GET_PORT_STATUS, word);
}

NTSTATUS GetControllerName(PDEVICE_OBJECT target, std::vector<uint8_t>* reply) {
    // The whole buffer is copied to the reply whatever the status, so the caller gets 2052 bytes
    // with zeros where nothing was written.
    auto* buffer = AllocZeroed<uint8_t>(2052);
    NTSTATUS status = SendInternal(target, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, buffer,
                                   reinterpret_cast<PVOID>(ULONG_PTR{2046}));
    reply->assign(buffer, buffer + 2052);
    Free(buffer);
    return status;
}

NTSTATUS QueryBusInterface(PDEVICE_OBJECT target, USB_BUS_INTERFACE_USBDI_V1* out, USHORT version, USHORT size) {
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP request starts out as not supported, so a query that no driver handles comes back as a
    // failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    // Size and version are the caller's, so a test can ask for a version or a record length that
    // the stack refuses.
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // SignalEvent keeps the IRP from being finished by the I/O manager; it was allocated here, is
    // read after the wait and is freed below.
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(target, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

DescriptorRead ReadDescriptor(PDEVICE_OBJECT target, UCHAR type, ULONG length) {
    auto* urb = AllocZeroed<URB>(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    auto* buffer = AllocZeroed<uint8_t>(length);
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 length, nullptr);
    DescriptorRead r;
    r.status = SubmitUrbSync(target, urb);
    r.usbd = urb->UrbHeader.Status;
    // After the call TransferBufferLength holds the count actually returned, which may be below
    // `length`. A failed read leaves `bytes` empty.
    if (NT_SUCCESS(r.status)) r.bytes.assign(buffer, buffer + urb->UrbControlDescriptorRequest.TransferBufferLength);
    Free(buffer);
    Free(urb);
    return r;
}

// Reads the configuration set in two passes, then selects it. `handle` and `config` may be null; a
// failed read returns early and leaves both as they were.
NTSTATUS Configure(PDEVICE_OBJECT target, USBD_CONFIGURATION_HANDLE* handle, std::vector<uint8_t>* config) {
    DescriptorRead first = ReadDescriptor(target, USB_CONFIGURATION_DESCRIPTOR_TYPE, 136);
    if (!NT_SUCCESS(first.status)) return first.status;
    // wTotalLength, low byte first: 0xC8 and 0x00 give 200, the length asked for in the second
    // pass.
    const ULONG total = first.bytes[2] | first.bytes[3] << 8;
    DescriptorRead second = ReadDescriptor(target, USB_CONFIGURATION_DESCRIPTOR_TYPE, total);
    if (!NT_SUCCESS(second.status)) return second.status;
    auto* cd = AllocZeroed<USB_CONFIGURATION_DESCRIPTOR>(total);
    std::memcpy(cd, second.bytes.data(), second.bytes.size());
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(cd, &size);
    NTSTATUS status = SubmitUrbSync(target, urb);
    // The handle is stored after a successful selection, while the descriptor bytes are handed out
    // even if the selection fails.
    if (NT_SUCCESS(status) && handle) *handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    if (config) *config = second.bytes;
    // The USBD library allocated this URB, so it goes back through ExFreePool and not through Free
    // with its tag.
    ExFreePool(urb);
    Free(cd);
    return status;
}

NTSTATUS Unconfigure(PDEVICE_OBJECT target, const std::vector<uint8_t>& config) {
    auto* cd = AllocZeroed<USB_CONFIGURATION_DESCRIPTOR>(config.size());
    std::memcpy(cd, config.data(), config.size());
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(cd, &size);
    // The request is built from the real descriptor and then loses its pointer; a
    // select-configuration URB with a null descriptor puts the device into the unconfigured state.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    NTSTATUS status = SubmitUrbSync(target, urb);
    ExFreePool(urb);
    Free(cd);
    return status;
}

Selection SelectInterface(PDEVICE_OBJECT target, USBD_CONFIGURATION_HANDLE handle, const std::vector<uint8_t>& config,
                          UCHAR alternate, USHORT lengthOverride) {
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(config.data()));
    PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptor(cd, 0, alternate);
    // With no such setting in the descriptors the URB is sized for two pipes, so the request can
    // still be sent and refused by the stack.
    const ULONG n = id ? id->bNumEndpoints : 2;
    const USHORT length = lengthOverride ? lengthOverride : static_cast<USHORT>(48 * n + 208);
    // At least the full struct is allocated even when the override claims less, so the fixed
    // fields written below stay inside the memory.
    auto* urb = AllocZeroed<URB>(std::max<size_t>(length, sizeof(struct _URB_SELECT_INTERFACE)));
    urb->UrbHeader.Length = length;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = handle;
    USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
    // The interface record has its own length, without the URB part in front: 304 - 32 = 272 for
    // two pipes in the 64-bit layout.
    info.Length = static_cast<USHORT>(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    info.InterfaceNumber = 0;
    info.AlternateSetting = alternate;
    // Fills in a pipe if it ends within `length`. With 80 bytes pipe 0 ends at 32 + 24 + 24 = 80
    // and is set, while pipe 1 would end at 104 and is skipped.
    for (ULONG k = 0; k < n && offsetof(struct _URB_SELECT_INTERFACE, Interface) + 24 + 24 * (k + 1) <= length; ++k) {
        info.Pipes[k].MaximumTransferSize = 0xFFFFFFFF;
        info.Pipes[k].PipeFlags = 0;
    }
    Selection s;
    s.status = SubmitUrbSync(target, urb);
    s.usbd = urb->UrbHeader.Status;
    if (NT_SUCCESS(s.status))
        for (ULONG k = 0; k < info.NumberOfPipes; ++k) s.pipes.push_back(info.Pipes[k]);
    Free(urb);
    return s;
}

NTSTATUS PipeRequest(PDEVICE_OBJECT target, USBD_PIPE_HANDLE pipe, USBD_STATUS* usbd, USHORT function) {
    auto* urb = AllocZeroed<URB>(sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = SubmitUrbSync(target, urb);
    if (usbd) *usbd = urb->UrbHeader.Status;
    Free(urb);
    return status;
}

// The IRP gets one stack location more than the target asks for.
TransferSlot::TransferSlot(PDEVICE_OBJECT target, ULONG bufferSize)
    : target_(target),
      irp_(IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE)),
      urb_(AllocZeroed<URB>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))),
      buffer_(AllocZeroed<UCHAR>(bufferSize)),
      bufferSize_(bufferSize) {}

// The transfer must have completed by now, because the stack below still uses the IRP, URB and
// buffer until then.
TransferSlot::~TransferSlot() {
    IoFreeIrp(irp_);
    Free(urb_);
    Free(buffer_);
}

// Pipe, direction and length are stored so that Send can repeat the transfer without its caller.
// The data copied is capped at the buffer size, and empty `data` leaves the buffer as it is.
NTSTATUS TransferSlot::Submit(USBD_PIPE_HANDLE pipe, bool in, ULONG length, const std::vector<uint8_t>& data) {
    pipe_ = pipe;
    in_ = in;
    length_ = length;
    if (!data.empty()) std::memcpy(buffer_, data.data(), std::min<size_t>(data.size(), bufferSize_));
    return Send();
}

NTSTATUS TransferSlot::Send() {
    // Set before the call, as the transfer may complete inside IoCallDriver; set afterwards, it
    // would overwrite the false from OnComplete.
    busy_ = true;
    // Reuse resets the IRP, so the stack location and completion routine are set again below. The
    // URB is rebuilt too, because the last completion left its own status and length in it.
    IoReuseIrp(irp_, STATUS_SUCCESS);
    std::memset(urb_, 0, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb_, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe_, buffer_,
                                           nullptr, length_,
                                           in_ ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb_;
    IoSetCompletionRoutine(irp_, OnComplete, this, TRUE, TRUE, TRUE);
    return IoCallDriver(target_, irp_);
}

NTSTATUS TransferSlot::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<TransferSlot*>(context);
    // Everything is copied out first, since a resubmission overwrites the IRP, the URB and the
    // buffer.
    Completion c{irp->IoStatus.Status,
                 self->urb_->UrbHeader.Status,
                 self->urb_->UrbBulkOrInterruptTransfer.TransferBufferLength,
                 {},
                 KeGetCurrentIrql(),
                 irp->Cancel != FALSE};
    if (self->in_ && NT_SUCCESS(c.status)) c.data.assign(self->buffer_, self->buffer_ + c.length);
    bool again = false;
    {
        // The lock ends before Send, because a transfer that completes inside that call runs this
        // routine again and takes the mutex once more.
        std::lock_guard lock(self->mutex_);
        self->completions_.push_back(std::move(c));
        const bool ok = NT_SUCCESS(irp->IoStatus.Status);
        const int left = self->resubmit_.load();
        // A negative count resubmits until a transfer fails, a positive one counts down. With 2
        // the first completion leaves 1, the second leaves 0 and the third stops, so three
        // transfers run in all.
        if (ok && left != 0) {
            if (left > 0) self->resubmit_ = left - 1;
            again = true;
        }
    }
    // Must come before Send, which sets the flag again; the other way round the slot would look
    // idle with a transfer in flight.
    self->busy_ = false;
    if (again) {
        NTSTATUS status = self->Send();
        std::lock_guard lock(self->mutex_);
        // Stored after Send returns. When transfers complete inside the call, the innermost result
        // is therefore stored first.
        self->resubmitResults_.push_back(status);
    }
    // The slot owns the IRP and may already have sent it again, so the I/O manager must not carry
    // on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Returns a copy made under the lock, so a caller can go through it while further completions are
// being added.
std::vector<TransferSlot::Completion> TransferSlot::Completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
}

size_t TransferSlot::CompletionCount() const {
    std::lock_guard lock(mutex_);
    return completions_.size();
}

std::vector<NTSTATUS> TransferSlot::ResubmitResults() const {
    std::lock_guard lock(mutex_);
    return resubmitResults_;
}

}  // namespace usbtest
