#include "core/settings_store.h"

SettingsStore* DriverSettings = nullptr;

namespace {

// PASSIVE_LEVEL. Holds the store's mutex for one scope.
class StoreLock {
public:
    // The wait has no timeout, so the constructor returns only once this thread owns the mutex.
    explicit StoreLock(SettingsStore* Store) : store(Store) {
        KeWaitForSingleObject(&store->Lock, Executive, KernelMode, FALSE, nullptr);
    }
    // Runs after a return expression is evaluated, so a value returned from the store is still
    // read under the mutex.
    ~StoreLock() { KeReleaseMutex(&store->Lock, FALSE); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    SettingsStore* store;
};

// Compares switches as on or off: 1 and 5 agree, 0 and 5 do not.
BOOLEAN BothZeroOrBothSet(LONG A, LONG B) { return (A == 0) == (B == 0); }

// Bit KVMD_RESULT_IMMEDIATE_CHANGED: an immediate field compared by its class differs.
BOOLEAN ImmediateFieldsDiffer(const SettingsRecord& A, const SettingsRecord& R) {
    if (!BothZeroOrBothSet(A.ImmediateSwitch1, R.ImmediateSwitch1)) return TRUE;
    if (!BothZeroOrBothSet(A.ImmediateSwitch2, R.ImmediateSwitch2)) return TRUE;
    if (A.ImmediateLevel != R.ImmediateLevel) return TRUE;
    if (!BothZeroOrBothSet(A.GuardEnabled1, R.GuardEnabled1)) return TRUE;
    // A guard that is on in one record only has already returned TRUE, so here both are on. With
    // both off the values are ignored: 3 against 7 counts as no difference.
    if (R.GuardEnabled1 != 0 && A.GuardedValue1 != R.GuardedValue1) return TRUE;
    if (!BothZeroOrBothSet(A.GuardEnabled2, R.GuardEnabled2)) return TRUE;
    if (R.GuardEnabled2 != 0 && A.GuardedValue2 != R.GuardedValue2) return TRUE;
    return FALSE;
}

// Bit KVMD_RESULT_START_TIME_CHANGED: a start-time field differs by value.
BOOLEAN StartTimeFieldsDiffer(const SettingsRecord& A, const SettingsRecord& R) {
    return A.MidiInLite != R.MidiInLite || A.StartTimeLevel != R.StartTimeLevel || A.StartTimeSpare != R.StartTimeSpare;
}

}  // namespace

_IRQL_requires_max_(PASSIVE_LEVEL)
SettingsStore* CreateSettingsStore() {
    PAGED_CODE();
    auto* store = static_cast<SettingsStore*>(ExAllocatePool(NonPagedPoolNx, sizeof(SettingsStore)));
    if (store == nullptr) return nullptr;
    RtlZeroMemory(store, sizeof(*store));
    KeInitializeMutex(&store->Lock, 0);
    ResetToDefaults(store);
    return store;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID FreeSettingsStore(SettingsStore* Store) {
    PAGED_CODE();
    // Null is accepted because unloading also follows a failed creation. The mutex is not taken,
    // so no other thread may still be using the store.
    if (Store != nullptr) ExFreePoolWithTag(Store, 0);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID ResetToDefaults(SettingsStore* Store) {
    PAGED_CODE();
    InitDefaultSettings(&Store->Active);
    InitDefaultSettings(&Store->Requested);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID LoadAtStart(SettingsStore* Store) {
    PAGED_CODE();
    StoreLock lock(Store);
    SettingsRecord loaded;
    InitDefaultSettings(&loaded);
    ReadMidiInLite(&loaded);
    // Replaces the records for all units: a start in one drops whatever a client had requested,
    // except a MidiInLite that reached the registry.
    Store->Active = loaded;
    Store->Requested = loaded;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID GetRequested(SettingsStore* Store, SettingsRecord* Record) {
    PAGED_CODE();
    StoreLock lock(Store);
    *Record = Store->Requested;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
SettingsChangeFlags ApplyRequested(SettingsStore* Store, const SettingsRecord* Record) {
    PAGED_CODE();
    StoreLock lock(Store);
    Store->Requested = *Record;
    // The immediate fields take effect at once; the start-time ones wait for the next start.
    RtlCopyMemory(&Store->Active, &Store->Requested, KVMD_START_TIME_FIELDS_OFFSET);
    SettingsChangeFlags flags = 0;
    if (ImmediateFieldsDiffer(Store->Active, Store->Requested)) flags |= KVMD_RESULT_IMMEDIATE_CHANGED;
    if (StartTimeFieldsDiffer(Store->Active, Store->Requested)) flags |= KVMD_RESULT_START_TIME_CHANGED;
    // A failed write leaves the registry as it was; the request still succeeds.
    WriteMidiInLite(&Store->Requested);
    return flags;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
VOID SaveRequested(SettingsStore* Store) {
    PAGED_CODE();
    StoreLock lock(Store);
    WriteMidiInLite(&Store->Requested);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN ActiveMidiInLite(SettingsStore* Store) {
    PAGED_CODE();
    StoreLock lock(Store);
    return Store->Active.MidiInLite != 0;
}
