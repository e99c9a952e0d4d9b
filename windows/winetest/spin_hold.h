// A spin lock held for a scope, for the Wine runs' fixtures (which take spin locks where a
// driver would take a mutex: see driver_watch.cpp).
#pragma once

#include <wdm.h>

class SpinHold {
public:
    explicit SpinHold(PKSPIN_LOCK Lock) : lock(Lock) { KeAcquireSpinLock(lock, &irql); }
    ~SpinHold() { KeReleaseSpinLock(lock, irql); }
    SpinHold(const SpinHold&) = delete;
    SpinHold& operator=(const SpinHold&) = delete;

private:
    PKSPIN_LOCK lock;
    KIRQL irql;
};
