// The driver's one way to hold a spin lock: a SpinLockGuard holds it for its scope, and a
// SpinLockDrop inside that scope lets it go for a call that must not run under it (IoCallDriver,
// IoCancelIrp, a wait, ExSetTimerResolution) and takes it back when the drop's scope ends. So
// every acquisition is paired with its release by the compiler, on every return path, and a
// routine handed a held guard may drop and retake its lock without anyone tracking whether it
// is held: it is held exactly while the guard lives and no drop of it does.
//
// Each acquisition is KeAcquireSpinLockRaiseToDpc and each release KeReleaseSpinLock to the
// level that acquisition returned, as written out by hand.
#pragma once

#include <wdm.h>

class SpinLockGuard final {
public:
    // <= DISPATCH_LEVEL. Takes Lock, raising to DISPATCH_LEVEL.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    explicit SpinLockGuard(PKSPIN_LOCK Lock)
        : lock(Lock), oldIrql(KeAcquireSpinLockRaiseToDpc(Lock)) {}
    // DISPATCH_LEVEL, lock held: releases it to the level it was taken at.
    ~SpinLockGuard() { KeReleaseSpinLock(lock, oldIrql); }

    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    friend class SpinLockDrop;

    PKSPIN_LOCK lock;
    KIRQL oldIrql;  // what the acquisition returned; the release restores it
};

class SpinLockDrop final {
public:
    // DISPATCH_LEVEL, Guard's lock held: releases it to the level Guard took it at.
    explicit SpinLockDrop(SpinLockGuard& Guard) : guard(Guard) {
        KeReleaseSpinLock(guard.lock, guard.oldIrql);
    }
    // Back at the level Guard took the lock at: takes it again, so Guard holds it once more.
    ~SpinLockDrop() { guard.oldIrql = KeAcquireSpinLockRaiseToDpc(guard.lock); }

    SpinLockDrop(const SpinLockDrop&) = delete;
    SpinLockDrop& operator=(const SpinLockDrop&) = delete;

private:
    SpinLockGuard& guard;
};
