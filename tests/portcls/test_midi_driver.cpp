// The test adapter driver, its miniport and streams, and the test bus (see test_midi_driver.h).
#include "test_midi_driver.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "kvsim/machine.h"
#include "kvsim/pool.h"
#include "stdunk.h"

namespace pctest {
namespace {

// Runs a recording MIDI adapter driver under the port-class framework. DriverEntry installs
// AddDevice, which passes StartDevice to the framework; that builds one adapter object and, for
// each configured name, a port bound to a TestMiniport, whose NewStream makes the TestStreams.
// Render bytes go from Write into g_rendered, while Capture sends bytes through Deliver and Push
// into a ring that Read drains. The log, counters and settings are globals shared by all devices.
// Reset also initializes the power gate, so it must come before a held power call or
// OpenPowerGate.
constexpr ULONG kTag = kvsim::pool::Tag("Test");
constexpr ULONG kRing = 1024;

// Guards g_log and g_rendered. It is not recursive, so code that holds it must append to g_log
// directly, as Write does, instead of calling Note.
std::mutex g_mutex;
std::vector<std::string> g_log;
std::map<std::string, std::vector<uint8_t>> g_rendered;
std::atomic<int> g_maxStreamIrql{0}, g_maxPowerIrql{0}, g_powerInside{0}, g_powerMax{0};
std::atomic<int> g_creates{0}, g_closes{0}, g_live{0}, g_reads{0}, g_zeroReads{0};
// A notification event: once set it stays signalled and lets later power calls through too, until
// Reset initializes it again.
KEVENT g_powerGate;

Config* g_config = new Config;

void Note(const std::string& line) {
    std::lock_guard lock(g_mutex);
    g_log.push_back(line);
}

// Raises max to value without a lock. A failed exchange reloads seen, so the loop ends once value
// is stored or a larger one is there: with value 2, if another thread stores 3 first, seen becomes
// 3 and 2 is dropped.
void NoteMax(std::atomic<int>& max, int value) {
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

class TestMiniport;

// ---- Streams ----------------------------------------------------------------------------------

class TestStream : public IMiniportMidiStream, public CUnknown {
public:
    // QueryInterface, AddRef and Release forward to the outer unknown, or to the object itself
    // when outer is null; the NonDelegating versions do the real work.
    DECLARE_STD_UNKNOWN();
    TestStream(PUNKNOWN outer, TestMiniport* miniport, bool capture);
    ~TestStream() override;
    IMP_IMiniportMidiStream;

    // DISPATCH_LEVEL: queue bytes while running.
    bool Push(const uint8_t* bytes, size_t count);
    bool capture_;
    // Guarded by the miniport's lock_, not by the stream's own.
    TestStream* next_ = nullptr;  // in the miniport's list

private:
    // Holds a reference from constructor to destructor, so the miniport outlives its streams.
    TestMiniport* miniport_;
    KSSTATE state_ = KSSTATE_STOP;
    // Guards ring_, head_ and count_. Deliver takes it while holding the miniport's lock_, so the
    // miniport's lock must not be taken under this one.
    KSPIN_LOCK lock_;
    UCHAR ring_[kRing];
    // head_ is the index of the oldest byte and count_ the number queued; the next free slot is
    // (head_ + count_) % kRing.
    ULONG head_ = 0, count_ = 0;
};

// ---- Miniport ---------------------------------------------------------------------------------

class TestMiniport : public IMiniportMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    TestMiniport(PUNKNOWN outer, const std::string& name, bool capture);
    ~TestMiniport() override;
    IMP_IMiniportMidi;

    // The list takes no reference on the stream; the stream's destructor takes it out again.
    // Raising to DISPATCH_LEVEL keeps a DPC on this processor from spinning on a lock its own
    // thread holds.
    void Link(TestStream* s) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        s->next_ = streams_;
        streams_ = s;
        KeReleaseSpinLock(&lock_, irql);
    }
    void Unlink(TestStream* s) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        // p points at the link that leads to the current stream, so removing the first one needs
        // no special case. A stream that is not in the list changes nothing.
        for (TestStream** p = &streams_; *p; p = &(*p)->next_)
            if (*p == s) {
                *p = s->next_;
                break;
            }
        KeReleaseSpinLock(&lock_, irql);
    }
    // DISPATCH_LEVEL.
    void Deliver(const std::vector<uint8_t>& bytes) {
        // Becomes true when at least one capture stream is running, even if its ring was full.
        // With none running the port is not notified.
        bool any = false;
        // This form does not raise the IRQL, so the caller must already be at DISPATCH_LEVEL;
        // Capture sees to that with RunAsDpc.
        KeAcquireSpinLockAtDpcLevel(&lock_);
        for (TestStream* s = streams_; s; s = s->next_)
            if (s->capture_) any |= s->Push(bytes.data(), bytes.size());
        // The port is notified under the lock, as the USB completion does it.
        if (any && port_) port_->Notify(group_);
        KeReleaseSpinLockFromDpcLevel(&lock_);
    }

