// Sleep's link to the kernel's virtual clock: with a machine booted, sleeping advances it, so
// timers due in the meantime fire as they would while the program waits.
#include "kvsim/machine.h"
#include "user_state.h"

namespace kvsim::user::detail {

void AdvanceClockMs(DWORD ms) {
    if (Machine::Booted()) Machine::AdvanceClock(static_cast<LONGLONG>(ms) * 10000);
}

}  // namespace kvsim::user::detail
