/*
 * Brings a USB device from unconfigured to ready for transfers, and back. Descriptors are read
 * with synchronous requests, the configuration set is checked, and the results are kept in the
 * DeviceContext that the functions share. ConfigureDevice has to succeed first, because
 * SelectInterface uses the descriptor set and configuration handle it stores. SelectInterface then
 * keeps a private copy of the stack's answer, and BindPipe relies on that record. A failure part
 * way can leave earlier results in the context; UnconfigureDevice releases whatever is there.
 */
#include "usb/usb_config.h"

#include <usbdlib.h>

#include "core/device_context.h"
#include "usb/usb_request.h"

// The x64 layouts the requests below are built for.
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request");
static_assert(FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface) == 32, "select-interface request");
static_assert(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 24 && sizeof(USBD_PIPE_INFORMATION) == 24,
              "interface record: a 24-byte header and 24 bytes per pipe");

namespace {

// First read of the configuration descriptor: enough for the descriptor and its wTotalLength.
constexpr ULONG kConfigScratchBytes = 136;

// PASSIVE_LEVEL. One GET_DESCRIPTOR_FROM_DEVICE into `Buffer`; the status of the request, and
// the bytes the device returned in *Returned.
NTSTATUS ReadDescriptor(DeviceContext* Device, UCHAR Type, PVOID Buffer, ULONG Length, ULONG* Returned) {
    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing matters beyond tidiness: fields not set below, such as the descriptor index, reach
    // the stack as zero.
    RtlZeroMemory(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBufferLength = Length;
    request.TransferBuffer = Buffer;
    request.DescriptorType = Type;
    // The length field is both input and output. If the request fails it may still hold the
    // requested length, so callers must test the status before they believe *Returned.
    NTSTATUS status = SubmitUrbSync(Device, urb);
    *Returned = request.TransferBufferLength;
    ExFreePoolWithTag(urb, 0);
    return status;
}

USHORT TotalLengthOf(const UCHAR* Descriptor) {
    // The field is little-endian on the wire: bytes 0x20, 0x01 give 0x20 | 0x100 = 288. The caller
    // must supply at least four readable bytes.
    return static_cast<USHORT>(Descriptor[2] | Descriptor[3] << 8);
}

// Walks a configuration descriptor set that the device sent: every descriptor has a length of
// at least two bytes and ends inside the set, interface and endpoint descriptors are whole.
// USBD's parse routines and the USB stack read the set only after this.
BOOLEAN DescriptorSetIsWellFormed(const UCHAR* Set, ULONG Length) {
    // The size test comes first so that the header reads after it stay inside the buffer.
    // Requiring the stored total to equal Length matters because later parsers bound themselves by
    // that field, not by the allocation.
    if (Length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || Set[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Set[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || TotalLengthOf(Set) != Length)
        return FALSE;
    for (ULONG offset = 0; offset < Length;) {
        // One leftover byte cannot hold both the length and the type read next.
        if (Length - offset < 2) return FALSE;
        const UCHAR length = Set[offset];
        const UCHAR type = Set[offset + 1];
        // A length of zero would keep the loop at the same offset forever. The upper bound stops a
        // descriptor from running past the end: with Length 32 and offset 25, a length of 9
        // exceeds the 7 bytes left and is refused.
        if (length < 2 || length > Length - offset) return FALSE;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) return FALSE;
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)) return FALSE;
        // Since length never exceeds the remainder, a good set ends with offset exactly equal to
        // Length.
        offset += length;
    }
    return TRUE;
}

// Clears pointer and length together, so the context never describes a freed set and a repeated
// call does nothing.
VOID FreeConfigDescriptor(DeviceContext* Device) {
    if (Device->ConfigDescriptor != nullptr) ExFreePoolWithTag(Device->ConfigDescriptor, 0);
    Device->ConfigDescriptor = nullptr;
    Device->ConfigDescriptorLength = 0;
}

// Size of the select-interface request for an interface with `Endpoints` endpoints, and the
// length of its Interface member (the request less the 32 bytes before that member).
ULONG SelectInterfaceRequestBytes(ULONG Endpoints) { return 48 * Endpoints + 208; }
// Two endpoints give an 88-byte record, which covers the 24-byte header and two 24-byte pipes (72
// bytes). The matching request is 304 bytes, 272 of them from Interface onward, so copying a
// record out of it stays inside the request.
ULONG InterfaceRecordBytes(ULONG Endpoints) { return 24 * Endpoints + 40; }

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN ReadConfigDescriptor(DeviceContext* Device) {
    PAGED_CODE();
    auto* scratch = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, kConfigScratchBytes));
    if (scratch == nullptr) return FALSE;
    // The total is taken from this buffer before the status is examined, so the bytes must be
    // defined even when the request fails.
    RtlZeroMemory(scratch, kConfigScratchBytes);
    ULONG returned = 0;
    NTSTATUS status = ReadDescriptor(Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, scratch, kConfigScratchBytes, &returned);
    const USHORT total = TotalLengthOf(scratch);
    ExFreePoolWithTag(scratch, 0);
    // A set shorter than its own configuration descriptor is no set.
    if (!NT_SUCCESS(status) || returned < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return FALSE;

    // The total is a 16-bit value, so a device can make this allocation at most 65535 bytes.
    auto* set = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, total));
    if (set == nullptr) return FALSE;
    RtlZeroMemory(set, total);
    Device->ConfigDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set);
    Device->ConfigDescriptorLength = total;
    status = ReadDescriptor(Device, USB_CONFIGURATION_DESCRIPTOR_TYPE, set, total, &returned);
    // The second read must return the whole set, unchanged in length, and walk cleanly.
    if (!NT_SUCCESS(status) || returned != total || !DescriptorSetIsWellFormed(set, total)) {
        FreeConfigDescriptor(Device);
        return FALSE;
    }
    return TRUE;
}

