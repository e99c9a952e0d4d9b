// The fixture's USB bus: a bus driver of its own (IoCreateDriver) with one Tarsel Keyboard
// device and the fixture's control device. The keyboard has interface 0 in alternate settings
// 0 and 1, each with a bulk OUT then an IN endpoint (bulk in setting 0, interrupt in setting
// 1), of 64 bytes at full speed and 512 at high speed. It answers the USB requests the driver
// sends (descriptors, select configuration and interface, bulk transfers both ways, reset
// pipe, port status, controller name) and the USBDI version 1 bus interface query. What it
// receives on its OUT endpoint it records as packets; what a test plays it sends on its IN
// endpoint, one transfer at a time, from the bus thread, which reads the capture streams empty
// before it sends the next (the pace of a real keyboard is a packet per frame).
#include <usb.h>
#include <usbbusif.h>
#include <usbioctl.h>
#include <usbdlib.h>

#include "../fixture_report.h"
#include "../spin_hold.h"
#include "unit_fixture.h"

// Exported by ntoskrnl.exe (Windows and Wine) for drivers that make a driver object of their
// own; the DDK headers do not declare them.
extern "C" NTSYSAPI NTSTATUS NTAPI IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction);
// Counterpart of IoCreateDriver: StopBus calls it once the control device is gone.
extern "C" NTSYSAPI VOID NTAPI IoDeleteDriver(PDRIVER_OBJECT DriverObject);

namespace {

constexpr ULONG kTag = 0x4B765562u;  // "bUvK"
// Capacity of each of the two packet buffers: 524288 bytes, or 131072 packets of 4 bytes.
constexpr ULONG kPacketBytes = 512 * 1024;
// The controller name the keyboard's port reports.
const WCHAR kControllerName[] = L"\\??\\USB#ROOT_HUB20#KVUNIT#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// USB_BUS_INTERFACE_USBDI_GUID, which the DDK headers only declare.
const GUID kUsbdiInterface = {0xb1a96a13, 0x3de0, 0x4574, {0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6}};

constexpr UCHAR kOutEndpoint = 0x01;
constexpr UCHAR kInEndpoint = 0x81;

// One ring of packets (4 bytes each).
struct PacketBuffer {
    // Nonpaged pool allocated in StartBus, kPacketBytes long. Data starts at offset 0, and a
    // reader moves the remainder down after taking bytes from the front, so the oldest packet is
    // first.
    PUCHAR Bytes;
    // Bytes held, a multiple of 4 and at most kPacketBytes. Append relies on that upper bound.
    ULONG Used;
};

// The keyboard; guarded by BusLock.
struct Keyboard {
    // Null while no keyboard is attached. It stays set between Unplug and Remove, when the device
    // object still exists but Connected is already FALSE.
    PDEVICE_OBJECT Pdo;
    BOOLEAN Connected;
    BOOLEAN HighSpeed;
    BOOLEAN Configured;
    // The selected setting, 0 or 1, or -1 while the keyboard is not configured.
    LONG AlternateSetting;
    // Successful select-interface requests since the last attach; selecting a configuration does
    // not count.
    ULONG Selections;
    ULONG OutResets;
    // The longest OUT transfer accepted since the last attach, in bytes, before rounding down to
    // whole packets.
    ULONG MaxOutTransfer;
    // How many more times the OUT endpoint is to halt. One is used up by each transfer that meets
    // a running endpoint, not by those that fail while it is halted.
    ULONG StallsDue;
    BOOLEAN OutHalted;
    // The one IN transfer waiting for data. Whoever sets this to null under BusLock owns the IRP
    // and has to complete it.
    PIRP PendingIn;
    PacketBuffer Recorded;
    PacketBuffer Played;
};

KSPIN_LOCK BusLock;
Keyboard Board;
PDRIVER_OBJECT BusDriver = nullptr;
PDRIVER_OBJECT KvmdDriver = nullptr;
// The unload routine that Attach replaced with FixtureUnload; null until the first attach, or if
// the driver had none.
PDRIVER_UNLOAD KvmdUnload = nullptr;
PDEVICE_OBJECT ControlDevice = nullptr;
HANDLE BusThread = nullptr;
// Auto-reset, so several signals before the bus thread wakes count as one. The thread therefore
// looks at the whole state on each round instead of counting wakeups.
KEVENT BusWake;
volatile LONG BusThreadStop = 0;
volatile LONG BusRounds = 0;

// Holds BusLock for a scope. The lock is not recursive, so code inside the scope must not call
// anything that takes it again, and it runs at DISPATCH_LEVEL, where waiting is not allowed.
class BusHold : public SpinHold {
public:
    BusHold() : SpinHold(&BusLock) {}
};

// Depends on the speed given at attach, so descriptors, pipe information and IN transfers agree on
// one size.
USHORT MaxPacket() { return Board.HighSpeed ? 512 : 64; }

// The descriptors, little-endian, in wire order.
ULONG DeviceDescriptor(PUCHAR Out) {
    // Out must have room for all 18 bytes. The high byte of the USB version is the one that
    // changes with the speed.
    const UCHAR bytes[18] = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, static_cast<UCHAR>(Board.HighSpeed ? 0x02 : 0x01),
                             0, 0, 0, 64, 0x44, 0x0A, 0x20, 0x04, 0x00, 0x01, 1, 2, 0, 1};
    RtlCopyMemory(Out, bytes, sizeof(bytes));
    return sizeof(bytes);
}

