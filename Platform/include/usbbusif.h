// Direct-call interfaces of the USB bus driver, obtained with IRP_MN_QUERY_INTERFACE on the
// device's physical device object. The record starts like INTERFACE (Size, Version, context,
// reference and dereference routines); BusContext is the argument of every routine.
#pragma once

#include "wdm.h"
#include "guiddef.h"
#include "usb.h"

// Lets a client call the USB bus driver through a table of function pointers instead of sending a
// request for each operation. The V1 record repeats the V0 members in the same order and appends
// one routine, so code written for V0 can read the front of a V1 record. The asserts at the end
// pin the x64 layout that both sides of the call must share.
DEFINE_GUID(USB_BUS_INTERFACE_USBDI_GUID, 0xB1A96A13, 0x3DE0, 0x4574, 0x9B, 0x01, 0xC0, 0x8F,
            0xEA, 0xB3, 0x18, 0xD6);

#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001
#define USB_BUSIF_USBDI_VERSION_2 0x0002
#define USB_BUSIF_USBDI_VERSION_3 0x0003

#define USB_BUSIFFN

typedef VOID(USB_BUSIFFN* PUSB_BUSIFFN_GETUSBDI_VERSION)(PVOID BusContext,
                                                         PUSBD_VERSION_INFORMATION VersionInformation,
                                                         PULONG HcdCapabilities);
// The frame number comes back through CurrentUsbFrame, and the return value carries only the
// status, so check that before using the number.
typedef NTSTATUS(USB_BUSIFFN* PUSB_BUSIFFN_QUERY_BUS_TIME)(PVOID BusContext,
                                                           PULONG CurrentUsbFrame);
typedef NTSTATUS(USB_BUSIFFN* PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB)(PVOID BusContext, PURB Urb);
typedef NTSTATUS(USB_BUSIFFN* PUSB_BUSIFFN_QUERY_BUS_INFORMATION)(
    PVOID BusContext, ULONG Level, PVOID BusInformationBuffer, PULONG BusInformationBufferLength,
    PULONG BusInformationActualLength);
// TRUE when the device runs at high speed.
typedef BOOLEAN(USB_BUSIFFN* PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED)(PVOID BusContext);

typedef struct _USB_BUS_INTERFACE_USBDI_V0 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    // The reference and dereference routines must stay balanced, and the other pointers must not
    // be called after the last dereference.
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
} USB_BUS_INTERFACE_USBDI_V0, *PUSB_BUS_INTERFACE_USBDI_V0;

typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    // Starts at offset 64, just past the end of a V0 record, so read it only from a record
    // obtained as version 1.
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

// Two USHORTs and 4 bytes of padding make 8, and seven 8-byte pointers add 56, giving 64; V1's
// extra pointer makes 72.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64, "x64 USB_BUS_INTERFACE_USBDI_V0");
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72, "x64 USB_BUS_INTERFACE_USBDI_V1");
// Matching offsets let a V1 record be passed where a PINTERFACE is expected.
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, BusContext) == offsetof(INTERFACE, Context),
              "starts like INTERFACE");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, InterfaceDereference) ==
                  offsetof(INTERFACE, InterfaceDereference),
              "starts like INTERFACE");
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) == 64, "IsDeviceHighSpeed");
