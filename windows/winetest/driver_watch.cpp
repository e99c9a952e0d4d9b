// See driver_watch.h. The tables are small: the driver holds a handful of blocks while loaded
// and a few dozen more while a unit runs; an entry that does not fit is reported
// ("watch_overflow") and fails the run.
#include "driver_watch.h"

#include <ntimage.h>

#include "fixture_report.h"
#include "spin_hold.h"

// Counts what a driver takes and gives back by putting wrappers between its import table and the
// kernel. WatchDriver saves the address an import entry held and puts a wrapper there; from then
// on the driver's call enters the wrapper, which takes WatchLock, calls the saved routine, changes
// a count and reports it. Pool blocks and registry keys are kept by value in fixed tables, so a
// free or close can be matched to what was taken; devices, links and threads are just counted.
// WatchDriver must run before the driver's own code, since what is taken earlier goes unseen.
extern "C" NTSYSAPI IMAGE_NT_HEADERS* NTAPI RtlImageNtHeader(PVOID Base);

namespace {

// Limits what is live at one time, not what is taken over a run: Forget empties a slot and
// Remember uses it again.
constexpr ULONG kMaxBlocks = 512;
constexpr ULONG kMaxKeys = 16;

// What the driver holds; guarded by WatchLock.
PVOID LiveBlocks[kMaxBlocks];
HANDLE LiveKeys[kMaxKeys];
// Goes up only for a block that found a slot and down only for one found there, so it equals the
// number of filled slots in LiveBlocks. KeysLive follows LiveKeys in the same way.
LONGLONG PoolLive = 0;
LONGLONG KeysLive = 0;
LONGLONG DevicesLive = 0;
LONGLONG LinksLive = 0;
LONGLONG ThreadsStarted = 0;
LONGLONG ThreadsLive = 0;
LONGLONG DriverKeyOpens = 0;
// A spin lock, not a kernel mutex: Wine 8.0 can leave a thread waiting for a free mutex that
// another thread keeps taking and giving back (the unit run's request thread and the driver's
// worker do so); Wine runs kernel code at no real IRQL, so the wrapped routines may wait here.
KSPIN_LOCK WatchLock;

// The kernel's routines as the driver's import table held them before the watch.
decltype(&ExAllocatePool) KernelAllocatePool;
decltype(&ExAllocatePoolWithTag) KernelAllocatePoolWithTag;
decltype(&ExFreePool) KernelFreePool;
decltype(&ExFreePoolWithTag) KernelFreePoolWithTag;
decltype(&ZwOpenKey) KernelOpenKey;
decltype(&ZwCreateKey) KernelCreateKey;
decltype(&ZwClose) KernelClose;
decltype(&IoCreateDevice) KernelCreateDevice;
decltype(&IoDeleteDevice) KernelDeleteDevice;
decltype(&IoCreateUnprotectedSymbolicLink) KernelCreateLink;
decltype(&IoDeleteSymbolicLink) KernelDeleteLink;
decltype(&PsCreateSystemThread) KernelCreateThread;

class WatchHold : public SpinHold {
public:
    WatchHold() : SpinHold(&WatchLock) {}
};

// Puts Value into the first free slot of Table; FALSE when the table is full.
template <typename T, ULONG N>
BOOLEAN Remember(T (&Table)[N], T Value) {
    // Null marks a free slot, so the zero-filled tables need no setup. On a full table the value
    // is not kept: a block's later free is then reported as "foreign_free", and a key's later
    // close passes uncounted.
    for (T& slot : Table) {
        if (slot == nullptr) {
            slot = Value;
            return TRUE;
        }
    }
    ReportText("watch_overflow", "1");
    return FALSE;
}

// Clears Value's slot in Table; FALSE when it is not there.
template <typename T, ULONG N>
BOOLEAN Forget(T (&Table)[N], T Value) {
    for (T& slot : Table) {
        // Without the null test, a null Value would match the first empty slot and lower a count
        // for something never taken.
        if (slot == Value && Value != nullptr) {
            slot = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}

VOID AllocatedLocked(PVOID Block) {
    if (Block == nullptr) return;
    if (Remember(LiveBlocks, Block)) ReportNumber("pool_live", ++PoolLive);
}

// Called before the block goes back to the kernel, within the same hold of the lock, so another
// thread's allocation cannot be given this address while the old entry still stands. A null Block
// is not found and is reported as foreign.
VOID FreeingLocked(PVOID Block) {
    if (Forget(LiveBlocks, Block)) {
        ReportNumber("pool_live", --PoolLive);
    } else {
        ReportText("foreign_free", "1");  // a block the driver did not get while watched
    }
}

PVOID NTAPI WatchedAllocatePool(POOL_TYPE Type, SIZE_T Bytes) {
    WatchHold hold;
    PVOID block = KernelAllocatePool(Type, Bytes);
    AllocatedLocked(block);
    return block;
}

PVOID NTAPI WatchedAllocatePoolWithTag(POOL_TYPE Type, SIZE_T Bytes, ULONG Tag) {
    WatchHold hold;
    PVOID block = KernelAllocatePoolWithTag(Type, Bytes, Tag);
    AllocatedLocked(block);
    return block;
}

VOID NTAPI WatchedFreePool(PVOID Block) {
    WatchHold hold;
    FreeingLocked(Block);
    KernelFreePool(Block);
}

VOID NTAPI WatchedFreePoolWithTag(PVOID Block, ULONG Tag) {
    WatchHold hold;
    FreeingLocked(Block);
    KernelFreePoolWithTag(Block, Tag);
}

// The attempt is counted before Status is looked at, so a failed open raises "driver_key_opens"
// but not "keys_live". Key is read only after a success, when it holds a real handle.
VOID KeyOpenedLocked(NTSTATUS Status, HANDLE Key) {
    ReportNumber("driver_key_opens", ++DriverKeyOpens);
    if (NT_SUCCESS(Status) && Remember(LiveKeys, Key)) ReportNumber("keys_live", ++KeysLive);
}

NTSTATUS NTAPI WatchedOpenKey(PHANDLE Key, ACCESS_MASK Access, POBJECT_ATTRIBUTES Attributes) {
    WatchHold hold;
    const NTSTATUS status = KernelOpenKey(Key, Access, Attributes);
    KeyOpenedLocked(status, *Key);
    return status;
}

NTSTATUS NTAPI WatchedCreateKey(PHANDLE Key, ACCESS_MASK Access, POBJECT_ATTRIBUTES Attributes, ULONG TitleIndex,
                                PUNICODE_STRING Class, ULONG Options, PULONG Disposition) {
    WatchHold hold;
    const NTSTATUS status = KernelCreateKey(Key, Access, Attributes, TitleIndex, Class, Options, Disposition);
    KeyOpenedLocked(status, *Key);
    return status;
}

NTSTATUS NTAPI WatchedClose(HANDLE Handle) {
    WatchHold hold;
    // ZwClose also takes handles that are not registry keys, such as a thread's; those are not in
    // LiveKeys and go on to the kernel without changing the count.
    if (Forget(LiveKeys, Handle)) ReportNumber("keys_live", --KeysLive);
    return KernelClose(Handle);
}

NTSTATUS NTAPI WatchedCreateDevice(PDRIVER_OBJECT Driver, ULONG ExtensionSize, PUNICODE_STRING Name, DEVICE_TYPE Type,
                                   ULONG Characteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* Device) {
    WatchHold hold;
    const NTSTATUS status = KernelCreateDevice(Driver, ExtensionSize, Name, Type, Characteristics, Exclusive, Device);
    if (NT_SUCCESS(status)) ReportNumber("devices_live", ++DevicesLive);
    return status;
}

VOID NTAPI WatchedDeleteDevice(PDEVICE_OBJECT Device) {
    WatchHold hold;
    // The kernel's routine returns no status to test, so the count falls with the call itself.
    ReportNumber("devices_live", --DevicesLive);
    KernelDeleteDevice(Device);
}

NTSTATUS NTAPI WatchedCreateLink(PUNICODE_STRING Link, PUNICODE_STRING Target) {
    WatchHold hold;
    const NTSTATUS status = KernelCreateLink(Link, Target);
    if (NT_SUCCESS(status)) ReportNumber("links_live", ++LinksLive);
    return status;
}

NTSTATUS NTAPI WatchedDeleteLink(PUNICODE_STRING Link) {
    WatchHold hold;
    const NTSTATUS status = KernelDeleteLink(Link);
    if (NT_SUCCESS(status)) ReportNumber("links_live", --LinksLive);
    return status;
}

// A driver thread runs its start routine inside this one, which counts it out when it leaves.
struct ThreadStart {
    PKSTART_ROUTINE Start;
    PVOID Context;
};

// Takes over the ThreadStart block: both members are copied out and the block is freed before the
// routine runs. The lock is taken only after the routine returns; held around it, it would block
// the driver's other watched calls for the thread's whole life.
VOID NTAPI WatchedThreadMain(PVOID Argument) {
    auto* start = static_cast<ThreadStart*>(Argument);
    const PKSTART_ROUTINE routine = start->Start;
    PVOID context = start->Context;
    ExFreePoolWithTag(start, 0);
    routine(context);
    WatchHold hold;
    ReportNumber("threads_live", --ThreadsLive);
}

NTSTATUS NTAPI WatchedCreateThread(PHANDLE Thread, ULONG Access, POBJECT_ATTRIBUTES Attributes, HANDLE Process,
                                   PCLIENT_ID Client, PKSTART_ROUTINE Start, PVOID Context) {
    // The fixture's own call does not pass through the driver's import table, so this block does
    // not show in "pool_live".
    auto* start = static_cast<ThreadStart*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ThreadStart), 0x4B765468u));
    if (start == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    start->Start = Start;
    start->Context = Context;
    // Held from before the thread exists until it is counted. A routine that ends at once must
    // wait for the lock in WatchedThreadMain, so "threads_live" goes 0, 1, 0 and not 0, -1, 0.
    WatchHold hold;
    const NTSTATUS status = KernelCreateThread(Thread, Access, Attributes, Process, Client, WatchedThreadMain, start);
    if (NT_SUCCESS(status)) {
        ReportNumber("threads_started", ++ThreadsStarted);
        ReportNumber("threads_live", ++ThreadsLive);
    } else {
        // No thread was started that could free the block, so it is freed here; after a success it
        // belongs to the thread.
        ExFreePoolWithTag(start, 0);
    }
    return status;
}

// The casts drop the types, so the compiler does not compare a wrapper with its routine:
// parameters, result and calling convention must be kept equal by hand. Passing the pointer's
// address lets WatchDriver fill it without knowing its type.
#define KV_WATCH(name, wrapper, kernel) {name, reinterpret_cast<PVOID>(wrapper), reinterpret_cast<PVOID*>(&kernel)}
const WatchedRoutine Routines[] = {
    KV_WATCH("ExAllocatePool", WatchedAllocatePool, KernelAllocatePool),
    KV_WATCH("ExAllocatePoolWithTag", WatchedAllocatePoolWithTag, KernelAllocatePoolWithTag),
    KV_WATCH("ExFreePool", WatchedFreePool, KernelFreePool),
    KV_WATCH("ExFreePoolWithTag", WatchedFreePoolWithTag, KernelFreePoolWithTag),
    KV_WATCH("ZwOpenKey", WatchedOpenKey, KernelOpenKey),
    KV_WATCH("ZwCreateKey", WatchedCreateKey, KernelCreateKey),
    KV_WATCH("ZwClose", WatchedClose, KernelClose),
    KV_WATCH("IoCreateDevice", WatchedCreateDevice, KernelCreateDevice),
    KV_WATCH("IoDeleteDevice", WatchedDeleteDevice, KernelDeleteDevice),
    KV_WATCH("IoCreateUnprotectedSymbolicLink", WatchedCreateLink, KernelCreateLink),
    KV_WATCH("IoDeleteSymbolicLink", WatchedDeleteLink, KernelDeleteLink),
    KV_WATCH("PsCreateSystemThread", WatchedCreateThread, KernelCreateThread),
};
#undef KV_WATCH

}  // namespace

