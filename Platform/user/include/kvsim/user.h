// Test and simulator controls of the simulated Win32 user mode (host build only).
//
// Processes: every Win32 call runs in the name of the current process. A default process
// (logon session 1) always exists; a test makes a second "process" with Process and runs
// code in it with ProcessScope, so a second instance of a program can start in the same or
// another logon session. Ending a process closes its handles (its mutexes go away with the
// last handle) and destroys its windows.
//
// Settings: the user's interface language (from LANG by default) and the folder that
// stands for the Windows file system (drive X: is the subfolder X of it).
//
// Resources: kv_add_resources() in CMake embeds a .res file into a target; it becomes the
// main module (GetModuleHandleW(NULL)). Tests may add modules made of raw .res bytes.
//
// The headless user: modal loops (dialogs and message boxes) ask it what to do whenever they
// are idle. A test queues actions; each action gets a Screen that shows the modal window and
// acts on it (click, Enter, Escape, system commands, painting, answering a message box).
// With nothing queued a message box is answered with its default button, and a dialog that
// waits for a user who has nothing to do is a test failure ("USER_SCRIPT_EXHAUSTED").
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvsim::user {

using WString = std::u16string;

// UTF-16 helpers for tests (no wide C library functions).
WString W(const WCHAR* s);
inline const WCHAR* P(const WString& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }
std::string Narrow(const WString& s);  // UTF-8
WString Widen(const std::string& utf8);

// ---- Machine state --------------------------------------------------------------------------

// Back to a freshly started session: processes, handles, windows, mutexes, records and
// settings reset; the embedded resource modules stay.
void ResetUserMode();
// Handles, windows and find handles still open, one line each (excluding the default
// process's mutexes, which live as long as the process).
std::vector<std::string> OpenObjects();

// ---- Processes ------------------------------------------------------------------------------

class Process {
public:
    explicit Process(ULONG logonSession = 1);
    ~Process();  // ends the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    DWORD Id() const { return id_; }
    ULONG LogonSession() const { return session_; }
    bool Running() const;
    void End();

    static DWORD CurrentId();

private:
    DWORD id_;
    ULONG session_;
};

// Runs the calling thread in `process` until the scope ends.
class ProcessScope {
public:
    explicit ProcessScope(Process& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    DWORD previous_;
};

// ---- Settings -------------------------------------------------------------------------------

// The user's interface language; the default comes from LANG (en_US when unset or unknown).
void SetUiLanguage(LANGID language);
LANGID UiLanguage();
// Maps a POSIX locale name ("de_CH.UTF-8", "ja", "C") to a Windows language identifier.
LANGID LanguageFromLocale(const std::string& locale);

// Folder that stands for the Windows file system: "C:\A\b.txt" is <root>/C/A/b.txt; path
// components match case-insensitively, as on Windows. Default: the current directory.
void SetFileRoot(const std::string& folder);
std::string FileRoot();

// Milliseconds the program has slept (Sleep) since the reset. Sleep advances the kernel's
// virtual clock when a machine is booted.
uint64_t SleptMilliseconds();

// Makes every CreateMutexW fail with `error` (ERROR_ACCESS_DENIED, say) until called with 0;
// the reset clears it.
void FailMutexCreation(DWORD error);

// ---- Resources ------------------------------------------------------------------------------

// Registers .res bytes as a module; returns NULL (and sets the last error) when the data is
// not a well-formed .res file. `main` makes it the module of GetModuleHandleW(NULL).
HMODULE AddResourceModule(const void* data, size_t size, const char* name, bool main = false);
void RemoveResourceModule(HMODULE module);

// What LoadIconW returned.
struct IconInfo {
    bool valid = false;
    bool system = false;    // a predefined icon (IDI_*)
    int width = 0, height = 0, bitCount = 0;
    WORD imageId = 0;       // RT_ICON resource picked from the group
    int imagesInGroup = 0;
    HMODULE module = nullptr;  // where the image is (null for a predefined icon)
};
IconInfo DescribeIcon(HICON icon);

// ---- Records --------------------------------------------------------------------------------

struct MessageBoxRecord {
    HWND owner = nullptr;
    WString text;
    WString caption;
    UINT type = 0;
    UINT icon() const { return type & MB_ICONMASK; }
    UINT buttons() const { return type & MB_TYPEMASK; }
    int answer = 0;
    bool answeredByDefault = false;  // nothing was queued for it
};
const std::vector<MessageBoxRecord>& MessageBoxes();

struct ShellExecuteRecord {
    HWND owner = nullptr;
    WString operation, file, parameters, directory;
    INT show = 0;
    bool operationNull = false, parametersNull = false, directoryNull = false;
};
const std::vector<ShellExecuteRecord>& ShellExecutes();
// Value ShellExecuteW returns (default 42, a success value above 32).
void SetShellExecuteResult(INT_PTR result);

// Every InitCommonControlsEx call: (dwSize, dwICC).
const std::vector<std::pair<DWORD, DWORD>>& CommonControlsInits();

struct PaintOp {
    enum Kind { EraseIconBackground, DrawIcon } kind;
    int x = 0, y = 0;
    HICON icon = nullptr;
};
std::vector<PaintOp> PaintOps(HWND window);

// ---- Windows --------------------------------------------------------------------------------

// A plain top-level window of the current process (another program's main window, say).
HWND CreateTestWindow(const WString& title, bool visible = true);
// Top-level windows in Z order, front first (what EnumWindows walks).
std::vector<HWND> TopLevelWindows();
DWORD WindowProcess(HWND window);
WString WindowText(HWND window);
WString ClassName(HWND window);
RECT WindowRectInDialogUnits(HWND control);
// A control's rectangle in pixels, in its parent's client area.
RECT WindowRectInParent(HWND control);
// The controls of a dialog in template (tab) order.
std::vector<HWND> ChildWindows(HWND window);
HICON WindowIcon(HWND window, int which);  // ICON_BIG or ICON_SMALL, as set by WM_SETICON

// ---- The headless user ----------------------------------------------------------------------

// What the user sees at an idle point of a modal loop, and what the user can do there.
class Screen {
public:
    bool IsMessageBox() const { return box_ != nullptr; }
    HWND Window() const { return window_; }                // dialog or message box window
    MessageBoxRecord* Box() const { return box_; }          // null for a dialog

    WString Title() const;
    bool HasControl(int id) const;
    HWND Control(int id) const;
    WString Text(int id) const;
    bool Checked(int id) const;
    UINT CheckState(int id) const;
    bool Enabled(int id) const;
    bool Visible(int id) const;
    DWORD Style(int id) const;
    int FocusId() const;  // control ID of the focused control, 0 when none of this dialog's

    // Actions on a dialog (a disabled or hidden control ignores them, as on screen).
    void Click(int id);
    void PressEnter();
    void PressEscape();
    void PressTab();
    void PressShiftTab();  // the focus goes to the previous tab stop
    void PressSpace();
    void SysCommand(UINT command);
    void Paint();
    LRESULT Send(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    // Answer of a message box; on a dialog this is a script mismatch.
    void Answer(int id);

    Screen(HWND window, MessageBoxRecord* box) : window_(window), box_(box) {}

private:
    bool RequireDialog(const char* action) const;
    HWND window_;
    MessageBoxRecord* box_;
};

using Action = std::function<void(Screen&)>;

// Queues an action for the next idle point.
void Queue(Action action);
// Called at an idle point when the queue is empty; returns false when it has nothing to do.
void SetIdleHandler(std::function<bool(Screen&)> handler);
size_t QueuedActions();
void ClearScript();

// ---- Front ends -----------------------------------------------------------------------------

// A dialog's font as its template names it (DS_SETFONT); an empty typeface means the system font.
struct DialogFont {
    WString typeface;
    int pointSize = 0;
    int weight = 0;
    bool italic = false;
};
DialogFont WindowDialogFont(HWND dialog);
// The dialog base units (pixels per 4 horizontal and per 8 vertical dialog units).
SIZE DialogBaseUnits(HWND dialog);
// A front end that draws dialogs with real fonts measures their base units with `measure`;
// empty (and after the reset): the headless desktop's fixed metrics of the font's size.
void SetDialogBaseUnitsSource(std::function<SIZE(const DialogFont&)> measure);
// A message box's buttons (IDOK ...) in the order they are shown, and the one Enter presses.
std::vector<int> MessageBoxButtons(UINT type);
int DefaultMessageBoxButton(UINT type);

// Ready-made actions.
Action Click(int id);
Action PressEnter();
Action PressEscape();
Action Answer(int id);
// Runs `inspect` (reading only) and then `then` (may be empty) on the same idle point.
Action Inspect(std::function<void(Screen&)> inspect, Action then = {});

}  // namespace kvsim::user
