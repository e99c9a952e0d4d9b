// CaptureQueue and InPortEntry: the capture side of the unit's IN port. Every open capture
// stream owns one CaptureQueue with a ByteRing; the IN port's entry lists them in order of
// opening. The InPipeReader's spin lock guards the list, the open count and every ring.
#pragma once

#include <wdm.h>

#include "codec/byte_ring.h"

struct InPipeReader;

// The capture stream that owns a CaptureQueue, as delivery sees it. The stream implements it
// by calling its miniport's IPortMidi::Notify with the miniport's service group.
class CaptureNotifier {
public:
    // Tells the port driver that this stream's ring has received packets. Called at
    // DISPATCH_LEVEL with the InPipeReader's spin lock held: by DeliverPacket once for every
    // packet admitted to the stream's queue (also one that decoded to nothing), by
    // DeliverPackets once for a batch of which any packet was admitted.
    virtual VOID NotifyPort() = 0;

protected:
    ~CaptureNotifier() = default;
};

// One per open capture stream; one allocation from non-paged pool, created with the
// pool-aware new (the sink needs its constructor) and freed by the stream's destruction.
struct CaptureQueue {
    // Sets the queue up: ring empty, sink bound to the ring, not running, owned by Stream
    // (may be null), not linked. Any IRQL; the queue is not yet reachable by delivery.
    explicit CaptureQueue(CaptureNotifier* Stream) : sink(&ring), running(0), stream(Stream), next(nullptr) {
        ring.Initialize();
    }

    // Written by the stream's state change without the reader's lock; read by delivery
    // under it (either value may be seen). Any IRQL, no lock.
    VOID SetRunning(BOOLEAN Running) { InterlockedExchange(&running, Running ? 1 : 0); }
    BOOLEAN IsRunning() const { return ReadNoFence(&running) != 0; }

    ByteRing ring;
    ByteRingSink sink;        // PutByte stores at the ring's write position, without locking
    volatile LONG running;    // nonzero between KSSTATE_RUN and the next KSSTATE_STOP
    CaptureNotifier* stream;  // the owning capture stream, notified for each admitted packet
    CaptureQueue* next;       // next queue of the same IN port, or null
};

// The one IN port record of the unit, inside the InPipeReader.
struct InPortEntry {
    // Empty list, no stream open, for the given port index and reader. Called when the
    // reader is set up, before anything can reach the entry; any IRQL.
    VOID Initialize(LONG Port, InPipeReader* Reader) {
        queues = nullptr;
        openCount = 0;
        port = Port;
        reader = Reader;
    }

    // Caller holds the reader's lock: appends Queue at the tail of the list.
    VOID AppendQueueLocked(CaptureQueue* Queue);
    // Caller holds the reader's lock: unlinks Queue; returns false when it was not listed.
    BOOLEAN RemoveQueueLocked(CaptureQueue* Queue);

    CaptureQueue* queues;  // head of the list, in order of opening
    LONG openCount;        // open capture streams on this port, 0..4
    LONG port;             // port index (0)
    InPipeReader* reader;  // holds the entry; its spin lock guards the list, count and rings
};

// Delivers one received packet to the running capture streams of its port. Called by the IN
// pipe reader for each packet of a completed read, in buffer order, at DISPATCH_LEVEL with the
// reader's spin lock held; Port is the reader's IN port record. Drops CIN 0x0/0x1 and cables
// that map to no IN port; per running queue, decodes the packet into the ring when all of its
// bytes fit with at least one byte left free (otherwise the packet is lost for that stream
// alone, never cut short) and notifies the stream.
_IRQL_requires_(DISPATCH_LEVEL)
VOID DeliverPacket(InPortEntry& Port, UsbMidiPacket Packet);

// Delivers the Count packets at Wire (wire order, four bytes each) as DeliverPacket does one
// by one, the same bytes reaching the same rings, but notifies each stream once for the whole
// batch when any packet was admitted to its queue (the port driver's answer, reading until the
// ring is empty, is the same). Called by the IN pipe reader once per completed read, at
// DISPATCH_LEVEL with the reader's spin lock held.
_IRQL_requires_(DISPATCH_LEVEL)
VOID DeliverPackets(InPortEntry& Port, const UCHAR* Wire, ULONG Count);