    std::string name_;

private:
    bool capture_;
    // Null until Init, then a counted reference until the destructor; Deliver tests it because a
    // miniport is listed before Init runs.
    PPORTMIDI port_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    PUNKNOWN adapter_ = nullptr;
    KSPIN_LOCK lock_;
    TestStream* streams_ = nullptr;
    // The descriptor tables point into one another: filter_ to pins_ and connection_, pins_ to the
    // range arrays, those to the ranges. GetDescription hands out filter_ itself, so its pointer
    // is good only while the miniport lives.
    KSDATARANGE_MUSIC streamRange_;
    KSDATARANGE bridgeRange_;
    PKSDATARANGE streamRanges_[1];
    PKSDATARANGE bridgeRanges_[1];
    PCPIN_DESCRIPTOR pins_[2];
    PCCONNECTION_DESCRIPTOR connection_;
    PCFILTER_DESCRIPTOR filter_;
};

// Guards g_miniports. Capture holds it for the whole delivery, so a miniport's destructor waits
// until the delivery is over.
std::mutex g_miniportMutex;
std::vector<TestMiniport*> g_miniports;

TestStream::TestStream(PUNKNOWN outer, TestMiniport* miniport, bool capture)
    : CUnknown(outer), capture_(capture), miniport_(miniport) {
    KeInitializeSpinLock(&lock_);
    miniport_->AddRef();
    ++g_live;
}

TestStream::~TestStream() {
    // Unlink comes first because Release may destroy the miniport together with the lock and list
    // that Unlink uses.
    miniport_->Unlink(this);
    miniport_->Release();
    --g_live;
}

