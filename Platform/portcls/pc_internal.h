// Inside the simulated port-class framework: the adapter's framework data (kept in the first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the adapter device's extension), the subdevice
// table, the MIDI port driver with its filters and pins, and the entry points the application
// side uses. Not for drivers: they see portcls.h only.
#pragma once

#include <cstdint>

#include "kvsim/pool.h"
#include "portcls.h"
#include "stdunk.h"

namespace kvsim::portcls_detail {

// Pool tags of the framework's own objects.
inline constexpr ULONG kTagPort = pool::Tag("PcPt");
inline constexpr ULONG kTagServiceGroup = pool::Tag("PcSg");
inline constexpr ULONG kTagResourceList = pool::Tag("PcRl");
inline constexpr ULONG kTagSubdevices = pool::Tag("PcSd");
inline constexpr ULONG kTagFilter = pool::Tag("PcFl");
inline constexpr ULONG kTagPin = pool::Tag("PcPn");
inline constexpr ULONG kTagWriteBuffer = pool::Tag("PcWb");

inline constexpr ULONG kMaxSubdeviceName = 64;  // characters, terminator included

class CPortMidi;
struct Pin;

// One published subdevice of an adapter.
struct Subdevice {
    WCHAR name[kMaxSubdeviceName];
    CPortMidi* port;  // one reference, held from registration to teardown
};

// The framework's part of an adapter device's extension.
struct AdapterData {
    ULONG magic;
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;  // what the adapter device is attached to
    PCPFNSTARTDEVICE startDevice;
    ULONG maxSubdevices;
    ULONG subdeviceCount;
    Subdevice* subdevices;  // maxSubdevices entries ("PcSd"); guarded by the table lock
    PADAPTERPOWERMANAGEMENT power;  // one reference while registered
    KEVENT powerLock;               // synchronization event: one power call at a time
    DEVICE_POWER_STATE devicePower;
    LONG openHandles;  // filter and pin handles
    BOOLEAN started;
    BOOLEAN surpriseRemoved;
    BOOLEAN removed;
    ULONG number;  // of the generated device name
    WCHAR deviceName[24];
};
static_assert(sizeof(AdapterData) <= PORT_CLASS_DEVICE_EXTENSION_SIZE, "fits the framework's part");

inline constexpr ULONG kAdapterMagic = pool::Tag("PcAd");

// The adapter data of a device created by PcAddAdapterDevice, or NULL.
AdapterData* AdapterOf(PDEVICE_OBJECT device);

// The table of live adapters (creation order) and its lock; both are host state of the
// framework, reset with the machine.
void LockTable();
void UnlockTable();
void AddAdapter(AdapterData* adapter);
void RemoveAdapter(AdapterData* adapter);
// Live adapters, oldest first; call with the table lock held.
ULONG AdapterCount();
AdapterData* AdapterAt(ULONG index);
// Next number for a generated adapter device name.
ULONG NextAdapterNumber();

// Unregisters every subdevice: each port lets go of its miniport, service groups and adapter
// interface, then the registration's reference on the port goes. PASSIVE_LEVEL.
void UnregisterSubdevices(AdapterData* adapter);

// A filter or pin behind a file object (FsContext).
enum class ObjectKind : ULONG { Filter = 0x6C694650, Pin = 0x6E695050 };

struct Filter {
    ObjectKind kind;
    AdapterData* adapter;
    CPortMidi* port;  // one reference
    ULONG* instances;  // pins of this filter per pin id ("PcFl")
};

// Receives the bytes the port read from a capture stream, at DISPATCH_LEVEL on the port's
// DPC, with the interrupt time of the read.
typedef void (*CaptureSink)(void* context, const UCHAR* bytes, ULONG count, ULONGLONG time);

struct Pin {
    ObjectKind kind;
    Filter* filter;
    ULONG pinId;
    BOOLEAN capture;
    KSSTATE state;  // written under the port's lock
    PMINIPORTMIDISTREAM stream;  // one reference
    PSERVICEGROUP serviceGroup;  // from NewStream (capture), one reference, or NULL
    LIST_ENTRY link;             // in the port's pin list
    CaptureSink sink;
    void* sinkContext;
    // Render: the bytes being offered to Write, re-offered on a timer until taken.
    KSPIN_LOCK writeLock;
    KDPC writeDpc;
    KTIMER writeTimer;
    KEVENT writeIdle;  // set by the DPC when it leaves while the pin is closing
    UCHAR* writeBuffer;
    ULONG writeLength;
    ULONG writeTaken;
    ULONGLONG writeDeadline;
    NTSTATUS writeStatus;
    BOOLEAN writePending;
    BOOLEAN writeInDpc;
    BOOLEAN closing;
};

// Interval at which bytes a render stream did not take are offered again.
inline constexpr LONGLONG kWriteRetryInterval = 10000;  // 1 ms

// The MIDI port driver.
class CPortMidi : public IPortMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortMidi(PUNKNOWN outer);
    ~CPortMidi() override;
    IMP_IPortMidi;

    // Registration: asks the miniport for its filter description (after the subdevice is in
    // the table). PASSIVE_LEVEL.
    NTSTATUS FetchDescription();
    const PCFILTER_DESCRIPTOR* Description() const { return description_; }
    const PCPIN_DESCRIPTOR* PinDescriptor(ULONG pinId) const;
    // Lets go of the miniport, the service groups and the adapter interface. PASSIVE_LEVEL.
    void ReleaseChildren();

    NTSTATUS CreatePin(Filter* filter, ULONG pinId, Pin** pin);
    void ClosePin(Pin* pin);
    NTSTATUS SetPinState(Pin* pin, KSSTATE state);
    NTSTATUS BeginWrite(Pin* pin, const UCHAR* data, ULONG length, LONGLONG timeout);
    void AttachSink(Pin* pin, CaptureSink sink, void* context);

    static KDEFERRED_ROUTINE ServiceDpc;
    static KDEFERRED_ROUTINE WriteDpc;

private:
    void ReadCaptureStreamsLocked();
    NTSTATUS StepState(Pin* pin, KSSTATE state);

    PMINIPORTMIDI miniport_ = nullptr;  // one reference
    PUNKNOWN adapter_ = nullptr;        // one reference
    PSERVICEGROUP initGroup_ = nullptr;        // returned by the miniport's Init
    PSERVICEGROUP registeredGroup_ = nullptr;  // RegisterServiceGroup
    const PCFILTER_DESCRIPTOR* description_ = nullptr;
    ULONG* globalInstances_ = nullptr;  // per pin id ("PcPt")
    KSPIN_LOCK lock_;                   // the pin list and pin states
    LIST_ENTRY pins_;
    KDPC serviceDpc_;
    BOOLEAN initialized_ = FALSE;
};

// Private identifier under which the port answers with its CPortMidi.
DEFINE_GUID(IID_IKvPortMidiPrivate, 0x3E0B7D52L, 0x61A4, 0x4F0C, 0x9B, 0x5D, 0x27, 0xC1, 0x8E, 0x40,
            0x93, 0x6A);

// The empty resource list handed to StartDevice, with one reference.
NTSTATUS NewEmptyResourceList(PRESOURCELIST* list);

}  // namespace kvsim::portcls_detail
