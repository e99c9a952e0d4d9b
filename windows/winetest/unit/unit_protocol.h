// What the Wine unit run's test program (unit_test.cpp) and its fixture (the stand-in
// portcls.sys of windows/winetest/unit/) say to each other: the fixture's control device, its
// I/O control codes and their buffers, and the codes a handle on the unit's adapter device
// takes for its pin. Shared by user mode (after <windows.h> and <winioctl.h>) and the fixture
// (after <wdm.h>); all requests are buffered.
#pragma once

// The fixture's control device (bus, keyboard, port class, supplied kernel routines).
#define KVUNIT_FIXTURE_DEVICE L"\\Device\\KvmdUnitFixture"
#define KVUNIT_FIXTURE_LINK L"\\DosDevices\\KvmdUnitFixture"
#define KVUNIT_FIXTURE_USER L"\\\\.\\KvmdUnitFixture"
// The unit's adapter device, which the fixture's PcAddAdapterDevice names so that a process
// can open it: a handle on it is what an application's pin handle is to the port class.
#define KVUNIT_ADAPTER_DEVICE L"\\Device\\KvmdUnitAdapter"
#define KVUNIT_ADAPTER_LINK L"\\DosDevices\\KvmdUnitAdapter"
#define KVUNIT_ADAPTER_USER L"\\\\.\\KvmdUnitAdapter"

#define KVUNIT_CODE(function) CTL_CODE(FILE_DEVICE_UNKNOWN, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

// ---- Control device of the fixture ----------------------------------------------------------

// In: ULONG 1 for high speed, 0 for full speed. Out: NTSTATUS of AddDevice, then of the start.
#define IOCTL_KVUNIT_ATTACH KVUNIT_CODE(0xA00)
// The keyboard is pulled out: pending transfers fail, the port reports no device, and the
// adapter device gets IRP_MN_SURPRISE_REMOVAL. Out: its NTSTATUS.
#define IOCTL_KVUNIT_UNPLUG KVUNIT_CODE(0xA01)
// IRP_MN_REMOVE_DEVICE to the adapter device, then the keyboard's device goes. Out: NTSTATUS.
#define IOCTL_KVUNIT_REMOVE KVUNIT_CODE(0xA02)
// In: ULONG device power state (1 = D0 ... 4 = D3). Out: NTSTATUS of the set-power request.
#define IOCTL_KVUNIT_POWER KVUNIT_CODE(0xA03)
// In: USB-MIDI packets (4 bytes each) the keyboard sends on its IN endpoint, in order.
#define IOCTL_KVUNIT_PLAY KVUNIT_CODE(0xA04)
// Out: the packets the keyboard received on its OUT endpoint since the last call (4 bytes
// each); Information says how many bytes.
#define IOCTL_KVUNIT_RECORDED KVUNIT_CODE(0xA05)
// In: ULONG n. The next n OUT transfers end with a stall; the endpoint stays halted until the
// driver resets the pipe.
#define IOCTL_KVUNIT_STALL_OUT KVUNIT_CODE(0xA06)
// Out: KvUnitState.
#define IOCTL_KVUNIT_STATE KVUNIT_CODE(0xA07)

#define KVUNIT_MAX_SUBDEVICES 4
#define KVUNIT_NAME_CHARS 32

struct KvUnitState {
    ULONG Attached;          // the keyboard's device exists
    ULONG Connected;         // and is plugged in
    ULONG Configured;        // a configuration is selected
    LONG AlternateSetting;   // of interface 0, -1 before any selection
    ULONG InterfaceSelections;  // select-interface requests since the attach
    ULONG MaxPacketSize;     // of the selected endpoints
    ULONG OutResets;         // reset-pipe requests on the OUT endpoint since the attach
    ULONG MaxOutTransfer;    // the longest OUT transfer since the attach, in bytes
    ULONG OutHalted;         // the OUT endpoint is stalled
    ULONG InPending;         // an IN transfer waits for packets
    ULONG PlayedLeft;        // bytes played and not yet sent
    ULONG BusRounds;         // rounds of the bus thread
    ULONG Started;           // the adapter device's start succeeded
    ULONG Subdevices;        // registered subdevices
    WCHAR Names[KVUNIT_MAX_SUBDEVICES][KVUNIT_NAME_CHARS];
    ULONG PortsLive;         // port objects not yet destroyed
    ULONG StreamsLive;       // miniport streams the fixture holds
    ULONG CaptureNotifies;   // Notify calls of the ports
    // The supplied kernel routines and the driver watch.
    LONG TimersSet;          // timers set and not yet expired or cancelled
    LONG TimerExpiries;      // DPCs the fixture's timer ran
    LONG ResolutionSet;      // ExSetTimerResolution(..., TRUE) calls
    LONG ResolutionCleared;  // ExSetTimerResolution(..., FALSE) calls
    LONGLONG PoolLive;
    LONGLONG DevicesLive;
    LONGLONG LinksLive;
    LONGLONG ThreadsLive;
    LONGLONG KeysLive;
};

// ---- A handle on the adapter device (a pin) -------------------------------------------------

// In: WCHAR name[KVUNIT_NAME_CHARS] of a subdevice, ULONG 1 for capture. Opens the stream of
// the handle (the miniport's NewStream) and runs it. Out: NTSTATUS of NewStream.
#define IOCTL_KVUNIT_PIN_OPEN KVUNIT_CODE(0xA10)
// In: MIDI bytes. The stream's Write, offered the bytes not taken again until it takes none.
// Out: ULONG bytes taken.
#define IOCTL_KVUNIT_PIN_WRITE KVUNIT_CODE(0xA11)
// Out: the bytes the capture stream gave since the last call; Information says how many.
#define IOCTL_KVUNIT_PIN_READ KVUNIT_CODE(0xA12)

struct KvUnitPinOpen {
    WCHAR Name[KVUNIT_NAME_CHARS];
    ULONG Capture;
};
