// The unit's request for a 1 ms clock while any MIDI stream, capture or render, is open on it.
// TimerResolutionUsers counts the open streams under TimerResolutionLock; the request itself
// (ExSetTimerResolution, a PASSIVE_LEVEL routine) is made after the lock is released, by one
// caller at a time, which keeps going until the request matches the count, so two streams
// opening and closing at once can never leave the request out of step with the count.
#pragma once

#include <wdm.h>

struct DeviceContext;

// PASSIVE_LEVEL, a stream opens: one more user; the first requests 1 ms.
VOID AddTimerResolutionUser(DeviceContext* Device);
// PASSIVE_LEVEL, a stream closes: one user less (never below 0); the last withdraws the request.
VOID RemoveTimerResolutionUser(DeviceContext* Device);
