// Test fixture for the settings program: a fresh machine with the stand-in control devices
// loaded (no unit attached yet), an English (United States) user, a private folder standing
// for the file system, and helpers to install the package key, place README files, run the
// program as a process and read what the user sees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "DrvProp.h"
#include "control_units.h"
#include "kvsim/registry_hive.h"
#include "kvsim/user.h"
#include "machine_test.h"
#include "resource.h"

namespace drvprop_test {

using namespace kvsim::user;

inline constexpr char kPackageKey[] =
    "\\Registry\\Machine\\Software\\Classes\\CLSID\\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\\KVID0420";
inline constexpr char kPackageFolder[] = "C:\\Program Files\\Tarsel\\KVMD420";
inline constexpr char kModel[] = "Tarsel Keyboard";
inline constexpr char kEnglishTitle[] = "Tarsel Keyboard Driver Settings";

// What the user sees of a dialog at one idle point.
struct Seen {
    std::string title;
    std::map<int, std::string> text;  // by control ID
    bool checked = false;
    bool readmeEnabled = false;
    bool visible = false;
    int focus = 0;
    HWND window = nullptr;
};

inline Seen Look(Screen& s) {
    Seen seen;
    seen.window = s.Window();
    seen.title = Narrow(s.Title());
    for (int id : {IDC_GRP_MIDI_IN_SETTING, IDC_CHK_LIGHT_LOAD, IDC_STC_VERSION, IDC_STC_COPYRIGHT, IDOK, IDCANCEL,
                   IDC_BTN_README, IDC_STC_NODEV})
        if (s.HasControl(id)) seen.text[id] = Narrow(s.Text(id));
    seen.checked = s.HasControl(IDC_CHK_LIGHT_LOAD) && s.Checked(IDC_CHK_LIGHT_LOAD);
    seen.readmeEnabled = s.Enabled(IDC_BTN_README);
    seen.visible = IsWindowVisible(s.Window()) != FALSE;
    seen.focus = s.FocusId();
    return seen;
}

// Looks at the screen, then does `then` on the same idle point.
inline Action See(Seen& out, Action then = {}) {
    return Inspect([&out](Screen& s) { out = Look(s); }, std::move(then));
}

// True when the dialog on screen is the no-device dialog.
inline bool IsNoDeviceDialog(Screen& s) { return s.HasControl(IDC_STC_NODEV); }

class DrvPropTest : public kvsim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();  // a fresh machine also starts a fresh user-mode session
        SetUiLanguage(0x0409);
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) c = c == '/' ? '_' : c;
        root_ = std::filesystem::temp_directory_path() / ("kvsp420_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "C");
        SetFileRoot(root_.string());
        units::Load();
    }

    void TearDown() override {
        EXPECT_EQ(QueuedActions(), 0u) << "user actions left in the script";
        ClearScript();
        units::Unload();
        MachineTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static void SetPackageValue(const char* name, const std::string& utf8) {
        ASSERT_TRUE(kvsim::registry::SetString(kPackageKey, name, utf8));
    }

    // The package key as an installation leaves it, with the README of every language.
    void InstallPackage(const std::string& version = "1.0.4.0") {
        SetPackageValue("", kPackageFolder);
        SetPackageValue("version", version);
        for (const char* code : {"EN", "DE", "ES", "FR", "IT", "NL", "PT", "JP"})
            AddFile(std::string(kPackageFolder) + "\\Readme\\Readme_" + code + ".htm");
    }

    // Creates a file (or, with `folder`, a folder) at a Windows path under the file root.
    void AddFile(const std::string& windowsPath, bool folder = false) {
        std::filesystem::path p = HostPath(windowsPath);
        std::filesystem::create_directories(folder ? p : p.parent_path());
        if (!folder) std::ofstream(p) << "<html></html>";
    }
    void RemoveFile(const std::string& windowsPath) { std::filesystem::remove_all(HostPath(windowsPath)); }

    // Starts the program as a new process of the logon session; returns when it has ended.
    // A program started alone is checked to leave no handle or window open.
    int RunProgram(ULONG session = 1, bool alone = true) {
        Process program(session);
        int exitCode;
        {
            ProcessScope in(program);
            exitCode = AfxWinMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOWNORMAL);
            if (alone)
                for (const std::string& o : OpenObjects()) ADD_FAILURE() << "left open by the program: " << o;
        }
        program.End();
        return exitCode;
    }

    std::filesystem::path HostPath(const std::string& windowsPath) const {
        std::string rest = windowsPath.substr(3);  // after "C:\"
        std::filesystem::path p = root_ / "C";
        for (size_t start = 0; start <= rest.size();) {
            size_t end = rest.find('\\', start);
            if (end == std::string::npos) end = rest.size();
            p /= rest.substr(start, end - start);
            start = end + 1;
        }
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace drvprop_test
