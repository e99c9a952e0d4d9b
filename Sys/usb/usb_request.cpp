/*
 * Turns asynchronous driver requests into blocking calls. URB submission, port status and the
 * controller name share one helper that sends an internal control IRP to UsbTarget, and a pipe
 * reset goes through URB submission. The high-speed query instead builds a PnP IRP by hand and
 * sends it to the device object it is given, with its own completion routine. The two routes
 * differ in who frees the IRP: the I/O manager for the first, the sender for the second.
 */
#include "usb/usb_request.h"

#include <usbbusif.h>

#include "core/device_context.h"

static_assert(sizeof(_URB_PIPE_REQUEST) == 40, "pipe request");
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72, "bus interface, version 1");
static_assert(FIELD_OFFSET(USB_HUB_NAME, HubName) == 4, "controller name after its 32-bit length");

namespace {

// PASSIVE_LEVEL. Sends one internal request with up to two arguments to the unit's PDO and
// waits for it.
NTSTATUS SendInternalSync(DeviceContext* Device, ULONG Code, PVOID Argument1, PVOID Argument2) {
    KEVENT done;
    // The event and status block are on this stack, so the function must not return while the
    // request is pending.
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(Code, Device->UsbTarget, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The arguments travel in the stack location, which is why no buffers were passed above. These
    // two slots overlay the buffer lengths; the control code occupies the third and stays intact.
    next->Parameters.Others.Argument1 = Argument1;
    next->Parameters.Others.Argument2 = Argument2;
    NTSTATUS status = IofCallDriver(Device->UsbTarget, irp);
    // The I/O manager frees this IRP on completion, so it is not touched after the call. A pending
    // request leaves its final status in ioStatus, valid only after the wait.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// Any IRQL. Signals the query's event and keeps the packet for its sender.
NTSTATUS QueryInterfaceDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    // The sender may wake and free the IRP as soon as the event is set, so nothing here uses it
    // afterwards. The returned status stops the I/O manager from completing the packet further.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS SubmitUrbSync(DeviceContext* Device, PURB Urb) {
    PAGED_CODE();
    return SendInternalSync(Device, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, nullptr);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID QueryHighSpeed(DeviceContext* Device, PDEVICE_OBJECT Pdo) {
    PAGED_CODE();
    PIRP irp = IoAllocateIrp(Pdo->StackSize, FALSE);
    if (irp == nullptr) return;
    // PnP requests start out as not supported; a driver that does not know the interface leaves
    // this value, and the query then counts as refused.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Zeroed so that the null tests on its routines below mean something.
    USB_BUS_INTERFACE_USBDI_V1 bus = {};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(bus);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, QueryInterfaceDone, &done, TRUE, TRUE, TRUE);
    // The completion routine signals the event however the call returns; the packet's status
    // is the answer.
    IofCallDriver(Pdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The status has to be read while the IRP still exists, before IoFreeIrp.
    const NTSTATUS status = irp->IoStatus.Status;
    // A bus that hands out the interface fills in its routines; one that does not is refused.
    if (NT_SUCCESS(status) && bus.IsDeviceHighSpeed != nullptr) {
        Device->HighSpeed = bus.IsDeviceHighSpeed(bus.BusContext) ? 1 : 0;
        // A successful query hands over a reference, released only after the last use of the
        // interface.
        if (bus.InterfaceDereference != nullptr) bus.InterfaceDereference(bus.BusContext);
    }
    IoFreeIrp(irp);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN IsPortConnected(DeviceContext* Device) {
    PAGED_CODE();
    ULONG portStatus = 0;
    // A request that fails is reported the same way as an empty port.
    if (!NT_SUCCESS(SendInternalSync(Device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, nullptr))) return FALSE;
    return (portStatus & USBD_PORT_CONNECTED) != 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN ResetPipe(UsbPipe* Pipe) {
    PAGED_CODE();
    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, sizeof(_URB_PIPE_REQUEST)));
    if (urb == nullptr) return FALSE;
    RtlZeroMemory(urb, sizeof(_URB_PIPE_REQUEST));
    urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = Pipe->Handle;
    NTSTATUS status = SubmitUrbSync(Pipe->Device, urb);
    // Stricter than NT_SUCCESS alone: the URB header must also hold exactly the success code.
    const BOOLEAN reset = NT_SUCCESS(status) && urb->UrbHeader.Status == USBD_STATUS_SUCCESS;
    ExFreePoolWithTag(urb, 0);
    return reset;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS GetControllerName(DeviceContext* Device, PUSB_HUB_NAME Reply) {
    PAGED_CODE();
    // The second argument is a byte count carried in a pointer-sized slot. The stack is told 2046
    // of the buffer's 2052 bytes, so the last 6 lie outside its stated room.
    return SendInternalSync(Device, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, Reply,
                            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(KVMD_CONTROLLER_NAME_ROOM_BYTES)));
}
