// USBD library routines that walk a configuration descriptor set. They take wTotalLength (or
// the length given) as the length of the set and check every descriptor's bLength against it;
// where that length runs past the pool block holding the set, they report it and walk only
// the block, so a driver's short buffer is a finding, never a read out of bounds.
#include <string>

#include "client_buffer.h"
#include "kvsim/usb_bus.h"
#include "kvsim/verifier.h"
#include "usbdlib.h"

namespace {

// Wildcard for the LONG parameters. No descriptor byte can equal it, since those run from 0 to
// 255.
constexpr LONG kAny = -1;

bool Matches(LONG wanted, UCHAR actual) { return wanted == kAny || wanted == actual; }

// `length` bytes from `buffer`, cut to the buffer's end (reported) when they run past it.
ULONG WithinBuffer(const void* buffer, ULONG length, const char* routine) {
    // Room is counted from `buffer` itself, so a set that starts inside a larger block gets only
    // the bytes after its start. A length of 64 with 32 bytes of room is reported and becomes 32.
    const size_t room = kvsim::usb::detail::RoomInBuffer(buffer);
    if (length <= room) return length;
    const std::string detail = std::string(routine) + ": a length of " + std::to_string(length) +
                               " runs past the set's buffer of " + std::to_string(room) + " bytes";
    kvsim::ReportViolation(kvsim::rule::kDescriptorPastBuffer, kvsim::Site::current(), detail);
    return static_cast<ULONG>(room);
}

}  // namespace

// Returns the first descriptor of the wanted type at or after StartPosition, which must point at a
// descriptor's first byte. To go on, a caller passes the address just past the last result.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType) {
    if ((DescriptorBuffer == nullptr || StartPosition == nullptr) &&
        kvsim::ReportViolation(kvsim::rule::kUsbdInvalidParameter, kvsim::Site::current(),
                               "USBD_ParseDescriptors: null descriptor buffer or start")) {
        return nullptr;
    }
    const PUCHAR begin = static_cast<PUCHAR>(DescriptorBuffer);
    const PUCHAR end = begin + WithinBuffer(DescriptorBuffer, TotalLength, "USBD_ParseDescriptors");
    PUCHAR p = static_cast<PUCHAR>(StartPosition);
    // A start past the end needs no check of its own: `end - p` is then negative and the loop
    // never runs.
    if (p < begin) return nullptr;
    // The two header bytes must lie inside the set before bLength may be read.
    while (end - p >= static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
        auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        // A bLength of 0 would keep `p` in place forever, and one beyond the end would hand out a
        // descriptor that is partly outside the set. Either ends the walk, as the next descriptor
        // can no longer be located.
        if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > end - p) return nullptr;
        if (DescriptorType == kAny || d->bDescriptorType == DescriptorType) return d;
        p += d->bLength;
    }
    return nullptr;
}

// Walks the interface descriptors through USBD_ParseDescriptors and returns the first that meets
// all five criteria, where kAny drops a criterion.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    if ((ConfigurationDescriptor == nullptr || StartPosition == nullptr) &&
        kvsim::ReportViolation(kvsim::rule::kUsbdInvalidParameter, kvsim::Site::current(),
                               "USBD_ParseConfigurationDescriptorEx: null descriptor or start")) {
        return nullptr;
    }
    // wTotalLength is itself part of the header, so the whole header must fit before it is read.
    if (WithinBuffer(ConfigurationDescriptor, sizeof(USB_CONFIGURATION_DESCRIPTOR),
                     "USBD_ParseConfigurationDescriptorEx") < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return nullptr;
    // Cut once here, so the calls in the loop get a length that already fits and do not report the
    // same overrun on each step.
    const ULONG total = WithinBuffer(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                     "USBD_ParseConfigurationDescriptorEx");
    PVOID position = StartPosition;
    while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(
               ConfigurationDescriptor, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        // Advanced before the tests below, so that `continue` and a failed match both move on to
        // the next descriptor.
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
        // USBD_ParseDescriptors vouches only for bLength bytes, which may be as few as 2.
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;  // too short to read
        auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        if (Matches(InterfaceNumber, i->bInterfaceNumber) &&
            Matches(AlternateSetting, i->bAlternateSetting) &&
            Matches(InterfaceClass, i->bInterfaceClass) &&
            Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, i->bInterfaceProtocol)) {
            return i;
        }
    }
    return nullptr;
}

// The UCHAR parameters cannot carry kAny, so both numbers must match exactly.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting) {
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               InterfaceNumber, AlternateSetting, kAny, kAny,
                                               kAny);
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation == nullptr &&
        kvsim::ReportViolation(kvsim::rule::kUsbdInvalidParameter, kvsim::Site::current(),
                               "USBD_GetUSBDIVersion: null record")) {
        return;
    }
    // Fixed answers: no bus or device is asked.
    VersionInformation->USBDI_Version = 0x0600;
    VersionInformation->Supported_USB_Version = 0x0200;
}
