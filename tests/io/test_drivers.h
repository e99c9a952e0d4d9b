// Small drivers for the I/O manager tests:
//  - the lower driver: one device whose dispatch completes at once, or holds the IRP pending
//    with a cancel routine until the test completes it (inside the test thread, on a DPC or a
//    system thread), or breaks one rule on purpose;
//  - a pass-through driver: a device above another that forwards with a completion routine;
//  - the test function driver: AddDevice attaches an FDO over a PDO of the shared test bus
//    (test_bus.h); it forwards start lower first and acts in its completion routine, and logs
//    what it sees.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>

#include "test_bus.h"

namespace iotest {

using kvsim::test::BusDriverEntry;
using kvsim::test::CreatePdo;

// Events logged by the drivers in order ("fdo START after lower 0x00000000", ...).
void LogEvent(std::string line);
std::vector<std::string> Events();
void ClearEvents();

// ---- Lower driver ----

enum class LowerMode {
    CompleteInline,        // set status/information and complete in the dispatch routine
    Pend,                  // mark pending, set a cancel routine, hold the IRP
    PendThenDpc,           // mark pending and complete from a DPC on processor 1
    CompleteTwice,         // complete, then complete again
    CompleteWithCancelSet, // set a cancel routine and complete without clearing it
    PendingNotMarked,      // hold the IRP and return STATUS_PENDING without marking it
    MarkedNotPending,      // mark pending, complete, return STATUS_SUCCESS
    CompleteWithPending,   // complete with IoStatus.Status STATUS_PENDING
    CompleteUnderSpinLock, // complete while holding a spin lock
    RaiseAndReturn,        // raise to DISPATCH_LEVEL and return without lowering
};

struct LowerConfig {
    LowerMode mode = LowerMode::CompleteInline;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // METHOD_BUFFERED device control: bytes of 0xAB written into the system buffer.
    ULONG fillBytes = 0;
};

struct LowerSeen {
    UCHAR major;
    UCHAR minor;
    ULONG code;
    ULONG inLength;
    ULONG outLength;
    std::vector<uint8_t> systemBufferStart;  // the first inLength bytes of the system buffer
};

LowerConfig& Lower();
std::vector<LowerSeen> LowerRequests();
int CancelRoutineRuns();
// IRPs the lower driver holds pending (oldest first); taking one clears its cancel routine.
size_t HeldCount();
PIRP TakeHeld();

DRIVER_INITIALIZE LowerDriverEntry;
// Loads the lower driver and creates its device (named when `name` is set).
PDEVICE_OBJECT CreateLowerDevice(PDRIVER_OBJECT* driver, const wchar_t* name = nullptr);
void DeleteLowerDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT device);

// ---- Pass-through driver ----

struct PassConfig {
    bool returnMoreProcessing = false;  // its completion routine keeps the IRP
};
PassConfig& Pass();
PIRP PassKept();  // the IRP its routine kept
DRIVER_INITIALIZE PassDriverEntry;
PDEVICE_OBJECT CreatePassDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT lower);

// ---- Test function driver ----

struct FunctionConfig {
    bool deleteOnRemove = true;
    const wchar_t* deviceName = nullptr;  // FDO name (opened through the gateway)
};
FunctionConfig& Function();
DRIVER_INITIALIZE FunctionDriverEntry;
PDEVICE_OBJECT LastFdo();

// Resets every driver's state.
void ResetDrivers();

}  // namespace iotest
