// The contract between KVMD420 and the programs that talk to it: the names of the per-unit
// control devices, their I/O control codes, the settings record and block that the settings
// requests carry, and the bits of the block's result word.
//
// Shared by the driver (after <wdm.h>) and by KVSP420 (after <windows.h> and <winioctl.h>);
// it only needs the Windows base types and CTL_CODE from either.
#pragma once

#include <stddef.h>

// ---- Names ---------------------------------------------------------------------------------

// Units 1 to 4 each own one control device; its three-digit number is the unit number.
#define KVMD_MAX_UNITS 4
#define KVMD_CONTROL_BASE_NAME L"Kvmd4420"
// Kernel names, formatted with the base name and the unit number.
#define KVMD_CONTROL_DEVICE_FORMAT L"\\Device\\%s%03d"
#define KVMD_CONTROL_LINK_FORMAT L"\\DosDevices\\%s%03d"
// The name user mode opens, formatted the same way; gives the same three digits for 1 to 4.
#define KVMD_CONTROL_USER_FORMAT L"\\\\.\\%s00%d"
// Room for any of the names above, terminator included.
#define KVMD_CONTROL_NAME_CHARS 260

// ---- I/O control codes (all buffered, any access) ---------------------------------------------

#define KVMD_CONTROL_CODE(function) CTL_CODE(FILE_DEVICE_UNKNOWN, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

// Reply from offset 4: the "InfPath" value of the unit's driver key, as stored.
#define IOCTL_KVMD_GET_INF_PATH KVMD_CONTROL_CODE(0x80D)
// Reply at offset 0: 32-bit 1 while any MIDI port of the unit has an open stream, else 0.
#define IOCTL_KVMD_GET_PORTS_IN_USE KVMD_CONTROL_CODE(0x80E)
// Reply: 32-bit byte length at offset 4, the host controller's name in UTF-16 at offset 8,
// then a UTF-16 zero.
#define IOCTL_KVMD_GET_CONTROLLER_NAME KVMD_CONTROL_CODE(0x80F)
// Reply: 32-bit 1 at offset 0 and an empty UTF-16 string at offset 4.
#define IOCTL_KVMD_GET_PRESENCE KVMD_CONTROL_CODE(0x810)
// Reply at offset 0: 32-bit 1 when the unit runs at USB high speed, else 0.
#define IOCTL_KVMD_GET_HIGH_SPEED KVMD_CONTROL_CODE(0x811)
// Reply at offset 0: 32-bit 0.
#define IOCTL_KVMD_GET_ZERO KVMD_CONTROL_CODE(0x813)
// One SettingsBlock in, the same block out (see below).
#define IOCTL_KVMD_GET_SETTINGS KVMD_CONTROL_CODE(0x87A)
#define IOCTL_KVMD_SET_SETTINGS KVMD_CONTROL_CODE(0x87B)

static_assert(IOCTL_KVMD_GET_INF_PATH == 0x222034, "INF path request");
static_assert(IOCTL_KVMD_GET_CONTROLLER_NAME == 0x22203C, "controller name request");
static_assert(IOCTL_KVMD_GET_SETTINGS == 0x2221E8, "settings read");
static_assert(IOCTL_KVMD_SET_SETTINGS == 0x2221EC, "settings write");

// ---- Settings ------------------------------------------------------------------------------

// The driver's settings, little-endian. Fields up to MidiInLite take effect in the driver as
// soon as they are written ("immediate"); MidiInLite and the two fields after it take effect
// when a unit next starts ("start-time"). Only MidiInLite changes what the driver does; the
// others are stored, returned and compared so that a client's messages work.
struct SettingsRecord {
    UCHAR Opaque[280];      // stored and returned, never interpreted
    LONG ImmediateSwitch1;  // compared as zero / non-zero; default 0
    LONG ImmediateSwitch2;  // compared as zero / non-zero; default 0
    LONG ImmediateLevel;    // compared by value; default 5
    LONG ImmediateSpare;    // never compared; default 0
    LONG GuardEnabled1;     // while non-zero, GuardedValue1 is compared; default 1
    LONG GuardedValue1;     // default 0
    LONG GuardEnabled2;     // while non-zero, GuardedValue2 is compared; default 1
    LONG GuardedValue2;     // default 0
    LONG MidiInLite;        // MIDI IN light load: 0 off, any other value on; default 0
    LONG StartTimeLevel;    // compared by value; default 1
    LONG StartTimeSpare;    // compared by value; default 0
};

// The buffer of both settings requests, the same size in and out.
struct SettingsBlock {
    SettingsRecord Record;
    ULONG ResultWord;  // written by the driver; see below
};

// Result word of a settings read.
#define KVMD_RESULT_READ_DONE 1u
// Result word of a settings write: which classes of fields now differ from what is in effect.
#define KVMD_RESULT_IMMEDIATE_CHANGED 0x1u   // never set by this driver
#define KVMD_RESULT_START_TIME_CHANGED 0x2u  // takes effect when the device is reconnected

// Byte range of the start-time fields inside the record.
#define KVMD_START_TIME_FIELDS_OFFSET offsetof(SettingsRecord, MidiInLite)

static_assert(offsetof(SettingsRecord, ImmediateSwitch1) == 280, "settings record layout");
static_assert(offsetof(SettingsRecord, ImmediateSwitch2) == 284, "settings record layout");
static_assert(offsetof(SettingsRecord, ImmediateLevel) == 288, "settings record layout");
static_assert(offsetof(SettingsRecord, ImmediateSpare) == 292, "settings record layout");
static_assert(offsetof(SettingsRecord, GuardEnabled1) == 296, "settings record layout");
static_assert(offsetof(SettingsRecord, GuardedValue1) == 300, "settings record layout");
static_assert(offsetof(SettingsRecord, GuardEnabled2) == 304, "settings record layout");
static_assert(offsetof(SettingsRecord, GuardedValue2) == 308, "settings record layout");
static_assert(offsetof(SettingsRecord, MidiInLite) == 312, "settings record layout");
static_assert(offsetof(SettingsRecord, StartTimeLevel) == 316, "settings record layout");
static_assert(offsetof(SettingsRecord, StartTimeSpare) == 320, "settings record layout");
static_assert(sizeof(SettingsRecord) == 324, "settings record");
static_assert(offsetof(SettingsBlock, ResultWord) == 324, "settings block layout");
static_assert(sizeof(SettingsBlock) == 328, "settings block");

// The record both sides start from.
inline void InitDefaultSettings(SettingsRecord* record) {
    for (size_t i = 0; i < sizeof(*record); ++i) reinterpret_cast<UCHAR*>(record)[i] = 0;
    record->ImmediateLevel = 5;
    record->GuardEnabled1 = 1;
    record->GuardEnabled2 = 1;
    record->StartTimeLevel = 1;
}
