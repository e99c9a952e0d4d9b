// Sleep without a kernel library: only the user-mode counter moves.
#include "user_state.h"

namespace kvsim::user::detail {

void AdvanceClockMs(DWORD ms) {}

}  // namespace kvsim::user::detail
