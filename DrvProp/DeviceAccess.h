// The program's traffic with the driver: the table of control-device names, the presence
// probe, the settings read (first unit that answers) and the settings write (every unit,
// answers combined). Every request opens its own handle and closes it when done.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <stddef.h>

// Settings read and write on a control device (one SettingsBlock in, the same block out).
#define IOCTL_KVMD_GET_SETTINGS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x87A, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KVMD_SET_SETTINGS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x87B, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_KVMD_GET_SETTINGS == 0x2221E8, "settings read code");
static_assert(IOCTL_KVMD_SET_SETTINGS == 0x2221EC, "settings write code");

#define KVSP_MAX_UNITS 4
#define KVSP_DEVICE_NAME_CHARS 260

// The driver's settings record. The program interprets MidiInLite only; every other byte goes
// back to the driver exactly as the last read returned it.
typedef struct _KVSP_SETTINGS_RECORD {
    BYTE Opaque[280];
    LONG Flag280;
    LONG Flag284;
    LONG Value288;
    LONG Value292;
    LONG Guard296;
    LONG Value300;
    LONG Guard304;
    LONG Value308;
    LONG MidiInLite;  // 0 off, any other value on
    LONG Value316;
    LONG Value320;
} KVSP_SETTINGS_RECORD;

// The buffer of both requests: the record and the driver's result word.
typedef struct _KVSP_SETTINGS_BLOCK {
    KVSP_SETTINGS_RECORD Record;
    ULONG ResultWord;
} KVSP_SETTINGS_BLOCK;

static_assert(sizeof(KVSP_SETTINGS_RECORD) == 324, "settings record");
static_assert(sizeof(KVSP_SETTINGS_BLOCK) == 328, "settings block");
static_assert(offsetof(KVSP_SETTINGS_RECORD, MidiInLite) == 312, "MidiInLite offset");

// Combined result of a write.
#define KVSP_WRITE_NO_CHANGE 0  // nothing to tell the user
#define KVSP_WRITE_IN_USE 1     // not taken at once: the device is in use
#define KVSP_WRITE_RECONNECT 2  // takes effect when the device is reconnected

// The four user-mode names of the driver's control devices, one per possible unit.
struct DeviceNameTable {
    WCHAR Names[KVSP_MAX_UNITS][KVSP_DEVICE_NAME_CHARS];
};

// Entry k names control device k + 1.
void FillDeviceNameTable(DeviceNameTable& table);

// Fields 280 to 320 as the driver's defaults; the opaque bytes zero.
void InitSettingsRecord(KVSP_SETTINGS_RECORD& record);

// Number of names (0 to 4) that open.
int ProbeUnits(const DeviceNameTable& table);

// Reads the first unit that answers; TRUE (and the record replaced by the reply) when it
// answered with a non-zero result word.
BOOL ReadSettings(const DeviceNameTable& table, KVSP_SETTINGS_RECORD& record);

// Writes the record to every unit; TRUE when at least one answered, with the combined result
// (KVSP_WRITE_...) in *combined.
BOOL WriteSettings(const DeviceNameTable& table, const KVSP_SETTINGS_RECORD& record, ULONG* combined);
