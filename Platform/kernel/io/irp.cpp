// IRPs: allocation and reuse, IoCallDriver, IoCompleteRequest with completion routines,
// cancel, IoBuildDeviceIoControlRequest, and the checks on them.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "io_irp.h"
#include "io_objects.h"
#include "kvsim/machine_part.h"
#include "kvsim/pool.h"
#include "kvsim/usermode_io.h"

namespace kvsim::io_detail {
namespace {

// Runs I/O request packets through device stacks: it allocates them, sends them down with
// IofCallDriver and walks them back up in IofCompleteRequest, checking the protocol on the way
// while the verifier is on. An IrpHeader sits in the same pool block just in front of the IRP and
// carries its state, its owner and an atomic count of holds. Sending, completing, cancelling,
// freeing and reusing enter with Acquire and leave with Unhold, so the block outlives a free made
// during the call. IrpTable lists the live IRPs under one mutex, and a generation number tells
// calls still on the stack that the IRP was reused meanwhile.
constexpr uint32_t kMagic = 0x48505249;  // "IRPH"
constexpr ULONG kIrpTag = pool::Tag("Irp ");
constexpr ULONG kSystemBufferTag = pool::Tag("IoSb");
// Rounded up to a multiple of 16 so that the IRP behind the header keeps the alignment of the pool
// block: a header of 100 bytes would take 112.
constexpr size_t kHeaderSize = (sizeof(IrpHeader) + 15) & ~size_t(15);

// Bits collected per stack location in IrpHeader::locations. The first two say how the dispatch
// routine returned, the last two whether the location was marked pending when completion passed
// it; NoteLocation looks for contradicting pairs.
constexpr uint8_t kReturnedPending = 1;
constexpr uint8_t kReturnedOther = 2;
constexpr uint8_t kDoneMarked = 4;
constexpr uint8_t kDoneUnmarked = 8;

// The live IRPs of the machine and the addresses freed last. The mutex covers the set and the
// ring; the fields of a header are atomics or are written before the IRP is shared.
class IrpTable final : public SingletonPart<IrpTable> {
public:

    void Reset() override {
        std::lock_guard lock(mutex);
        live.clear();  // the memory is pool memory, freed with the machine
        // freedNext may keep its value, since an emptied ring can be filled from any slot.
        recentlyFreed.fill(nullptr);
        KeInitializeSpinLock(&cancelLock);
    }

    void CheckLeaks(std::vector<std::string>& leaks) override {
        std::lock_guard lock(mutex);
        for (PIRP irp : live) leaks.push_back(Describe(irp));
    }

    // Reads the header without a lock of its own, so the caller must keep the IRP alive; both
    // callers hold the table mutex.
    static std::string Describe(PIRP irp) {
        IrpHeader* h = HeaderOf(irp);
        const char* kind = h->kind == IrpKind::Driver ? "IoAllocateIrp" : h->kind == IrpKind::DeviceControl
                                                                             ? "IoBuildDeviceIoControlRequest"
                                                                             : "I/O manager";
        std::string file = h->file ? h->file : "?";
        auto slash = file.find_last_of('/');
        if (slash != std::string::npos) file = file.substr(slash + 1);
        return "IRP " + Hex(reinterpret_cast<uintptr_t>(irp), 16) + " (" + kind + ") allocated at " + file + ":" +
               std::to_string(h->line);
    }

