#include "usb/usb_pipe.h"

#include "core/device_context.h"

namespace {

// PASSIVE_LEVEL. Binds the pipe to entry `Index` of the selected interface's pipe list. The
// record holds only the pipes it was given room for (usb_config.cpp), and a pipe that cannot
// carry one USB-MIDI packet is useless to the transfers.
BOOLEAN BindPipeEntry(UsbPipe* Pipe, ULONG Index) {
    PUSBD_INTERFACE_INFORMATION record = Pipe->Device->Interfaces[Pipe->InterfaceIndex];
    if (record == nullptr || Index >= record->NumberOfPipes) return FALSE;
    const USBD_PIPE_INFORMATION& info = record->Pipes[Index];
    if (info.MaximumPacketSize < KVMD_MIN_PIPE_PACKET_SIZE) return FALSE;
    Pipe->Handle = info.PipeHandle;
    Pipe->MaxPacketSize = info.MaximumPacketSize;
    return TRUE;
}

BOOLEAN BindFirstPipe(UsbPipe* Pipe) { return BindPipeEntry(Pipe, 0); }
BOOLEAN BindSecondPipe(UsbPipe* Pipe) { return BindPipeEntry(Pipe, 1); }

const UsbPipeOps kOutPipeOps = {BindFirstPipe};
const UsbPipeOps kInPipeOps = {BindSecondPipe};

}  // namespace

VOID InitializeOutPipe(UsbPipe* Pipe) { Pipe->Ops = &kOutPipeOps; }
VOID InitializeInPipe(UsbPipe* Pipe) { Pipe->Ops = &kInPipeOps; }
