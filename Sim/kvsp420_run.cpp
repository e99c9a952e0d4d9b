/*
 * Runs the KVSP420 program inside this process against a simulated Win32 user mode and records
 * what its user would see. A desk first sets up the file root, the language and the installed
 * package, which its runs then share. For a run, the user's actions are queued before the
 * program's entry point is called, and they fill a ProgramRun while the program is running. Exit
 * code, leftovers and message boxes are added afterwards, and the finished record can go to the
 * report.
 */
#include "kvsp420_run.h"

#include <afxres.h>
#include <afxwin.h>
#include <windows.h>
#include <unistd.h>

#include <fstream>

#include "kvsim/registry_hive.h"
#include "kvsim/user.h"
#include "resource.h"

namespace kvmdsim {
namespace {

using namespace kvsim::user;

// The languages KVSP420 has string tables for.
constexpr const char* kLanguages[] = {"en", "de", "es", "fr", "it", "nl", "pt", "ja"};

constexpr char kPackageKey[] =
    "\\Registry\\Machine\\Software\\Classes\\CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\KVID0420";
// InstallPackage spells the same folder again as a path under the root, with "C" for the drive;
// change both together.
constexpr char kPackageFolder[] = "C:\\Program Files\\Tarsel\\KVMD420";

// Only the part before the separator is checked, in lower case, but the whole tag is converted:
// "ja-JP" becomes "ja_JP", is found as "ja", and keeps its region for LanguageFromLocale.
LANGID LanguageOf(const std::string& tag) {
    std::string posix = tag;
    for (char& c : posix) c = c == '-' ? '_' : c;
    std::string primary = posix.substr(0, posix.find('_'));
    for (const char* known : kLanguages)
        if (primary == known) return LanguageFromLocale(posix);
    throw BadInput("unknown language '" + tag + "' (KVSP420 speaks en, de, es, fr, it, nl, pt, ja)");
}

// What the package's installation leaves: the package key with the program's folder and
// version, and a README per language in the folder (under `root`, which stands for the disks).
void InstallPackage(const std::filesystem::path& root) {
    kvsim::registry::SetString(kPackageKey, "", kPackageFolder);
    kvsim::registry::SetString(kPackageKey, "version", "1.0.4.0");
    std::filesystem::path readme = root / "C" / "Program Files" / "Tarsel" / "KVMD420" / "Readme";
    std::filesystem::create_directories(readme);
    // The Japanese file is marked JP, although the language code is "ja".
    for (const char* code : {"EN", "DE", "ES", "FR", "IT", "NL", "PT", "JP"})
        std::ofstream(readme / (std::string("Readme_") + code + ".htm")) << "<html></html>";
}

// Appends to `run.texts`, so it is meant to be called once a run. Controls the window lacks are
// left out.
void Look(Screen& s, ProgramRun& run) {
    static const std::pair<int, const char*> kControls[] = {
        {IDC_GRP_MIDI_IN_SETTING, "group"}, {IDC_CHK_LIGHT_LOAD, "light_load"}, {IDC_BTN_README, "readme"},
        {IDC_STC_VERSION, "version"},       {IDC_STC_COPYRIGHT, "copyright"},   {IDC_STC_NODEV, "no_device"},
        {IDOK, "ok"},                       {IDCANCEL, "cancel"}};
    run.title = Narrow(s.Title());
    for (const auto& [id, name] : kControls)
        if (s.HasControl(id)) run.texts.emplace_back(name, Narrow(s.Text(id)));
    run.noDevice = s.HasControl(IDC_STC_NODEV);
    // HasControl comes first, so Checked is not asked about a box the window does not have.
    run.shownChecked = s.HasControl(IDC_CHK_LIGHT_LOAD) && s.Checked(IDC_CHK_LIGHT_LOAD);
}

}  // namespace

// The language is checked in the initializer, so BadInput is thrown before a folder is made or the
// simulated user mode is touched.
Kvsp420Desk::Kvsp420Desk(const std::string& languageTag) : language_(LanguageOf(languageTag)) {
    // The name holds only the process id: desks alive together in one process would share the
    // folder, and the first to go would delete it.
    root_ = std::filesystem::temp_directory_path() / ("kvmd-sim-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "C");
    SetFileRoot(root_.string());
    SetUiLanguage(language_);
    InstallPackage(root_);
}

Kvsp420Desk::~Kvsp420Desk() {
    ClearScript();
    ResetUserMode();
    std::error_code ignored;
    // With an error code, a folder that cannot be removed is left behind instead of raising a
    // filesystem error out of the destructor.
    std::filesystem::remove_all(root_, ignored);
}

ProgramRun Kvsp420Desk::Run(std::optional<bool> lightLoad) {
    ProgramRun run;
    // The queued action holds references to `run` and `lightLoad`; both outlive it, because Start
    // returns only after the program has ended.
    return Start(run, [&] {
        Queue([&](Screen& s) {
            // Looks before any click, so the record shows the dialog as it opened.
            Look(s, run);
            if (run.noDevice) {
                run.user = "OK on the no-device dialog";
                return s.Click(IDOK);
            }
            if (!lightLoad) {
                run.user = "Cancel";
                return s.Click(IDCANCEL);
            }
            // A click toggles the box, so it is clicked only when the shown state differs from the
            // wanted one.
            if (run.shownChecked != *lightLoad) s.Click(IDC_CHK_LIGHT_LOAD);
            // Reads the state back from the box, so the record tells what was really set, and does
            // so before OK ends the dialog.
            run.user = std::string("Light Load ") + (s.Checked(IDC_CHK_LIGHT_LOAD) ? "on" : "off") + ", OK";
            s.Click(IDOK);
        });
    });
}

ProgramRun Kvsp420Desk::RunWithFrontEnd(const std::string& user) {
    ProgramRun run;
    run.user = user;
    // Only a look: the front end takes the same idle point and every one after it.
    return Start(run, [&] { Queue(Inspect([&](Screen& s) { Look(s, run); })); });
}

ProgramRun Kvsp420Desk::Start(ProgramRun& run, std::function<void()> queueFirst) {
    // The list of boxes outlasts a run. With two boxes before and three after, only index 2
    // belongs to this run.
    size_t boxesBefore = MessageBoxes().size();
    // Must come before AfxWinMain, which does not return until the program is done.
    queueFirst();
    Process program(1);
    {
        ProcessScope in(program);
        run.exitCode = AfxWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOWNORMAL);
        // Taken before End, so it tells what the program itself left open.
        run.leftOpen = OpenObjects();
    }
    program.End();
    for (size_t i = boxesBefore; i < MessageBoxes().size(); ++i)
        run.messageBoxes.emplace_back(Narrow(MessageBoxes()[i].caption), Narrow(MessageBoxes()[i].text));
    return run;
}

// Shows nothing when either string cannot be loaded. The box goes into no ProgramRun, since Start
// is not involved.
void Kvsp420Desk::ShowInUseMessage() {
    WCHAR caption[64], text[512];
    HMODULE program = GetModuleHandleW(nullptr);
    if (!LoadStringW(program, AFX_IDS_APP_TITLE, caption, 64) || !LoadStringW(program, IDS_CONF_WAVE, text, 512))
        return;
    Process process(1);
    ProcessScope in(process);
    MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONWARNING);
}

