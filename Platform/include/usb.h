// USB request blocks (URBs) and the USB driver interface types, with the Windows names and the
// x64 layouts: the URB a client driver builds and sends down with
// IOCTL_INTERNAL_USB_SUBMIT_URB, the interface and pipe information the USB stack fills in at
// selection, and the USBD status codes it reports in the URB header.
#pragma once

#include "ntdef.h"
#include "usbspec.h"

// URBs hold MDLs only by pointer, so an incomplete type is enough here.
struct _MDL;
typedef struct _MDL* PMDL;

// ---- USBD status (URB header Status) -------------------------------------------------------
// Bits 31-30: 00 success, 01 pending, 1x error (10 with the halt bit clear, 11 with the
// endpoint halted). A negative value read as signed 32 bits is an error.
typedef LONG USBD_STATUS;

// Tests the sign bit only, so USBD_STATUS_PENDING (0x40000000) passes as success too; a caller
// that must know the request has finished also needs USBD_PENDING.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// The cast to unsigned keeps the shift from copying the sign bit down: 0x40000000 gives 1,
// 0x80000300 gives 2 and 0xC0000004 gives 3.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// Exact complement of USBD_SUCCESS; true for both error forms, halted or not.
#define USBD_ERROR(Status)   ((USBD_STATUS)(Status) < 0)
// Looks at the top two bits alone: 0xC0000004 >> 30 is 3, while 0x80000300 >> 30 is 2, an error
// without the halt bit.
#define USBD_HALTED(Status)  ((ULONG)(Status) >> 30 == 3)

// The cast matters in this list: a literal such as 0xC0000001 is unsigned, and only as a signed
// 32-bit value does it come out negative for USBD_SUCCESS and USBD_ERROR.
#define USBD_STATUS_SUCCESS                  ((USBD_STATUS)0x00000000)
#define USBD_STATUS_PENDING                  ((USBD_STATUS)0x40000000)
#define USBD_STATUS_CRC                      ((USBD_STATUS)0xC0000001)
#define USBD_STATUS_BTSTUFF                  ((USBD_STATUS)0xC0000002)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH     ((USBD_STATUS)0xC0000003)
// The endpoint answered with a STALL handshake. A halted bulk or interrupt pipe moves no more data
// until it is reset, for example with URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL.
#define USBD_STATUS_STALL_PID                ((USBD_STATUS)0xC0000004)
#define USBD_STATUS_DEV_NOT_RESPONDING       ((USBD_STATUS)0xC0000005)
#define USBD_STATUS_PID_CHECK_FAILURE        ((USBD_STATUS)0xC0000006)
#define USBD_STATUS_UNEXPECTED_PID           ((USBD_STATUS)0xC0000007)
#define USBD_STATUS_DATA_OVERRUN             ((USBD_STATUS)0xC0000008)
#define USBD_STATUS_DATA_UNDERRUN            ((USBD_STATUS)0xC0000009)
#define USBD_STATUS_BUFFER_OVERRUN           ((USBD_STATUS)0xC000000C)
#define USBD_STATUS_BUFFER_UNDERRUN          ((USBD_STATUS)0xC000000D)
#define USBD_STATUS_NOT_ACCESSED             ((USBD_STATUS)0xC000000F)
#define USBD_STATUS_FIFO                     ((USBD_STATUS)0xC0000010)
#define USBD_STATUS_XACT_ERROR               ((USBD_STATUS)0xC0000011)
#define USBD_STATUS_BABBLE_DETECTED          ((USBD_STATUS)0xC0000012)
#define USBD_STATUS_DATA_BUFFER_ERROR        ((USBD_STATUS)0xC0000013)
#define USBD_STATUS_ENDPOINT_HALTED          ((USBD_STATUS)0xC0000030)
// From here to USBD_STATUS_ERROR_SHORT_TRANSFER the top bits are 10, so these codes are errors for
// which USBD_HALTED is false.
#define USBD_STATUS_INVALID_URB_FUNCTION     ((USBD_STATUS)0x80000200)
#define USBD_STATUS_INVALID_PARAMETER        ((USBD_STATUS)0x80000300)
#define USBD_STATUS_ERROR_BUSY               ((USBD_STATUS)0x80000400)
#define USBD_STATUS_INVALID_PIPE_HANDLE      ((USBD_STATUS)0x80000600)
#define USBD_STATUS_NO_BANDWIDTH             ((USBD_STATUS)0x80000700)
#define USBD_STATUS_INTERNAL_HC_ERROR        ((USBD_STATUS)0x80000800)
#define USBD_STATUS_ERROR_SHORT_TRANSFER     ((USBD_STATUS)0x80000900)
// The top bits are 11 again from here to the end of the list, so USBD_HALTED is also true for
// codes such as USBD_STATUS_DEVICE_GONE and USBD_STATUS_CANCELED; the macro alone does not tell a
// stalled endpoint from a cancelled request.
#define USBD_STATUS_BAD_START_FRAME          ((USBD_STATUS)0xC0000A00)
#define USBD_STATUS_ISOCH_REQUEST_FAILED     ((USBD_STATUS)0xC0000B00)
#define USBD_STATUS_FRAME_CONTROL_OWNED      ((USBD_STATUS)0xC0000C00)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED  ((USBD_STATUS)0xC0000D00)
#define USBD_STATUS_NOT_SUPPORTED            ((USBD_STATUS)0xC0000E00)
// The documented name carries this spelling.
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00)
#define USBD_STATUS_INSUFFICIENT_RESOURCES   ((USBD_STATUS)0xC0001000)
#define USBD_STATUS_SET_CONFIG_FAILED        ((USBD_STATUS)0xC0002000)
#define USBD_STATUS_BUFFER_TOO_SMALL         ((USBD_STATUS)0xC0003000)
#define USBD_STATUS_INTERFACE_NOT_FOUND      ((USBD_STATUS)0xC0004000)
#define USBD_STATUS_INAVLID_PIPE_FLAGS       ((USBD_STATUS)0xC0005000)
#define USBD_STATUS_TIMEOUT                  ((USBD_STATUS)0xC0006000)
#define USBD_STATUS_DEVICE_GONE              ((USBD_STATUS)0xC0007000)
#define USBD_STATUS_STATUS_NOT_MAPPED        ((USBD_STATUS)0xC0008000)
#define USBD_STATUS_HUB_INTERNAL_ERROR       ((USBD_STATUS)0xC0009000)
#define USBD_STATUS_CANCELED                 ((USBD_STATUS)0xC0010000)

