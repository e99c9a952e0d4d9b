// One endpoint pipe of a unit. The two kinds differ only in which entry of the selected
// interface's pipe list Bind takes: the first endpoint is the OUT pipe, the second the IN pipe
// (by position; neither the endpoint's direction bit nor its type is looked at).
#pragma once

#include <wdm.h>
#include <usb.h>

struct DeviceContext;
struct UsbPipe;

// Smallest maximum packet size the driver moves USB-MIDI packets with (one 4-byte packet).
#define KVMD_MIN_PIPE_PACKET_SIZE 4

struct UsbPipeOps {
    // PASSIVE_LEVEL. Copies handle and packet size from the interface record at the pipe's
    // InterfaceIndex; FALSE when that record has no such pipe or it cannot carry a packet.
    BOOLEAN (*Bind)(UsbPipe* Pipe);
};

struct UsbPipe {
    const UsbPipeOps* Ops;
    USBD_PIPE_HANDLE Handle;  // goes into every transfer and reset of this pipe
    USHORT MaxPacketSize;     // length of every transfer on the pipe
    DeviceContext* Device;    // the unit (UsbTarget, interface records)
    LONG InterfaceIndex;      // the unit's InterfaceIndex at binding time
};

// Give a zeroed record its kind.
VOID InitializeOutPipe(UsbPipe* Pipe);
VOID InitializeInPipe(UsbPipe* Pipe);