STDMETHODIMP_(NTSTATUS) TestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportMidiStream)) {
        *object = PVOID(static_cast<IMiniportMidiStream*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) TestStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

// The state gates only Push; Read and Write work in any state.
STDMETHODIMP_(NTSTATUS) TestStream::SetState(KSSTATE state) {
    NoteMax(g_maxStreamIrql, KeGetCurrentIrql());
    Note("SetState " + miniport_->name_ + " " + std::to_string(int(state)));
    state_ = state;
    return STATUS_SUCCESS;
}

bool TestStream::Push(const uint8_t* bytes, size_t count) {
    if (state_ != KSSTATE_RUN) return false;
    KeAcquireSpinLockAtDpcLevel(&lock_);
    // With head_ 1020 and count_ 2, the next bytes go to slots 1022, 1023 and then 0. Once count_
    // reaches kRing the rest of the input is dropped and the older bytes stay.
    for (size_t i = 0; i < count && count_ < kRing; ++i) ring_[(head_ + count_++) % kRing] = bytes[i];
    KeReleaseSpinLockFromDpcLevel(&lock_);
    return true;
}

STDMETHODIMP_(NTSTATUS) TestStream::Read(PVOID buffer, ULONG length, PULONG read) {
    NoteMax(g_maxStreamIrql, KeGetCurrentIrql());
    if (!capture_) return STATUS_UNSUCCESSFUL;
    ++g_reads;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // With head_ 1022, count_ 5 and length 4, slots 1022, 1023, 0 and 1 are copied, leaving head_
    // 2 and count_ 1. An empty ring is still a success, with zero bytes read.
    ULONG n = std::min(length, count_);
    for (ULONG i = 0; i < n; ++i) static_cast<UCHAR*>(buffer)[i] = ring_[(head_ + i) % kRing];
    head_ = (head_ + n) % kRing;
    count_ -= n;
    KeReleaseSpinLock(&lock_, irql);
    if (n == 0) ++g_zeroReads;
    *read = n;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestStream::Write(PVOID buffer, ULONG length, PULONG written) {
    NoteMax(g_maxStreamIrql, KeGetCurrentIrql());
    if (capture_) return STATUS_UNSUCCESSFUL;
    // A small writeChunk forces partial writes: with 2, a write of 3 bytes stores 2, reports 2 and
    // logs "took 2".
    ULONG n = std::min(length, g_config->writeChunk.load());
    {
        std::lock_guard lock(g_mutex);
        auto& out = g_rendered[miniport_->name_];
        out.insert(out.end(), static_cast<UCHAR*>(buffer), static_cast<UCHAR*>(buffer) + n);
        g_log.push_back("Write " + miniport_->name_ + " " + std::to_string(length) + " took " + std::to_string(n));
    }
    *written = n;
    return STATUS_SUCCESS;
}

TestMiniport::TestMiniport(PUNKNOWN outer, const std::string& name, bool capture)
    : CUnknown(outer), name_(name), capture_(capture) {
    KeInitializeSpinLock(&lock_);
    ++g_live;
    std::memset(&streamRange_, 0, sizeof(streamRange_));
    // The size of the whole music range, not just its KSDATARANGE header, since the pin table
    // points only at the header.
    streamRange_.DataRange.FormatSize = sizeof(KSDATARANGE_MUSIC);
    streamRange_.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    streamRange_.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    streamRange_.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    streamRange_.Technology = KSMUSIC_TECHNOLOGY_PORT;
    streamRange_.ChannelMask = 0xFFFF;
    std::memset(&bridgeRange_, 0, sizeof(bridgeRange_));
    bridgeRange_.FormatSize = sizeof(KSDATARANGE);
    bridgeRange_.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    bridgeRange_.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
    bridgeRange_.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    streamRanges_[0] = &streamRange_.DataRange;
    bridgeRanges_[0] = &bridgeRange_;
    std::memset(pins_, 0, sizeof(pins_));
    // Pin 0 is the stream pin, pin 1 the bridge pin; data enters a render filter at pin 0 and
    // leaves a capture filter there.
    pins_[0].MaxGlobalInstanceCount = g_config->maxGlobalInstances;
    pins_[0].MaxFilterInstanceCount = g_config->maxFilterInstances;
    pins_[0].KsPinDescriptor.DataRangesCount = 1;
    pins_[0].KsPinDescriptor.DataRanges = streamRanges_;
    pins_[0].KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    pins_[0].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pins_[0].KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    pins_[1].KsPinDescriptor.DataRangesCount = 1;
    pins_[1].KsPinDescriptor.DataRanges = bridgeRanges_;
    pins_[1].KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    pins_[1].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pins_[1].KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    // PCFILTER_NODE at both ends joins the two filter pins directly, with no nodes between: from
    // pin 1 to pin 0 for capture, from 0 to 1 for render.
    connection_ = capture ? PCCONNECTION_DESCRIPTOR{PCFILTER_NODE, 1, PCFILTER_NODE, 0}
                          : PCCONNECTION_DESCRIPTOR{PCFILTER_NODE, 0, PCFILTER_NODE, 1};
    std::memset(&filter_, 0, sizeof(filter_));
    filter_.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter_.PinCount = 2;
    filter_.Pins = pins_;
    filter_.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    filter_.ConnectionCount = 1;
    filter_.Connections = &connection_;
    std::lock_guard lock(g_miniportMutex);
    g_miniports.push_back(this);
}

TestMiniport::~TestMiniport() {
    {
        // Leaves the list before port_ and group_ are released, so Capture cannot reach a miniport
        // that is being torn down.
        std::lock_guard lock(g_miniportMutex);
        std::erase(g_miniports, this);
    }
    // Each pointer is tested because Init may not have run, or may have failed partway.
    if (group_) group_->Release();
    if (port_) port_->Release();
    if (adapter_) adapter_->Release();
    Note("miniport destroyed " + name_);
    --g_live;
}

STDMETHODIMP_(NTSTATUS) TestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportMidi)) {
        *object = PVOID(static_cast<IMiniportMidi*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) TestMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    Note("GetDescription " + name_);
    *description = &filter_;
    return STATUS_SUCCESS;
}

