// The control device's I/O control requests: the table of codes with the buffer each needs,
// and what the driver answers.
#pragma once

#include <wdm.h>

struct DeviceContext;

// PASSIVE_LEVEL, under the unit's ControlRequestEvent. Runs and completes one device-control
// request; returns its status. The reply never carries a byte the driver did not write: the
// part of the system buffer past the caller's input is zeroed before any action.
NTSTATUS HandleControlRequest(DeviceContext* Device, PIRP Irp);
