// Sleep's link to the kernel's virtual clock.
#include "user_state.h"

namespace kvsim::user::detail {

void AdvanceClockMs(DWORD ms) {}

}  // namespace kvsim::user::detail