// Builds the whole configuration in one piece: 9 bytes for the configuration, then 9 + 7 + 7 for
// each of the two settings, which gives 9 + 2 * 23 = 55. The total length field and the array size
// must change together when a descriptor is added.
ULONG ConfigurationDescriptor(PUCHAR Out) {
    const USHORT mps = MaxPacket();
    // The packet size goes out low byte first: 512 becomes 0x00, 0x02 and 64 becomes 0x40, 0x00.
    const UCHAR lo = static_cast<UCHAR>(mps & 0xFF), hi = static_cast<UCHAR>(mps >> 8);
    // Both values mean a poll every 8 ms. At high speed the field is an exponent, 2^(7-1) = 64
    // microframes of 125 us; at full speed it counts frames of 1 ms.
    const UCHAR interval = Board.HighSpeed ? 7 : 8;
    const UCHAR bytes[55] = {
        9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 55, 0, 1, 1, 0, 0x80, 50,
        // interface 0, setting 0: bulk OUT, bulk IN
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 2, 0xFF, 0, 0, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kOutEndpoint, USB_ENDPOINT_TYPE_BULK, lo, hi, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kInEndpoint, USB_ENDPOINT_TYPE_BULK, lo, hi, 0,
        // interface 0, setting 1 (light load): bulk OUT, interrupt IN
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 1, 2, 0xFF, 0, 0, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kOutEndpoint, USB_ENDPOINT_TYPE_BULK, lo, hi, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kInEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, lo, hi, interval,
    };
    RtlCopyMemory(Out, bytes, sizeof(bytes));
    return sizeof(bytes);
}

// Pipe handles name their endpoint.
USBD_PIPE_HANDLE PipeHandle(UCHAR Endpoint) {
    // The OUT endpoint gives 0x4B560001 and the IN endpoint 0x4B560081. The handle does not depend
    // on the alternate setting, so it stays the same after an interface selection.
    return reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<ULONG_PTR>(0x4B560000u | Endpoint));
}