// Reads the device descriptor, then the configuration set, then selects the configuration. If a
// step after the first fails, the descriptors already stored stay in the context until
// UnconfigureDevice frees them.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN ConfigureDevice(DeviceContext* Device) {
    PAGED_CODE();
    auto* descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(ExAllocatePool(NonPagedPoolNx, sizeof(USB_DEVICE_DESCRIPTOR)));
    if (descriptor == nullptr) return FALSE;
    RtlZeroMemory(descriptor, sizeof(*descriptor));
    Device->DeviceDescriptor = descriptor;
    ULONG returned = 0;
    if (!NT_SUCCESS(ReadDescriptor(Device, USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof(*descriptor), &returned))) {
        ExFreePoolWithTag(descriptor, 0);
        Device->DeviceDescriptor = nullptr;
        return FALSE;
    }
    if (!ReadConfigDescriptor(Device)) return FALSE;

    USHORT size = 0;
    // USBD allocates this request and sizes it from the interfaces in the set; the caller owns it
    // and frees it with ExFreePool.
    PURB urb = USBD_CreateConfigurationRequest(Device->ConfigDescriptor, &size);
    if (urb == nullptr) return FALSE;
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = size;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = Device->ConfigDescriptor;
    NTSTATUS status = SubmitUrbSync(Device, urb);
    // Two results count here: the status of the IRP and the USBD status in the URB header. The
    // handle is taken only when both report success, and before the URB is freed.
    const BOOLEAN selected = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status);
    if (selected) Device->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
    return selected;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN SelectInterface(DeviceContext* Device, UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    PAGED_CODE();
    // The interface number comes to index Interfaces below, so it is bounded before anything is
    // sent.
    if (InterfaceNumber >= KVMD_MAX_INTERFACES || Device->ConfigDescriptor == nullptr) return FALSE;
    PUSB_INTERFACE_DESCRIPTOR found =
        USBD_ParseConfigurationDescriptor(Device->ConfigDescriptor, InterfaceNumber, AlternateSetting);
    // The MIDI pipes are the interface's first two endpoints; fewer cannot serve the unit.
    if (found == nullptr || found->bNumEndpoints < 2) return FALSE;
    // The count is a byte, so at most 255 endpoints give 48 * 255 + 208 = 12448 bytes, which fits
    // the USHORT length fields.
    const ULONG endpoints = found->bNumEndpoints;

    const ULONG requestBytes = SelectInterfaceRequestBytes(endpoints);
    auto* urb = static_cast<PURB>(ExAllocatePool(NonPagedPoolNx, requestBytes));
    if (urb == nullptr) return FALSE;
    RtlZeroMemory(urb, requestBytes);
    _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    request.Hdr.Length = static_cast<USHORT>(requestBytes);
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.ConfigurationHandle = Device->ConfigurationHandle;
    request.Interface.Length = static_cast<USHORT>(requestBytes - FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface));
    request.Interface.InterfaceNumber = InterfaceNumber;
    request.Interface.AlternateSetting = AlternateSetting;
    for (ULONG k = 0; k < endpoints; ++k) {
        request.Interface.Pipes[k].MaximumTransferSize = 0xFFFFFFFF;
        request.Interface.Pipes[k].PipeFlags = 0;
    }
    if (!NT_SUCCESS(SubmitUrbSync(Device, urb))) {
        ExFreePoolWithTag(urb, 0);
        return FALSE;
    }

    // The old record is dropped only after the stack has accepted the selection, so a refused
    // request leaves the slot untouched. Clearing the slot before the allocation means that
    // running out of memory leaves null, which BindPipe refuses, and not a stale pointer.
    if (Device->Interfaces[InterfaceNumber] != nullptr) ExFreePoolWithTag(Device->Interfaces[InterfaceNumber], 0);
    Device->Interfaces[InterfaceNumber] = nullptr;
    const ULONG recordBytes = InterfaceRecordBytes(endpoints);
    auto* record = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePool(NonPagedPoolNx, recordBytes));
    if (record == nullptr) {
        ExFreePoolWithTag(urb, 0);
        return FALSE;
    }
    // The pipe handles and packet sizes filled in by the stack live inside the request, so they
    // must be copied before it is freed.
    RtlCopyMemory(record, &request.Interface, recordBytes);
    // The record has room for the endpoints of the descriptor, whatever count the stack wrote.
    if (record->NumberOfPipes > endpoints) record->NumberOfPipes = endpoints;
    Device->Interfaces[InterfaceNumber] = record;
    ExFreePoolWithTag(urb, 0);
    return TRUE;
}

