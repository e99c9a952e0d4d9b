// The USB driver interface as a client driver includes it: URBs, pipe and interface records,
// USBD status codes and the internal device-control requests.
#pragma once

#include "usb.h"
#include "usbioctl.h"
