// The unit's MIDI side: set up when the unit starts (its OUT ring and port records, one
// transfer slot per pipe, the three subdevices MidiOut1-1, MidiOut1-2 and MidiIn1-1, and the
// first read of the IN pipe), stopped again when the unit is torn down.
#pragma once

#include <portcls.h>

struct DeviceContext;
struct IAdapterPrivate;
struct MidiSubdevice;

// PASSIVE_LEVEL, start-device. TRUE when the MIDI side runs; FALSE at the first failed step
// (what was set up stays for the unit's teardown, StopMidi).
BOOLEAN StartMidi(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice, PIRP Irp, IAdapterPrivate* Adapter);
// PASSIVE_LEVEL, teardown. Stops the writer and then the reader, each before its transfer
// slot is freed, so no slot is freed while the bus holds its packet. Safe on a unit whose
// MIDI side never started or started only in part.
VOID StopMidi(DeviceContext* Device);
// PASSIVE_LEVEL. Registers one subdevice under Name: a new port bound to a new miniport for
// the record. TRUE when registered; every reference taken is released either way, and the
// record names the port and miniport (without references) only when it is TRUE.
BOOLEAN InstallSubdevice(MidiSubdevice* Record, PDEVICE_OBJECT AdapterDevice, PIRP Irp, PWSTR Name,
                         REFCLSID PortClassId, REFCLSID MiniportClassId, PUNKNOWN UnknownAdapter,
                         PRESOURCELIST ResourceList);
