// USBD library routines that build the select-configuration request for a configuration
// descriptor set, from the simulated kernel's non-paged pool.
#include <vector>

#include "kvsim/verifier.h"
#include "nt/ex.h"
#include "usbdlib.h"

namespace {

// "USBD" in a pool dump (tags are stored little-endian).
constexpr ULONG kUsbdPoolTag = 'U' | 'S' << 8 | 'B' << 16 | 'D' << 24;
// Must stay equal to the wildcard in usbd_parse.cpp, which compares against its own constant.
constexpr LONG kAny = -1;

}  // namespace

// Goes over the list twice, first to size the request and then to fill one record per interface.
// The caller owns the returned pool block. Each list entry's Interface points into that block, so
// it is valid only as long as the request is.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList,
                                       kvsim::Site kvSite) {
    if ((ConfigurationDescriptor == nullptr || InterfaceList == nullptr) &&
        kvsim::ReportViolation(kvsim::rule::kUsbdInvalidParameter, kvSite,
                               "USBD_CreateConfigurationRequestEx: null descriptor or list")) {
        return nullptr;
    }
    // The interface records follow one another from the Interface member on.
    SIZE_T size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    // The list has no count; an entry with a null InterfaceDescriptor ends it.
    for (; InterfaceList[count].InterfaceDescriptor != nullptr; ++count) {
        size += GET_USBD_INTERFACE_SIZE(InterfaceList[count].InterfaceDescriptor->bNumEndpoints);
    }
    // The lengths in the request are USHORT fields, so a larger size would be truncated.
    if (count == 0 || size > 0xFFFF) return nullptr;
    // The struct already includes one pipe, so a single interface without endpoints comes out
    // smaller than the struct.
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) {
        size = sizeof(struct _URB_SELECT_CONFIGURATION);
    }

    auto urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdPoolTag, kvSite));
    if (urb == nullptr) return nullptr;
    // Fields not set below, such as the pipe handles, start as zero.
    RtlZeroMemory(urb, size);

    PUCHAR next = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (ULONG k = 0; k < count; ++k) {
        const PUSB_INTERFACE_DESCRIPTOR d = InterfaceList[k].InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(next);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG p = 0; p < d->bNumEndpoints; ++p) {
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[p].PipeFlags = 0;
        }
        // Tells the caller where this interface's record lies.
        InterfaceList[k].Interface = info;
        // Must advance by the same size that the first pass added, or the records would leave the
        // block.
        next += info->Length;
    }
    UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);
    return urb;
}

// Builds the interface list from the descriptor set itself and leaves the rest to
// USBD_CreateConfigurationRequestEx. Siz stays 0 when no request results.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                     PUSHORT Siz, kvsim::Site kvSite) {
    if ((ConfigurationDescriptor == nullptr || Siz == nullptr) &&
        kvsim::ReportViolation(kvsim::rule::kUsbdInvalidParameter, kvSite,
                               "USBD_CreateConfigurationRequest: null descriptor or size")) {
        return nullptr;
    }
    *Siz = 0;
    // Every interface of the set once, in the order the set names them: its alternate
    // setting 0, or its first setting when it has no setting 0.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    PVOID position = ConfigurationDescriptor;
    while (PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
               ConfigurationDescriptor, position, kAny, kAny, kAny, kAny, kAny)) {
        position = reinterpret_cast<PUCHAR>(d) + d->bLength;
        bool seen = false;
        for (const USBD_INTERFACE_LIST_ENTRY& e : list) {
            seen = seen || e.InterfaceDescriptor->bInterfaceNumber == d->bInterfaceNumber;
        }
        // Later settings of a listed interface are skipped. With interface/setting pairs 0/0, 0/1
        // and 1/1, the list gets 0/0 and 1/1.
        if (seen) continue;
        // Searches again from the start of the set, since setting 0 may not be the first one
        // found.
        PUSB_INTERFACE_DESCRIPTOR chosen = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, d->bInterfaceNumber, 0, kAny, kAny,
            kAny);
        list.push_back({chosen != nullptr ? chosen : d, nullptr});
    }
    // The terminator that USBD_CreateConfigurationRequestEx counts up to.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list.data(), kvSite);
    if (urb != nullptr) *Siz = urb->UrbHeader.Length;
    return urb;
}

