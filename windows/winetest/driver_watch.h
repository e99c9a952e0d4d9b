// The Wine run's watch on KVMD420.sys: the driver's calls into ntoskrnl.exe that take or give
// back pool, registry keys, device objects, symbolic links and system threads are routed
// through the fixture (their entries in the driver's import address table are pointed at
// wrappers), which forwards each call to the kernel, keeps what is live and reports it after
// every change: "pool_live", "keys_live", "devices_live", "links_live", "threads_started", and
// "driver_key_opens", the registry keys the driver opened or created itself.
#pragma once

#include <wdm.h>

// Routes the driver image at ImageBase through the wrappers and reports which routines are
// watched ("watched"); FALSE when the image has no import table from ntoskrnl.exe.
BOOLEAN WatchDriver(PVOID ImageBase);
