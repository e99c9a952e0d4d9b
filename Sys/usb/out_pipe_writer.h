// OutPipeWriter: drains the unit's OUT PacketRing to the keyboard, one transfer at a time,
// each carrying as many queued packets as one maximum-size packet of the OUT pipe holds; the
// completion of a transfer sends the next batch while packets remain. A failed transfer
// halts the writer (its packets are lost) until a stop or a restart.
//
// The writer's engine Lock guards all of its fields, the ring's positions, both OUT port
// records and OutState; the render streams append to the ring under it.
#pragma once

#include <wdm.h>

#include "codec/out_port.h"
#include "codec/packet_ring.h"
#include "usb/transfer_slots.h"

struct DeviceContext;

// Whether a render write may start a transfer.
enum OutWriterState : LONG {
    OutRunning = 0,   // the write pumps when the ring holds packets and nothing is in flight
    OutResuming = 1,  // packets are queued and kept; no transfer starts
    OutStopped = 2,   // the write empties the ring afterwards
};

struct OutPipeWriter {
    PipeEngine Engine;  // first: the engine's completions find the writer from it
    PacketRing Ring;
    DeviceContext* Device;
    OutPortEntry Ports[kOutPortCount];
    LONG OutState;      // OutWriterState; changed under the lock
    LONG HaltTicks;     // recovery ticks counted since the writer halted, 0..100
};

// PASSIVE_LEVEL, start of the unit's MIDI side: ring empty, both ports with their cables,
// engine on the unit's OutPipe, OutState stopped.
VOID InitializeWriter(OutPipeWriter* Writer, DeviceContext* Device);
// <= DISPATCH_LEVEL, writer lock not held: sets OutState.
VOID SetOutState(OutPipeWriter* Writer, LONG State);
// Writer lock held by Held: pumps when OutState is running and nothing is in flight.
VOID KickWriter(OutPipeWriter* Writer, SpinLockGuard& Held);
// PASSIVE_LEVEL (power-down, teardown; OutState already stopped): cancels the outstanding
// transfer and waits for it; a halted pipe is reset when the device is still connected. Ends
// idle and not halted.
VOID StopWriter(OutPipeWriter* Writer);
// PASSIVE_LEVEL (the recovery worker): resets the halted pipe and empties the ring; starts no
// transfer. Leaves the writer halted when the device is gone or the reset fails.
VOID RestartWriter(OutPipeWriter* Writer);

// The writer's spin lock.
inline PKSPIN_LOCK WriterLock(OutPipeWriter* Writer) { return &Writer->Engine.Lock; }