void ReportProgramRun(Report& report, const char* key, const ProgramRun& run) {
    Json& doc = report[key];
    doc["dialog"] = {{"title", run.title}, {"no_device", run.noDevice}, {"light_load_shown", run.shownChecked}};
    for (const auto& [name, text] : run.texts) doc["dialog"]["texts"][name] = text;
    doc["user"] = run.user;
    // Made an array first, so a run without boxes still reports an empty list.
    doc["message_boxes"] = Json::array();
    for (const auto& [caption, text] : run.messageBoxes)
        doc["message_boxes"].push_back({{"caption", caption}, {"text", text}});
    doc["exit_code"] = run.exitCode;

    report.Say("Dialog \"%s\"", run.title.c_str());
    // Ten columns fit the longest control name, "light_load".
    for (const auto& [name, text] : run.texts) report.Say("  %-10s %s", name.c_str(), text.c_str());
    // The no-device dialog gets no such line; there `shownChecked` may be false merely because the
    // box is absent.
    if (!run.noDevice) report.Say("  Light Load is shown %s", run.shownChecked ? "checked" : "unchecked");
    report.Say("User: %s", run.user.c_str());
    for (const auto& [caption, text] : run.messageBoxes)
        report.Say("Message box \"%s\": %s", caption.c_str(), text.c_str());
    // Only the first leftover is quoted; the emptiness test also guards the index.
    report.Check("KVSP420 left nothing open", run.leftOpen.empty(), run.leftOpen.empty() ? "" : run.leftOpen[0]);
}

}  // namespace kvmdsim
