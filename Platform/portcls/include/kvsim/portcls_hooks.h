// Test hooks of the simulated port-class framework, for the orders a real framework may take
// that its usual behaviour (answering every create at once) never shows.
#pragma once

#include <wdm.h>

namespace kvsim::portcls {

// The next create that PcDispatchIrp receives for an adapter device is marked pending and held
// instead of being answered: PcDispatchIrp returns STATUS_PENDING. Boot drops a hold that was
// not used. The opener waits in its create, so a test opens on a thread of its own.
void HoldNextCreate();
// Blocks until the create asked for by HoldNextCreate is held.
void WaitForHeldCreate();
// Completes the held create from the calling thread (PASSIVE_LEVEL): with STATUS_SUCCESS as
// the framework answers it at once (the filter or pin is created, or the create fails as it
// would have), with a failure status without creating anything.
void CompleteHeldCreate(NTSTATUS status);

}  // namespace kvsim::portcls
