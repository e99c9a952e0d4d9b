// shell32 and comctl32: ShellExecuteW and InitCommonControlsEx are recorded for tests.
#include <windows.h>
#include <commctrl.h>

#include "user_state.h"

namespace kvsim::user {

// Starts no program and sets up no control class: calls are appended to one shared Records object,
// which the accessors here expose. The returned references are live, so later calls show up in
// them.
const std::vector<ShellExecuteRecord>& ShellExecutes() { return detail::GetRecords().shellExecutes; }
const std::vector<std::pair<DWORD, DWORD>>& CommonControlsInits() { return detail::GetRecords().commonControls; }
// Sets what later ShellExecuteW calls with a file return; by Windows convention a value above 32
// means success.
void SetShellExecuteResult(INT_PTR result) { detail::GetRecords().shellResult = result; }

}  // namespace kvsim::user

namespace kvsim::user::detail {

namespace {
// What the program asked of the shell and the common controls, as a machine part.
struct RecordsPart final : public SingletonPart<RecordsPart, PartStage::UserMode> {
    void Reset() override { records = Records{}; }
    Records records;
};
}  // namespace

Records& GetRecords() { return RecordsPart::Get().records; }

}  // namespace kvsim::user::detail

using namespace kvsim::user;

extern "C" {

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd) {
    ShellExecuteRecord r;
    r.owner = hwnd;
    r.operation = W(lpOperation);
    r.file = W(lpFile);
    r.parameters = W(lpParameters);
    r.directory = W(lpDirectory);
    r.show = nShowCmd;
    // Keeps a null argument distinguishable from an empty string.
    r.operationNull = lpOperation == nullptr;
    r.parametersNull = lpParameters == nullptr;
    r.directoryNull = lpDirectory == nullptr;
    detail::GetRecords().shellExecutes.push_back(r);
    // The call is already recorded here, so a test also sees a call that fails for want of a file.
    if (!lpFile) return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_FNF));
    return reinterpret_cast<HINSTANCE>(detail::GetRecords().shellResult);
}

// Fails, as on Windows, when the structure size is not the documented one.
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    if (!picce) return detail::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Recorded before the size is judged, so rejected calls appear too.
    detail::GetRecords().commonControls.emplace_back(picce->dwSize, picce->dwICC);
    return picce->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}

void WINAPI InitCommonControls(void) { detail::GetRecords().commonControls.emplace_back(0, ICC_WIN95_CLASSES); }

}  // extern "C"
