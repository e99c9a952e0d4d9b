// kvmd-sim settings: KVSP420's own code, headless, against KVMD420 in the simulated machine.
// A scripted user looks at the dialog, sets "Light Load" as asked and presses OK (or, with no
// choice given, looks and presses Cancel); the command prints the dialog's texts in the chosen
// language, the message boxes and the registry value afterwards.
#include <afxwin.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "commands.h"
#include "kvmd_world.h"
#include "kvsim/registry_hive.h"
#include "kvsim/user.h"
#include "resource.h"
#include "session.h"

namespace kvmdsim {
namespace {

using namespace kvsim::user;

// The languages KVSP420 has string tables for.
constexpr const char* kLanguages[] = {"en", "de", "es", "fr", "it", "nl", "pt", "ja"};

constexpr char kPackageKey[] =
    "\\Registry\\Machine\\Software\\Classes\\CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\KVID0420";
constexpr char kPackageFolder[] = "C:\\Program Files\\Tarsel\\KVMD420";

struct SettingsOptions {
    std::string lightLoad;  // "on", "off" or empty: leave it
    std::string lang = "en-US";
    int units = 1;
};

// "de", "de-CH", "ja_JP" ... to a language KVSP420 speaks; BadInput otherwise.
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
    for (const char* code : {"EN", "DE", "ES", "FR", "IT", "NL", "PT", "JP"})
        std::ofstream(readme / (std::string("Readme_") + code + ".htm")) << "<html></html>";
}

struct Seen {
    std::string title;
    std::vector<std::pair<std::string, std::string>> texts;  // control, text
    bool noDevice = false;
    bool checked = false;
};

Seen Look(Screen& s) {
    static const std::pair<int, const char*> kControls[] = {
        {IDC_GRP_MIDI_IN_SETTING, "group"}, {IDC_CHK_LIGHT_LOAD, "light_load"}, {IDC_BTN_README, "readme"},
        {IDC_STC_VERSION, "version"},       {IDC_STC_COPYRIGHT, "copyright"},   {IDC_STC_NODEV, "no_device"},
        {IDOK, "ok"},                       {IDCANCEL, "cancel"}};
    Seen seen;
    seen.title = Narrow(s.Title());
    for (const auto& [id, name] : kControls)
        if (s.HasControl(id)) seen.texts.emplace_back(name, Narrow(s.Text(id)));
    seen.noDevice = s.HasControl(IDC_STC_NODEV);
    seen.checked = s.HasControl(IDC_CHK_LIGHT_LOAD) && s.Checked(IDC_CHK_LIGHT_LOAD);
    return seen;
}

void Run(const SettingsOptions& options, const CommonOptions& common, Report& report) {
    LANGID language = LanguageOf(options.lang);
    Session session(common, report);
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kvmd-sim-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "C");
    SetFileRoot(root.string());
    SetUiLanguage(language);
    InstallPackage(root);

    report.Check("driver loaded", kvmd::world::Load());
    for (int unit = 1; unit <= options.units; ++unit)
        report.Check("keyboard " + std::to_string(unit) + " attached", kvmd::world::Plug(unit, unit % 2 == 0));

    Seen seen;
    bool checkedAtOk = false;
    Queue([&](Screen& s) {
        seen = Look(s);
        if (seen.noDevice) return s.Click(IDOK);
        if (options.lightLoad.empty()) return s.Click(IDCANCEL);
        if (seen.checked != (options.lightLoad == "on")) s.Click(IDC_CHK_LIGHT_LOAD);
        checkedAtOk = s.Checked(IDC_CHK_LIGHT_LOAD);
        s.Click(IDOK);
    });
    int exitCode;
    std::vector<std::string> leftOpen;
    {
        Process program(1);
        {
            ProcessScope in(program);
            exitCode = AfxWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOWNORMAL);
            leftOpen = OpenObjects();
        }
        program.End();
    }
    std::optional<uint32_t> stored = kvsim::registry::GetDword(kvmd::world::CommonKey(), "MidiInLite");

    report["language"] = options.lang;
    report["units"] = options.units;
    report["dialog"] = {{"title", seen.title}, {"no_device", seen.noDevice}, {"light_load_shown", seen.checked}};
    for (const auto& [name, text] : seen.texts) report["dialog"]["texts"][name] = text;
    report["user"] = seen.noDevice ? "OK on the no-device dialog"
                     : options.lightLoad.empty() ? "Cancel"
                                                 : std::string("Light Load ") + (checkedAtOk ? "on" : "off") + ", OK";
    report["message_boxes"] = Json::array();
    for (const MessageBoxRecord& m : MessageBoxes())
        report["message_boxes"].push_back({{"caption", Narrow(m.caption)}, {"text", Narrow(m.text)}});
    report["exit_code"] = exitCode;
    report["registry"] = {{"key", kvmd::world::CommonKey()}, {"value", "MidiInLite"}};
    report["registry"]["data"] = stored ? Json(*stored) : Json(nullptr);

    report.Say("KVSP420 in %s, %d unit(s) attached", options.lang.c_str(), options.units);
    report.Say("Dialog \"%s\"", seen.title.c_str());
    for (const auto& [name, text] : seen.texts) report.Say("  %-10s %s", name.c_str(), text.c_str());
    if (!seen.noDevice) report.Say("  Light Load is shown %s", seen.checked ? "checked" : "unchecked");
    report.Say("User: %s", report["user"].get<std::string>().c_str());
    for (const MessageBoxRecord& m : MessageBoxes())
        report.Say("Message box \"%s\": %s", Narrow(m.caption).c_str(), Narrow(m.text).c_str());
    report.Say("Registry %s\\MidiInLite = %s", kvmd::world::CommonKey().c_str(),
               stored ? std::to_string(*stored).c_str() : "(not set)");

    report.Check("the program left nothing open", leftOpen.empty(), leftOpen.empty() ? "" : leftOpen[0]);
    if (!options.lightLoad.empty() && options.units > 0)
        report.Check("the registry holds the choice", stored == uint32_t(options.lightLoad == "on" ? 1 : 0));

    kvmd::world::Unload();
    ClearScript();
    ResetUserMode();
    session.Finish();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace

CommandRun AddSettingsCommand(CLI::App& app) {
    auto options = std::make_shared<SettingsOptions>();
    CLI::App* command = app.add_subcommand("settings", "run KVSP420 headless with a scripted user");
    command->add_option("--light-load", options->lightLoad, "what the user sets Light Load to")
        ->check(CLI::IsMember({"on", "off"}));
    command->add_option("--lang", options->lang, "the user's interface language (en-US, de, ja-JP ...)");
    command->add_option("--units", options->units, "keyboards attached")->check(CLI::Range(0, 4));
    return [options](const CommonOptions& common, Report& report) { Run(*options, common, report); };
}

}  // namespace kvmdsim
