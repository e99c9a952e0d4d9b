// InPipeReader: keeps one read of one maximum-size packet outstanding on the unit's IN pipe
// and hands the whole received packets to DeliverPackets, which decodes them into the rings of
// the running capture streams. The next read is issued from the completion. A failed read
// halts the reader until a stop or a restart (the recovery worker calls RestartReader).
//
// The reader's engine Lock guards all of its fields, the IN port's list of capture queues and
// every capture stream's ByteRing.
#pragma once

#include <wdm.h>

#include "codec/capture_queue.h"
#include "usb/transfer_slots.h"

struct DeviceContext;

struct InPipeReader {
    PipeEngine Engine;  // first: the engine's completions find the reader from it
    DeviceContext* Device;
    InPortEntry Port;   // the unit's one MIDI IN port
    LONG HaltTicks;     // recovery ticks counted since the reader halted, 0..100
    LONG Reading;       // 1 from StartReading until StopReader; no read is issued while 0
};

// PASSIVE_LEVEL, start of the unit's MIDI side: IN port empty, engine on the unit's InPipe,
// nothing in flight, not halted.
VOID InitializeReader(InPipeReader* Reader, DeviceContext* Device);
// <= DISPATCH_LEVEL, reader lock not held: issues the first read.
VOID StartReading(InPipeReader* Reader);
// PASSIVE_LEVEL (power-down, teardown): cancels the outstanding read and waits for it; a
// halted pipe is reset when the device is still connected. Ends idle and not halted, and issues
// no read until StartReading, even from a submission that was under way when it began.
VOID StopReader(InPipeReader* Reader);
// PASSIVE_LEVEL (the recovery worker): resets the halted pipe and reads again; leaves the
// reader halted when the device is gone or the reset fails.
VOID RestartReader(InPipeReader* Reader);

// The reader's spin lock, which capture streams take around their queue and ring work.
inline PKSPIN_LOCK ReaderLock(InPipeReader* Reader) { return &Reader->Engine.Lock; }
