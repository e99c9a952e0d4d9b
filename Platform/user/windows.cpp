// The window manager of the headless desktop: window records, Z order and focus, message
// dispatch (dialog procedures with the dialog manager's default processing, the built-in
// button behaviour, DefWindowProcW), the window routines, painting and the system metrics.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "kvsim/verifier.h"
#include "user_state.h"

namespace kvsim::user {
namespace {

using detail::Fail;
using detail::Window;
using detail::WindowKind;

// Shared state behind the window routines. The map owns the records, so a Window pointer stays
// good until its entry is erased; the other members hold handles only. Focus and foreground are
// separate: raising or showing a window changes neither by itself.
struct Desktop {
    std::map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> zOrder;  // top-level windows, front first
    HWND focus = nullptr;
    HWND foreground = nullptr;
    // Handles count up from here in steps of 0x10 (0x10010, then 0x10020) and are not reused
    // before a reset, so a stale handle finds no record.
    uintptr_t nextWindow = 0x10010;
    // DCs that BeginPaint has handed out and EndPaint has not yet taken back, with the window they
    // draw on.
    std::map<HDC, HWND> paintDcs;
    uintptr_t nextDc = 0x1000;
};

// The desktop as a machine part: a fresh machine starts with no windows.
struct DesktopPart final : public SingletonPart<DesktopPart, PartStage::UserMode> {
    // Assigning a fresh Desktop frees the records without sending any message and restarts the
    // handle and DC numbering.
    void Reset() override { desktop = Desktop{}; }
    Desktop desktop;
};
Desktop& D() { return DesktopPart::Get().desktop; }

bool TwoState(DWORD type) { return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }
// The three-state types are checkable as well, but they can also hold the value 2, which TwoState
// types never get from BM_SETCHECK.
bool Checkable(DWORD type) { return TwoState(type) || type == BS_3STATE || type == BS_AUTO3STATE; }
bool PushType(DWORD type) { return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON; }

// Messages whose result a dialog procedure returns directly instead of in DWLP_MSGRESULT.
bool DirectResult(UINT msg) {
    // For these messages DialogDispatch hands back the procedure's value as it is, even zero, and
    // the default processing is skipped.
    return msg == WM_INITDIALOG || msg == WM_QUERYDRAGICON || msg == 0x0039 /* WM_COMPAREITEM */ ||
           msg == 0x002E /* WM_VKEYTOITEM */ || msg == 0x002F /* WM_CHARTOITEM */ ||
           (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC);
}

LRESULT ButtonProc(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
    DWORD type = w->style & BS_TYPEMASK;
    switch (msg) {
    case BM_GETCHECK:
        return Checkable(type) ? w->check : 0;
    case BM_SETCHECK:
        // A two-state button turns any nonzero wParam into BST_CHECKED, so 2 stores 1; a
        // three-state button keeps the low two bits, so 2 stays 2.
        if (Checkable(type)) w->check = TwoState(type) ? (wParam ? BST_CHECKED : BST_UNCHECKED) : static_cast<UINT>(wParam & 3);
        return 0;
    case BM_GETSTATE:
        // The state is a set of flags over the check value: a checked button with the focus gives
        // 1 | 8 = 9.
        return w->check | (w->pushed ? BST_PUSHED : 0) | (D().focus == w->hwnd ? BST_FOCUS : 0);
    case BM_SETSTATE:
        w->pushed = wParam != 0;
        return 0;
    case BM_SETSTYLE:
        // Only the low word holds button styles. The high word carries the WS_ bits, such as
        // visible, disabled and child, and must survive the change.
        w->style = (w->style & 0xFFFF0000) | LOWORD(wParam);
        return 0;
    case BM_CLICK:
        // This takes the same path as a mouse click, so a disabled or hidden button ignores
        // BM_CLICK too.
        detail::ClickControl(w->hwnd);
        return 0;
    default:
        return DefWindowProcW(w->hwnd, msg, wParam, lParam);
    }
}

// Returns the id of the first default push button in tab order, or 0 when there is none, which
// DM_GETDEFID passes on as "no default".
int DefaultButtonId(Window* dlg) {
    for (HWND c : dlg->children) {
        Window* w = detail::FindWindowRecord(c);
        if (w && w->kind == WindowKind::Button && (w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) return w->id;
    }
    return 0;
}

// The dialog manager's processing of what the dialog procedure leaves alone.
LRESULT DefDialogProc(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND hwnd = w->hwnd;
    switch (msg) {
    case WM_CLOSE: {
        // Closing a dialog is turned into a press of Cancel. A disabled Cancel button swallows the
        // request; with no Cancel button the command is still sent, with a null control handle.
        // The dialog is not destroyed here, so ending it is left to its procedure.
        HWND cancel = GetDlgItem(hwnd, IDCANCEL);
        if (cancel && !IsWindowEnabled(cancel)) return 0;
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case DM_GETDEFID: {
        int id = DefaultButtonId(w);
        // The id goes in the low word and the DC_HASDEFID marker in the high word.
        return id ? MAKELRESULT(id, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID:
        // One pass demotes the old default and promotes the new one. With buttons 1 and 2 and
        // wParam 2, button 1 becomes BS_PUSHBUTTON and button 2 BS_DEFPUSHBUTTON. Check boxes,
        // radio buttons and group boxes are skipped, because rewriting their type bits would turn
        // them into push buttons. An id that matches no push button leaves the dialog without a
        // default.
        for (HWND c : w->children) {
            Window* b = detail::FindWindowRecord(c);
            if (!b || b->kind != WindowKind::Button || !PushType(b->style & BS_TYPEMASK)) continue;
            b->style = (b->style & ~BS_TYPEMASK) | (b->id == static_cast<int>(wParam) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        }
        return TRUE;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// The dialog procedure sees the message first; DefDialogProc runs when there is no procedure or
// when it returns zero.
LRESULT DialogDispatch(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
    HWND hwnd = w->hwnd;
    if (DLGPROC proc = w->dlgProc) {
        INT_PTR r = proc(hwnd, msg, wParam, lParam);
        if (DirectResult(msg)) return r;
        // The procedure may have destroyed its own dialog, which frees the record, so it is looked
        // up again by handle instead of reusing the old pointer.
        w = detail::FindWindowRecord(hwnd);
        if (!w) return 0;
        // A nonzero return means "handled"; the message's real result is what the procedure stored
        // through DWLP_MSGRESULT.
        if (r) return w->msgResult;
    }
    return DefDialogProc(w, msg, wParam, lParam);
}

// Moves the stored rectangle to the origin: {100, 100, 500, 400} gives {0, 0, 400, 300}. The
// record's rect describes the client area, and GetWindowRect adds the frame.
RECT ClientRect(const Window* w) {
    return RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
}

// Climbs through WS_CHILD windows only. A dialog's parent field is its owner, so the climb stops
// at the dialog and does not go on to the owner.
Window* TopLevel(Window* w) {
    while (w && (w->style & WS_CHILD) && w->parent) w = detail::FindWindowRecord(w->parent);
    return w;
}

}  // namespace

// ---- Test API ----

HWND CreateTestWindow(const WString& title, bool visible) {
    // A Plain window has no procedure of its own, so messages sent to it go straight to
    // DefWindowProcW. NewWindow puts it at the front of the Z order.
    Window* w = detail::NewWindow(WindowKind::Plain, nullptr);
    w->className = u"KvsimTestWindow";
    w->text = title;
    w->style = WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0);
    w->rect = RECT{100, 100, 500, 400};
    return w->hwnd;
}

std::vector<HWND> TopLevelWindows() { return D().zOrder; }

// Like the other lookups in this group, it answers an unknown handle with an empty value and
// leaves the last error alone, unlike the Win32 routines below.
DWORD WindowProcess(HWND window) {
    Window* w = detail::FindWindowRecord(window);
    return w ? w->process : 0;
}

// Reads the stored text directly, so no dialog procedure runs and none can change the answer.
WString WindowText(HWND window) {
    Window* w = detail::FindWindowRecord(window);
    return w ? w->text : WString();
}

WString ClassName(HWND window) {
    Window* w = detail::FindWindowRecord(window);
    return w ? w->className : WString();
}

// The template's own units, kept apart from the pixel rectangle that WindowRectInParent returns;
// SetWindowPos changes only the pixels.
RECT WindowRectInDialogUnits(HWND control) {
    Window* w = detail::FindWindowRecord(control);
    return w ? w->dialogUnits : RECT{};
}

RECT WindowRectInParent(HWND control) {
    Window* w = detail::FindWindowRecord(control);
    return w ? w->rect : RECT{};
}

// Direct children only, as a copy that stays usable when controls are destroyed later.
std::vector<HWND> ChildWindows(HWND window) {
    Window* w = detail::FindWindowRecord(window);
    return w ? w->children : std::vector<HWND>{};
}

HICON WindowIcon(HWND window, int which) {
    Window* w = detail::FindWindowRecord(window);
    if (!w) return nullptr;
    return which == ICON_BIG ? w->iconBig : w->iconSmall;
}

// Operations appear in the order they were made; DrawIcon and WM_ICONERASEBKGND append to this
// list.
std::vector<PaintOp> PaintOps(HWND window) {
    Window* w = detail::FindWindowRecord(window);
    return w ? w->paint : std::vector<PaintOp>{};
}

}  // namespace kvsim::user

namespace kvsim::user::detail {

void ResetWindows() { DesktopPart::Get().Reset(); }

std::vector<std::string> OpenWindowsAndFinds() {
    std::vector<std::string> out;
    // Indexing the map relies on each handle in the Z order having a record, since operator[]
    // would insert an empty one for a missing handle. DestroyWindowTree keeps this true by
    // removing a window from both.
    for (HWND h : D().zOrder) out.push_back("window \"" + Narrow(D().windows[h]->text) + "\"");
    return out;
}

// Null for an unknown or null handle. The pointer dies with the window, so fetch it again after
// any call that can run a dialog procedure or callback.
Window* FindWindowRecord(HWND hwnd) {
    auto it = D().windows.find(hwnd);
    return it == D().windows.end() ? nullptr : it->second.get();
}

Window* NewWindow(WindowKind kind, HWND parent) {
    auto w = std::make_unique<Window>();
    w->hwnd = reinterpret_cast<HWND>(D().nextWindow);
    D().nextWindow += 0x10;
    w->kind = kind;
    w->process = Process::CurrentId();
    w->parent = parent;
    // Keeps the address, because the unique_ptr is empty once ownership has moved into the map.
    Window* raw = w.get();
    D().windows[raw->hwnd] = std::move(w);
    // A window lives in one list at most: top-level kinds go to the front of the Z order, controls
    // to the end of their parent's children, which makes creation order the tab order. A dialog
    // with an owner is therefore not among the owner's children.
    if (kind == WindowKind::Dialog || kind == WindowKind::MessageBox || kind == WindowKind::Plain)
        D().zOrder.insert(D().zOrder.begin(), raw->hwnd);
    else if (Window* p = FindWindowRecord(parent))
        p->children.push_back(raw->hwnd);
    return raw;
}

bool IsDialogKind(const Window* w) { return w && w->kind == WindowKind::Dialog; }

// Removes a window and its controls without sending messages; DestroyWindow is the caller that
// sends WM_DESTROY. An unknown handle is ignored, so a second call is harmless.
void DestroyWindowTree(HWND hwnd) {
    Window* w = FindWindowRecord(hwnd);
    if (!w) return;
    // Iterates over a copy because each child erases itself from this very list.
    for (HWND c : std::vector<HWND>(w->children)) DestroyWindowTree(c);
    if (Window* p = FindWindowRecord(w->parent)) {
        auto& ch = p->children;
        ch.erase(std::remove(ch.begin(), ch.end(), hwnd), ch.end());
    }
    // The window leaves the Z order before the foreground is chosen, so z.front() is the next
    // window and not the one being destroyed.
    auto& z = D().zOrder;
    z.erase(std::remove(z.begin(), z.end(), hwnd), z.end());
    if (D().focus == hwnd) D().focus = nullptr;
    if (D().foreground == hwnd) D().foreground = z.empty() ? nullptr : z.front();
    // Must come last: it frees the record that w points to.
    D().windows.erase(hwnd);
}

// Controls are not in the Z order, so for them this does nothing. The foreground window is left as
// it is; SetForegroundWindow sets it separately.
void BringToFront(HWND hwnd) {
    auto& z = D().zOrder;
    auto it = std::find(z.begin(), z.end(), hwnd);
    if (it == z.end()) return;
    z.erase(it);
    z.insert(z.begin(), hwnd);
}

void DestroyProcessWindows(DWORD process) {
    // Handles are collected first because DestroyWindowTree erases from the Z order being walked.
    std::vector<HWND> mine;
    for (HWND h : D().zOrder)
        if (D().windows[h]->process == process) mine.push_back(h);
    for (HWND h : mine) DestroyWindowTree(h);
}

HWND CurrentFocus() { return D().focus; }
// Stores the handle unchecked; SetFocus is the variant that validates it and refuses disabled
// windows.
void SetFocusRecord(HWND hwnd) { D().focus = hwnd; }

// A mouse click on a control: a disabled or hidden one (or one in a disabled dialog) ignores
// it; buttons take the focus, automatic check boxes and radio buttons change state, and the
// parent is told with BN_CLICKED.
void ClickControl(HWND hwnd) {
    Window* w = FindWindowRecord(hwnd);
    if (!w || !IsWindowEnabled(hwnd) || !IsWindowVisible(hwnd)) return;
    // IsWindowEnabled looks at a window's own style bit only, so the disabled state of the
    // enclosing dialog needs its own test.
    if (Window* top = TopLevel(w); top && !IsWindowEnabled(top->hwnd)) return;
    HWND parent = w->parent;
    int id = w->id;
    if (w->kind == WindowKind::Button) {
        DWORD type = w->style & BS_TYPEMASK;
        // A group box is a Button by kind but only decoration, so it returns before it could take
        // the focus or notify the parent.
        if (type == BS_GROUPBOX) return;
        D().focus = hwnd;
        if (type == BS_AUTOCHECKBOX) {
            w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        } else if (type == BS_AUTO3STATE) {
            // Cycles 0, 1, 2 and back to 0: unchecked, checked, indeterminate.
            w->check = (w->check + 1) % 3;
        } else if (type == BS_AUTORADIOBUTTON) {
            // Clear the other automatic radio buttons of the group.
            Window* p = FindWindowRecord(parent);
            if (p) {
                auto& ch = p->children;
                auto me = std::find(ch.begin(), ch.end(), hwnd) - ch.begin();
                // A group runs from the nearest WS_GROUP control at or before the clicked one (or
                // the first child) up to the next WS_GROUP control. With WS_GROUP on children 0
                // and 3, a click on child 2 walks back to 0, then updates 0 to 2 and stops at 3.
                auto groupStart = me;
                while (groupStart > 0 && !(FindWindowRecord(ch[groupStart])->style & WS_GROUP)) --groupStart;
                for (auto i = groupStart; i < static_cast<long>(ch.size()); ++i) {
                    Window* o = FindWindowRecord(ch[i]);
                    // The first control of the group carries WS_GROUP itself, so the test for the
                    // end must skip it or the loop would stop at once.
                    if (i > groupStart && (o->style & WS_GROUP)) break;
                    if (o->kind == WindowKind::Button && (o->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                        o->check = i == me ? BST_CHECKED : BST_UNCHECKED;
                }
            }
        }
        // Sent after the focus and check state are updated, so the handler reads the new state.
        // The handler may destroy the control, so w must not be used after this.
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
    } else if (w->kind == WindowKind::Static) {
        // Static controls never take the focus, and they report clicks only when created with
        // SS_NOTIFY.
        if (w->style & SS_NOTIFY)
            SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, 0 /* STN_CLICKED */), reinterpret_cast<LPARAM>(hwnd));
    } else {
        D().focus = hwnd;
    }
}

}  // namespace kvsim::user::detail

using namespace kvsim::user;
using kvsim::user::detail::Fail;
using kvsim::user::detail::FindWindowRecord;
using kvsim::user::detail::Window;
using kvsim::user::detail::WindowKind;

// Declares w in the calling function, or returns `result` with the last error set. Use it once per
// scope and as a full statement, not as the body of an if. `result` needs the function's return
// type, hence the casts at some uses.
#define KV_WINDOW_OR(hwnd, result)                                               \
    Window* w = FindWindowRecord(hwnd);                                          \
    if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE, result)

extern "C" {

// Delivery is a direct call chosen by the window's kind; there is no queue, so handlers have
// finished when this returns.
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    KV_WINDOW_OR(hWnd, LRESULT(0));
    switch (w->kind) {
    case WindowKind::Dialog: return DialogDispatch(w, Msg, wParam, lParam);
    case WindowKind::Button: return ButtonProc(w, Msg, wParam, lParam);
    default: return DefWindowProcW(hWnd, Msg, wParam, lParam);
    }
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    KV_WINDOW_OR(hWnd, LRESULT(0));
    switch (Msg) {
    case WM_SETTEXT:
        w->text = W(reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    case WM_GETTEXT: {
        auto* buf = reinterpret_cast<LPWSTR>(lParam);
        if (!buf || wParam == 0) return 0;
        // wParam counts the terminator. Five characters into a buffer of 4 copy 3, add the null
        // and return 3. A size of zero is rejected above, since wParam - 1 would wrap around.
        size_t n = std::min<size_t>(w->text.size(), wParam - 1);
        std::memcpy(buf, w->text.data(), n * sizeof(WCHAR));
        buf[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w->text.size());
    case WM_SYSCOMMAND:
        // The low four bits of a system command are reserved for the system, so they are masked
        // off: 0xF063 still matches SC_CLOSE, 0xF060.
        switch (wParam & 0xFFF0) {
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hWnd, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); break;
        // Goes through SendMessageW so that a dialog procedure sees WM_CLOSE and can act on it.
        case SC_CLOSE: SendMessageW(hWnd, WM_CLOSE, 0, 0); break;
        default: break;
        }
        return 0;
    case WM_CLOSE:
        // Dialogs do not reach this through default processing: DefDialogProc answers WM_CLOSE
        // with the IDCANCEL command.
        DestroyWindow(hWnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The pair is needed even though nothing is drawn, because EndPaint removes the DC that
        // BeginPaint registers.
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_ICONERASEBKGND:
        w->paint.push_back(PaintOp{PaintOp::EraseIconBackground, 0, 0, nullptr});
        return 1;
    case WM_ERASEBKGND:
        return 1;
    case WM_SETICON: {
        HICON& slot = wParam == ICON_BIG ? w->iconBig : w->iconSmall;
        // The old icon is saved before the slot is overwritten and goes back to the caller;
        // nothing here destroys it. Any wParam other than ICON_BIG means the small icon.
        HICON previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON:
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->iconBig : w->iconSmall);
    default:
        return 0;
    }
}

BOOL WINAPI IsWindow(HWND hWnd) { return FindWindowRecord(hWnd) != nullptr; }

BOOL WINAPI DestroyWindow(HWND hWnd) {
    KV_WINDOW_OR(hWnd, FALSE);
    // A window can be destroyed only by the process that created it.
    if (w->process != Process::CurrentId()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    SendMessageW(hWnd, WM_DESTROY, 0, 0);
    // The WM_DESTROY handler may already have destroyed the window, so the record is fetched
    // again; DestroyWindowTree likewise tolerates a missing one.
    if (Window* still = FindWindowRecord(hWnd); still && still->kind == WindowKind::Dialog) still->ended = true;
    detail::DestroyWindowTree(hWnd);
    return TRUE;
}

HWND WINAPI GetParent(HWND hWnd) {
    KV_WINDOW_OR(hWnd, (HWND) nullptr);
    return w->parent;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    KV_WINDOW_OR(hWnd, FALSE);
    // Sent as a message so that a dialog procedure can intercept the change.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

// Another process's window answers from its stored text, without a message, as on Windows.
int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    KV_WINDOW_OR(hWnd, 0);
    if (!lpString || nMaxCount <= 0) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (w->process == Process::CurrentId())
        return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT, nMaxCount, reinterpret_cast<LPARAM>(lpString)));
    // Truncates as WM_GETTEXT does, leaving room for the null; nMaxCount is at least 1 here.
    size_t n = std::min<size_t>(w->text.size(), nMaxCount - 1);
    std::memcpy(lpString, w->text.data(), n * sizeof(WCHAR));
    lpString[n] = 0;
    return static_cast<int>(n);
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    KV_WINDOW_OR(hWnd, 0);
    return static_cast<int>(w->text.size());
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    KV_WINDOW_OR(hWnd, FALSE);
    BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
    if (bEnable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
    if (!bEnable && detail::CurrentFocus() == hWnd) detail::SetFocusRecord(nullptr);
    // WM_ENABLE is sent only on a real change: enabling a disabled window compares 1 with 0 and
    // sends, enabling an enabled one compares 0 with 0 and does not. The return value is the
    // earlier disabled state, not success.
    if (wasDisabled != !bEnable) SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return wasDisabled;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    KV_WINDOW_OR(hWnd, FALSE);
    return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    // Each WS_CHILD link must be visible too, so a control in a hidden dialog counts as hidden. A
    // top-level window's owner is not consulted.
    for (Window* w = FindWindowRecord(hWnd); w; w = (w->style & WS_CHILD) ? FindWindowRecord(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE)) return FALSE;
    // The loop also ends at once for an unknown handle, so a final lookup tells that case from a
    // visible window.
    return FindWindowRecord(hWnd) ? TRUE : FALSE;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    KV_WINDOW_OR(hWnd, LONG_PTR(0));
    bool dialog = detail::IsDialogKind(w);
    switch (nIndex) {
    case GWL_STYLE: return w->style;
    case GWL_EXSTYLE: return w->exStyle;
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent);
    case GWLP_WNDPROC: return 0;
    // The DWLP_ slots exist for dialogs only; on other windows the break leads to
    // ERROR_INVALID_INDEX.
    case DWLP_MSGRESULT: if (dialog) return w->msgResult; break;
    case DWLP_DLGPROC: if (dialog) return reinterpret_cast<LONG_PTR>(w->dlgProc); break;
    case DWLP_USER: if (dialog) return w->dlgUser; break;
    default: break;
    }
    return Fail(ERROR_INVALID_INDEX, LONG_PTR(0));
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    KV_WINDOW_OR(hWnd, LONG_PTR(0));
    bool dialog = detail::IsDialogKind(w);
    LONG_PTR previous;
    switch (nIndex) {
    case GWL_STYLE: previous = w->style; w->style = static_cast<DWORD>(dwNewLong); return previous;
    case GWL_EXSTYLE: previous = w->exStyle; w->exStyle = static_cast<DWORD>(dwNewLong); return previous;
    case GWLP_ID: previous = w->id; w->id = static_cast<int>(dwNewLong); return previous;
    case GWLP_USERDATA: previous = w->userData; w->userData = dwNewLong; return previous;
    // This is how a dialog procedure leaves the result that DialogDispatch returns after a nonzero
    // answer.
    case DWLP_MSGRESULT: if (dialog) { previous = w->msgResult; w->msgResult = dwNewLong; return previous; } break;
    case DWLP_DLGPROC:
        if (dialog) {
            previous = reinterpret_cast<LONG_PTR>(w->dlgProc);
            w->dlgProc = reinterpret_cast<DLGPROC>(dwNewLong);
            return previous;
        }
        break;
    case DWLP_USER: if (dialog) { previous = w->dlgUser; w->dlgUser = dwNewLong; return previous; } break;
    default: break;
    }
    return Fail(ERROR_INVALID_INDEX, LONG_PTR(0));
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    KV_WINDOW_OR(hWnd, FALSE);
    BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    switch (nCmdShow) {
    case SW_HIDE: w->style &= ~WS_VISIBLE; break;
    case SW_SHOWMINIMIZED: case SW_MINIMIZE: case SW_SHOWMINNOACTIVE:
        // Minimised and maximised exclude each other, so setting one bit clears the other.
        w->style = (w->style | WS_VISIBLE | WS_MINIMIZE) & ~WS_MAXIMIZE;
        break;
    case SW_SHOWMAXIMIZED:
        w->style = (w->style | WS_VISIBLE | WS_MAXIMIZE) & ~WS_MINIMIZE;
        break;
    case SW_SHOWNORMAL: case SW_RESTORE: case SW_SHOWDEFAULT:
        w->style = (w->style | WS_VISIBLE) & ~(WS_MINIMIZE | WS_MAXIMIZE);
        break;
    default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE keep the minimised or maximised state
        w->style |= WS_VISIBLE;
        break;
    }
    // Reports whether the window was visible before the call, not whether the call worked.
    return wasVisible;
}

BOOL WINAPI BringWindowToTop(HWND hWnd) {
    KV_WINDOW_OR(hWnd, FALSE);
    // For a control this raises the dialog that contains it.
    detail::BringToFront(TopLevel(w)->hwnd);
    return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    KV_WINDOW_OR(hWnd, FALSE);
    HWND top = TopLevel(w)->hwnd;
    detail::BringToFront(top);
    D().foreground = top;
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void) { return D().foreground; }

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    KV_WINDOW_OR(hWnd, FALSE);
    if (!(uFlags & SWP_NOMOVE)) {
        LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
        w->rect = RECT{X, Y, X + width, Y + height};
    }
    if (!(uFlags & SWP_NOSIZE)) {
        // Runs after the move, so the size applies to the new corner: {100, 100, 500, 400} moved
        // to 10, 20 and sized 300 by 200 ends as {10, 20, 310, 220}.
        w->rect.right = w->rect.left + cx;
        w->rect.bottom = w->rect.top + cy;
    }
    if (uFlags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (uFlags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    auto& z = D().zOrder;
    auto me = std::find(z.begin(), z.end(), hWnd);
    if (!(uFlags & SWP_NOZORDER) && me != z.end()) {
        // The window is taken out before the target is searched, so the position found is right
        // for the shortened list. Moving A behind B in [A, B, C] gives [B, C], then [B, A, C]. An
        // unknown target puts the window in front.
        z.erase(me);
        if (hWndInsertAfter == HWND_TOP || hWndInsertAfter == HWND_TOPMOST) {
            z.insert(z.begin(), hWnd);
        } else if (hWndInsertAfter == HWND_BOTTOM) {
            z.push_back(hWnd);
        } else {
            auto after = std::find(z.begin(), z.end(), hWndInsertAfter);
            z.insert(after == z.end() ? z.begin() : after + 1, hWnd);
        }
    }
    return TRUE;
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Walks a snapshot because the callback may create, destroy or reorder windows. Destroyed ones
    // are skipped, and new ones are not visited.
    for (HWND h : std::vector<HWND>(D().zOrder)) {
        if (!FindWindowRecord(h)) continue;
        if (!lpEnumFunc(h, lParam)) return FALSE;
    }
    return TRUE;
}

BOOL WINAPI IsIconic(HWND hWnd) {
    Window* w = FindWindowRecord(hWnd);
    return w && (w->style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    KV_WINDOW_OR(hWnd, FALSE);
    if (!lpRect) return Fail(ERROR_NOACCESS, FALSE);
    *lpRect = ClientRect(w);
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    KV_WINDOW_OR(hWnd, FALSE);
    if (!lpRect) return Fail(ERROR_NOACCESS, FALSE);
    RECT r = w->rect;
    // A child's rectangle is relative to its parent, so each ancestor's corner is added: a control
    // at 10, 20 in a dialog at 100, 100 starts at 110, 120.
    for (Window* p = (w->style & WS_CHILD) ? FindWindowRecord(w->parent) : nullptr; p;
         p = (p->style & WS_CHILD) ? FindWindowRecord(p->parent) : nullptr) {
        r.left += p->rect.left; r.right += p->rect.left;
        r.top += p->rect.top; r.bottom += p->rect.top;
    }
    if (!(w->style & WS_CHILD) && (w->style & WS_CAPTION)) {
        // Adds the frame around the client area: 3 pixels on the sides and bottom, and 23 + 3 on
        // top, in line with GetSystemMetrics. {100, 100, 500, 400} becomes {97, 74, 503, 403}.
        r.left -= 3; r.right += 3; r.top -= 26; r.bottom += 3;
    }
    *lpRect = r;
    return TRUE;
}

HWND WINAPI SetFocus(HWND hWnd) {
    HWND previous = D().focus;
    if (!hWnd) {
        D().focus = nullptr;
        return previous;
    }
    KV_WINDOW_OR(hWnd, (HWND) nullptr);
    // A disabled window is refused and the focus stays where it was.
    if (w->style & WS_DISABLED) return nullptr;
    D().focus = hWnd;
    return previous;
}

HWND WINAPI GetFocus(void) { return D().focus; }

// Fixed values keep layout the same on any host; an index not listed gives 0.
int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN: return 1920;
    case SM_CYSCREEN: return 1080;
    case SM_CYCAPTION: return 23;
    case SM_CXDLGFRAME: case SM_CYDLGFRAME: return 3;
    case SM_CXICON: case SM_CYICON: return 32;
    case SM_CXSMICON: case SM_CYSMICON: return 16;
    default: return 0;
    }
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    KV_WINDOW_OR(hWnd, (HDC) nullptr);
    if (!lpPaint) return Fail(ERROR_NOACCESS, (HDC) nullptr);
    HDC dc = reinterpret_cast<HDC>(D().nextDc);
    D().nextDc += 4;
    D().paintDcs[dc] = hWnd;
    std::memset(lpPaint, 0, sizeof(*lpPaint));
    lpPaint->hdc = dc;
    // No update region is tracked, so the whole client area is reported as needing paint.
    lpPaint->rcPaint = ClientRect(w);
    return dc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
    // erase returns 0 for a DC that is unknown or already ended, so a second EndPaint on the same
    // structure fails.
    if (!lpPaint || !D().paintDcs.erase(lpPaint->hdc)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
    if (!hWnd) return TRUE;
    // Only checks the handle; no region is recorded and no WM_PAINT follows.
    KV_WINDOW_OR(hWnd, FALSE);
    return TRUE;
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
    auto it = D().paintDcs.find(hDC);
    if (it == D().paintDcs.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!DescribeIcon(hIcon).valid) return Fail(ERROR_INVALID_ICON_HANDLE, FALSE);
    Window* w = FindWindowRecord(it->second);
    // The window may have been destroyed while its DC was still open; the drawing is then dropped
    // and the call still succeeds.
    if (w) w->paint.push_back(PaintOp{PaintOp::DrawIcon, X, Y, hIcon});
    return TRUE;
}

}  // extern "C"
