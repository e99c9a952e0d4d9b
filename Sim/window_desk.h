// kvmd-sim settings --gui: KVSP420 in real windows (the GTK front end of the simulated user
// mode). The user is a person at the windows or, with a choice given, a script that acts
// through them as a person would: it clicks the check box when it has to, then OK, and OK on
// the no-device dialog and on message boxes. Every window shown is recorded from what GTK
// drew, and can be saved as a picture.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kvsp420_run.h"
#include "report.h"

namespace kvsim::user::gtk {
class Desktop;
}

namespace kvmdsim {

struct WindowRunOptions {
    std::optional<bool> lightLoad;  // nullopt: a person uses the windows
    // Saves each kind of window once as <pictures>-<kind>.png (settings, no-device, reconnect,
    // busy, message); empty: none.
    std::string pictures;
    // Also shows the message box of a unit that stays busy (see Kvsp420Desk::ShowInUseMessage).
    bool inUseMessage = false;
};

class WindowDesk {
public:
    // Opens the display; BadInput when there is none.
    WindowDesk();
    ~WindowDesk();
    WindowDesk(const WindowDesk&) = delete;
    WindowDesk& operator=(const WindowDesk&) = delete;

    // Runs the program on `desk` in windows; what they showed goes to the report under "gui".
    ProgramRun Run(Kvsp420Desk& desk, const WindowRunOptions& options, Report& report);

private:
    std::unique_ptr<kvsim::user::gtk::Desktop> desktop_;
};

}  // namespace kvmdsim
