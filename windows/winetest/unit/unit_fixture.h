// The Wine unit run's fixture: the stand-in portcls.sys that, besides the port class, carries
// a stand-in USB bus with one Tarsel Keyboard, the control device the test program drives it
// through, and the kernel routines Wine 8.0 lacks or gets wrong for this driver. Its three
// parts share what is declared here:
//   unit_portcls.cpp  the port class the miniport calls, and the entry PcInitializeAdapterDriver
//   unit_bus.cpp      the bus driver: keyboard device, fixture control device, the bus thread
//   unit_kernel.cpp   the routines the driver's imports are pointed at instead of Wine's
// Wine runs kernel drivers in one user process with no real IRQL; the comments give the IRQL
// the routine would run at on Windows.
#pragma once

#include <wdm.h>

#include "unit_protocol.h"

// ---- unit_kernel.cpp ------------------------------------------------------------------------

// Points the driver's imports at the supplied routines (and at the driver watch's wrappers);
// FALSE when the image has no import table from ntoskrnl.exe.
BOOLEAN SupplyKernelRoutines(PVOID DriverImage);
// Starts and stops the thread that runs the supplied timers' DPCs.
BOOLEAN StartTimerThread();
VOID StopTimerThread();
// The supplied routines' counts, into State.
VOID ReadKernelCounts(KvUnitState* State);
// A system thread of the fixture's own, and the wait for its end (ZwWaitForSingleObject on
// its handle, which needs no thread object type).
HANDLE StartFixtureThread(PKSTART_ROUTINE Routine, PVOID Context);
VOID WaitFixtureThread(HANDLE* Thread);
// Waits Milliseconds of Wine's real time.
VOID SleepMs(LONG Milliseconds);

// ---- unit_bus.cpp ---------------------------------------------------------------------------

// Creates the bus driver and the fixture's control device; the driver object KVMD420 was
// loaded with is the one its add-device routine is called with.
NTSTATUS StartBus(PDRIVER_OBJECT KvmdDriver);
// At the driver's unload, after its own: the bus thread, the timer thread, the control device.
VOID StopBus();
// The bus thread's work for the port class: drains the capture streams (Notify wakes it).
VOID WakeBusThread();
VOID ReadBusState(KvUnitState* State);

// ---- unit_portcls.cpp -----------------------------------------------------------------------

// The bus thread: every capture stream's Read until it returns nothing.
VOID DrainCaptureStreams();
VOID ReadPortState(KvUnitState* State);
// Sends a request to the adapter device of the unit through the driver and waits for it.
NTSTATUS SendToAdapter(PDEVICE_OBJECT Adapter, UCHAR Major, UCHAR Minor, ULONG PowerState);
// The adapter device PcAddAdapterDevice made, or null.
PDEVICE_OBJECT UnitAdapterDevice();

// Placement new for the fixture's COM objects (there is no C++ library).
inline void* operator new(size_t, void* Where) noexcept { return Where; }