// This status leaves the intersection to the port driver's default handling.
STDMETHODIMP_(NTSTATUS) TestMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) TestMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTMIDI port,
                                           PSERVICEGROUP* serviceGroup) {
    Note("Init " + name_ + (KeGetCurrentIrql() == PASSIVE_LEVEL ? " passive" : " raised"));
    port_ = port;
    port_->AddRef();
    NTSTATUS status = PcNewServiceGroup(&group_, nullptr);
    if (!NT_SUCCESS(status)) return status;
    *serviceGroup = group_;
    // The group has two owners: group_ keeps the reference from creation, and this one goes to the
    // caller through serviceGroup.
    group_->AddRef();
    port_->RegisterServiceGroup(group_);
    PVOID adapter = nullptr;
    status = unknownAdapter->QueryInterface(IID_IUnknown, &adapter);
    adapter_ = static_cast<PUNKNOWN>(adapter);
    return status;
}

// Nothing is left to do here, since Deliver queues the bytes before it calls Notify.
STDMETHODIMP_(void) TestMiniport::Service() {}

STDMETHODIMP_(NTSTATUS) TestMiniport::NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outer, POOL_TYPE, ULONG pin,
                                                BOOLEAN capture, PKSDATAFORMAT format, PSERVICEGROUP* serviceGroup) {
    // Logged before the checks, so refused attempts appear too. A full line reads "NewStream
    // MidiIn1-1 pin 0 capture midi"; a null or other format ends in "?".
    Note("NewStream " + name_ + " pin " + std::to_string(pin) + (capture ? " capture" : " render") +
         (format && IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_MIDI) ? " midi" : " ?"));
    *stream = nullptr;
    *serviceGroup = nullptr;
    if (bool(capture) != capture_) return STATUS_INVALID_PARAMETER;
    auto* s = new (NonPagedPoolNx, kTag) TestStream(outer, this, capture);
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A new object starts with a count of zero; this first reference is the one handed to the
    // caller.
    s->AddRef();
    Link(s);
    *stream = s;
    // Capture streams share the miniport's group, the one Deliver notifies, with a reference for
    // the caller. Render streams leave serviceGroup null.
    if (capture) {
        *serviceGroup = group_;
        group_->AddRef();
    }
    return STATUS_SUCCESS;
}

// ---- Adapter object ---------------------------------------------------------------------------

class TestAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit TestAdapter(PUNKNOWN outer) : CUnknown(outer) { ++g_live; }
    ~TestAdapter() override {
        Note("adapter destroyed");
        --g_live;
    }
    IMP_IAdapterPowerManagement;
};