VOID ReadWatchCounts(WatchCounts* Counts) {
    WatchHold hold;
    Counts->PoolLive = PoolLive;
    Counts->KeysLive = KeysLive;
    Counts->DevicesLive = DevicesLive;
    Counts->LinksLive = LinksLive;
    Counts->ThreadsStarted = ThreadsStarted;
    Counts->ThreadsLive = ThreadsLive;
}

BOOLEAN WatchDriver(PVOID ImageBase, const WatchedRoutine* Extra, ULONG ExtraCount) {
    // The lock must be ready before the first entry is replaced. The zeros are reported before the
    // image is examined, so these facts are set even when a later step returns FALSE.
    KeInitializeSpinLock(&WatchLock);
    ReportNumber("pool_live", 0);
    ReportNumber("keys_live", 0);
    ReportNumber("devices_live", 0);
    ReportNumber("links_live", 0);
    ReportNumber("threads_started", 0);
    ReportNumber("threads_live", 0);
    ReportNumber("driver_key_opens", 0);
    IMAGE_NT_HEADERS* headers = ImageBase != nullptr ? RtlImageNtHeader(ImageBase) : nullptr;
    if (headers == nullptr) return FALSE;
    const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return FALSE;
    auto* base = static_cast<PUCHAR>(ImageBase);
    BOOLEAN found = FALSE;
    for (auto* module = reinterpret_cast<PIMAGE_IMPORT_DESCRIPTOR>(base + imports.VirtualAddress); module->Name != 0;
         ++module) {
        if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "ntoskrnl.exe") != 0) continue;
        found = TRUE;
        // Two parallel arrays: the loader put the addresses into the second and left the names
        // reachable through the first, so both pointers must step together.
        auto* names = reinterpret_cast<PIMAGE_THUNK_DATA64>(base + module->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<PIMAGE_THUNK_DATA64>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            if (names->u1.Ordinal & IMAGE_ORDINAL_FLAG64) continue;
            auto* byName = reinterpret_cast<PIMAGE_IMPORT_BY_NAME>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            // The index runs over both tables as if they were one: with the 12 rows of Routines, i
            // = 12 is Extra[0]. The search goes on after a match, so an Extra row that repeats a
            // name from Routines would wrap the built-in wrapper.
            for (ULONG i = 0; i < ARRAYSIZE(Routines) + ExtraCount; ++i) {
                const WatchedRoutine& routine = i < ARRAYSIZE(Routines) ? Routines[i] : Extra[i - ARRAYSIZE(Routines)];
                if (strcmp(name, routine.Name) != 0) continue;
                *routine.Kernel = reinterpret_cast<PVOID>(addresses->u1.Function);
                // Must follow the save above, or the wrapper would find its own address in its
                // kernel pointer and call itself. For the same reason an image may be routed only
                // once.
                addresses->u1.Function = reinterpret_cast<ULONGLONG>(routine.Wrapper);
                ReportAppend("watched", routine.Name);
            }
        }
    }
    return found;
}
