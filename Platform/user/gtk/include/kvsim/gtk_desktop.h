// A GTK 4 front end for the simulated Win32 user mode (host build only).
//
// The desktop's modal windows become real top-level windows: a dialog built from its template,
// its controls placed from the template's dialog units with base units measured on the dialog
// font, and a message box with its icon, text and buttons. What a person does there reaches the
// program as the headless user's actions on the same Screen (a click, Enter, Escape, Tab,
// Shift+Tab, Space, the close button, a message box's answer), so the program cannot tell the
// two apart. Scripts act through the GTK widgets too: a View clicks a control the way a mouse
// click does and presses keys through the window's own key handling.
//
// The modal loops ask the front end what to do at each idle point once nothing is queued:
// it brings the windows up to date with the window records, lets the watcher (if any) look and
// act, and otherwise waits for the person.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvsim/user.h"

namespace kvsim::user::gtk {

// One control as its window shows it, read from the GTK widget.
struct ShownControl {
    int id = 0;
    std::string kind;  // "group", "check", "radio", "button", "default-button", "text", "other"
    std::string text;
    RECT rect{};       // as GTK allocated it, in pixels of the dialog's client area
    RECT dialogUnits{};  // where the template put it
    bool checked = false, enabled = true, visible = true, focused = false;
};

// A window as shown: a dialog with its controls, or a message box.
struct ShownWindow {
    bool messageBox = false;
    std::string title;
    SIZE client{};     // the client area as allocated (below the title bar)
    SIZE baseUnits{};  // a dialog's base units
    bool enabled = true;
    bool captionIcon = false;  // the title bar shows the icon the program set
    std::vector<ShownControl> controls;
    std::string text;                  // a message box's text
    std::string icon;                  // a message box's icon: "warning", "error", "information", "question", ""
    std::vector<std::string> buttons;  // a message box's buttons, in order
};

enum class Key { Enter, Escape, Tab, ShiftTab, Space };

class Desktop;

// What the person sees at an idle point, and what a script can do there through the windows.
// Each action is taken when the watcher returns; the first one counts.
class View {
public:
    // The window the modal loop waits on (the front one).
    ShownWindow Shown() const;
    // A mouse click on control `id` (a message box's button by its answer, IDOK ...).
    void Click(int id);
    void Press(Key key);
    // The title bar's close button.
    void Close();
    // Saves the front window as a PNG of its own size; false when that failed.
    bool SavePng(const std::string& path) const;

    View(Desktop& desktop, HWND window) : desktop_(desktop), window_(window) {}

private:
    Desktop& desktop_;
    HWND window_;
};

class Desktop {
public:
    // Opens the display; null, with the reason in `why`, when there is none.
    static std::unique_ptr<Desktop> Open(std::string& why);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Becomes the user of the simulated desktop: the dialog base units come from the fonts it
    // draws with, and each idle point of a modal loop with nothing queued comes here. Undone
    // by ResetUserMode.
    void Attach();
    // Called at every idle point once the windows are drawn, before the front end waits for
    // the person; a watcher that acts through its View ends the wait.
    void SetWatcher(std::function<void(View&)> watcher);
    // Closes every window, once the program's modal loops are over (windows otherwise stay
    // until the next idle point or the end of the desktop).
    void CloseWindows();

    struct Impl;

private:
    Desktop();
    std::unique_ptr<Impl> impl_;
    friend class View;
};

}  // namespace kvsim::user::gtk
