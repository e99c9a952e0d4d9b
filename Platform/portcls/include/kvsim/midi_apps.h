// MIDI applications on the simulated machine: find the port-class units and their MIDI
// subdevices by name, open render and capture pins, run them, write and receive bytes, close.
//
// Handles are opened through the I/O manager like a kernel-streaming client opens them: a
// filter is the adapter device opened with "\<subdevice name>", a pin is opened relative to
// its filter with "<kPinCreateName>\<pin id>", so creates and closes pass through the driver's
// dispatch table. State, write and receive go straight to the port driver's pin.
//
// All calls are made at PASSIVE_LEVEL from an ordinary thread (a test or the simulator).
// Misuse gets a status, never a crash:
//   STATUS_OBJECT_NAME_NOT_FOUND  no such unit or subdevice
//   STATUS_INVALID_PARAMETER      no stream pin of the asked direction, or a bad pin id
//   STATUS_DEVICE_BUSY            a pin's instance limit is reached, or a write is still pending
//   STATUS_INVALID_HANDLE         a handle that is not open (never opened, or closed)
//   STATUS_INVALID_DEVICE_REQUEST write on a capture pin, receive on a render pin, a pin
//                                 call on a filter handle
//   STATUS_INVALID_DEVICE_STATE   write on a stopped pin
//   STATUS_IO_TIMEOUT             a write whose bytes were not all taken within its time
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wdm.h>
#include <ks.h>

namespace kvsim::midi {

// The kernel-streaming name under which pins are created below a filter.
inline constexpr const wchar_t* kPinCreateName = L"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

// Unwritten bytes are offered to the stream again every millisecond of virtual time until
// this long (100-ns units) has passed.
inline constexpr LONGLONG kDefaultWriteTimeout = 10000000;  // 1 s

using Handle = uint32_t;  // 0 is never a handle

enum class Direction { Render, Capture };

struct UnitInfo {
    PDEVICE_OBJECT device;                // the adapter device
    std::string deviceName;               // "\Device\0000000n"
    std::vector<std::string> subdevices;  // in registration order
};

// Adapter devices of the port-class framework now present, oldest first (a unit's index in
// this list is the `unit` the calls below take).
std::vector<UnitInfo> Units();
// The index of the first unit that has a subdevice of this name, or -1.
int FindUnit(const std::string& subdevice);

NTSTATUS OpenFilter(size_t unit, const std::string& subdevice, Handle* filter);
// The first stream pin of the filter that data leaves (Capture) or enters (Render) by.
NTSTATUS OpenPin(Handle filter, Direction direction, Handle* pin);
NTSTATUS OpenPinById(Handle filter, ULONG pinId, Handle* pin);
// Filter and pin in one: closing the pin also closes its filter.
NTSTATUS Open(size_t unit, const std::string& subdevice, Direction direction, Handle* pin);

// Moves the pin one state at a time (STOP, ACQUIRE, PAUSE, RUN) to `state`.
NTSTATUS SetState(Handle pin, KSSTATE state);

// Starts offering the bytes to the render stream: STATUS_PENDING when started.
NTSTATUS BeginWrite(Handle pin, const void* data, ULONG length, LONGLONG timeout = kDefaultWriteTimeout);
// STATUS_PENDING while bytes remain, then the write's result; *taken (optional) is the number
// of bytes the stream has taken so far.
NTSTATUS WriteResult(Handle pin, ULONG* taken);
// BeginWrite, then waits: with the virtual clock it advances the clock tick by tick, as an
// application blocked in its write would let time pass; with the real-time clock it waits.
NTSTATUS Write(Handle pin, const void* data, ULONG length, ULONG* taken = nullptr,
               LONGLONG timeout = kDefaultWriteTimeout);

struct TimedByte {
    uint8_t byte;
    ULONGLONG time;  // interrupt time of the port's Read that returned it
};
// Takes the bytes that arrived on a capture pin since the last call, in order.
NTSTATUS Receive(Handle pin, std::vector<TimedByte>* bytes);

NTSTATUS Close(Handle handle);

}  // namespace kvsim::midi
