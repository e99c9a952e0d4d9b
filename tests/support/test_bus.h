// The bus driver of the tests: its PDOs stand at the bottom of a device stack and answer the
// PnP and power requests that reach them, as a bus driver does:
//  - start, stop and remove queries and their cancels succeed;
//  - IRP_MN_QUERY_CAPABILITIES: removable, D0 in the working state;
//  - IRP_MN_QUERY_INTERFACE for kTestBusInterface: the interface, referenced once;
//  - IRP_MN_REMOVE_DEVICE deletes the PDO only once the device is gone (after a surprise
//    removal); a PDO still present stays until the bus driver unloads, which deletes it;
//  - power requests succeed; anything else keeps the status it came with.
// The PDOs log what reaches them ("pdo pnp 8", "pdo REMOVE", "bus interface referenced");
// loading the bus driver starts a fresh log.
#pragma once

#include <string>
#include <vector>

#include <wdm.h>

namespace kvsim::test {

extern const GUID kTestBusInterface;
struct TestBusInterface {
    INTERFACE header;
    ULONG (*Answer)(PVOID context);  // returns 42
};

DRIVER_INITIALIZE BusDriverEntry;
// A new PDO of the bus (loaded with kvsim::pnp::LoadDriver and BusDriverEntry).
PDEVICE_OBJECT CreatePdo(PDRIVER_OBJECT bus);

std::vector<std::string> BusEvents();
void ClearBusEvents();

// Sends a PnP request (minor code and parameters) to the top of `device`'s stack and waits for
// its completion; returns the final status (STATUS_NOT_SUPPORTED when no driver answered it).
using PnpParameters = decltype(IO_STACK_LOCATION::Parameters);
NTSTATUS SendPnpAndWait(PDEVICE_OBJECT device, UCHAR minor, const PnpParameters& parameters);
// IRP_MN_QUERY_INTERFACE for kTestBusInterface down `device`'s stack.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT device, TestBusInterface* out);

}  // namespace kvsim::test
