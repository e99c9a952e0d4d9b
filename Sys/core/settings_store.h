// The driver-wide settings: one active and one requested SettingsRecord shared by every unit,
// and MidiInLite persisted under the service key's "Parameters\Common". Units start, stop and
// answer settings requests concurrently, so every operation but ResetToDefaults (run at creation)
// holds the store's mutex.
// All operations run at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

#include "kvmd_control.h"

struct SettingsStore {
    KMUTEX Lock;              // guards both records and the registry value
    SettingsRecord Active;     // what the running driver acts on
    SettingsRecord Requested;  // what a client last wrote, or what the last start loaded
};

// What ApplyRequested finds: KVMD_RESULT_IMMEDIATE_CHANGED (bit 0) when an immediate field
// differs between the active and the requested record, KVMD_RESULT_START_TIME_CHANGED (bit 1)
// when a start-time field does. The settings write returns it as its result word.
typedef ULONG SettingsChangeFlags;

// The store of the loaded driver (null before DriverEntry and after unload).
extern SettingsStore* DriverSettings;

// At driver load: creates the store and runs ResetToDefaults on it; null without pool.
SettingsStore* CreateSettingsStore();
VOID FreeSettingsStore(SettingsStore* Store);
// Both records become the default record. Only for a store no one shares yet (its creation):
// it does not take the mutex.
VOID ResetToDefaults(SettingsStore* Store);
// At every start of any unit: both records become the defaults with the registry's MidiInLite.
VOID LoadAtStart(SettingsStore* Store);
VOID GetRequested(SettingsStore* Store, SettingsRecord* Record);
// Stores a client's record, applies its immediate fields and persists MidiInLite; returns
// which classes of fields now differ from what is in effect.
SettingsChangeFlags ApplyRequested(SettingsStore* Store, const SettingsRecord* Record);
// Persists the requested MidiInLite.
VOID SaveRequested(SettingsStore* Store);
// TRUE when MidiInLite of the active record is on.
BOOLEAN ActiveMidiInLite(SettingsStore* Store);

// The service-key path MidiInLite lives under (settings_registry.cpp).
VOID SaveRegistryPath(PCUNICODE_STRING RegistryPath);
VOID FreeRegistryPath();
// Sets Record->MidiInLite from the registry; see settings_registry.cpp for what a failure leaves.
VOID ReadMidiInLite(SettingsRecord* Record);
VOID WriteMidiInLite(const SettingsRecord* Record);
