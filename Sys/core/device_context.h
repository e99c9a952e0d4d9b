// DeviceContext: everything the driver keeps for one attached unit, reached through the
// unit's adapter device and its control device. Reference-counted: the unit holds one
// reference from a successful start until its adapter object is destroyed, every open handle
// on either device object one more; the last release deletes the control device with its link
// and frees the record.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "kvmd_control.h"
#include "miniport/midi_subdevice.h"
#include "usb/in_pipe_reader.h"
#include "usb/out_pipe_writer.h"
#include "usb/recovery_timer.h"
#include "usb/usb_pipe.h"
#include "usb/worker_thread.h"

struct SettingsStore;
struct IAdapterPrivate;

enum DeviceState : LONG {
    NotStarted = 0,       // record exists, the unit's MIDI ports are not set up
    Running = 1,          // ports exist, device in D0
    Waking = 2,           // system back in its working state, unit still in low power
    LowPower = 3,         // adapter in D1, D2 or D3
    SurpriseRemoved = 4,  // the unit was pulled out
    TornDown = 5,         // the unit's adapter object was destroyed
};

// Interface records kept per interface number.
#define KVMD_MAX_INTERFACES 8

struct DeviceContext {
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    USHORT UnitIndex;         // control-device number minus one
    SettingsStore* Settings;  // the driver-wide store; not owned

    // USB configuration (usb/usb_config.cpp).
    ULONG HighSpeed;
    LONG InterfaceIndex;
    PUSBD_INTERFACE_INFORMATION Interfaces[KVMD_MAX_INTERFACES];
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    LONG ConfigDescriptorLength;
    PDEVICE_OBJECT UsbTarget;  // the PDO; null once the unit is torn down
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    UsbPipe OutPipe;
    UsbPipe InPipe;

    volatile LONG State;  // DeviceState; single aligned stores
    KSPIN_LOCK TimerResolutionLock;
    LONG TimerResolutionUsers;      // open MIDI streams; guarded by TimerResolutionLock
    LONG TimerResolutionRequested;  // 1 while the unit's 1 ms request stands; same lock
    LONG TimerResolutionApplying;   // 1 while a caller brings the request in step; same lock

    // MIDI side (miniport/start_midi.cpp): the engines with their slots, rings and port
    // records, and the subdevices with their names.
    BOOLEAN MidiInitialized;  // the engines were set up; teardown stops them
    OutPipeWriter OutWriter;
    InPipeReader InReader;
    WorkerThread Worker;     // restarts a halted engine
    ::RecoveryTimer RecoveryTimer;  // counts the ticks an engine has been halted
    MidiSubdevice Subdevices[kSubdeviceCount];
    WCHAR SubdeviceNames[kSubdeviceKinds][kSubdeviceNamesPerKind][kSubdeviceNameChars];

    // Control device (core/control_device.cpp).
    PDEVICE_OBJECT ControlDevice;
    WCHAR ControlDeviceNameBuffer[KVMD_CONTROL_NAME_CHARS];
    WCHAR ControlLinkNameBuffer[KVMD_CONTROL_NAME_CHARS];
    UNICODE_STRING ControlDeviceName;
    UNICODE_STRING ControlLinkName;
    BOOLEAN ControlLinkCreated;

    IAdapterPrivate* Adapter;  // the unit's AdapterCommon; no reference after start
    volatile LONG ReferenceCount;
    KEVENT ControlRequestEvent;  // serialises control requests and the teardown's clearing
};

// PASSIVE_LEVEL. Allocates and initialises the record, links it into the adapter device's
// Context and copies the driver object and PDO from the adapter's fields; null without pool.
DeviceContext* CreateDeviceContext(PDEVICE_OBJECT AdapterDevice);
// Any IRQL. The Context of either kind of device object (may be null on an adapter device).
DeviceContext* FromDeviceObject(PDEVICE_OBJECT Device);
// Any IRQL; interlocked.
VOID AddReference(DeviceContext* Device);
// Any IRQL; interlocked. A handle's reference: taken only while the count is above zero, so
// an open racing with the last release never revives a record that is being freed. FALSE
// when the count was zero.
BOOLEAN AddReferenceIfAlive(DeviceContext* Device);
// PASSIVE_LEVEL (the last release deletes the control device). Interlocked; at zero deletes
// the link and the control device when they exist and frees the record.
VOID ReleaseReference(DeviceContext* Device);
// Any IRQL. The changes of State the unit goes through: the record starts NotStarted; start
// makes it Running; a power-down (D1 to D3) makes Running or Waking LowPower, the system's wake
// makes LowPower Waking and D0 makes either Running; surprise removal ends a started unit's
// life and teardown any unit's that was started.
inline BOOLEAN StateMayFollow(LONG From, LONG To) {
    switch (To) {
    case NotStarted: return From == NotStarted;
    case Running: return From != Running;
    case LowPower: return From == Running || From == Waking;
    case Waking: return From == LowPower;
    case SurpriseRemoved: return From == Running || From == Waking || From == LowPower;
    case TornDown: return From != NotStarted;
    default: return FALSE;
    }
}
// Any IRQL. Every change of State: each caller checks first that the current value allows its
// own transition (start, D0, D1 to D3, system wake, surprise removal, teardown). One aligned
// store, since the timer DPC and the control device's open read State without a lock.
inline VOID SetState(DeviceContext* Device, DeviceState NewState) {
    NT_ASSERT(StateMayFollow(Device->State, NewState));
    Device->State = NewState;
}
// True in the states in which the unit's control device accepts opens.
inline BOOLEAN AcceptsOpens(const DeviceContext* Device) {
    const LONG state = Device->State;
    return state == Running || state == Waking || state == LowPower;
}
