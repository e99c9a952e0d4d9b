// Sleep's link to the kernel's virtual clock: with a machine booted, sleeping advances it, so
// timers due in the meantime fire as they would while the program waits.
#include "kvsim/machine.h"
#include "kvsim/machine_part.h"
#include "user_state.h"

namespace kvsim::user::detail {
namespace {

// A fresh machine starts a fresh user-mode session.
class UserModePart final : public MachinePart {
public:
    void Reset() override { ResetUserMode(); }
};

UserModePart g_part;
[[maybe_unused]] const bool g_registered = (RegisterMachinePart(&g_part), true);

}  // namespace

void AdvanceClockMs(DWORD ms) {
    if (Machine::Booted()) Machine::AdvanceClock(static_cast<LONGLONG>(ms) * 10000);
}

}  // namespace kvsim::user::detail
