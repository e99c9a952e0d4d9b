// Service groups: a group passes each request for service to all its members, at once or
// after a delay on a timer.
#include "pc_internal.h"

namespace kvsim::portcls_detail {
namespace {

// The fixed bound lets RequestService keep its snapshot on the stack instead of allocating; a
// ninth member is refused.
constexpr ULONG kMaxMembers = 8;

// Entries 0 to count_ - 1 of members_ are valid, and each holds one reference. lock_ guards the
// array and the count.
class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&dpc_, DelayedDpc, this);
        KeInitializeTimer(&timer_);
    }
    // The timer goes first so that it cannot queue the DPC again, then a queued DPC is removed,
    // and only then are the member references dropped.
    ~CServiceGroup() override {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        for (ULONG i = 0; i < count_; ++i) members_[i]->Release();
    }
    IMP_IServiceGroup;

private:
    static KDEFERRED_ROUTINE DelayedDpc;

    KSPIN_LOCK lock_;
    PSERVICESINK members_[kMaxMembers] = {};
    ULONG count_ = 0;
    KDPC dpc_;
    KTIMER timer_;
};

STDMETHODIMP_(NTSTATUS) CServiceGroup::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // A group also answers as a service sink, so it can itself be a member of another group.
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IServiceSink) ||
        IsEqualGUIDAligned(iid, IID_IServiceGroup)) {
        *object = PVOID(static_cast<IServiceGroup*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Members are called without the group's lock: a snapshot with a reference each.
STDMETHODIMP_(void) CServiceGroup::RequestService() {
    PSERVICESINK snapshot[kMaxMembers];
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (; n < count_; ++n) {
        snapshot[n] = members_[n];
        // The reference keeps a sink alive if RemoveMember drops it after the unlock; such a sink
        // may still get this one call.
        snapshot[n]->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
    // With the spin lock released, a member may call AddMember or RemoveMember from its handler
    // without deadlocking.
    for (ULONG i = 0; i < n; ++i) {
        snapshot[i]->RequestService();
        snapshot[i]->Release();
    }
}

STDMETHODIMP_(NTSTATUS) CServiceGroup::AddMember(PSERVICESINK sink) {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (count_ == kMaxMembers) {
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Duplicates are not checked: a sink added twice is called twice per request and needs two
    // removals.
    sink->AddRef();
    members_[count_++] = sink;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CServiceGroup::RemoveMember(PSERVICESINK sink) {
    PSERVICESINK removed = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    for (ULONG i = 0; i < count_; ++i) {
        if (members_[i] != sink) continue;
        removed = members_[i];
        // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
        members_[i] = members_[--count_];
        members_[count_] = nullptr;
        break;
    }
    KeReleaseSpinLock(&lock_, irql);
    // Released after the unlock, because a final release runs the sink's destructor.
    if (removed != nullptr) removed->Release();
}

STDMETHODIMP_(void) CServiceGroup::SupportDelayedService() {}

STDMETHODIMP_(void) CServiceGroup::RequestDelayedService(ULONGLONG delay) {
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: a delay of 10000 fires after 1 ms. Setting
    // a pending timer again replaces its due time, so requests do not add up.
    due.QuadPart = -LONGLONG(delay);
    KeSetTimer(&timer_, due, &dpc_);
}

STDMETHODIMP_(void) CServiceGroup::CancelDelayedService() { KeCancelTimer(&timer_); }

// Timer DPCs run at DISPATCH_LEVEL, so members must accept RequestService at that level.
VOID CServiceGroup::DelayedDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<CServiceGroup*>(context)->RequestService();
}

}  // namespace
}  // namespace kvsim::portcls_detail

using namespace kvsim::portcls_detail;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (OutServiceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    auto* group = new (NonPagedPoolNx, kTagServiceGroup) CServiceGroup(OuterUnknown);
    if (group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = group;
    group->AddRef();
    return STATUS_SUCCESS;
}
