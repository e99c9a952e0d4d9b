// The unit's MIDI side: set up when the unit starts (its OUT ring and port records, one
// transfer slot per pipe, the three subdevices MidiOut1-1, MidiOut1-2 and MidiIn1-1, and the
// first read of the IN pipe, the recovery worker), stopped when the unit powers down or is
// torn down and resumed when it returns to full power.
#pragma once

#include <portcls.h>

struct DeviceContext;
struct IAdapterPrivate;
struct MidiSubdevice;

// PASSIVE_LEVEL, start-device. TRUE when the MIDI side runs; FALSE at the first failed step
// (what was set up stays for the unit's teardown, StopMidi).
BOOLEAN StartMidi(DeviceContext* Device, PDEVICE_OBJECT AdapterDevice, PIRP Irp, IAdapterPrivate* Adapter);
// PASSIVE_LEVEL, power-down (and the start of teardown): stops the worker thread, then the
// writer (OutState stopped) and the reader, so no restart runs while an engine stops. The
// recovery timer is stopped by the caller first. Nothing on a unit whose MIDI side never
// started.
VOID StopEngines(DeviceContext* Device);
// PASSIVE_LEVEL, return to full power with the device connected: OutState running and the
// writer kicked when packets were queued meanwhile, reading again, the worker running.
VOID ResumeEngines(DeviceContext* Device);
// PASSIVE_LEVEL, teardown. Stops the worker, the writer and then the reader, each before its transfer
// slot is freed, so no slot is freed while the bus holds its packet. Safe on a unit whose
// MIDI side never started or started only in part.
VOID StopMidi(DeviceContext* Device);
// PASSIVE_LEVEL. Registers one subdevice under Name: a new port bound to a new miniport for
// the record. TRUE when registered; every reference taken is released either way, and the
// record names the port and miniport (without references) only when it is TRUE.
BOOLEAN InstallSubdevice(MidiSubdevice* Record, PDEVICE_OBJECT AdapterDevice, PIRP Irp, PWSTR Name,
                         REFCLSID PortClassId, REFCLSID MiniportClassId, PUNKNOWN UnknownAdapter,
                         PRESOURCELIST ResourceList);