// InterfaceIndex is set before the selection and stays 0 even if that fails; the record slot, not
// the index, tells whether an interface is available.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN SelectMidiInterface(DeviceContext* Device, BOOLEAN MidiInLite) {
    PAGED_CODE();
    Device->InterfaceIndex = 0;
    return SelectInterface(Device, 0, MidiInLite ? 1 : 0);
}

// The pipe needs its Ops from InitializeOutPipe or InitializeInPipe beforehand. Device and
// InterfaceIndex are stored before Bind is called because Bind finds the record through them.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN BindPipe(UsbPipe* Pipe, DeviceContext* Device) {
    PAGED_CODE();
    if (Device->Interfaces[Device->InterfaceIndex] == nullptr) return FALSE;
    Pipe->Device = Device;
    Pipe->InterfaceIndex = Device->InterfaceIndex;
    return Pipe->Ops->Bind(Pipe);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID UnconfigureDevice(DeviceContext* Device) {
    PAGED_CODE();
    // Without a target there is nowhere to send the request, and without the set none can be
    // built; the memory is still released in both cases.
    if (Device->ConfigDescriptor != nullptr && Device->UsbTarget != nullptr) {
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(Device->ConfigDescriptor, &size);
        if (urb != nullptr) {
            urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
            urb->UrbSelectConfiguration.Hdr.Length = size;
            // A null descriptor asks the stack to return the device to its unconfigured state. The
            // stored set serves only to build the request, so this has to come before
            // FreeConfigDescriptor.
            urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
            SubmitUrbSync(Device, urb);
            ExFreePool(urb);
        }
    }
    // Iterating by reference lets the assignment clear the slot itself, so a second call finds
    // nothing left to free.
    for (PUSBD_INTERFACE_INFORMATION& record : Device->Interfaces) {
        if (record != nullptr) ExFreePoolWithTag(record, 0);
        record = nullptr;
    }
    if (Device->DeviceDescriptor != nullptr) ExFreePoolWithTag(Device->DeviceDescriptor, 0);
    Device->DeviceDescriptor = nullptr;
    FreeConfigDescriptor(Device);
    Device->ConfigurationHandle = nullptr;
}