    std::mutex mutex;
    std::unordered_set<PIRP> live;
    // A ring of the last 64 freed addresses, used only to word a report better. An address that
    // was allocated again is found in `live` first, so an old entry here does not condemn it.
    std::array<PIRP, 64> recentlyFreed{};
    unsigned freedNext = 0;
    KSPIN_LOCK cancelLock = 0;
};

// Leaves the IRP positioned one past its last stack location. With stackSize 2, CurrentLocation is
// 3 and the location pointer stands behind the array; the first send steps down to 2, the last
// possible one to 1. The memset also wipes AllocationFlags, which a caller has to save if it needs
// them.
void InitIrp(PIRP irp, USHORT size, CCHAR stackSize) {
    std::memset(irp, 0, size);
    irp->Type = IO_TYPE_IRP;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->ThreadListEntry.Flink = irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<uint8_t*>(irp) + sizeof(IRP)) + stackSize;
}

// The devices whose dispatch routines run on this thread, innermost last.
constexpr int kDispatchDepth = 32;
thread_local PDEVICE_OBJECT tDispatching[kDispatchDepth];
// May exceed kDispatchDepth: deeper calls are counted but not recorded, so readers must clamp it.
thread_local int tDispatchDepth = 0;

// Brackets one dispatch call on this thread. The depth goes up even when the array is full,
// because the destructor lowers it unconditionally.
class DispatchingScope {
public:
    explicit DispatchingScope(PDEVICE_OBJECT device) {
        if (tDispatchDepth < kDispatchDepth) tDispatching[tDispatchDepth] = device;
        ++tDispatchDepth;
    }
    ~DispatchingScope() { --tDispatchDepth; }
    DispatchingScope(const DispatchingScope&) = delete;
    DispatchingScope& operator=(const DispatchingScope&) = delete;
};

// The IRP reaches `device` at stack location `location`; a device whose location it reuses
// (IoSkipCurrentIrpStackLocation) is done with it.
void EnterLocation(IrpHeader* h, CHAR location, PDEVICE_OBJECT device) {
    // Locations count from 1, slots from 0. Locations beyond the array are not tracked and so do
    // not hold back the deletion of a device.
    if (location < 1 || location > kEnteredLocations) return;
    PDEVICE_OBJECT& slot = h->entered[location - 1];
    if (slot != nullptr) NoteIrpLeft(slot);
    slot = device;
    NoteIrpEntered(device);
}

// Empties the slot after dropping the count, so passing the same location again, as
// PassAllLocations does after a normal completion, changes nothing.
void PassLocation(IrpHeader* h, CHAR location) {
    if (location < 1 || location > kEnteredLocations) return;
    PDEVICE_OBJECT& slot = h->entered[location - 1];
    if (slot == nullptr) return;
    NoteIrpLeft(slot);
    slot = nullptr;
}

void PassAllLocations(IrpHeader* h) {
    for (CHAR location = 1; location <= kEnteredLocations; ++location) PassLocation(h, location);
}

void ResetTracking(IrpHeader* h, CCHAR stackCount) {
    PassAllLocations(h);
    // IofCallDriver and IofCompleteRequest compare this number with the one they read before
    // calling a driver; a difference tells them that what they remember belongs to an earlier use
    // of the IRP.
    h->generation.fetch_add(1);
    for (int i = 0; i <= stackCount && i < 128; ++i) h->locations[i].store(0, std::memory_order_relaxed);
    h->pendingReported.store(false);
    h->state.store(IrpState::Idle);
}

// The header is the start of the pool block, so this frees the IRP along with it. Reached from
// Unhold and MarkFreed, whichever finds both the freed bit set and no hold left.
void FreeMemory(IrpHeader* h) {
    h->magic = 0;
    h->~IrpHeader();
    ExFreePoolWithTag(h, kIrpTag);
}

// Takes a hold on a live IRP; NULL (after a report) for anything else.
IrpHeader* Acquire(PIRP irp, const char* routine, const Site& site, bool completing) {
    if (irp == nullptr) {
        ReportViolation(rule::kIrpUnknown, site, std::string(routine) + " was given a NULL IRP");
        return nullptr;
    }
    // Without the verifier there is no lookup: the pointer is taken at its word and its header is
    // used directly.
    if (!Verifier::Enabled()) {
        IrpHeader* h = HeaderOf(irp);
        h->holds.fetch_add(2);
        return h;
    }
    bool freed = false;
    {
        IrpTable& table = IrpTable::Get();
        std::lock_guard lock(table.mutex);
        // The hold is taken under the table mutex, which MarkFreed needs to unlist the IRP before
        // it sets the freed bit. An IRP found here therefore cannot lose its memory before the
        // hold counts.
        if (table.live.count(irp)) {
            IrpHeader* h = HeaderOf(irp);
            h->holds.fetch_add(2);
            return h;
        }
        freed = std::find(table.recentlyFreed.begin(), table.recentlyFreed.end(), irp) != table.recentlyFreed.end();
    }
    if (completing && freed)
        ReportViolation(rule::kIrpCompletedTwice, site, "IoCompleteRequest of an IRP already completed and freed");
    else
        ReportViolation(rule::kIrpUnknown, site,
                        std::string(routine) + (freed ? " of an IRP that was freed" : " of a pointer that is no IRP"));
    return nullptr;
}

// Holds count in steps of 2 and bit 0 means freed. An old value of 3 is one hold plus the freed
// bit, so this was the last hold on a freed IRP and the memory goes now.
void Unhold(IrpHeader* h) {
    if (h->holds.fetch_sub(2) == 3) FreeMemory(h);
}

// Retires an IRP: drops the devices' in-flight counts, unlists it and sets the freed bit. The
// memory goes at once only if nobody holds it; otherwise the last Unhold frees it. The device
// counts are dropped before the table mutex is taken, as that can release a deleted device.
void MarkFreed(PIRP irp, IrpHeader* h) {
    PassAllLocations(h);
    {
        IrpTable& table = IrpTable::Get();
        std::lock_guard lock(table.mutex);
        table.live.erase(irp);
        table.recentlyFreed[table.freedNext] = irp;
        table.freedNext = (table.freedNext + 1) % table.recentlyFreed.size();
    }
    if (h->holds.fetch_or(1) == 0) FreeMemory(h);
}

// Combines what is known of one stack location: how its dispatch returned and whether it was
// marked pending when completion passed. Reports a disagreement once per IRP.
void NoteLocation(IrpHeader* h, CHAR location, uint8_t bit, PDEVICE_OBJECT device, const Site& site) {
    if (location < 1) return;
    // The dispatch routine may return before or after completion passes, possibly on another
    // thread. The atomic OR lets whichever comes second see both bits: returned pending (1) and
    // done unmarked (8) give 9, pending not marked; returned other (2) and done marked (4) give 6,
    // the opposite mistake.
    uint8_t seen = h->locations[static_cast<unsigned>(location)].fetch_or(bit) | bit;
    const char* broken = nullptr;
    if ((seen & kReturnedPending) && (seen & kDoneUnmarked))
        broken = rule::kPendingNotMarked;
    else if ((seen & kReturnedOther) && (seen & kDoneMarked))
        broken = rule::kPendingMarkedNotReturned;
    if (broken == nullptr || h->pendingReported.exchange(true)) return;
    ReportViolation(broken, site,
                    broken == rule::kPendingNotMarked
                        ? "a dispatch routine returned STATUS_PENDING without IoMarkIrpPending"
                        : "a dispatch routine marked the IRP pending and returned another status",
                    device);
}

// Leaves MajorFunction and DeviceObject as they are; the flags, parameters and completion routine
// go, so the same routine cannot run twice.
void ClearLocation(PIO_STACK_LOCATION sp) {
    sp->MinorFunction = 0;
    sp->Flags = 0;
    sp->Control = 0;
    std::memset(&sp->Parameters, 0, sizeof(sp->Parameters));
    sp->FileObject = nullptr;
    sp->CompletionRoutine = nullptr;
    sp->Context = nullptr;
}

// The I/O manager's part once completion has passed the top stack location.
void FinishAtTop(PIRP irp, IrpHeader* h) {
    switch (h->kind) {
        case IrpKind::Driver:
            break;  // the allocator's to free
        case IrpKind::DeviceControl: {
            if (irp->Flags & IRP_BUFFERED_IO) {
                // NT_ERROR covers error severity only, so a warning status still delivers its
                // data. The copy is the smaller of what the driver reported and what the caller
                // provided: Information 100 with a 16-byte buffer copies 16.
                if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && h->outputBuffer) {
                    size_t n = std::min<ULONG_PTR>(irp->IoStatus.Information, h->outputLength);
                    std::memcpy(h->outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
                }
                if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
                irp->AssociatedIrp.SystemBuffer = nullptr;
            }
            if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
            PKEVENT event = irp->UserEvent;
            MarkFreed(irp, h);  // released when this completion lets go of its hold
            // Signalled last: a waiter may read the output and the status block, or let them go
            // out of scope, as soon as it wakes.
            if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
            break;
        }
        case IrpKind::System:
            // Nothing is freed here for this kind; the IRP stays listed until ReleaseIrp is called
            // for it.
            if (h->done) h->done(irp, h->doneContext);
            break;
    }
}

}  // namespace