STDMETHODIMP_(NTSTATUS) TestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement)) {
        *object = PVOID(static_cast<IAdapterPowerManagement*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Each power call notes how many are running at once; a held call waits for the gate.
struct PowerScope {
    // Used by all three power methods, so holdPower holds the queries as well. The call is counted
    // and logged before it waits, which lets a test see a held call through PowerCallsInside.
    explicit PowerScope(const std::string& what) {
        NoteMax(g_maxPowerIrql, KeGetCurrentIrql());
        NoteMax(g_powerMax, ++g_powerInside);
        Note(what);
        if (g_config->holdPower) KeWaitForSingleObject(&g_powerGate, Executive, KernelMode, FALSE, nullptr);
    }
    ~PowerScope() { --g_powerInside; }
};

STDMETHODIMP_(void) TestAdapter::PowerChangeState(POWER_STATE state) {
    // PowerDeviceD0 has the value 1, so one is subtracted to get the usual name: PowerDeviceD3 is
    // 4 and logs as "D3".
    PowerScope scope("PowerChangeState D" + std::to_string(int(state.DeviceState) - 1));
}

STDMETHODIMP_(NTSTATUS) TestAdapter::QueryPowerChangeState(POWER_STATE state) {
    PowerScope scope("QueryPowerChangeState D" + std::to_string(int(state.DeviceState) - 1));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) TestAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) {
    PowerScope scope("QueryDeviceCapabilities");
    caps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}

// ---- Driver -----------------------------------------------------------------------------------

std::vector<std::string> Names() {
    if (!g_config->names.empty()) return g_config->names;
    return {"MidiOut1-1", "MidiOut1-2", "MidiIn1-1"};
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    Note(std::string("StartDevice") + (resources != nullptr ? " resources " + std::to_string(resources->NumberOfEntries())
                                                            : " no resources"));
    auto* adapter = new (NonPagedPoolNx, kTag) TestAdapter(nullptr);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN unknown = static_cast<IAdapterPowerManagement*>(adapter);
    // Keeps the adapter alive while the framework takes and drops its own references; the matching
    // Release is at the end of the function.
    unknown->AddRef();
    if (g_config->registerPower) PcRegisterAdapterPowerManagement(unknown, device);
    NTSTATUS status = STATUS_SUCCESS;
    for (const std::string& name : Names()) {
        PPORT port = nullptr;
        status = PcNewPort(&port, CLSID_PortMidi);
        if (!NT_SUCCESS(status)) break;
        // Searching from position 0 only makes this a prefix test: "MidiIn1-1" is a capture
        // miniport, and any name that does not begin with "MidiIn" is a render one.
        auto* miniport = new (NonPagedPoolNx, kTag) TestMiniport(nullptr, name, name.rfind("MidiIn", 0) == 0);
        if (miniport == nullptr) {
            // The break skips the releases at the end of the loop body, so the port is released
            // here.
            port->Release();
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        PUNKNOWN miniportUnknown = static_cast<IMiniportMidi*>(miniport);
        miniportUnknown->AddRef();
        status = port->Init(device, irp, miniportUnknown, unknown, nullptr);
        Note("port Init " + name + " returned");
        if (NT_SUCCESS(status)) {
            WCHAR wide[32] = {};
            // Stops at 31 characters so that the last element stays zero and ends the string.
            for (size_t i = 0; i < name.size() && i < 31; ++i) wide[i] = WCHAR(name[i]);
            status = PcRegisterSubdevice(device, wide, port);
            Note("PcRegisterSubdevice " + name + " returned");
        }
        // Both local references go on success and failure alike; from here on only references held
        // elsewhere keep the two objects alive. The first failure ends the loop and becomes the
        // start status.
        miniportUnknown->Release();
        port->Release();
        if (!NT_SUCCESS(status)) break;
    }
    unknown->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 4 is the most subdevices the device may register, which bounds the length of
    // Config::names.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 4, 544);
}

// The driver's own routine in front of the framework for create and close.
NTSTATUS Hook(PDEVICE_OBJECT device, PIRP irp) {
    // The function code is read before PcDispatchIrp, since the IRP may be completed and gone once
    // that returns. DriverEntry installs this for create and close only, so the other branch means
    // close.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE)
        ++g_creates;
    else
        ++g_closes;
    return PcDispatchIrp(device, irp);
}

}  // namespace

Config& Cfg() { return *g_config; }

std::vector<std::string> Log() {
    std::lock_guard lock(g_mutex);
    return g_log;
}
void ClearLog() {
    std::lock_guard lock(g_mutex);
    g_log.clear();
}
// Finds the first line that matches in full, in a copy of the log. Comparing two indexes gives the
// order of two calls, as long as the log is not cleared between them.
size_t IndexOf(const std::string& line) {
    std::vector<std::string> log = Log();
    auto it = std::find(log.begin(), log.end(), line);
    return it == log.end() ? SIZE_MAX : size_t(it - log.begin());
}
bool Logged(const std::string& line) { return IndexOf(line) != SIZE_MAX; }

KIRQL MaxStreamIrql() { return KIRQL(g_maxStreamIrql.load()); }
KIRQL MaxPowerIrql() { return KIRQL(g_maxPowerIrql.load()); }
int MaxConcurrentPowerCalls() { return g_powerMax.load(); }
int PowerCallsInside() { return g_powerInside.load(); }
void OpenPowerGate() { KeSetEvent(&g_powerGate, IO_NO_INCREMENT, FALSE); }
int CreatesSeen() { return g_creates.load(); }
int ClosesSeen() { return g_closes.load(); }
int LiveObjects() { return g_live.load(); }
int ReadsSeen() { return g_reads.load(); }
int ReadsReturningZero() { return g_zeroReads.load(); }

std::vector<uint8_t> Rendered(const std::string& subdevice) {
    std::lock_guard lock(g_mutex);
    // A name that has taken no bytes gives an empty vector; the lookup adds an empty entry for it.
    return g_rendered[subdevice];
}

void Capture(const std::string& subdevice, const std::vector<uint8_t>& bytes) {
    // Deliver needs DISPATCH_LEVEL, which the DPC provides. Miniports on different devices may
    // share a name, and each of them gets the bytes; an unknown name does nothing.
    kvsim::Machine::RunAsDpc([&] {
        std::lock_guard lock(g_miniportMutex);
        for (TestMiniport* m : g_miniports)
            if (m->name_ == subdevice) m->Deliver(bytes);
    });
}

// Call it only while no driver object is alive and no power call is held: it zeroes the live and
// inside counts, which later destructors would take below zero, and initializes the gate afresh.
void Reset() {
    std::lock_guard lock(g_mutex);
    g_log.clear();
    g_rendered.clear();
    g_maxStreamIrql = g_maxPowerIrql = g_powerInside = g_powerMax = 0;
    g_creates = g_closes = g_live = g_reads = g_zeroReads = 0;
    g_config->maxGlobalInstances = g_config->maxFilterInstances = 0xFFFFFFFF;
    g_config->writeChunk = 0xFFFFFFFF;
    g_config->names.clear();
    g_config->registerPower = true;
    g_config->holdPower = false;
    KeInitializeEvent(&g_powerGate, NotificationEvent, FALSE);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    // Set after PcInitializeAdapterDriver, which fills in the dispatch table and would overwrite
    // the hooks. Hook passes each request on to the framework.
    driver->MajorFunction[IRP_MJ_CREATE] = Hook;
    driver->MajorFunction[IRP_MJ_CLOSE] = Hook;
    return status;
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps) {
    std::memset(caps, 0, sizeof(*caps));
    caps->Size = sizeof(*caps);
    caps->Version = 1;
    kvsim::test::PnpParameters parameters{};
    // The request carries a pointer to the caller's structure, so the drivers in the stack write
    // their answers straight into caps.
    parameters.DeviceCapabilities.Capabilities = caps;
    return kvsim::test::SendPnpAndWait(pdo, IRP_MN_QUERY_CAPABILITIES, parameters);
}

}  // namespace pctest
