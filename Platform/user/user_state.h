// Private state of the simulated Win32 user mode: processes, the handle table, windows and
// resource modules. Everything here runs on the program's user-interface thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvsim/machine_part.h"
#include "kvsim/user.h"

namespace kvsim::user::detail {

// The calling thread's last error; every failing routine sets it through Fail.
template <typename T>
T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// Maps an NTSTATUS to the Win32 error code, as the Windows status translation does.
DWORD ErrorFromStatus(NTSTATUS status);

// ---- Handles ----

enum class HandleKind { Mutex, Device, Find, Key };

struct KernelObject {
    virtual ~KernelObject() = default;
    virtual void OnClose(DWORD process) {}
};

struct HandleEntry {
    HandleKind kind;
    DWORD process;
    std::shared_ptr<KernelObject> object;
};

HANDLE InsertHandle(HandleKind kind, std::shared_ptr<KernelObject> object);
// The entry of `handle` in the current process when it is of `kind`; null otherwise.
HandleEntry* LookupHandle(HANDLE handle, HandleKind kind);
void CloseProcessHandles(DWORD process);

// ---- Windows ----

enum class WindowKind { Dialog, MessageBox, Button, Static, Edit, Generic, Plain };

struct Window {
    HWND hwnd = nullptr;
    DWORD process = 0;
    WindowKind kind = WindowKind::Plain;
    WString className;
    WString text;
    DWORD style = 0, exStyle = 0;
    int id = 0;
    HWND parent = nullptr;           // owner of a top-level window, parent of a control
    std::vector<HWND> children;      // controls in template (tab) order
    RECT rect{};                     // pixels, relative to the parent's client area
    RECT dialogUnits{};              // position and size in the template (controls)
    HINSTANCE instance = nullptr;
    // Dialog state.
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0, dlgUser = 0, userData = 0;
    bool ended = false;
    INT_PTR result = 0;
    int baseX = 6, baseY = 13;       // dialog base units in pixels
    DialogFont font;                 // as the template names it
    // Button state.
    UINT check = BST_UNCHECKED;
    bool pushed = false;
    HICON iconBig = nullptr, iconSmall = nullptr;
    std::vector<PaintOp> paint;
};

Window* FindWindowRecord(HWND hwnd);
Window* NewWindow(WindowKind kind, HWND parent);
void DestroyWindowTree(HWND hwnd);
void BringToFront(HWND hwnd);
void DestroyProcessWindows(DWORD process);
HWND CurrentFocus();
void SetFocusRecord(HWND hwnd);
bool IsDialogKind(const Window* w);

// Modal loop hook: one step of the headless user for `window`; false when it had nothing to do.
bool UserStep(HWND window, MessageBoxRecord* box);

// ---- Modules ----

struct ResourceEntry {
    WORD typeId = 0;      // when the type is an ordinal
    WString typeName;     // otherwise (upper case)
    WORD nameId = 0;
    WString nameName;
    WORD language = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

struct Module {
    HMODULE handle = nullptr;
    std::string name;
    std::vector<BYTE> bytes;
    std::vector<std::unique_ptr<ResourceEntry>> entries;
};

Module* FindModule(HMODULE handle);  // NULL means the main module

// ---- Records and settings ----

struct Records {
    std::vector<MessageBoxRecord> messageBoxes;
    std::vector<ShellExecuteRecord> shellExecutes;
    std::vector<std::pair<DWORD, DWORD>> commonControls;
    INT_PTR shellResult = 42;
};
Records& GetRecords();

}  // namespace kvsim::user::detail

namespace kvsim::user::detail {
// Per-area resets, called by ResetUserMode.
void ResetWindows();
void ResetScript();
void ResetFiles();
std::vector<std::string> OpenWindowsAndFinds();
}  // namespace kvsim::user::detail

namespace kvsim::user::detail {
// Moves the kernel's virtual clock on by `ms` when a machine runs.
void AdvanceClockMs(DWORD ms);
}  // namespace kvsim::user::detail

namespace kvsim::user::detail {
// A mouse click on a control (see windows.cpp).
void ClickControl(HWND hwnd);
}  // namespace kvsim::user::detail
