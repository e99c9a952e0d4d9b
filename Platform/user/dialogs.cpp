// Modal dialogs built from templates, their item routines, message boxes, and the headless
// user who drives every modal loop.
#include <windows.h>

#include <algorithm>
#include <deque>

#include "dialog_template.h"
#include "kvsim/verifier.h"
#include "user_state.h"

namespace kvsim::user {
namespace {

using detail::Fail;
using detail::FindWindowRecord;
using detail::Window;
using detail::WindowKind;

// A modal loop that takes more idle steps than this without ending is a runaway script.
constexpr int kMaxIdleSteps = 10000;

// The queue holds one action per user step. The idle handler is asked only when the queue is
// empty, and its false means that the user has nothing more to do.
struct Script {
    std::deque<Action> queue;
    std::function<bool(Screen&)> idle;
};

// The user's script and the front end's font measure as a machine part: a fresh machine starts
// with neither.
struct ScriptPart final : public SingletonPart<ScriptPart, PartStage::UserMode> {
    void Reset() override {
        script = Script{};
        baseUnits = nullptr;
    }
    Script script;
    // How a front end measures a dialog font's base units; empty for the fixed metrics.
    std::function<SIZE(const DialogFont&)> baseUnits;
};

// Fetched from the machine part on each use, so no caller holds a reference across a reset.
Script& Sc() { return ScriptPart::Get().script; }
std::function<SIZE(const DialogFont&)>& BaseUnitsSource() { return ScriptPart::Get().baseUnits; }

// The fixed metrics of the headless desktop: those of the system's dialog font at 96 dpi,
// scaled with the point size.
SIZE FixedBaseUnits(const DialogFont& font) {
    if (font.pointSize <= 0) return SIZE{8, 16};
    // Adding 4 before dividing by 8 rounds to the nearest pixel: 8 points give 6 by 13, and 9
    // points give 7 by 15. The lower bound of 1 keeps tiny fonts from collapsing to zero.
    return SIZE{std::max(1, (6 * font.pointSize + 4) / 8), std::max(1, (13 * font.pointSize + 4) / 8)};
}


struct ClassInfo {
    WORD atom;
    const char16_t* name;
    WindowKind kind;
};
// List boxes, scroll bars and combo boxes are known by name but have no kind of their own, so they
// become generic windows.
constexpr ClassInfo kClasses[] = {
    {0x80, u"Button", WindowKind::Button},   {0x81, u"Edit", WindowKind::Edit},
    {0x82, u"Static", WindowKind::Static},   {0x83, u"ListBox", WindowKind::Generic},
    {0x84, u"ScrollBar", WindowKind::Generic}, {0x85, u"ComboBox", WindowKind::Generic},
};

// Finds a class by atom or, ignoring case, by name. A named item has atom 0, which matches no
// entry, so only its name decides. Null means the class is not in the table.
const ClassInfo* ClassOf(const detail::DialogItem& item) {
    for (const ClassInfo& c : kClasses) {
        if (item.classAtom == c.atom) return &c;
        if (!item.className.empty() && lstrcmpiW(P(item.className), P(c.name)) == 0) return &c;
    }
    return nullptr;
}

// Creates the dialog's window first and then its controls, because the controls' pixel positions
// depend on the base units stored in the dialog's record. Sends no messages; RunModal does that
// afterwards.
HWND CreateDialogWindows(HINSTANCE instance, const detail::DialogTemplate& t, HWND owner, DLGPROC proc) {
    Window* dlg = detail::NewWindow(WindowKind::Dialog, owner);
    HWND hwnd = dlg->hwnd;
    dlg->className = t.className.empty() ? u"#32770" : t.className;
    dlg->text = t.title;
    dlg->style = t.style & ~WS_VISIBLE;  // shown after WM_INITDIALOG
    dlg->exStyle = t.exStyle;
    dlg->instance = instance;
    dlg->dlgProc = proc;
    if (t.style & DS_SETFONT) dlg->font = DialogFont{t.typeface, t.pointSize, t.weight, t.italic != 0};
    SIZE base = BaseUnitsSource() ? BaseUnitsSource()(dlg->font) : FixedBaseUnits(dlg->font);
    // A front end's measure may return zero or less; the base units are kept at 1 or more.
    dlg->baseX = std::max(1, static_cast<int>(base.cx));
    dlg->baseY = std::max(1, static_cast<int>(base.cy));
    // A horizontal dialog unit is a quarter of baseX and a vertical one an eighth of baseY. With a
    // base of 6 by 13, a template of 200 by 100 units becomes 300 by 162 pixels. The window is
    // then centred on the screen.
    LONG width = t.cx * dlg->baseX / 4, height = t.cy * dlg->baseY / 8;
    LONG left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    dlg->rect = RECT{left, top, left + width, top + height};
    for (const detail::DialogItem& item : t.items) {
        const ClassInfo* cls = ClassOf(item);
        Window* c = detail::NewWindow(cls ? cls->kind : WindowKind::Generic, hwnd);
        // Looked up again after each NewWindow, so that nothing relies on the earlier `dlg`
        // pointer surviving the creation of another window.
        Window* d = FindWindowRecord(hwnd);
        c->className = cls ? WString(cls->name) : item.className;
        c->text = item.title;
        c->style = item.style | WS_CHILD;
        c->exStyle = item.exStyle;
        c->id = static_cast<int>(item.id);
        c->instance = instance;
        c->dialogUnits = RECT{item.x, item.y, item.x + item.cx, item.y + item.cy};
        // Each edge is converted on its own, so neighbours that share an edge in dialog units also
        // share it in pixels. At baseX 6, x = 1 and cx = 1 give the edges 1 and 3.
        c->rect = RECT{item.x * d->baseX / 4, item.y * d->baseY / 8, (item.x + item.cx) * d->baseX / 4,
                       (item.y + item.cy) * d->baseY / 8};
    }
    return hwnd;
}

// Tests the control's own WS_VISIBLE bit, because the dialog is still hidden when RunModal asks
// for its first tab stop.
HWND FirstTabStop(Window* dlg) {
    for (HWND c : dlg->children) {
        Window* w = FindWindowRecord(c);
        if (w && (w->style & WS_TABSTOP) && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED)) return c;
    }
    return nullptr;
}

// Runs a dialog from template to result. All refusals come before the first window is created, so
// they have nothing to undo. Dialog procedures and script actions can end or destroy the dialog,
// so its record is looked up by handle again after they have run.
INT_PTR RunModal(HINSTANCE instance, const BYTE* data, size_t size, HWND owner, DLGPROC proc, LPARAM param) {
    detail::DialogTemplate t;
    if (!detail::ParseDialogTemplate(data, size, t)) return Fail(ERROR_INVALID_DATA, INT_PTR(-1));
    // An unknown class refuses the whole dialog unless DS_NOFAILCREATE is set. SysLink and names
    // containing "32", as in SysListView32, pass and become generic windows.
    for (const auto& item : t.items)
        if (!item.className.empty() && !ClassOf(item) && !(t.style & DS_NOFAILCREATE) &&
            lstrcmpiW(P(item.className), L"SysLink") != 0 && item.className.find(u"32") == WString::npos)
            return Fail(ERROR_CANNOT_FIND_WND_CLASS, INT_PTR(-1));
    if (owner && !IsWindow(owner)) return Fail(ERROR_INVALID_WINDOW_HANDLE, INT_PTR(-1));
    // Taken before the dialog exists, so that the focus can go back there at the end.
    HWND previousFocus = GetFocus();
    HWND hwnd = CreateDialogWindows(instance, t, owner, proc);
    // EnableWindow returns nonzero if the window was already disabled. Only an owner disabled by
    // this call is enabled again below; one that was disabled before stays so.
    bool ownerDisabled = owner && !EnableWindow(owner, FALSE);

    HWND first = FirstTabStop(FindWindowRecord(hwnd));
    // WM_INITDIALOG gets the first tab stop; TRUE asks the dialog manager to focus it.
    if (SendMessageW(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first && IsWindow(first))
        SetFocus(first);

    // The WM_INITDIALOG handler may already have called EndDialog or destroyed the window. The
    // dialog is then never shown and takes no user step.
    Window* dlg = FindWindowRecord(hwnd);
    if (dlg && !dlg->ended) {
        dlg->style |= WS_VISIBLE;
        SetForegroundWindow(hwnd);
        int steps = 0;
        while ((dlg = FindWindowRecord(hwnd)) && !dlg->ended) {
            // Counts queued actions as well as idle steps. It stops an idle handler that keeps
            // returning true without ever ending the dialog.
            if (++steps > kMaxIdleSteps) {
                ReportViolation(rule::kUserScriptLoop, Site::current(), "the dialog never ended");
                EndDialog(hwnd, -1);
                break;
            }
            // With no user left to act, waiting would never end, so the dialog is reported and
            // closed with -1.
            if (!detail::UserStep(hwnd, nullptr)) {
                ReportViolation(rule::kUserScriptExhausted, Site::current(),
                                "a modal dialog waits for the user, but the script has nothing more to do: \"" +
                                    Narrow(dlg->text) + "\"");
                EndDialog(hwnd, -1);
            }
        }
    }
    // EndDialog only marks the record, so normally it is still here to supply the result. If
    // something destroyed the window meanwhile, the result is -1.
    dlg = FindWindowRecord(hwnd);
    INT_PTR result = dlg ? dlg->result : -1;
    if (dlg) {
        // Sent while the dialog and its controls still exist, so the handler can still read them.
        SendMessageW(hwnd, WM_DESTROY, 0, 0);
        detail::DestroyWindowTree(hwnd);
    }
    if (ownerDisabled) EnableWindow(owner, TRUE);
    if (IsWindow(previousFocus)) SetFocus(previousFocus);
    if (owner && IsWindow(owner)) SetForegroundWindow(owner);
    return result;
}

// The controls Tab visits, in template order: tab stops that are enabled and visible.
std::vector<HWND> TabStops(HWND dialog) {
    std::vector<HWND> stops;
    for (HWND c : FindWindowRecord(dialog)->children)
        if ((GetWindowLongPtrW(c, GWL_STYLE) & WS_TABSTOP) && IsWindowEnabled(c) && IsWindowVisible(c))
            stops.push_back(c);
    return stops;
}

// Reports an action that does not fit what is on the screen. The callers then return without
// acting, and the modal loop goes on with the next step.
void Mismatch(const char* what) { ReportViolation(rule::kUserScriptMismatch, Site::current(), what); }

}  // namespace

// ---- Script ----

void Queue(Action action) { Sc().queue.push_back(std::move(action)); }
// Replaces any earlier handler; there is only one at a time.
void SetIdleHandler(std::function<bool(Screen&)> handler) { Sc().idle = std::move(handler); }
size_t QueuedActions() { return Sc().queue.size(); }
// Drops the queued actions and the idle handler but keeps the front end's font measure, which
// ResetScript clears too.
void ClearScript() { Sc() = Script{}; }

// Like the other factories here, this only captures its arguments. Nothing happens until UserStep
// runs the action against the screen of that moment.
Action Click(int id) { return [id](Screen& s) { s.Click(id); }; }
Action PressEnter() { return [](Screen& s) { s.PressEnter(); }; }
Action PressEscape() { return [](Screen& s) { s.PressEscape(); }; }
Action Answer(int id) { return [id](Screen& s) { s.Answer(id); }; }
// Looks and then acts within a single user step. Without `then` the step changes nothing by
// itself, so the window stays up for the next action.
Action Inspect(std::function<void(Screen&)> inspect, Action then) {
    return [inspect = std::move(inspect), then = std::move(then)](Screen& s) {
        inspect(s);
        if (then) then(s);
    };
}

const std::vector<MessageBoxRecord>& MessageBoxes() { return detail::GetRecords().messageBoxes; }

// ---- Front ends ----

std::vector<int> MessageBoxButtons(UINT type) {
    // The buttons are in display order, which DefaultMessageBoxButton indexes. An unknown type
    // gives an empty list.
    switch (type & MB_TYPEMASK) {
    case MB_OK: return {IDOK};
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {};
    }
}

// MB_DEFBUTTON2 is 0x100, so the shift gives index 1: with MB_YESNO that is IDNO. An index past
// the last button falls back to the first. The type must be a known one, because the list may not
// be empty here; MessageBoxW refuses others beforehand.
int DefaultMessageBoxButton(UINT type) {
    std::vector<int> b = MessageBoxButtons(type);
    size_t index = (type & MB_DEFMASK) >> 8;
    return index < b.size() ? b[index] : b.front();
}

DialogFont WindowDialogFont(HWND dialog) {
    Window* w = FindWindowRecord(dialog);
    return w ? w->font : DialogFont{};
}

SIZE DialogBaseUnits(HWND dialog) {
    Window* w = FindWindowRecord(dialog);
    return w ? SIZE{w->baseX, w->baseY} : SIZE{};
}

// Affects dialogs created from now on; open ones keep the base units stored at their creation.
void SetDialogBaseUnitsSource(std::function<SIZE(const DialogFont&)> measure) { BaseUnitsSource() = std::move(measure); }

// ---- Screen ----

WString Screen::Title() const { return WindowText(window_); }
// A message box has no control windows here, so every ID is absent there.
HWND Screen::Control(int id) const { return box_ ? nullptr : GetDlgItem(window_, id); }
bool Screen::HasControl(int id) const { return Control(id) != nullptr; }
WString Screen::Text(int id) const { return WindowText(Control(id)); }
UINT Screen::CheckState(int id) const { return IsDlgButtonChecked(window_, id); }
bool Screen::Checked(int id) const { return CheckState(id) == BST_CHECKED; }
bool Screen::Enabled(int id) const { return IsWindowEnabled(Control(id)) != FALSE; }
bool Screen::Visible(int id) const { return IsWindowVisible(Control(id)) != FALSE; }
DWORD Screen::Style(int id) const { return static_cast<DWORD>(GetWindowLongPtrW(Control(id), GWL_STYLE)); }

// Gives 0 when the focus is outside this window, and also when the focused control's own ID is 0.
int Screen::FocusId() const {
    detail::Window* f = FindWindowRecord(GetFocus());
    return f && f->parent == window_ ? f->id : 0;
}

// Guards the actions that make sense only on a dialog. On a message box it reports the mismatch,
// and the caller does nothing.
bool Screen::RequireDialog(const char* action) const {
    if (!box_) return true;
    Mismatch((std::string(action) + " on a message box (\"" + Narrow(box_->text) + "\")").c_str());
    return false;
}

// On a message box a click is an answer, so the same action serves both kinds of window.
void Screen::Click(int id) {
    if (box_) {
        Answer(id);
        return;
    }
    HWND c = Control(id);
    if (!c) {
        Mismatch(("click on control " + std::to_string(id) + ", which the dialog lacks").c_str());
        return;
    }
    detail::ClickControl(c);
}

// On a dialog a focused push button wins, then the default button the dialog names, then IDOK.
void Screen::PressEnter() {
    if (box_) {
        box_->answer = DefaultMessageBoxButton(box_->type);
        return;
    }
    detail::Window* f = FindWindowRecord(GetFocus());
    int id;
    if (f && f->parent == window_ && f->kind == WindowKind::Button &&
        ((f->style & BS_TYPEMASK) == BS_PUSHBUTTON || (f->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)) {
        id = f->id;
    } else {
        LRESULT def = SendMessageW(window_, DM_GETDEFID, 0, 0);
        // DM_GETDEFID puts DC_HASDEFID in the high word only if there is a default button; without
        // it the low word is no ID.
        id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
    }
    HWND c = GetDlgItem(window_, id);
    // A disabled or hidden button swallows the key. If no control has the ID, the command is still
    // sent, with a null control handle.
    if (c && (!IsWindowEnabled(c) || !IsWindowVisible(c))) return;
    SendMessageW(window_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(c));
}

void Screen::PressEscape() {
    if (box_) {
        std::vector<int> b = MessageBoxButtons(box_->type);
        // Escape needs a Cancel button, except that a box with only OK takes it as OK. An MB_YESNO
        // box stays unanswered and waits for the next step.
        if (std::find(b.begin(), b.end(), IDCANCEL) != b.end()) box_->answer = IDCANCEL;
        else if ((box_->type & MB_TYPEMASK) == MB_OK) box_->answer = IDOK;
        return;
    }
    HWND c = GetDlgItem(window_, IDCANCEL);
    // Only a disabled Cancel button blocks Escape. A dialog without one still receives IDCANCEL.
    if (c && !IsWindowEnabled(c)) return;
    SendMessageW(window_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(c));
}

void Screen::PressTab() {
    if (!RequireDialog("Tab")) return;
    std::vector<HWND> stops = TabStops(window_);
    if (stops.empty()) return;
    auto it = std::find(stops.begin(), stops.end(), GetFocus());
    // Wraps from the last stop to the first, and also starts at the first when the focus is on
    // none of them.
    SetFocus(it == stops.end() || it + 1 == stops.end() ? stops.front() : *(it + 1));
}

void Screen::PressShiftTab() {
    if (!RequireDialog("Shift+Tab")) return;
    std::vector<HWND> stops = TabStops(window_);
    if (stops.empty()) return;
    auto it = std::find(stops.begin(), stops.end(), GetFocus());
    // The mirror image of PressTab: from the first stop, or from outside the stops, it goes to the
    // last.
    SetFocus(it == stops.end() || it == stops.begin() ? stops.back() : *(it - 1));
}

void Screen::PressSpace() {
    if (!RequireDialog("Space")) return;
    detail::Window* f = FindWindowRecord(GetFocus());
    // Only buttons react to Space; on other controls the key has no effect.
    if (f && f->parent == window_ && f->kind == WindowKind::Button) detail::ClickControl(f->hwnd);
}

void Screen::SysCommand(UINT command) {
    if (RequireDialog("system command")) SendMessageW(window_, WM_SYSCOMMAND, command, 0);
}

void Screen::Paint() {
    if (RequireDialog("paint")) SendMessageW(window_, WM_PAINT, 0, 0);
}

LRESULT Screen::Send(UINT msg, WPARAM wParam, LPARAM lParam) {
    return RequireDialog("message") ? SendMessageW(window_, msg, wParam, lParam) : 0;
}

// Only sets the answer in the record. The loop in MessageBoxW sees it once the step returns and
// then closes the box.
void Screen::Answer(int id) {
    if (!box_) {
        Mismatch(("answer " + std::to_string(id) + " to a dialog (\"" + Narrow(Title()) + "\")").c_str());
        return;
    }
    std::vector<int> b = MessageBoxButtons(box_->type);
    // A refused answer leaves the box open, so the next queued action gets its turn at the same
    // box.
    if (std::find(b.begin(), b.end(), id) == b.end()) {
        Mismatch(("answer " + std::to_string(id) + " to a message box without that button").c_str());
        return;
    }
    box_->answer = id;
}

}  // namespace kvsim::user

namespace kvsim::user::detail {

void ResetScript() { ScriptPart::Get().Reset(); }

// One move of the user, for the modal loops of both dialogs and message boxes. True means that an
// action ran, even one that changed nothing, or that the idle handler did something.
bool UserStep(HWND window, MessageBoxRecord* box) {
    Screen screen(window, box);
    if (!Sc().queue.empty()) {
        // Taken off the queue before it runs, because an action can open another dialog or box
        // whose own loop calls UserStep. That loop must get the next action, not this one again.
        Action a = std::move(Sc().queue.front());
        Sc().queue.pop_front();
        a(screen);
        return true;
    }
    return Sc().idle && Sc().idle(screen);
}

}  // namespace kvsim::user::detail

using namespace kvsim::user;
using kvsim::user::detail::Fail;
using kvsim::user::detail::FindWindowRecord;
using kvsim::user::detail::Window;
using kvsim::user::detail::WindowKind;

extern "C" {

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    HRSRC res = FindResourceW(hInstance, lpTemplateName, RT_DIALOG);
    if (!res) return -1;
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(hInstance, res)));
    return RunModal(hInstance, data, SizeofResource(hInstance, res), hWndParent, lpDialogFunc, dwInitParam);
}

