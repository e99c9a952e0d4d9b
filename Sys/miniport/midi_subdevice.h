// MidiSubdevice: ties one port-class MIDI subdevice (its port and miniport) to the unit's OUT
// or IN port record. Three per unit, held in the DeviceContext and filled when the unit
// starts; read-only afterwards.
#pragma once

#include <portcls.h>

struct InPortEntry;
struct OutPortEntry;
struct MidiSubdevice;

// The two operations used while a subdevice is installed (PASSIVE_LEVEL, start-device).
struct MidiSubdeviceOps {
    // Creates a miniport with one reference for the caller; STATUS_INSUFFICIENT_RESOURCES
    // without pool. The class identifier is not looked at.
    NTSTATUS (*CreateMiniport)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
    // Tells the miniport made by CreateMiniport which record it serves.
    VOID (*BindMiniport)(PUNKNOWN Miniport, MidiSubdevice* Record);
};

struct MidiSubdevice {
    const MidiSubdeviceOps* Ops;
    PPORT Port;             // no reference; null unless the subdevice was registered
    PUNKNOWN Miniport;      // no reference; null unless the subdevice was registered
    OutPortEntry* OutPort;  // the OUT port this subdevice renders to, or null
    InPortEntry* InPort;    // the IN port this subdevice captures from, or null
};

// The operations of this driver's MIDI miniport.
extern const MidiSubdeviceOps MiniportMidiOps;

// Subdevices per unit: MidiOut1-1, MidiOut1-2, MidiIn1-1.
inline constexpr ULONG kSubdeviceCount = 3;
// Names formatted per kind at start, and the characters of each (terminator included).
inline constexpr ULONG kSubdeviceNamesPerKind = 16;
inline constexpr ULONG kSubdeviceNameChars = 20;
// Render only, capture only, both directions.
inline constexpr ULONG kSubdeviceKinds = 3;