// Lets IoDeleteDevice discount the IRP whose dispatch routine is doing the deleting. Devices
// nested deeper than kDispatchDepth are not found.
bool DispatchingOnThisThread(PDEVICE_OBJECT device) {
    for (int i = 0; i < std::min(tDispatchDepth, kDispatchDepth); ++i)
        if (tDispatching[i] == device) return true;
    return false;
}

// Plain pointer arithmetic with no check, so it is meaningful only for IRPs that came from
// AllocateIrp.
IrpHeader* HeaderOf(PIRP irp) { return reinterpret_cast<IrpHeader*>(reinterpret_cast<uint8_t*>(irp) - kHeaderSize); }

// Builds header and IRP in one pool block and returns the IRP with no hold on it. A stack size
// below 1 becomes 1; a failed pool allocation gives nullptr.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind, const Site& site) {
    if (stackSize < 1) stackSize = 1;
    const USHORT irpSize = static_cast<USHORT>(IoSizeOfIrp(stackSize));
    // Read before the scope below switches the current driver to none; otherwise the IRP would
    // have no owner for the leak check.
    PDRIVER_OBJECT owner = CurrentDriver();
    void* block;
    {
        DriverScope io(nullptr);  // the I/O manager's memory: IRP_LEAK, not pool, names a lost IRP
        block = ExAllocatePoolWithTag(NonPagedPoolNx, kHeaderSize + irpSize, kIrpTag, site);
    }
    if (block == nullptr) return nullptr;
    std::memset(block, 0, kHeaderSize);
    auto* h = new (block) IrpHeader{};
    h->magic = kMagic;
    h->kind = kind;
    h->owner = owner;
    h->file = site.file_name();
    h->line = site.line();
    auto* irp = reinterpret_cast<PIRP>(static_cast<uint8_t*>(block) + kHeaderSize);
    InitIrp(irp, irpSize, stackSize);
    IrpTable& table = IrpTable::Get();
    std::lock_guard lock(table.mutex);
    // Listed only once header and IRP are filled in, because leak checks read the header of
    // whatever they find in the table.
    table.live.insert(irp);
    return irp;
}

