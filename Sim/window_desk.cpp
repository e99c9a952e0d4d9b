#include "window_desk.h"

#include <windows.h>

#include <algorithm>

#include "kvsim/gtk_desktop.h"
#include "resource.h"

namespace kvmdsim {
namespace {

using namespace kvsim::user;
using kvsim::user::gtk::ShownControl;
using kvsim::user::gtk::ShownWindow;
using kvsim::user::gtk::View;

Json Rect(const RECT& r) { return Json::array({r.left, r.top, r.right, r.bottom}); }

bool Has(const ShownWindow& w, int id) {
    for (const ShownControl& c : w.controls)
        if (c.id == id) return true;
    return false;
}

// Gives an empty string when the resource is missing. The buffer includes the terminator, so a
// text longer than 511 characters comes back cut.
std::string ProgramString(UINT id) {
    WCHAR text[512];
    int n = LoadStringW(GetModuleHandleW(nullptr), id, text, 512);
    return n > 0 ? Narrow(WString(reinterpret_cast<const char16_t*>(text), size_t(n))) : std::string();
}

// What kind of window of the program this is, for the report and the picture's name.
std::string KindOf(const ShownWindow& w) {
    if (w.messageBox) {
        if (w.text == ProgramString(IDS_CONF_MIDI_CABLE)) return "reconnect";
        if (w.text == ProgramString(IDS_CONF_WAVE)) return "busy";
        return "message";
    }
    if (Has(w, IDC_STC_NODEV)) return "no-device";
    if (Has(w, IDC_CHK_LIGHT_LOAD)) return "settings";
    return "dialog";
}

Json Describe(const ShownWindow& w, const std::string& kind) {
    Json j = {{"kind", kind}, {"title", w.title}, {"client", {w.client.cx, w.client.cy}}, {"enabled", w.enabled}};
    if (w.messageBox) {
        j["text"] = w.text;
        j["icon"] = w.icon;
        j["buttons"] = w.buttons;
        return j;
    }
    j["base_units"] = {w.baseUnits.cx, w.baseUnits.cy};
    j["caption_icon"] = w.captionIcon;
    j["controls"] = Json::array();
    for (const ShownControl& c : w.controls)
        j["controls"].push_back({{"id", c.id},
                                 {"kind", c.kind},
                                 {"text", c.text},
                                 {"rect", Rect(c.rect)},
                                 {"dialog_units", Rect(c.dialogUnits)},
                                 {"checked", c.checked},
                                 {"enabled", c.enabled},
                                 {"visible", c.visible},
                                 {"focused", c.focused}});
    return j;
}

// The scripted user's one action at an idle point, taken through the windows.
void Act(View& view, const ShownWindow& w, bool lightLoad) {
    if (w.messageBox || Has(w, IDC_STC_NODEV)) return view.Click(IDOK);
    // One click per call: with Light Load wanted and the box clear, this call clicks the box and
    // returns; the next finds it checked and goes on to OK.
    for (const ShownControl& c : w.controls)
        if (c.id == IDC_CHK_LIGHT_LOAD && c.checked != lightLoad) return view.Click(IDC_CHK_LIGHT_LOAD);
    view.Click(IDOK);
}

}  // namespace

WindowDesk::WindowDesk() {
    std::string why;
    desktop_ = kvsim::user::gtk::Desktop::Open(why);
    if (!desktop_) throw BadInput("--gui: " + why);
}

// Defined here because the header only forward-declares Desktop, and unique_ptr needs the complete
// type to delete it.
WindowDesk::~WindowDesk() = default;

ProgramRun WindowDesk::Run(Kvsp420Desk& desk, const WindowRunOptions& options, Report& report) {
    Json& gui = report["gui"];
    gui["windows"] = Json::array();
    gui["pictures"] = Json::array();
    desktop_->Attach();
    desktop_->SetWatcher([&](View& view) {
        ShownWindow w = view.Shown();
        std::string kind = KindOf(w);
        gui["windows"].push_back(Describe(w, kind));
        report.Say("Window \"%s\" (%s) shown, %ld x %ld pixels", w.title.c_str(), kind.c_str(), long(w.client.cx),
                   long(w.client.cy));
        std::string path = options.pictures + "-" + kind + ".png";
        if (!options.pictures.empty() && std::find(gui["pictures"].begin(), gui["pictures"].end(), path) == gui["pictures"].end()) {
            report.Check("picture " + path + " saved", view.SavePng(path));
            gui["pictures"].push_back(path);
        }
        if (options.lightLoad) Act(view, w, *options.lightLoad);
    });
    std::string user = options.lightLoad ? std::string("a script at the windows: Light Load ") +
                                               (*options.lightLoad ? "on" : "off") + ", OK"
                                         : "a person at the windows";
    ProgramRun run = desk.RunWithFrontEnd(user);
    // The no-device dialog has no check box: the script could only press OK there.
    if (options.lightLoad && run.noDevice) run.user = "a script at the windows: OK on the no-device dialog";
    if (options.inUseMessage) desk.ShowInUseMessage();
    desktop_->SetWatcher({});
    desktop_->CloseWindows();
    return run;
}

}  // namespace kvmdsim
