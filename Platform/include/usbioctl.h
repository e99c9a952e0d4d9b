// Internal device-control requests that a USB client driver sends to its physical device
// object, and the records they carry.
#pragma once

#include "wdm.h"
#include "usb.h"

#ifndef FILE_DEVICE_USB
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#endif

// Function numbers of the internal requests.
#define USB_SUBMIT_URB          0
#define USB_RESET_PORT          1
#define USB_GET_ROOTHUB_PDO     3
#define USB_GET_PORT_STATUS     4
#define USB_ENABLE_PORT         5
#define USB_GET_HUB_COUNT       6
#define USB_CYCLE_PORT          7
#define USB_GET_HUB_NAME        8
#define USB_IDLE_NOTIFICATION   9
#define USB_GET_BUS_INFO        264
#define USB_GET_CONTROLLER_NAME 265
#define USB_GET_BUSGUID_INFO    266
#define USB_GET_PARENT_HUB_INFO 267
#define USB_GET_DEVICE_HANDLE   268

// Argument1: the URB. Completes once; the URB header's Status holds the USBD status.
#define IOCTL_INTERNAL_USB_SUBMIT_URB \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1: a ULONG that receives USBD_PORT_ENABLED / USBD_PORT_CONNECTED.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_HUB_NAME \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Argument1: a USB_HUB_NAME buffer; Argument2: its length in bytes (as a value).
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_CONTROLLER_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Bits of the port status word.
#define USBD_PORT_ENABLED   0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// A hub's or host controller's name: its length in bytes (32-bit), then UTF-16 characters.
// Byte-packed, like the other records of these requests: six bytes, not eight.
#pragma pack(push, 1)
typedef struct _USB_HUB_NAME {
    ULONG ActualLength;
    WCHAR HubName[1];
} USB_HUB_NAME, *PUSB_HUB_NAME;
#pragma pack(pop)

static_assert(offsetof(USB_HUB_NAME, HubName) == 4, "32-bit length before the name");