// Has to run before the IRP is sent, since completion may reach the top during the send. Only IRPs
// of kind System use the callback.
void SetIrpDone(PIRP irp, IrpDone done, void* context) {
    HeaderOf(irp)->done = done;
    HeaderOf(irp)->doneContext = context;
}

// Called from the done callback, this only marks the IRP, and the completion still running frees
// it when it drops its hold. With no hold outstanding the memory goes right away.
void ReleaseIrp(PIRP irp) { MarkFreed(irp, HeaderOf(irp)); }

size_t LiveIrpCount() {
    IrpTable& table = IrpTable::Get();
    std::lock_guard lock(table.mutex);
    return table.live.size();
}

// Returns the number of IRPs found whether or not it reports them. Descriptions are gathered under
// the mutex and reported after it is released.
size_t CheckIrpLeaks(PDRIVER_OBJECT driver, const Site& site, bool report) {
    std::vector<std::string> found;
    {
        IrpTable& table = IrpTable::Get();
        std::lock_guard lock(table.mutex);
        for (PIRP irp : table.live) {
            IrpHeader* h = HeaderOf(irp);
            // IRPs with no owner are blamed on whichever driver is being unloaded; the I/O
            // manager's own are left out.
            if (h->kind != IrpKind::System && (h->owner == driver || h->owner == nullptr))
                found.push_back(IrpTable::Describe(irp));
        }
    }
    if (report)
        for (const auto& f : found) ReportViolation(rule::kIrpLeak, site, f + " still allocated at driver unload");
    return found.size();
}

}  // namespace kvsim::io_detail