// Completes the request and hands the status back for the dispatch routine to return. The IRP
// belongs to its sender again afterwards, so Information and any results must be written before
// the call.
NTSTATUS Finish(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Completes a URB request with matching statuses in the URB and the IRP. The URB is written first
// because its owner may free it as soon as the IRP completes.
NTSTATUS UrbDone(PIRP Irp, PURB Urb, USBD_STATUS Usbd) {
    Urb->UrbHeader.Status = Usbd;
    return Finish(Irp, USBD_SUCCESS(Usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

// Builds the full descriptor locally, then copies as much as the caller has room for. A 9-byte
// request for the configuration gets just its header, whose total length of 55 tells the caller
// how much to ask for next.
NTSTATUS GetDescriptor(PIRP Irp, PURB Urb) {
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = Urb->UrbControlDescriptorRequest;
    // Must hold the longest descriptor built here, the 55-byte configuration.
    UCHAR bytes[64];
    ULONG length = 0;
    if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        length = DeviceDescriptor(bytes);
    } else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        length = ConfigurationDescriptor(bytes);
    } else {
        // Other types, strings among them, stall, which is how a USB device refuses a descriptor
        // it does not have.
        return UrbDone(Irp, Urb, USBD_STATUS_STALL_PID);
    }
    if (request.TransferBuffer == nullptr) return UrbDone(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    if (length > request.TransferBufferLength) length = request.TransferBufferLength;
    RtlCopyMemory(request.TransferBuffer, bytes, length);
    // Tells the caller how many bytes were really copied.
    request.TransferBufferLength = length;
    return UrbDone(Irp, Urb, USBD_STATUS_SUCCESS);
}

// Writes the answer to a selection into the caller's interface entry, OUT pipe first and IN pipe
// second as in the descriptors. The entry must have room for two pipes.
VOID FillPipes(PUSBD_INTERFACE_INFORMATION Interface, UCHAR Setting) {
    Interface->Class = 0xFF;
    Interface->NumberOfPipes = 2;
    Interface->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(static_cast<ULONG_PTR>(0x4B561000u | Setting));
    const UCHAR endpoints[2] = {kOutEndpoint, kInEndpoint};
    for (ULONG k = 0; k < 2; ++k) {
        USBD_PIPE_INFORMATION& pipe = Interface->Pipes[k];
        pipe.MaximumPacketSize = MaxPacket();
        pipe.EndpointAddress = endpoints[k];
        // The IN pipe of setting 1 is the interrupt pipe; its interval must match the one in
        // ConfigurationDescriptor. Bulk pipes report 0.
        pipe.Interval = k == 1 && Setting == 1 ? (Board.HighSpeed ? 7 : 8) : 0;
        pipe.PipeType = k == 1 && Setting == 1 ? UsbdPipeTypeInterrupt : UsbdPipeTypeBulk;
        pipe.PipeHandle = PipeHandle(endpoints[k]);
        // A limit the caller chose is kept; 0 and 0xFFFFFFFF count as no choice and become 4096.
        if (pipe.MaximumTransferSize == 0xFFFFFFFF || pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = 4096;
    }
}

NTSTATUS SelectConfiguration(PIRP Irp, PURB Urb) {
    _URB_SELECT_CONFIGURATION& request = Urb->UrbSelectConfiguration;
    BusHold hold;
    // A null descriptor is the USB stack's way to ask for the unconfigured state. SelectInterface
    // is refused from then on until a configuration is selected again.
    if (request.ConfigurationDescriptor == nullptr) {
        Board.Configured = FALSE;
        Board.AlternateSetting = -1;
        return UrbDone(Irp, Urb, USBD_STATUS_SUCCESS);
    }
    Board.Configured = TRUE;
    Board.AlternateSetting = 0;
    request.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<ULONG_PTR>(0x4B562000u));
    // The interfaces of the request, as USBD_CreateConfigurationRequest laid them out.
    auto* end = reinterpret_cast<PUCHAR>(Urb) + request.Hdr.Length;
    for (auto* at = reinterpret_cast<PUCHAR>(&request.Interface); at + sizeof(USBD_INTERFACE_INFORMATION) <= end;) {
        auto* interface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        // Entries vary in length, so each one gives the distance to the next. Stopping at an entry
        // that is too short also keeps a zero length from looping forever.
        if (interface->Length < sizeof(USBD_INTERFACE_INFORMATION)) break;
        if (interface->NumberOfPipes >= 2) FillPipes(interface, interface->AlternateSetting);
        at += interface->Length;
    }
    return UrbDone(Irp, Urb, USBD_STATUS_SUCCESS);
}

NTSTATUS SelectInterface(PIRP Irp, PURB Urb) {
    _URB_SELECT_INTERFACE& request = Urb->UrbSelectInterface;
    BusHold hold;
    // Checked before anything is changed, so a refused request leaves the current setting and the
    // selection count as they were.
    if (!Board.Configured || request.Interface.InterfaceNumber != 0 || request.Interface.AlternateSetting > 1)
        return UrbDone(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    Board.AlternateSetting = request.Interface.AlternateSetting;
    ++Board.Selections;
    FillPipes(&request.Interface, request.Interface.AlternateSetting);
    return UrbDone(Irp, Urb, USBD_STATUS_SUCCESS);
}

// Adds all of the bytes or none. Callers hold BusLock and pass a length rounded down to whole
// packets.
BOOLEAN Append(PacketBuffer* Buffer, const UCHAR* Bytes, ULONG Length) {
    // Written as a subtraction because Used is at most kPacketBytes, so the right side cannot
    // wrap, while Used + Length could for a very large Length.
    if (Length > kPacketBytes - Buffer->Used) {
        ReportText("packet_overflow", "1");
        return FALSE;
    }
    RtlCopyMemory(Buffer->Bytes + Buffer->Used, Bytes, Length);
    Buffer->Used += Length;
    return TRUE;
}

// Under BusLock: fills an IN transfer from the played packets; FALSE when there are none.
BOOLEAN FillInLocked(PURB Urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = Urb->UrbBulkOrInterruptTransfer;
    if (Board.Played.Used == 0) return FALSE;
    // One transfer carries at most one USB packet, however large the buffer is. With 200 bytes
    // played at full speed and a 4096-byte buffer, successive transfers carry 64, 64, 64 and 8
    // bytes.
    ULONG length = transfer.TransferBufferLength < MaxPacket() ? transfer.TransferBufferLength : MaxPacket();
    // Keeps a 4-byte packet from being split between two transfers.
    length -= length % 4;
    if (length > Board.Played.Used) length = Board.Played.Used;
    RtlCopyMemory(transfer.TransferBuffer, Board.Played.Bytes, length);
    // The remainder moves down over itself, so this must be a move that allows overlapping ranges,
    // not a copy.
    RtlMoveMemory(Board.Played.Bytes, Board.Played.Bytes + length, Board.Played.Used - length);
    Board.Played.Used -= length;
    transfer.TransferBufferLength = length;
    return TRUE;
}

// Submit-URB requests carry their URB in the first argument of the stack location. The result is
// valid until the IRP is completed.
PURB UrbOf(PIRP Irp) { return static_cast<PURB>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1); }

// Runs when the sender cancels the waiting IN transfer. It completes the IRP if PendingIn still
// names it, so an IRP that another path has taken is not completed twice.
VOID CancelIn(PDEVICE_OBJECT, PIRP Irp) {
    // The I/O manager calls a cancel routine with the system cancel lock held. It is released
    // before BusLock is taken, so the two locks are not nested here.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    BOOLEAN mine = FALSE;
    {
        BusHold hold;
        if (Board.PendingIn == Irp) {
            Board.PendingIn = nullptr;
            mine = TRUE;
        }
    }
    if (!mine) return;
    UrbOf(Irp)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    UrbOf(Irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    Irp->IoStatus.Information = 0;
    Finish(Irp, STATUS_CANCELLED);
}

// The pending IN transfer, taken from its cancel routine; null when there is none or its
// cancel has begun (the cancel routine completes it then).
PIRP TakePendingInLocked() {
    PIRP irp = Board.PendingIn;
    // Clearing the cancel routine is atomic and decides the race with a cancel. A null result
    // means cancelling has begun, so PendingIn is left in place for CancelIn to find and complete.
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
    Board.PendingIn = nullptr;
    return irp;
}

// OUT transfers finish at once, with their data recorded or a stall reported. An IN transfer is
// parked in PendingIn until RunBus, CancelIn or Unplug completes it.
NTSTATUS BulkTransfer(PIRP Irp, PURB Urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = Urb->UrbBulkOrInterruptTransfer;
    const BOOLEAN in = (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The handle must fit the direction in the flags, and the data must come through
    // TransferBuffer.
    if (transfer.PipeHandle != PipeHandle(in ? kInEndpoint : kOutEndpoint) || transfer.TransferBuffer == nullptr)
        return UrbDone(Irp, Urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    KIRQL irql;
    // Locked by hand instead of with BusHold because each path has to release the lock before it
    // completes the IRP.
    KeAcquireSpinLock(&BusLock, &irql);
    if (!in) {
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        // A halted endpoint stalls every transfer until ResetPipe clears it. With StallsDue at 2,
        // the next transfer stalls and halts the pipe, repeats stall without using up the second
        // stall, the first transfer after a reset stalls again, and after another reset data
        // flows.
        if (Board.OutHalted) {
            usbd = USBD_STATUS_STALL_PID;
        } else if (Board.StallsDue > 0) {
            --Board.StallsDue;
            Board.OutHalted = TRUE;
            usbd = USBD_STATUS_STALL_PID;
        } else {
            if (transfer.TransferBufferLength > Board.MaxOutTransfer) Board.MaxOutTransfer = transfer.TransferBufferLength;
            Append(&Board.Recorded, static_cast<PUCHAR>(transfer.TransferBuffer), transfer.TransferBufferLength & ~3u);
        }
        KeReleaseSpinLock(&BusLock, irql);
        // No bytes were taken from a stalled transfer, so the driver must see a length of 0.
        if (!USBD_SUCCESS(usbd)) transfer.TransferBufferLength = 0;
        return UrbDone(Irp, Urb, usbd);
    }
    // There is room for one waiting IN transfer; a second one is refused while the first is
    // pending.
    if (Board.PendingIn != nullptr) {
        KeReleaseSpinLock(&BusLock, irql);
        return UrbDone(Irp, Urb, USBD_STATUS_INVALID_PARAMETER);
    }
    // Every IN transfer waits for the bus thread, which sends what was played.
    IoMarkIrpPending(Irp);
    // Stored together with its cancel routine under BusLock. If the bus thread could see the IRP
    // before the routine was set, TakePendingInLocked would take it for one being cancelled.
    Board.PendingIn = Irp;
    IoSetCancelRoutine(Irp, CancelIn);
    // The IRP may have been cancelled before it had a cancel routine, in which case nobody would
    // call one. Getting the routine back here means this path must complete the IRP; getting null
    // means CancelIn is already on its way and waits for BusLock.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        Board.PendingIn = nullptr;
        KeReleaseSpinLock(&BusLock, irql);
        transfer.TransferBufferLength = 0;
        UrbDone(Irp, Urb, USBD_STATUS_CANCELED);
        // The IRP was marked pending, so the dispatch routine has to return STATUS_PENDING even
        // though the request is already complete.
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&BusLock, irql);
    // Lets the bus thread serve the transfer now instead of at its next timeout.
    KeSetEvent(&BusWake, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS ResetPipe(PIRP Irp, PURB Urb) {
    BusHold hold;
    // Resetting the IN pipe succeeds too but changes nothing, because only the OUT endpoint can
    // halt here.
    if (Urb->UrbPipeRequest.PipeHandle == PipeHandle(kOutEndpoint)) {
        Board.OutHalted = FALSE;
        ++Board.OutResets;
    }
    return UrbDone(Irp, Urb, USBD_STATUS_SUCCESS);
}

// Entry point for the driver's USB requests: refuses them once the keyboard is unplugged, then
// hands the URB to the routine for its function, which completes the IRP or leaves it pending.
NTSTATUS SubmitUrb(PIRP Irp, PURB Urb) {
    if (Urb == nullptr) return Finish(Irp, STATUS_INVALID_PARAMETER);
    BOOLEAN connected;
    {
        // The lock is dropped before the switch because most of the handlers take it themselves.
        BusHold hold;
        connected = Board.Connected;
    }
    if (!connected) {
        Urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return Finish(Irp, STATUS_NO_SUCH_DEVICE);
    }
    switch (Urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return GetDescriptor(Irp, Urb);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SelectConfiguration(Irp, Urb);
        case URB_FUNCTION_SELECT_INTERFACE:
            return SelectInterface(Irp, Urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return BulkTransfer(Irp, Urb);
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            return ResetPipe(Irp, Urb);
        default:
            ReportAppend("unexpected_urb", "1");
            return UrbDone(Irp, Urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

NTSTATUS PdoInternal(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID argument1 = stack->Parameters.Others.Argument1;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return SubmitUrb(Irp, static_cast<PURB>(argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            if (argument1 == nullptr) return Finish(Irp, STATUS_INVALID_PARAMETER);
            BusHold hold;
            *static_cast<PULONG>(argument1) = Board.Connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        // Can be asked in two steps. The name is 64 characters, so ActualLength is 128: a 4-byte
        // buffer gets just that number, and one of 4 + 128 + 2 = 134 bytes gets the name with its
        // terminator. Sizes in between get a truncated name and still succeed.
        case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
            auto* name = static_cast<PUSB_HUB_NAME>(argument1);
            const ULONG room = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
            if (name == nullptr || room < sizeof(ULONG)) return Finish(Irp, STATUS_INVALID_PARAMETER);
            // The length without the terminating null, which is added separately when there is
            // room.
            const ULONG bytes = static_cast<ULONG>(sizeof(kControllerName) - sizeof(WCHAR));
            name->ActualLength = bytes;
            const ULONG space = room - static_cast<ULONG>(sizeof(ULONG));
            const ULONG fits = space < bytes ? space : bytes;
            RtlCopyMemory(name->HubName, kControllerName, fits);
            if (space >= bytes + sizeof(WCHAR)) name->HubName[bytes / sizeof(WCHAR)] = 0;
            return Finish(Irp, STATUS_SUCCESS);
        }
        default:
            return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Nothing to count: the interface's context is the static Board, which outlives any holder.
VOID NTAPI InterfaceReference(PVOID) {}
VOID NTAPI InterfaceDereference(PVOID) {}
// Ignores its context and reads the one keyboard there is.
BOOLEAN NTAPI IsDeviceHighSpeed(PVOID) { return Board.HighSpeed; }

// Plug and play requests that reach the bottom of the device stack. Starting and removing need no
// work here, since Attach, Unplug and Remove keep the keyboard's state.
NTSTATUS PdoPnp(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
            return Finish(Irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_INTERFACE: {
            const auto& query = stack->Parameters.QueryInterface;
            // An interface other than this one, or a buffer too small for version 1, is not an
            // error of the bus: the request goes back with the status it came with.
            if (RtlCompareMemory(query.InterfaceType, &kUsbdiInterface, sizeof(GUID)) != sizeof(GUID) ||
                query.Version != USB_BUSIF_USBDI_VERSION_1 || query.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1))
                return Finish(Irp, Irp->IoStatus.Status);
            auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
            // The members not set below stay null, so the driver can call just the three routines
            // filled in here.
            RtlZeroMemory(bus, sizeof(*bus));
            bus->Size = sizeof(*bus);
            bus->Version = USB_BUSIF_USBDI_VERSION_1;
            bus->BusContext = &Board;
            bus->InterfaceReference = InterfaceReference;
            bus->InterfaceDereference = InterfaceDereference;
            bus->IsDeviceHighSpeed = IsDeviceHighSpeed;
            return Finish(Irp, STATUS_SUCCESS);
        }
        default:
            // A bus driver leaves the status of a request it does not handle unchanged, so that an
            // answer from a driver above survives.
            return Finish(Irp, Irp->IoStatus.Status);
    }
}

// The driver is unloading: its own unload first, then what the fixture runs.
VOID NTAPI FixtureUnload(PDRIVER_OBJECT Driver) {
    // The driver goes first because its unload may still need the bus. The counts below are read
    // after both have finished, so they show what is still live at the end.
    if (KvmdUnload != nullptr) KvmdUnload(Driver);
    StopBus();
    KvUnitState state;
    RtlZeroMemory(&state, sizeof(state));
    ReadKernelCounts(&state);
    ReportNumber("unload_timers_set", state.TimersSet);
    ReportNumber("unload_resolution_set", state.ResolutionSet);
    ReportNumber("unload_resolution_cleared", state.ResolutionCleared);
    ReportNumber("unload_pool_live", state.PoolLive);
    ReportNumber("unload_devices_live", state.DevicesLive);
    ReportNumber("unload_links_live", state.LinksLive);
    ReportNumber("unload_threads_live", state.ThreadsLive);
    ReportNumber("unload_keys_live", state.KeysLive);
    ReportText("unloaded", "1");
}

// Plugs in a keyboard and does what the plug and play manager would: add-device, then start.
// Statuses receives the driver's two results, while the return value says whether the keyboard
// could be created at all.
NTSTATUS Attach(ULONG HighSpeed, NTSTATUS* Statuses) {
    if (Board.Pdo != nullptr) return STATUS_DEVICE_BUSY;
    // Hooks the driver's unload once. If the driver had none, KvmdUnload stays null, and the
    // second test keeps a later attach from saving FixtureUnload as the original, which would then
    // call itself without end.
    if (KvmdUnload == nullptr && KvmdDriver->DriverUnload != FixtureUnload) {
        KvmdUnload = KvmdDriver->DriverUnload;
        KvmdDriver->DriverUnload = FixtureUnload;
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(BusDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return status;
    // The I/O manager clears this flag just for devices made during driver initialisation; until
    // it is cleared, nothing can attach to or open the device.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        // The keyboard must be complete before add-device runs, since the driver may send USB
        // requests from there. Packets left from an earlier keyboard are dropped.
        BusHold hold;
        Board.Pdo = pdo;
        Board.Connected = TRUE;
        Board.HighSpeed = HighSpeed != 0;
        Board.Configured = FALSE;
        Board.AlternateSetting = -1;
        Board.Selections = 0;
        Board.OutResets = 0;
        Board.MaxOutTransfer = 0;
        Board.StallsDue = 0;
        Board.OutHalted = FALSE;
        Board.Recorded.Used = 0;
        Board.Played.Used = 0;
    }
    Statuses[0] = KvmdDriver->DriverExtension->AddDevice(KvmdDriver, pdo);
    // Stays as the start result when add-device failed or left no adapter device, so that no start
    // was sent.
    Statuses[1] = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT adapter = UnitAdapterDevice();
    if (NT_SUCCESS(Statuses[0]) && adapter != nullptr)
        Statuses[1] = SendToAdapter(adapter, IRP_MJ_PNP, IRP_MN_START_DEVICE, 0);
    return STATUS_SUCCESS;
}

// Pulls the keyboard out: new USB requests fail, the waiting IN transfer ends with device gone,
// and the driver then gets a surprise removal. The device object stays until Remove.
NTSTATUS Unplug(NTSTATUS* Status) {
    PIRP pending = nullptr;
    {
        BusHold hold;
        if (Board.Pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
        Board.Connected = FALSE;
        pending = TakePendingInLocked();
        Board.Played.Used = 0;
    }
    // Completed after BusLock is released, because the driver's completion routine may send
    // another URB and SubmitUrb takes the lock. Null means nothing was waiting or CancelIn will
    // complete it.
    if (pending != nullptr) {
        UrbOf(pending)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        UrbOf(pending)->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        Finish(pending, STATUS_NO_SUCH_DEVICE);
    }
    PDEVICE_OBJECT adapter = UnitAdapterDevice();
    *Status = adapter != nullptr ? SendToAdapter(adapter, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, 0) : STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS Remove(NTSTATUS* Status) {
    if (Board.Pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    // The driver handles its removal while the bus device still exists, since it may send requests
    // down to it. The device is deleted last.
    PDEVICE_OBJECT adapter = UnitAdapterDevice();
    *Status = adapter != nullptr ? SendToAdapter(adapter, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, 0) : STATUS_SUCCESS;
    PDEVICE_OBJECT pdo = nullptr;
    {
        BusHold hold;
        pdo = Board.Pdo;
        Board.Pdo = nullptr;
        Board.Connected = FALSE;
    }
    IoDeleteDevice(pdo);
    return STATUS_SUCCESS;
}

// Serves the test program's requests. Input and output share the system buffer, so the input word
// is copied out before any result is written over it.
NTSTATUS ControlRequest(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // The single argument of attach, power and stall requests. It stays 0 when the input is
    // shorter than 4 bytes, so a stall request without input cancels the stalls still due.
    ULONG word = 0;
    if (in >= sizeof(ULONG)) RtlCopyMemory(&word, buffer, sizeof(word));
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KVUNIT_ATTACH: {
            NTSTATUS statuses[2] = {};
            if (in < sizeof(ULONG) || out < sizeof(statuses)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            status = Attach(word, statuses);
            RtlCopyMemory(buffer, statuses, sizeof(statuses));
            information = sizeof(statuses);
            break;
        }
        case IOCTL_KVUNIT_UNPLUG:
        case IOCTL_KVUNIT_REMOVE:
        case IOCTL_KVUNIT_POWER: {
            if (out < sizeof(NTSTATUS)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            NTSTATUS result = STATUS_UNSUCCESSFUL;
            const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
            if (code == IOCTL_KVUNIT_UNPLUG) {
                status = Unplug(&result);
            } else if (code == IOCTL_KVUNIT_REMOVE) {
                status = Remove(&result);
            } else {
                PDEVICE_OBJECT adapter = UnitAdapterDevice();
                // Needs an attached adapter and a state from 1 to 4; otherwise no power request is
                // sent and the result stays STATUS_UNSUCCESSFUL.
                status = adapter != nullptr && word >= 1 && word <= 4 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
                if (NT_SUCCESS(status)) result = SendToAdapter(adapter, IRP_MJ_POWER, IRP_MN_SET_POWER, word);
            }
            RtlCopyMemory(buffer, &result, sizeof(result));
            information = sizeof(result);
            break;
        }
        case IOCTL_KVUNIT_PLAY: {
            {
                BusHold hold;
                // An incomplete packet at the end is dropped: 10 bytes of input play 8. The inner
                // scope releases the lock before the bus thread is woken.
                if (!Append(&Board.Played, buffer, in & ~3u)) status = STATUS_BUFFER_OVERFLOW;
            }
            KeSetEvent(&BusWake, IO_NO_INCREMENT, FALSE);
            break;
        }
        case IOCTL_KVUNIT_RECORDED: {
            BusHold hold;
            // Hands out the oldest packets and keeps the rest for the next call. With 20 bytes
            // recorded and room for 10, the caller gets 8 and 12 remain.
            ULONG bytes = Board.Recorded.Used < out ? Board.Recorded.Used : out;
            bytes -= bytes % 4;
            RtlCopyMemory(buffer, Board.Recorded.Bytes, bytes);
            RtlMoveMemory(Board.Recorded.Bytes, Board.Recorded.Bytes + bytes, Board.Recorded.Used - bytes);
            Board.Recorded.Used -= bytes;
            information = bytes;
            break;
        }
        case IOCTL_KVUNIT_STALL_OUT: {
            BusHold hold;
            Board.StallsDue = word;
            break;
        }
        case IOCTL_KVUNIT_STATE: {
            if (out < sizeof(KvUnitState)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            KvUnitState state;
            // The three readers below fill one structure between them; a field none of them sets
            // reads as 0.
            RtlZeroMemory(&state, sizeof(state));
            ReadBusState(&state);
            ReadPortState(&state);
            ReadKernelCounts(&state);
            RtlCopyMemory(buffer, &state, sizeof(state));
            information = sizeof(state);
            break;
        }
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
    }
    Irp->IoStatus.Information = information;
    return Finish(Irp, status);
}

// Both kinds of device belong to the one bus driver, so requests are told apart by device object:
// the control device serves the test program, and anything else is the keyboard.
NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT Device, PIRP Irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (Device == ControlDevice) {
        if (major == IRP_MJ_DEVICE_CONTROL) return ControlRequest(Irp);
        Irp->IoStatus.Information = 0;
        // Open and close have to succeed for a program to get a handle to send its control
        // requests through.
        return Finish(Irp, major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP
                               ? STATUS_SUCCESS
                               : STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (major) {
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return PdoInternal(Irp);
        case IRP_MJ_PNP:
            return PdoPnp(Irp);
        case IRP_MJ_POWER:
            return Finish(Irp, STATUS_SUCCESS);
        default:
            return Finish(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS NTAPI BusDriverInit(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& entry : Driver->MajorFunction) entry = BusDispatch;
    // IoCreateDriver does not return the driver object, so it is kept here for StartBus and Attach
    // to create devices with.
    BusDriver = Driver;
    return STATUS_SUCCESS;
}

// The bus thread: reads the capture streams empty, then sends the next IN transfer of what
// was played; sleeps until woken or a millisecond has passed.
VOID NTAPI RunBus(PVOID) {
    while (BusThreadStop == 0) {
        // Runs before each send, so what the previous transfer brought in is read out before more
        // arrives.
        DrainCaptureStreams();
        InterlockedIncrement(&BusRounds);
        PIRP irp = nullptr;
        {
            BusHold hold;
            // Tested and taken in one hold of the lock, so the played data cannot be cleared by
            // Unplug between the test and the fill.
            if (Board.Played.Used != 0 && Board.PendingIn != nullptr) {
                irp = TakePendingInLocked();
                if (irp != nullptr) FillInLocked(UrbOf(irp));
            }
        }
        if (irp != nullptr) {
            UrbDone(irp, UrbOf(irp), USBD_STATUS_SUCCESS);
            // Goes straight to the next round without sleeping, as more packets may be waiting.
            continue;
        }
        LARGE_INTEGER timeout;
        // Negative means relative, in units of 100 ns: 10000 * 100 ns = 1 ms. The timeout keeps
        // the capture streams drained when nothing signals the event.
        timeout.QuadPart = -10000;
        KeWaitForSingleObject(&BusWake, Executive, KernelMode, FALSE, &timeout);
    }
}

}  // namespace

// Brings the bus up in order of need: lock, event and buffers before the driver, the driver before
// its control device, and the threads last, when everything they use exists.
NTSTATUS StartBus(PDRIVER_OBJECT Driver) {
    KvmdDriver = Driver;
    KeInitializeSpinLock(&BusLock);
    KeInitializeEvent(&BusWake, SynchronizationEvent, FALSE);
    RtlZeroMemory(&Board, sizeof(Board));
    Board.AlternateSetting = -1;
    Board.Recorded.Bytes = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kPacketBytes, kTag));
    Board.Played.Bytes = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kPacketBytes, kTag));
    if (Board.Recorded.Bytes == nullptr || Board.Played.Bytes == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING driverName;
    RtlInitUnicodeString(&driverName, L"\\Driver\\KvmdUnitBus");
    NTSTATUS status = IoCreateDriver(&driverName, BusDriverInit);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, KVUNIT_FIXTURE_DEVICE);
    RtlInitUnicodeString(&link, KVUNIT_FIXTURE_LINK);
    status = IoCreateDevice(BusDriver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &ControlDevice);
    if (!NT_SUCCESS(status)) return status;
    // Cleared by hand, as in Attach, so that the device can be opened.
    ControlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) return status;
    BusThreadStop = 0;
    BusThread = StartFixtureThread(RunBus, nullptr);
    if (BusThread == nullptr || !StartTimerThread()) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Takes the bus down in reverse: the threads end before the devices and the driver object are
// deleted. The flag is set before the event, so the woken thread sees it and leaves its loop.
VOID StopBus() {
    InterlockedExchange(&BusThreadStop, 1);
    KeSetEvent(&BusWake, IO_NO_INCREMENT, FALSE);
    WaitFixtureThread(&BusThread);
    StopTimerThread();
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, KVUNIT_FIXTURE_LINK);
    IoDeleteSymbolicLink(&link);
    // The device has to go before the driver object that owns it. Both pointers may be null if
    // StartBus did not get that far.
    if (ControlDevice != nullptr) IoDeleteDevice(ControlDevice);
    ControlDevice = nullptr;
    if (BusDriver != nullptr) IoDeleteDriver(BusDriver);
    BusDriver = nullptr;
}

VOID WakeBusThread() { KeSetEvent(&BusWake, IO_NO_INCREMENT, FALSE); }

// Copies the keyboard's state under one hold of BusLock, so the values belong to the same moment.
// It leaves the other fields of State alone.
VOID ReadBusState(KvUnitState* State) {
    BusHold hold;
    State->Attached = Board.Pdo != nullptr;
    State->Connected = Board.Connected;
    State->Configured = Board.Configured;
    State->AlternateSetting = Board.AlternateSetting;
    State->InterfaceSelections = Board.Selections;
    // Reads as 0 without a keyboard, where MaxPacket would still give a size.
    State->MaxPacketSize = Board.Pdo != nullptr ? MaxPacket() : 0;
    State->OutResets = Board.OutResets;
    State->MaxOutTransfer = Board.MaxOutTransfer;
    State->OutHalted = Board.OutHalted;
    State->InPending = Board.PendingIn != nullptr;
    State->PlayedLeft = Board.Played.Used;
    // Counted by the bus thread outside BusLock. A caller can compare two readings to see that the
    // thread has gone round in between.
    State->BusRounds = static_cast<ULONG>(BusRounds);
}
