// The Wine run's watch on KVMD420.sys: the driver's calls into ntoskrnl.exe that take or give
// back pool, registry keys, device objects, symbolic links and system threads are routed
// through the fixture (their entries in the driver's import address table are pointed at
// wrappers), which forwards each call to the kernel, keeps what is live and reports it after
// every change: "pool_live", "keys_live", "devices_live", "links_live", "threads_started",
// "threads_live", and "driver_key_opens", the registry keys the driver opened or created itself.
#pragma once

#include <wdm.h>

// A routine of ntoskrnl.exe the driver's import table is pointed away from: its entry then
// holds Wrapper, and *Kernel what the entry held before (for a data import: the address Wine
// exports under the name).
struct WatchedRoutine {
    const char* Name;
    PVOID Wrapper;
    PVOID* Kernel;
};

// Routes the driver image at ImageBase through the wrappers, and through the caller's Extra
// routines besides, and reports which routines are watched ("watched"); FALSE when the image
// has no import table from ntoskrnl.exe.
BOOLEAN WatchDriver(PVOID ImageBase, const WatchedRoutine* Extra = nullptr, ULONG ExtraCount = 0);

// What the driver holds now. ThreadsLive counts the system threads it started that have not
// yet left their start routine.
struct WatchCounts {
    LONGLONG PoolLive;
    LONGLONG KeysLive;
    LONGLONG DevicesLive;
    LONGLONG LinksLive;
    LONGLONG ThreadsStarted;
    LONGLONG ThreadsLive;
};
VOID ReadWatchCounts(WatchCounts* Counts);
