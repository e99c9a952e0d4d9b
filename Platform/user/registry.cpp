// advapi32's registry reading over the simulated hive. HKEY_CLASSES_ROOT is the machine's
// class registrations (\Registry\Machine\Software\Classes); HKEY_LOCAL_MACHINE and
// HKEY_USERS are their kernel keys. The Reg* routines return the error instead of setting it.
#include <windows.h>

#include <cstring>

#include "kvsim/registry_hive.h"
#include "user_state.h"

namespace kvsim::user {
namespace {

struct RegistryKey : detail::KernelObject {
    std::string path;
};

// The kernel path of a predefined key or an open key handle; false when it is neither.
bool KeyPath(HKEY key, std::string& path) {
    if (key == HKEY_CLASSES_ROOT) path = "\\Registry\\Machine\\Software\\Classes";
    else if (key == HKEY_LOCAL_MACHINE) path = "\\Registry\\Machine";
    else if (key == HKEY_USERS) path = "\\Registry\\User";
    else if (detail::HandleEntry* e = detail::LookupHandle(reinterpret_cast<HANDLE>(key), detail::HandleKind::Key))
        path = static_cast<RegistryKey*>(e->object.get())->path;
    else return false;
    return true;
}

bool Predefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER;
}

}  // namespace
}  // namespace kvsim::user

using namespace kvsim::user;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::string path;
    if (!KeyPath(hKey, path)) return ERROR_INVALID_HANDLE;
    std::string sub = Narrow(W(lpSubKey));
    if (!sub.empty() && sub[0] == '\\') return ERROR_BAD_PATHNAME;
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    if (!sub.empty()) path += "\\" + sub;
    if (!kvsim::registry::KeyExists(path)) return ERROR_FILE_NOT_FOUND;
    auto key = std::make_shared<RegistryKey>();
    key->path = path;
    *phkResult = reinterpret_cast<HKEY>(detail::InsertHandle(detail::HandleKind::Key, key));
    return ERROR_SUCCESS;
}

// With no data buffer only the size is returned; a buffer too small for the value gives
// ERROR_MORE_DATA and the size needed. The type is returned as stored.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    std::string path;
    if (!KeyPath(hKey, path)) return ERROR_INVALID_HANDLE;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    if (!kvsim::registry::KeyExists(path)) return ERROR_KEY_DELETED;
    auto value = kvsim::registry::GetValue(path, Narrow(W(lpValueName)));
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = value->type;
    DWORD size = static_cast<DWORD>(value->data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(lpData, value->data.data(), size);
    }
    if (lpcbData) *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (Predefined(hKey)) return ERROR_SUCCESS;
    if (!detail::LookupHandle(reinterpret_cast<HANDLE>(hKey), detail::HandleKind::Key)) return ERROR_INVALID_HANDLE;
    CloseHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}

}  // extern "C"