// An in-memory template carries no size; it is read as far as its own fields reach.
INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (!hDialogTemplate) return Fail(ERROR_INVALID_PARAMETER, INT_PTR(-1));
    return RunModal(hInstance, reinterpret_cast<const BYTE*>(hDialogTemplate), 0x10000, hWndParent, lpDialogFunc,
                    dwInitParam);
}

// Only marks the dialog as ended and hides it. RunModal destroys it after the current step or
// WM_INITDIALOG returns, so the code that called this can still use the window. A second call
// before then replaces the result.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    Window* w = FindWindowRecord(hDlg);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (w->kind != WindowKind::Dialog) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    w->ended = true;
    w->result = nResult;
    w->style &= ~WS_VISIBLE;
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    Window* w = FindWindowRecord(hDlg);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, (HWND) nullptr);
    // Searches direct children only, in their stored order; if two share an ID, the first one
    // wins.
    for (HWND c : w->children)
        if (Window* cw = FindWindowRecord(c); cw && cw->id == nIDDlgItem) return c;
    return Fail(ERROR_CONTROL_ID_NOT_FOUND, (HWND) nullptr);
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
    Window* w = FindWindowRecord(hWnd);
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    return w->id;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    return c ? SetWindowTextW(c, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    HWND c = GetDlgItem(hDlg, nIDDlgItem);
    if (!c) {
        // Leaves an empty string for callers that ignore the return value; a buffer without room
        // is not touched.
        if (lpString && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, lpString, cchMax));
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND c = GetDlgItem(hDlg, nIDButton);
    if (!c) return FALSE;
    SendMessageW(c, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

// A missing control gives 0, the same as an unchecked button. Only the last error set by
// GetDlgItem tells them apart.
UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    HWND c = GetDlgItem(hDlg, nIDButton);
    return c ? static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    Window* w = FindWindowRecord(hDlg);
    if (!w || w->kind != WindowKind::Dialog) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!lpRect) return Fail(ERROR_NOACCESS, FALSE);
    // Uses the base units fixed when the dialog was created, the same as for its controls. With a
    // base of 6 by 13, a left of 8 becomes 12 and a top of 8 becomes 13.
    lpRect->left = lpRect->left * w->baseX / 4;
    lpRect->right = lpRect->right * w->baseX / 4;
    lpRect->top = lpRect->top * w->baseY / 8;
    lpRect->bottom = lpRect->bottom * w->baseY / 8;
    return TRUE;
}