// ---- URB function codes (URB header Function) ----------------------------------------------
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
// The function code decides which member of the URB union holds the request; this one goes with
// UrbSelectInterface.
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
// Abort and the pipe resets name nothing but a pipe, so they travel in the short UrbPipeRequest
// record.
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL       0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL    0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH                0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH                0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
// Bulk and interrupt transfers share one code and one record; the pipe handle tells the stack
// which kind of endpoint is meant.
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE        0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE           0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE        0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT         0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE         0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE      0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT       0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE          0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE       0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT        0x0015
// The numbering skips 0x0016 here and 0x001D further down, so codes cannot be derived by counting
// lines.
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
// Combines two steps: resetting the host's side of the pipe and clearing the halt on the device's
// endpoint. URB_FUNCTION_SYNC_RESET_PIPE and URB_FUNCTION_SYNC_CLEAR_STALL ask for them one at a
// time.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER           0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER          0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER            0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT    0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT      0x0025
#define URB_FUNCTION_GET_CONFIGURATION               0x0026
#define URB_FUNCTION_GET_INTERFACE                   0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE   0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE     0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR       0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE                 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL                0x0031
#define URB_FUNCTION_CONTROL_TRANSFER_EX             0x0032
// Older name of the reset request.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// ---- Transfer flags ------------------------------------------------------------------------
#define USBD_TRANSFER_DIRECTION          0x00000001
// Zero, so OR-ing it in changes nothing and it cannot be tested with &; compare the result of
// USBD_TRANSFER_DIRECTION_FLAG with it instead.
#define USBD_TRANSFER_DIRECTION_OUT      0x00000000
#define USBD_TRANSFER_DIRECTION_IN       0x00000001
// Lets an IN transfer that ends with fewer bytes than asked for complete as a success; the caller
// then reads the real count from TransferBufferLength.
#define USBD_SHORT_TRANSFER_OK           0x00000002
// The stack picks the first frame itself, so the caller's StartFrame is not used.
#define USBD_START_ISO_TRANSFER_ASAP     0x00000004
// Sends a control transfer to the default endpoint, for which the client has no pipe handle.
#define USBD_DEFAULT_PIPE_TRANSFER       0x00000008
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags) & USBD_TRANSFER_DIRECTION)

// Pipe flags of a select request.
#define USBD_PF_CHANGE_MAX_PACKET        0x00000001
// With this flag MaximumPacketSize becomes an input of the select request as well.
#define USBD_PF_SHORT_PACKET_OPT         0x00000002
#define USBD_PF_ENABLE_RT_THREAD_ACCESS  0x00000004
#define USBD_PF_MAP_ADD_TRANSFERS        0x00000008

// The largest transfer a pipe accepts unless a select request asks for another limit.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000

// ---- Handles and selection records ---------------------------------------------------------
typedef PVOID USBD_PIPE_HANDLE;
// The three handle types are all plain PVOID, so the compiler does not notice when one is passed
// in place of another.
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values are those of the transfer type in the low two bits of an endpoint descriptor's
// bmAttributes, so the masked bits convert with a cast.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = USB_ENDPOINT_TYPE_CONTROL,
    UsbdPipeTypeIsochronous = USB_ENDPOINT_TYPE_ISOCHRONOUS,
    UsbdPipeTypeBulk = USB_ENDPOINT_TYPE_BULK,
    UsbdPipeTypeInterrupt = USB_ENDPOINT_TYPE_INTERRUPT,
} USBD_PIPE_TYPE;

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    // Binary-coded decimal: 0x0200 stands for USB 2.0.
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// One endpoint of a selected interface. The caller sets MaximumTransferSize and PipeFlags;
// the USB stack fills in the rest.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    // Bit 7 gives the direction and the low four bits the number: 0x81 is IN endpoint 1, 0x01 is
    // OUT endpoint 1.
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // In bytes, and set before the select request is sent, since the limit belongs to the pipe
    // that request opens.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// One interface of a select request; Length covers the header and all NumberOfPipes entries
