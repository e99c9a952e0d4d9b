// Windows build only, and only until the driver core brings the real entry points: a stand-in
// DriverEntry so that KVMD420.sys links the codec's routines into a loadable image. At load it
// passes one Note On through the whole codec path — packetised into an OUT PacketRing, taken
// out as wire bytes, delivered to a capture queue and read back — and runs one CUnknown-based
// object through its reference count, and fails the load (nothing stays behind) when either
// goes wrong, so the image proves the codec and the C++ runtime work where they are built.
// Platform/wincross/CMakeLists.txt drops this file once a driver source defines DriverEntry.
#include <wdm.h>
#include <stdunk.h>

#include "codec/cable_map.h"
#include "codec/capture_queue.h"
#include "codec/packet_ring.h"

namespace {

// Counts the notifications delivery makes for the queue.
class CountingNotifier final : public CaptureNotifier {
public:
    VOID NotifyPort() override { ++notified; }
    LONG notified = 0;
};

// The pieces of one unit's data path the check needs; too large for the stack.
struct CodecLoopback {
    KSPIN_LOCK writerLock;
    KSPIN_LOCK readerLock;
    PacketRing ring;
    InPortEntry inPort;
};

// PASSIVE_LEVEL. True when a Note On written on OUT port 0 comes back unchanged.
BOOLEAN CodecRoundTrip(CodecLoopback& Loop, CaptureQueue& Queue) {
    static const UCHAR noteOn[3] = {0x90, 0x3C, 0x64};
    KeInitializeSpinLock(&Loop.writerLock);
    KeInitializeSpinLock(&Loop.readerLock);
    Loop.ring.Initialize(&Loop.writerLock);
    Loop.inPort.Initialize(0, nullptr);

    ULONG remaining = sizeof(noteOn);
    MidiPacketizer::Encode(PacketizerState{}, OutCableMap[0], noteOn, &remaining, Loop.ring);

    UCHAR wire[8] = {};
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Loop.writerLock);
    const ULONG packets = Loop.ring.TakePackets(wire, sizeof(wire) / sizeof(UsbMidiPacket));
    Loop.ring.Discard();
    KeReleaseSpinLock(&Loop.writerLock, oldIrql);

    UCHAR echoed[4] = {};
    oldIrql = KeAcquireSpinLockRaiseToDpc(&Loop.readerLock);
    Loop.inPort.AppendQueueLocked(&Queue);
    Queue.SetRunning(TRUE);
    for (ULONG i = 0; i < packets; ++i) {
        DeliverPacket(Loop.inPort, UsbMidiPacket::FromWire(wire + i * sizeof(UsbMidiPacket)));
    }
    const ULONG length = Queue.ring.TakeBytes(echoed, sizeof(echoed));
    Loop.inPort.RemoveQueueLocked(&Queue);
    KeReleaseSpinLock(&Loop.readerLock, oldIrql);

    return remaining == 0 && packets == 1 && length == sizeof(noteOn) &&
           RtlCompareMemory(echoed, noteOn, sizeof(noteOn)) == sizeof(noteOn);
}

// The smallest component on the framework's base: counts its destruction.
class CountedUnknown final : public CUnknown {
public:
    CountedUnknown(PUNKNOWN Outer, LONG* Destroyed) : CUnknown(Outer), destroyed(Destroyed) {}
    ~CountedUnknown() override { ++*destroyed; }
    LONG* destroyed;
};

// PASSIVE_LEVEL. True when the object answers IID_IUnknown with a reference and the last
// release destroys it exactly once.
BOOLEAN UnknownLifetime() {
    LONG destroyed = 0;
    CountedUnknown* object = new (NonPagedPoolNx, 'rCcP') CountedUnknown(nullptr, &destroyed);
    if (object == nullptr) {
        return FALSE;
    }
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(object));
    unknown->AddRef();
    PVOID answer = nullptr;
    const NTSTATUS status = unknown->QueryInterface(IID_IUnknown, &answer);
    const BOOLEAN answered = NT_SUCCESS(status) && answer == unknown;
    if (answer != nullptr) {
        static_cast<PUNKNOWN>(answer)->Release();
    }
    const ULONG left = unknown->Release();
    return answered && left == 0 && destroyed == 1;
}

// PASSIVE_LEVEL. Nothing to release: the load left nothing behind.
VOID StandInUnload(PDRIVER_OBJECT DriverObject) {}

}  // namespace

// PASSIVE_LEVEL, in the system process.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    CountingNotifier notifier;
    CodecLoopback* loop = new (NonPagedPoolNx) CodecLoopback;
    CaptureQueue* queue = new (NonPagedPoolNx) CaptureQueue(&notifier);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (loop != nullptr && queue != nullptr) {
        status = CodecRoundTrip(*loop, *queue) && notifier.notified == 1 && UnknownLifetime()
                     ? STATUS_SUCCESS
                     : STATUS_DRIVER_INTERNAL_ERROR;
    }
    delete queue;
    delete loop;
    if (NT_SUCCESS(status)) {
        DriverObject->DriverUnload = StandInUnload;
    }
    return status;
}