// Shows a message box window for the headless user; with nothing queued it takes the
// default button. The owner is disabled while the box is up.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    if (hWnd && !IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    if ((uType & MB_TYPEMASK) > MB_CANCELTRYCONTINUE) return Fail(ERROR_INVALID_PARAMETER, 0);
    MessageBoxRecord record;
    record.owner = hWnd;
    record.text = W(lpText);
    record.caption = lpCaption ? W(lpCaption) : WString(u"Error");
    record.type = uType;
    Window* box = detail::NewWindow(WindowKind::MessageBox, hWnd);
    HWND boxWindow = box->hwnd;
    box->className = u"#32770";
    box->text = record.caption;
    box->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    SetForegroundWindow(boxWindow);
    // As in RunModal, an owner that was already disabled is not enabled afterwards.
    bool ownerDisabled = hWnd && !EnableWindow(hWnd, FALSE);
    int steps = 0;
    // Zero stands for no answer yet, which works because no button ID is 0.
    while (record.answer == 0) {
        // Past the limit UserStep is no longer called, and the box takes its default. Unlike in a
        // dialog, a script with nothing left to do is not reported here, only noted in
        // answeredByDefault.
        if (++steps > kMaxIdleSteps || !detail::UserStep(boxWindow, &record)) {
            // The idle handler may have answered the box and still returned false; that answer
            // must stand.
            if (record.answer == 0) {
                record.answer = DefaultMessageBoxButton(uType);
                record.answeredByDefault = true;
            }
        }
    }
    detail::DestroyWindowTree(boxWindow);
    if (ownerDisabled) EnableWindow(hWnd, TRUE);
    if (hWnd && IsWindow(hWnd)) SetForegroundWindow(hWnd);
    // Recorded only once answered, so a box opened while this one was up comes before it in
    // MessageBoxes.
    detail::GetRecords().messageBoxes.push_back(record);
    return record.answer;
}

}  // extern "C"
