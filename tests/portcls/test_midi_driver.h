// A small adapter driver on the simulated port-class framework that behaves like the product
// driver will: DriverEntry hands the dispatch table to the framework (and puts a counting hook
// in front of create and close), AddDevice creates the adapter device, StartDevice registers an
// adapter object for power management and installs the three MIDI subdevices MidiOut1-1,
// MidiOut1-2 and MidiIn1-1, each a MIDI port bound to a test miniport. Its streams record what
// the framework calls; a test feeds bytes to the capture streams and limits what render
// streams take. Its units stand on the shared test bus (test_bus.h).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kvsim/pnp_manager.h"
#include "portcls.h"
#include "test_bus.h"

namespace pctest {

struct Config {
    ULONG maxGlobalInstances = 0xFFFFFFFF;  // of every stream pin
    ULONG maxFilterInstances = 0xFFFFFFFF;
    // Bytes a render stream's Write takes per call (0xFFFFFFFF: all it is offered).
    std::atomic<ULONG> writeChunk{0xFFFFFFFF};
    // The subdevice names registered, in order (a duplicate makes registration fail).
    std::vector<std::string> names;  // empty: MidiOut1-1, MidiOut1-2, MidiIn1-1
    bool registerPower = true;
    // PowerChangeState waits for pctest::OpenPowerGate while this is set.
    std::atomic<bool> holdPower{false};
};
Config& Cfg();

// Calls the framework made, in order: "GetDescription MidiOut1-1", "NewStream MidiIn1-1 capture",
// "SetState MidiIn1-1 3", "PowerChangeState D3" ...
std::vector<std::string> Log();
void ClearLog();
bool Logged(const std::string& line);
size_t IndexOf(const std::string& line);  // SIZE_MAX when not logged

// IRQLs seen in the stream and power calls, and the most power calls seen at once.
KIRQL MaxStreamIrql();
KIRQL MaxPowerIrql();
int MaxConcurrentPowerCalls();
int PowerCallsInside();
void OpenPowerGate();
int CreatesSeen();  // IRP_MJ_CREATE requests that reached the driver's own hook
int ClosesSeen();
// Live objects of the driver (adapter object, miniports, streams).
int LiveObjects();
int ReadsSeen();
int ReadsReturningZero();

// Bytes the render streams of a subdevice have taken, in order.
std::vector<uint8_t> Rendered(const std::string& subdevice);
// Queues bytes on every running capture stream of the subdevice and calls the port's Notify,
// at DISPATCH_LEVEL on a DPC (as the USB completion would).
void Capture(const std::string& subdevice, const std::vector<uint8_t>& bytes);

void Reset();

DRIVER_INITIALIZE DriverEntry;
using kvsim::test::BusDriverEntry;
using kvsim::test::CreatePdo;
// IRP_MN_QUERY_CAPABILITIES down the device's stack (the PnP manager does not send it).
NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps);

}  // namespace pctest
