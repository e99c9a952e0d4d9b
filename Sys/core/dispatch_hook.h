// The driver's dispatch in front of the port-class framework.
#pragma once

#include <wdm.h>

// Any thread. Requests of the control device go to core/control_device.cpp, every one of them;
// requests of the adapter device to the framework, with the unit's handle count and run state
// kept on the way.
NTSTATUS DispatchHook(PDEVICE_OBJECT Device, PIRP Irp);
