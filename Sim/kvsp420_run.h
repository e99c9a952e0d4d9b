// KVSP420's own code run headless in the simulated Win32 user mode, with a scripted user: the
// package installed as its installer leaves it, the user's language, one run of the program,
// and what the user saw. Plain types only, so kernel-side code can use it too.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report.h"

namespace kvmdsim {

struct ProgramRun {
    std::string title;
    std::vector<std::pair<std::string, std::string>> texts;  // control, text as shown
    bool noDevice = false;       // the no-device dialog came up
    bool shownChecked = false;   // "Light Load" as the dialog showed it
    std::string user;            // what the user did
    std::vector<std::pair<std::string, std::string>> messageBoxes;  // caption, text
    int exitCode = 0;
    std::vector<std::string> leftOpen;  // handles and windows the program left open
};

class Kvsp420Desk {
public:
    // `languageTag`: "de", "ja-JP", "fr_FR" ...; BadInput for a language the program lacks.
    explicit Kvsp420Desk(const std::string& languageTag);
    ~Kvsp420Desk();
    Kvsp420Desk(const Kvsp420Desk&) = delete;
    Kvsp420Desk& operator=(const Kvsp420Desk&) = delete;

    // Runs the program once: the user sets Light Load to `lightLoad` and presses OK, or with
    // nullopt looks and presses Cancel; a no-device dialog gets OK.
    ProgramRun Run(std::optional<bool> lightLoad);
    // Runs the program once with the desktop's front end as the user (it must be attached):
    // the run records what the first window showed, and `user` as what the user did.
    ProgramRun RunWithFrontEnd(const std::string& user);
    // Shows the message box the program shows when a unit stays busy after its second write,
    // with the program's own caption and text. KVMD420 never answers busy, so no run reaches
    // it; this pictures it.
    void ShowInUseMessage();

private:
    // Runs the program with `first` as the user's action at its first idle point.
    ProgramRun Start(ProgramRun& run, std::function<void()> queueFirst);
    unsigned short language_;
    std::filesystem::path root_;
};

// The run in the report: JSON fields under `key`, the lines for a person, and the check that
// the program left nothing open.
void ReportProgramRun(Report& report, const char* key, const ProgramRun& run);

}  // namespace kvmdsim
