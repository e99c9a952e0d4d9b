// Synchronous requests to a unit's USB driver stack (its PDO, UsbTarget): submit one URB and
// wait, the port status, the high-speed query, a pipe reset and the host controller's name.
// All run at PASSIVE_LEVEL and block until the stack answers; none takes a lock.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbioctl.h>

struct DeviceContext;
struct UsbPipe;

// The controller-name reply buffer, and the room the USB stack is told it has.
#define KVMD_CONTROLLER_NAME_BUFFER_BYTES 2052
#define KVMD_CONTROLLER_NAME_ROOM_BYTES 2046

// The request's status; the URB's own USBD status stays in its header.
NTSTATUS SubmitUrbSync(DeviceContext* Device, PURB Urb);
// Sets HighSpeed from the bus interface of `Pdo`; leaves it unchanged when the bus refuses.
VOID QueryHighSpeed(DeviceContext* Device, PDEVICE_OBJECT Pdo);
// TRUE while the unit's hub port reports a connected device.
BOOLEAN IsPortConnected(DeviceContext* Device);
// TRUE when the pipe was reset and its stall cleared.
BOOLEAN ResetPipe(UsbPipe* Pipe);
// The host controller's name into `Reply` (KVMD_CONTROLLER_NAME_BUFFER_BYTES, zeroed).
NTSTATUS GetControllerName(DeviceContext* Device, PUSB_HUB_NAME Reply);
