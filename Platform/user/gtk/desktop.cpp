// The front end's side of the modal loops. At each idle point it brings one GTK window per
// visible dialog and message box up to date with the window records (making new ones, closing
// those whose record went), raises the one the loop waits on, lets the watcher look and act,
// and otherwise runs GTK's main loop until the person's action arrives; that action then runs
// on the loop's Screen, exactly as a queued action of the headless user would.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "views.h"

namespace kvsim::user::gtk {

using detail::WindowView;

struct Desktop::Impl {
    detail::Fonts fonts;
    std::map<HWND, std::unique_ptr<WindowView>> views;
    std::optional<Action> pending;
    std::function<void(View&)> watcher;

    void Post(Action action) {
        if (!pending) pending = std::move(action);
    }

    WindowView* Find(HWND hwnd) {
        auto it = views.find(hwnd);
        return it == views.end() ? nullptr : it->second.get();
    }

    void Reconcile(Screen& screen) {
        // The dialogs on screen, back to front, and the window the loop waits on. A message box
        // is only ever that window: no program code runs while one is up.
        std::vector<HWND> shown;
        std::vector<HWND> front = TopLevelWindows();
        for (auto it = front.rbegin(); it != front.rend(); ++it) {
            HWND h = *it;
            if (h == screen.Window() || (ClassName(h) == u"#32770" && IsWindowVisible(h))) shown.push_back(h);
        }
        std::set<HWND> keep(shown.begin(), shown.end());
        for (auto it = views.begin(); it != views.end();)
            it = keep.count(it->first) ? std::next(it) : views.erase(it);
        auto post = [this](Action a) { Post(std::move(a)); };
        for (HWND h : shown) {
            if (!Find(h)) {
                if (h == screen.Window() && screen.IsMessageBox()) {
                    WindowView* owner = Find(screen.Box()->owner);
                    views[h] = detail::NewMessageView(h, *screen.Box(), owner ? owner->Window() : nullptr, fonts, post);
                } else {
                    views[h] = detail::NewDialogView(h, fonts, post);
                }
            }
            views[h]->Sync();
            gtk_widget_set_visible(GTK_WIDGET(views[h]->Window()), TRUE);
        }
        if (WindowView* current = Find(screen.Window())) gtk_window_present(current->Window());
    }

    // Runs GTK until every window has been drawn as synced (bounded: a display that stops
    // answering does not hang the program).
    void Settle() {
        // A tick wakes the loop up to look again while the display has nothing to say.
        guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < deadline) {
            bool settled = true;
            for (auto& [h, v] : views) settled = settled && v->Settled();
            if (settled && !g_main_context_pending(nullptr)) break;
            g_main_context_iteration(nullptr, TRUE);
        }
        g_source_remove(tick);
    }

    bool Step(Desktop& desktop, Screen& screen) {
        Reconcile(screen);
        if (watcher) {
            Settle();
            View view(desktop, screen.Window());
            watcher(view);
        }
        while (!pending) g_main_context_iteration(nullptr, TRUE);
        Action action = std::move(*pending);
        pending.reset();
        action(screen);
        return true;
    }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}

Desktop::~Desktop() { CloseWindows(); }

void Desktop::CloseWindows() {
    impl_->views.clear();
    // Lets the display see the windows go.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

namespace {

// The dialogs are drawn in software. GDK would otherwise probe OpenGL through EGL at start,
// which loads whatever GL driver the machine has (Mesa's swrast_dri.so on a machine without a
// GPU): what the windows show, and what a leak check of the process sees, would then depend on
// the machine's graphics stack. GDK's "gl-disable" debug flag turns the probe off; it is added
// to any flags the user set. GSK then draws with cairo, as it falls back to; asking for cairo
// at once (unless the user chose a renderer) spares the message of the failed GL renderer.
void KeepOffTheGlStack() {
    setenv("GSK_RENDERER", "cairo", 0);
    const char* set = std::getenv("GDK_DEBUG");
    std::string flags = set ? set : "";
    if (flags.find("gl-disable") != std::string::npos) return;
    flags += flags.empty() ? "gl-disable" : ",gl-disable";
    setenv("GDK_DEBUG", flags.c_str(), 1);
}

// True when the process can reach a session bus without starting one: its address is given,
// or the per-user bus socket is there.
bool HasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

// Without a session bus (a bare X server, a container, a CI machine), GTK's accessibility
// layer tries to start one with dbus-launch and warns when it cannot, and GSettings would
// look for dconf on it. Then the accessibility bus is left alone and settings stay in memory;
// with a session bus, a screen reader and the user's settings work as usual. A choice the
// user made in the environment is kept.
void KeepOffAMissingSessionBus() {
    if (HasSessionBus()) return;
    setenv("GTK_A11Y", "none", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
}

}  // namespace

std::unique_ptr<Desktop> Desktop::Open(std::string& why) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        why = "no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)";
        return nullptr;
    }
    KeepOffTheGlStack();
    KeepOffAMissingSessionBus();
    if (!gtk_init_check()) {
        why = std::string("cannot open the display ") + (x11 && *x11 ? x11 : wayland);
        return nullptr;
    }
    return std::unique_ptr<Desktop>(new Desktop());
}

void Desktop::Attach() {
    SetDialogBaseUnitsSource([this](const DialogFont& font) { return impl_->fonts.BaseUnits(font); });
    SetIdleHandler([this](Screen& screen) { return impl_->Step(*this, screen); });
}

void Desktop::SetWatcher(std::function<void(View&)> watcher) { impl_->watcher = std::move(watcher); }

// ---- View ----

ShownWindow View::Shown() const {
    WindowView* v = desktop_.impl_->Find(window_);
    return v ? v->Shown() : ShownWindow{};
}

void View::Click(int id) {
    if (WindowView* v = desktop_.impl_->Find(window_)) v->Click(id);
}

void View::Press(Key key) {
    static const std::map<Key, const char*> kActions = {{Key::Enter, "kv.enter"},    {Key::Escape, "kv.escape"},
                                                         {Key::Tab, "kv.tab"},        {Key::ShiftTab, "kv.shift-tab"},
                                                         {Key::Space, "kv.space"}};
    if (WindowView* v = desktop_.impl_->Find(window_))
        gtk_widget_activate_action(GTK_WIDGET(v->Window()), kActions.at(key), nullptr);
}

void View::Close() {
    if (WindowView* v = desktop_.impl_->Find(window_)) gtk_window_close(v->Window());
}

bool View::SavePng(const std::string& path) const {
    WindowView* v = desktop_.impl_->Find(window_);
    return v && v->SavePng(path);
}

}  // namespace kvsim::user::gtk