using namespace kvsim::io_detail;
namespace rule = kvsim::rule;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota, kvsim::Site kvSite) {
    IrqlAbove(DISPATCH_LEVEL, "IoAllocateIrp", kvSite);
    return AllocateIrp(StackSize, IrpKind::Driver, kvSite);
}

VOID IoFreeIrp(PIRP Irp, kvsim::Site kvSite) {
    IrpHeader* h = Acquire(Irp, "IoFreeIrp", kvSite, false);
    if (h == nullptr) return;
    if (h->kind != IrpKind::Driver) {
        // IoBuildDeviceIoControlRequest IRPs are completed, never freed, by their driver; the I/O
        // manager frees them (and its own IRPs) when completion reaches the top.
        kvsim::ReportViolation(rule::kFreeOfBuiltIrp, kvSite,
                               h->kind == IrpKind::DeviceControl
                                   ? "IoFreeIrp of an IRP built by IoBuildDeviceIoControlRequest (complete it instead)"
                                   : "IoFreeIrp of an IRP the I/O manager owns");
        Unhold(h);
        return;
    }
    // Refused, and the IRP stays allocated, because the lower driver still uses it. A completion
    // routine may free its IRP: the state is then Completing, and the memory waits for the hold of
    // the running completion.
    if (h->state.load() == IrpState::Sent) {
        kvsim::ReportViolation(rule::kIrpFreedWhileInUse, kvSite,
                               "IoFreeIrp of an IRP that a lower driver has not completed yet",
                               IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
        Unhold(h);
        return;
    }
    MarkFreed(Irp, h);
    Unhold(h);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus, kvsim::Site kvSite) {
    IrpHeader* h = Acquire(Irp, "IoReuseIrp", kvSite, false);
    if (h == nullptr) return;
    if (h->state.load() == IrpState::Sent) {
        kvsim::ReportViolation(rule::kIrpFreedWhileInUse, kvSite,
                               "IoReuseIrp of an IRP that a lower driver has not completed yet",
                               IoGetCurrentIrpStackLocation(Irp)->DeviceObject);
        Unhold(h);
        return;
    }
    // InitIrp zeroes the whole IRP, so the flags are carried across by hand.
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    ResetTracking(h, Irp->StackCount);
    Unhold(h);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize, kvsim::Site kvSite) {
    IrpHeader* h = Acquire(Irp, "IoInitializeIrp", kvSite, false);
    if (h == nullptr) return;
    // Both values are clamped to the block that exists. If it has room for 2 locations and the
    // caller asks for 5, the division yields 2. Size then records the smaller packet, so a later
    // call cannot grow it again.
    if (PacketSize > Irp->Size) PacketSize = Irp->Size;
    if (IoSizeOfIrp(StackSize) > PacketSize) StackSize = static_cast<CCHAR>((PacketSize - sizeof(IRP)) / sizeof(IO_STACK_LOCATION));
    InitIrp(Irp, PacketSize, StackSize);
    ResetTracking(h, Irp->StackCount);
    Unhold(h);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, kvsim::Site kvSite) {
    const bool verify = kvsim::Verifier::Enabled();
    if (verify) {
        IrqlAbove(DISPATCH_LEVEL, "IoCallDriver", kvSite);
        SpinLockHeldAcross("IoCallDriver", kvSite, DeviceObject);
        if (!CheckDevice(DeviceObject, "IoCallDriver", kvSite)) return STATUS_INVALID_PARAMETER;
    }
    IrpHeader* h = Acquire(Irp, "IoCallDriver", kvSite, false);
    if (h == nullptr) return STATUS_INVALID_PARAMETER;
    // An IRP with one location starts at 2; the first send takes it to 1 and a second send is
    // refused here. The IRP is not completed in that case and stays with the caller.
    if (Irp->CurrentLocation <= 1) {
        kvsim::ReportViolation(rule::kNoMoreStackLocations, kvSite,
                               "IoCallDriver with no stack location left for the next driver", DeviceObject);
        Unhold(h);
        return STATUS_INVALID_PARAMETER;
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    sp->DeviceObject = DeviceObject;
    h->lastDevice = DeviceObject;
    // Copied before the dispatch call: by the time it returns, the IRP may be completed, freed or
    // reused. From then on only the header is used, which the hold keeps in memory.
    const CHAR location = Irp->CurrentLocation;
    const uint32_t generation = h->generation.load();
    h->state.store(IrpState::Sent);
    EnterLocation(h, location, DeviceObject);
    if (verify) NoteIrpSent(DeviceObject, Irp);

    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    UCHAR major = sp->MajorFunction;
    NTSTATUS status;
    {
        DriverScope scope(driver);
        PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION ? driver->MajorFunction[major] : nullptr;
        // A driver without a routine for this major code still has to get the IRP completed, or
        // the sender would wait forever.
        if (dispatch == nullptr) {
            Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            IofCompleteRequest(Irp, IO_NO_INCREMENT, kvSite);
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (verify) {
            kvsim::IrqlGuard guard("dispatch routine", kvSite);
            DispatchingScope dispatching(DeviceObject);
            status = dispatch(DeviceObject, Irp);
        } else {
            status = dispatch(DeviceObject, Irp);
        }
    }
    // A changed generation means the location bits were cleared for a new use of the IRP, and this
    // return value says nothing about that one.
    if (verify && h->generation.load() == generation)
        NoteLocation(h, location, status == STATUS_PENDING ? kReturnedPending : kReturnedOther, DeviceObject, kvSite);
    Unhold(h);
    return status;
}

// Walks up from the current stack location, running the completion routines that apply, until one
// keeps the IRP or the top is passed. With two locations and the IRP at 1, the routine stored in 1
// runs for the device at 2, then the routine stored in 2 runs with no device. If a routine keeps
// the IRP, a later call resumes at the location above, so no location is passed twice.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost, kvsim::Site kvSite) {
    const bool verify = kvsim::Verifier::Enabled();
    IrpHeader* h = Acquire(Irp, "IoCompleteRequest", kvSite, true);
    if (h == nullptr) return;
    PDEVICE_OBJECT completer =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : h->lastDevice;
    if (verify) {
        IrqlAbove(DISPATCH_LEVEL, "IoCompleteRequest", kvSite);
        SpinLockHeldAcross("IoCompleteRequest", kvSite, completer);
        IrpState state = h->state.load();
        // Held is allowed: the driver kept the IRP from its completion routine and now completes
        // it again. A finished walk leaves CurrentLocation above StackCount, which also gives away
        // a second completion.
        if (state == IrpState::Completed || state == IrpState::Completing || Irp->CurrentLocation > Irp->StackCount) {
            kvsim::ReportViolation(rule::kIrpCompletedTwice, kvSite, "IoCompleteRequest of an IRP already completed",
                                   completer);
            Unhold(h);
            return;
        }
        if (Irp->CancelRoutine != nullptr) {
            kvsim::ReportViolation(rule::kIrpCompletedWithCancelRoutine, kvSite,
                                   "IoCompleteRequest of an IRP whose cancel routine is still set", completer);
            // Cleared so that a later IoCancelIrp cannot call into a driver that is done with the
            // IRP.
            IoSetCancelRoutine(Irp, nullptr);
        }
        if (Irp->IoStatus.Status == STATUS_PENDING)
            kvsim::ReportViolation(rule::kIrpCompletedWithPending, kvSite,
                                   "IoCompleteRequest with IoStatus.Status STATUS_PENDING", completer);
        NoteIrpCompleted(completer, Irp, Irp->IoStatus.Status);
    }
    const uint32_t generation = h->generation.load();
    h->state.store(IrpState::Completing);

    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    for (; Irp->CurrentLocation <= Irp->StackCount + 1; ++sp, IoSkipCurrentIrpStackLocation(Irp)) {
        const CHAR location = static_cast<CHAR>(Irp->CurrentLocation - 1);
        const UCHAR control = sp->Control;
        // Done before the completion routine runs, since that routine may free the IRP. It may
        // also release a device whose deletion was waiting for this IRP.
        PassLocation(h, location);
        Irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        if (verify) NoteLocation(h, location, Irp->PendingReturned ? kDoneMarked : kDoneUnmarked, sp->DeviceObject, kvSite);
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        const NTSTATUS status = Irp->IoStatus.Status;
        // The three flags are independent: with SL_INVOKE_ON_CANCEL a cancelled IRP reaches the
        // routine whatever its status.
        const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        ClearLocation(sp);
        if (!invoke) {
            // With no routine to do it, the pending mark is carried up to the next location here.
            // A routine that does run has to call IoMarkIrpPending itself. Past the top there is
            // no location to mark.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
            continue;
        }
        // The routine belongs to the driver one location up. At the top that is the allocator,
        // which has no location of its own and gets a null device; its code runs under h->owner.
        PDEVICE_OBJECT device =
            Irp->CurrentLocation == Irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        NTSTATUS result;
        {
            DriverScope scope(device ? device->DriverObject : h->owner);
            if (verify) {
                kvsim::IrqlGuard guard("completion routine", kvSite);
                result = routine(device, Irp, context);
            } else {
                result = routine(device, Irp, context);
            }
        }
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            // The IRP stays with the driver that set this routine; it may complete it again
            // later, reuse it or free it.
            IrpState expected = IrpState::Completing;
            // The routine may already have sent the IRP on or started a new completion. The
            // exchange changes the state only if it is still Completing, so a newer Sent or
            // Completed is not overwritten.
            if (h->generation.load() == generation) h->state.compare_exchange_strong(expected, IrpState::Held);
            Unhold(h);
            return;
        }
        // Bit 0 means the IRP was freed, another generation means it was reused. Either way the
        // walk must stop before touching the IRP again.
        if ((h->holds.load() & 1) || h->generation.load() != generation) {
            kvsim::ReportViolation(rule::kIrpFreedWhileInUse, kvSite,
                                   "a completion routine freed or reused the IRP without returning "
                                   "STATUS_MORE_PROCESSING_REQUIRED",
                                   device);
            Unhold(h);
            return;
        }
    }
    h->state.store(IrpState::Completed);
    // For a built device control IRP completed inside its dispatch routine, IofCallDriver and this
    // call hold 2 each; freeing makes 5, the Unhold below leaves 3, and IofCallDriver's Unhold
    // frees the block.
    FinishAtTop(Irp, h);
    Unhold(h);
}

// Returns TRUE only if a cancel routine was run. Without one, the Cancel flag stays set for the
// driver to find. The hold keeps the block in memory while the routine completes the IRP.
BOOLEAN IoCancelIrp(PIRP Irp, kvsim::Site kvSite) {
    IrqlAbove(DISPATCH_LEVEL, "IoCancelIrp", kvSite);
    IrpHeader* h = Acquire(Irp, "IoCancelIrp", kvSite, false);
    if (h == nullptr) return FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql, kvSite);
    Irp->Cancel = TRUE;
    // Taking the routine out as it is read means that only one of cancellation and the driver gets
    // it.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql, kvSite);
        Unhold(h);
        return FALSE;
    }
    // The cancel routine is entered with the cancel spin lock held and must release it with this
    // IRQL.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    {
        DriverScope scope(device ? device->DriverObject : nullptr);
        routine(device, Irp);  // releases the cancel spin lock
    }
    Unhold(h);
    return TRUE;
}

