// CreateFileW, DeviceIoControl and the closing of device handles: "\\.\Name" opens the
// device behind "\DosDevices\Name" through the I/O manager's user-mode gateway (create, device
// control, cleanup and close), and the driver's status becomes the Win32 error. The I/O
// manager does not model access or sharing checks, so the access and share flags are
// accepted as given. Only devices can be opened.
#include <windows.h>

#include <ntstatus.h>

#include "kvsim/usermode_io.h"
#include "user_state.h"

namespace kvsim::user {
namespace {

struct DeviceFile : detail::KernelObject {
    usermode::File* file = nullptr;
    void OnClose(DWORD) override {
        if (file) usermode::Close(file);
        file = nullptr;
    }
    ~DeviceFile() override { OnClose(0); }
};

}  // namespace
}  // namespace kvsim::user

using namespace kvsim::user;
using kvsim::user::detail::Fail;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (!lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    WString name = W(lpFileName);
    static const WString devicePrefix = u"\\\\.\\";
    if (name.rfind(devicePrefix, 0) != 0 || name.size() == devicePrefix.size())
        return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    WString kernelName = u"\\DosDevices\\" + name.substr(devicePrefix.size());
    auto device = std::make_shared<DeviceFile>();
    NTSTATUS status = kvsim::usermode::Open(reinterpret_cast<const wchar_t*>(kernelName.c_str()), &device->file);
    if (!NT_SUCCESS(status)) {
        device->file = nullptr;
        return Fail(detail::ErrorFromStatus(status), INVALID_HANDLE_VALUE);
    }
    HANDLE h = detail::InsertHandle(detail::HandleKind::Device, device);
    SetLastError(ERROR_SUCCESS);
    return h;
}

// Synchronous: returns when the driver has completed the request.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    detail::HandleEntry* e = detail::LookupHandle(hDevice, detail::HandleKind::Device);
    if (!e) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpBytesReturned && !lpOverlapped) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((!lpInBuffer && nInBufferSize) || (!lpOutBuffer && nOutBufferSize)) return Fail(ERROR_NOACCESS, FALSE);
    auto* device = static_cast<DeviceFile*>(e->object.get());
    uintptr_t information = 0;
    NTSTATUS status = kvsim::usermode::DeviceIoControl(device->file, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                       lpOutBuffer, nOutBufferSize, &information);
    if (lpBytesReturned) *lpBytesReturned = NT_ERROR(status) ? 0 : static_cast<DWORD>(information);
    if (!NT_SUCCESS(status)) return Fail(detail::ErrorFromStatus(status), FALSE);
    return TRUE;
}

}  // extern "C"