// of Pipes (the array runs past its declared single element).
typedef struct _USBD_INTERFACE_INFORMATION {
    // With 24 bytes of header and 24 per pipe, three pipes give 24 + 3 * 24 = 96. In a
    // select-configuration request the next interface starts Length bytes further on, so a wrong
    // value misplaces every entry after it.
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    // Ends at byte 20; four bytes of padding follow, because the handle inside each pipe entry
    // needs 8-byte alignment.
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// ---- URB members ---------------------------------------------------------------------------
struct _URB;

// Each alternative of the URB union starts with this header, so Function and Status can be read
// through UrbHeader before the kind of request is known.
struct _URB_HEADER {
    // Size in bytes of the record in use, not of the whole union: 128 for a bulk transfer. A
    // select request also counts its full pipe list.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;  // set by the USB stack
    ULONG UsbdFlags;
};

// Reserved for the host controller driver.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Must stay last, because its pipe array runs on past the record. Three pipes need 32 + 24 + 3
    // * 24 = 128 bytes, more than the declared 80.
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure the device
    // Written by the stack when the selection succeeds; later select-interface requests pass it
    // back.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // the first of the interfaces, one after another
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // The eight setup bytes as they go over the bus: request type, request, then value, index and
    // length as little-endian 16-bit words.
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // The count moved replaces the count asked for, so a reused URB needs the length set again:
    // after a 64-byte read that returned 10 bytes, the field holds 10.
    ULONG TransferBufferLength;  // in: bytes to move; out: bytes moved
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// The last eight bytes, from 128 on, lie where a control transfer keeps its setup packet, and the
// named fields sit at their places in it.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    // Low byte of the setup value, with DescriptorType as the high byte: string descriptor 2 has
    // type 3 and index 2, giving 0x0302.
    UCHAR Index;
    UCHAR DescriptorType;
    // Matters for string descriptors, for example 0x0409 for US English; it is zero for device and
    // configuration descriptors.
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // At byte 132, the setup packet's index: an interface number or endpoint address, and zero for
    // the device itself.
    USHORT Index;
    USHORT Reserved2;
};

// Feature requests carry no data, so the places of the transfer length, buffer and MDL are
// reserved here; keeping them leaves the host controller area at byte 64 as in the transfer
// records.
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // The direction bit here must agree with the request, since the function code tells only its
    // type (class or vendor) and recipient.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// One packet of an isochronous transfer: where it lies in the buffer, its length, its status.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    // Each packet has its own status, so one can fail while its neighbours arrive; the header's
    // Status alone does not show which.
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// An isochronous transfer (the bus here has no isochronous endpoints; the record is part of
// the URB union, and the largest of its alternatives).
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    // Starts at byte 140 and takes 12 bytes per packet, so eight packets need 140 + 8 * 12 = 236
    // bytes.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// sizeof(URB) is not enough for every request: selecting a configuration with one interface of
// four pipes takes 40 + 24 + 4 * 24 = 160 bytes against 152 here. Such requests need an allocation
// sized from their pipe or packet count.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

// ---- x64 layouts the driver relies on -------------------------------------------------------
static_assert(sizeof(struct _URB_HEADER) == 24, "x64 URB header");
static_assert(sizeof(struct _URB_HCD_AREA) == 64, "x64 host controller area");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "x64 USBD_PIPE_INFORMATION");
// Already includes one pipe entry, so a size for n pipes adds only n - 1 more: 48 + 2 * 24 = 96
// for three.
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "x64 USBD_INTERFACE_INFORMATION");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8, "interface handle");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "pipe count");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "24-byte interface header");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "pipe handle");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16, "maximum transfer");
// Header 24, handle 8, flags and length 8, three pointers 24 and the controller area 64 make 128.
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "x64 bulk transfer URB");
static_assert(sizeof(URB) == 152, "x64 URB: the isochronous transfer with its one packet");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "x64 descriptor request");
// The fields end at byte 36; the pointer's alignment rounds the size up to 40.
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "x64 pipe request");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136, "x64 control transfer URB");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "x64 vendor request");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "x64 select-interface URB");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "x64 select-configuration URB");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32, "Interface at byte 32");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "Interface at 40");
// The same offset holds in the control, isochronous, descriptor, status and vendor records, whose
// fields up to the controller area have matching sizes.
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36,
              "transfer length");
// Byte 130 is byte 2 of the setup packet starting at 128, the low half of its value word.
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "descriptor index");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131,
              "descriptor type");