// One lock serves the whole machine. The IRQL stored in *Irql has to be given back to
// IoReleaseCancelSpinLock.
VOID IoAcquireCancelSpinLock(PKIRQL Irql, kvsim::Site kvSite) {
    *Irql = KeAcquireSpinLockRaiseToDpc(&IrpTable::Get().cancelLock, kvSite);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql, kvsim::Site kvSite) { KeReleaseSpinLock(&IrpTable::Get().cancelLock, Irql, kvSite); }

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel,
                                  kvsim::Site kvSite) {
    if (!CheckDevice(DeviceObject, "IoSetCompletionRoutineEx", kvSite)) return STATUS_INVALID_PARAMETER;
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

// Builds an IRP whose top location is already filled for DeviceObject, so the caller only sends
// it. FinishAtTop later copies the output, fills the status block, signals the event and frees the
// IRP; the caller's buffers must stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   kvsim::Site kvSite) {
    IrqlAbove(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", kvSite);
    if (!CheckDevice(DeviceObject, "IoBuildDeviceIoControlRequest", kvSite)) return nullptr;
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::DeviceControl, kvSite);
    if (irp == nullptr) return nullptr;
    IrpHeader* h = HeaderOf(irp);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
        case METHOD_BUFFERED:
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT: {
            // Buffered input (and, for METHOD_BUFFERED, output) in one system buffer. The
            // simulated kernel has no MDLs: direct output goes through UserBuffer.
            const bool buffered = METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_BUFFERED;
            // Buffered input and output share one buffer: 8 bytes in and 64 out allocate 64. The
            // direct methods need room for the input alone. A size of 0 leaves SystemBuffer null
            // and the flags clear, so completion has nothing to copy or free.
            ULONG size = buffered ? std::max(InputBufferLength, OutputBufferLength) : InputBufferLength;
            if (size != 0) {
                void* system;
                {
                    DriverScope io(nullptr);  // freed by the I/O manager at completion
                    system = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSystemBufferTag, kvSite);
                }
                if (system == nullptr) {
                    ReleaseIrp(irp);
                    return nullptr;
                }
                // Filled before the input goes in, so the bytes past it show a fixed pattern
                // instead of old pool contents: 56 of them for 8 in and 64 out.
                std::memset(system, kvsim::usermode::kSystemBufferPoison, size);
                if (InputBuffer && InputBufferLength) std::memcpy(system, InputBuffer, InputBufferLength);
                irp->AssociatedIrp.SystemBuffer = system;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                if (buffered && OutputBuffer && OutputBufferLength) irp->Flags |= IRP_INPUT_OPERATION;
            }
            if (buffered) {
                // Kept in the header because UserBuffer is null for buffered requests; completion
                // copies from the system buffer to here.
                h->outputBuffer = OutputBuffer;
                h->outputLength = OutputBufferLength;
            }
            irp->UserBuffer = buffered ? nullptr : OutputBuffer;
            break;
        }
        default:  // METHOD_NEITHER
            // The driver gets the caller's own pointers; nothing is copied in either direction.
            sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
            irp->UserBuffer = OutputBuffer;
            break;
    }
    irp->RequestorMode = KernelMode;
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

// A fixed 16384, independent of the real stack of the calling thread.
ULONG_PTR IoGetRemainingStackSize(VOID) { return 16 * 1024; }

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, kvsim::Site kvSite) {
    return IofCallDriver(DeviceObject, Irp, kvSite);
}

// Does nothing: power IRPs are not queued here, so there is no next one to start.
VOID PoStartNextPowerIrp(PIRP Irp) { (void)Irp; }
