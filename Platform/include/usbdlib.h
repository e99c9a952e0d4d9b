// Helpers of the USB driver library (USBD): request sizes, the macros that fill in the common
// URBs, and the routines that parse a configuration descriptor set and build a
// select-configuration request from it.
#pragma once

#include "nt/rtl.h"  // KV_SITE_ARG: pool allocations are recorded at the caller's site
#include "usb.h"

// One entry of the list given to USBD_CreateConfigurationRequestEx: the caller names an
// interface descriptor, the routine fills in where that interface's information sits in the
// URB it built. The list ends with an entry whose InterfaceDescriptor is null.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Sizes of requests whose interface information carries more than one pipe.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)            \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                                         \
     ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +                    \
     ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))

#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes)                                  \
    (sizeof(struct _URB_SELECT_INTERFACE) +                                             \
     ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))

#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                          \
    (sizeof(USBD_INTERFACE_INFORMATION) +                                               \
     (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - sizeof(USBD_PIPE_INFORMATION))

// The build macros set only the fields they name; the caller zeroes the URB first.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex,      \
                                     languageId, transferBuffer, transferBufferMDL,     \
                                     transferBufferLength, link)                        \
    do {                                                                                \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;            \
        (urb)->UrbHeader.Length = (USHORT)(length);                                     \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength =                       \
            (ULONG)(transferBufferLength);                                              \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);     \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);           \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (UCHAR)(descriptorType);    \
        (urb)->UrbControlDescriptorRequest.Index = (UCHAR)(descriptorIndex);            \
        (urb)->UrbControlDescriptorRequest.LanguageId = (USHORT)(languageId);           \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                            \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)       \
    do {                                                                                \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                  \
        (urb)->UrbHeader.Length = (USHORT)(length);                                     \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

// Interface.Length covers everything from the Interface member to the end of the request.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, \
                                       alternateSetting)                                  \
    do {                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                        \
        (urb)->UrbHeader.Length = (USHORT)(length);                                       \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (UCHAR)(alternateSetting); \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (UCHAR)(interfaceNumber);   \
        (urb)->UrbSelectInterface.Interface.Length =                                      \
            (USHORT)((length) - offsetof(struct _URB_SELECT_INTERFACE, Interface));       \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);            \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,  \
                                               transferBufferMDL, transferBufferLength,  \
                                               transferFlags, link)                      \
    do {                                                                                 \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;             \
        (urb)->UrbHeader.Length = (USHORT)(length);                                      \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                     \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength =                         \
            (ULONG)(transferBufferLength);                                               \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);       \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);             \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (ULONG)(transferFlags);        \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                              \
    } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request,    \
                              value, index, transferBuffer, transferBufferMDL,           \
                              transferBufferLength, link)                                \
    do {                                                                                 \
        (urb)->UrbHeader.Function = (USHORT)(cmd);                                       \
        (urb)->UrbHeader.Length = (USHORT)(length);                                      \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength =                       \
            (ULONG)(transferBufferLength);                                               \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);     \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);           \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (UCHAR)(reservedBits); \
        (urb)->UrbControlVendorClassRequest.Request = (UCHAR)(request);                  \
        (urb)->UrbControlVendorClassRequest.Value = (USHORT)(value);                     \
        (urb)->UrbControlVendorClassRequest.Index = (USHORT)(index);                     \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (ULONG)(transferFlags);      \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                            \
    } while (0)

// ---- USBD routines --------------------------------------------------------------------------
// All run at or below DISPATCH_LEVEL (the Create routines allocate non-paged pool, recorded
// at the caller's site). The descriptor walks never read past the set's wTotalLength and stop
// at a descriptor whose bLength is 0 or that would run past the end. A null descriptor, list
// or size location is reported to the verifier ("USBD_INVALID_PARAMETER") and yields null.

// Finds the next descriptor of DescriptorType (any type when -1) at or after StartPosition
// within the TotalLength bytes of DescriptorBuffer; null when there is none.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType);

// Finds the first interface descriptor at or after StartPosition that matches every
// criterion not given as -1; null when there is none.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// Older form: the interface with this number and alternate setting, searched from the start.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, UCHAR InterfaceNumber,
    UCHAR AlternateSetting);

// Builds a select-configuration URB for the interfaces of InterfaceList, from non-paged pool
// (the caller frees it with ExFreePool). Each interface's information is set up with its
// number, alternate setting, Length, NumberOfPipes and, per pipe, MaximumTransferSize
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE and PipeFlags 0; each list entry's Interface points at
// it. Null when the list is empty or the pool is exhausted.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList,
                                       KV_SITE_ARG);

// Older form: a select-configuration URB for every interface of the set in its first
// alternate setting; *Siz receives the URB's length. Null (and *Siz 0) on failure.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                     PUSHORT Siz, KV_SITE_ARG);

// The USBD interface version and the highest USB version the stack supports.
VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);
