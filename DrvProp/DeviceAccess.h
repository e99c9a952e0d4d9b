// The program's traffic with the driver: the table of control-device names, the presence
// probe, the settings read (first unit that answers) and the settings write (every unit,
// answers combined). Every request opens its own handle and closes it when done.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include "kvmd_control.h"

// Combined result of a write: the strongest answer of all units, a unit's
// KVMD_RESULT_START_TIME_CHANGED (alone or with KVMD_RESULT_IMMEDIATE_CHANGED) counting as
// "reconnect" and a bare KVMD_RESULT_IMMEDIATE_CHANGED as "in use".
#define KVSP_WRITE_NO_CHANGE 0  // nothing to tell the user
#define KVSP_WRITE_IN_USE 1     // not taken at once: the device is in use
#define KVSP_WRITE_RECONNECT 2  // takes effect when the device is reconnected

// The four user-mode names of the driver's control devices, one per possible unit.
struct DeviceNameTable {
    WCHAR Names[KVMD_MAX_UNITS][KVMD_CONTROL_NAME_CHARS];
};

// Entry k names control device k + 1.
void FillDeviceNameTable(DeviceNameTable& table);

// Number of names (0 to 4) that open.
int ProbeUnits(const DeviceNameTable& table);

// Reads the first unit that answers; TRUE (and the record replaced by the reply) when it
// answered with a non-zero result word.
BOOL ReadSettings(const DeviceNameTable& table, SettingsRecord& record);

// Writes the record to every unit; TRUE when at least one answered, with the combined result
// (KVSP_WRITE_...) in *combined.
BOOL WriteSettings(const DeviceNameTable& table, const SettingsRecord& record, ULONG* combined);
