// USB configuration of a unit: its descriptors, the selected configuration and interface, the
// two pipes bound to the interface's first two endpoints, and the way back to unconfigured.
// All at PASSIVE_LEVEL on the start, power and teardown paths; none takes a lock.
#pragma once

#include <wdm.h>

struct DeviceContext;
struct UsbPipe;

// TRUE when the descriptors are read and checked and the configuration is selected.
BOOLEAN ConfigureDevice(DeviceContext* Device);
// TRUE when ConfigDescriptor holds the whole, well-formed descriptor set.
BOOLEAN ReadConfigDescriptor(DeviceContext* Device);
// TRUE when the interface is selected in that alternate setting and its record kept.
BOOLEAN SelectInterface(DeviceContext* Device, UCHAR InterfaceNumber, UCHAR AlternateSetting);
// Interface 0 in alternate setting 1 when MIDI IN light load is on, else 0.
BOOLEAN SelectMidiInterface(DeviceContext* Device, BOOLEAN MidiInLite);
// TRUE when the pipe is bound to its endpoint of the interface at the unit's InterfaceIndex.
BOOLEAN BindPipe(UsbPipe* Pipe, DeviceContext* Device);
// Back to unconfigured from any state, a partly configured one included; ignores failures.
VOID UnconfigureDevice(DeviceContext* Device);
