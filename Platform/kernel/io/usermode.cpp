// The user-mode gateway: open a device by name, send device control requests with the
// buffering rules of their method, close.
#include <algorithm>
#include <cstring>

#include "../kernel_internal.h"
#include "io_irp.h"
#include "io_objects.h"
#include "io_requests.h"
#include "io_text.h"
#include "kvsim/pool.h"
#include "kvsim/usermode_io.h"

namespace kvsim::usermode {

// Owns one reference on the file object from a successful Open until Close, which drops it and
// deletes this struct, so the pointer must not be used after Close.
struct File {
    PFILE_OBJECT object;
};

}  // namespace kvsim::usermode

using namespace kvsim::io_detail;

namespace {

constexpr ULONG kUserBufferTag = kvsim::pool::Tag("IoUb");

// Carries the caller's arguments through SendFileRequest's untyped context to SetupControl.
// DeviceIoControl owns `system`, which stays null when no system buffer is needed.
struct ControlRequest {
    ULONG code;
    const void* in;
    ULONG inLength;
    void* out;
    ULONG outLength;
    void* system;
};

void SetupControl(PIRP irp, PIO_STACK_LOCATION sp, void* context) {
    auto* r = static_cast<ControlRequest*>(context);
    sp->Parameters.DeviceIoControl.IoControlCode = r->code;
    sp->Parameters.DeviceIoControl.InputBufferLength = r->inLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = r->outLength;
    switch (METHOD_FROM_CTL_CODE(r->code)) {
        case METHOD_NEITHER:
            // The driver gets the caller's own pointers, with no copy in either direction.
            sp->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(r->in);
            irp->UserBuffer = r->out;
            break;
        case METHOD_BUFFERED:
            irp->AssociatedIrp.SystemBuffer = r->system;
            irp->Flags |= IRP_BUFFERED_IO;
            break;
        default:  // direct: buffered input, the output as the user buffer (no MDLs here)
            // SystemBuffer holds only the input and is null when the input length is 0. Output
            // goes straight to the caller's buffer, so DeviceIoControl copies nothing back for
            // these methods.
            irp->AssociatedIrp.SystemBuffer = r->system;
            irp->UserBuffer = r->out;
            break;
    }
}

void SetupCreate(PIRP, PIO_STACK_LOCATION sp, void*) {
    // The top 8 bits of Options hold the create disposition and the low 24 the create options,
    // which are all zero here.
    sp->Parameters.Create.Options = 1u << 24;  // FILE_OPEN
    sp->Parameters.Create.ShareAccess = 0;
}

// The device a file's requests go to: the top of the stack of the device it was opened on.
PDEVICE_OBJECT Target(PFILE_OBJECT file) { return IoGetAttachedDeviceReference(file->DeviceObject); }

}  // namespace

namespace kvsim::usermode {

int32_t Open(const wchar_t* name, File** file, File* related) {
    const Site site = Site::current();
    IrqlAbove(PASSIVE_LEVEL, "CreateFile", site);
    *file = nullptr;
    std::u16string rest;
    PDEVICE_OBJECT device = nullptr;
    if (related != nullptr) {
        device = related->object->DeviceObject;
        // With a related file the name is not resolved: all of it becomes the remaining name on
        // that file's device.
        rest = std::u16string(View(name));
    } else {
        device = ResolveDeviceName(View(name), &rest);
    }
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT object = CreateFileObject(device, rest, related ? related->object : nullptr);
    PDEVICE_OBJECT target = Target(object);
    // Counted before the create is sent; the failure path below or Close takes it back.
    NoteStackFile(device, +1);
    NTSTATUS status = SendFileRequest(target, IRP_MJ_CREATE, object, SetupCreate, nullptr, nullptr);
    ObfDereferenceObject(target);
    // A failed create gets no cleanup or close request; only the object reference and the stack
    // count are undone.
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(object);
        NoteStackFile(device, -1);
        return status;
    }
    *file = new File{object};
    return status;
}

int32_t DeviceIoControl(File* file, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                        uintptr_t* information) {
    const Site site = Site::current();
    IrqlAbove(PASSIVE_LEVEL, "DeviceIoControl", site);
    if (information) *information = 0;
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    ControlRequest request{code, in, inLength, out, outLength, nullptr};
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    // Buffered requests share one buffer for both directions, so it takes the larger length: 8
    // bytes in and 32 out allocate 32. A direct request with the same lengths allocates 8.
    ULONG systemSize = method == METHOD_BUFFERED ? std::max(inLength, outLength) : method == METHOD_NEITHER ? 0 : inLength;
    if (systemSize != 0) {
        request.system = ExAllocatePoolWithTag(NonPagedPoolNx, systemSize, kUserBufferTag, site);
        if (request.system == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Bytes past the input keep the poison pattern (8 to 31 in that example) rather than stale
        // pool contents.
        std::memset(request.system, kSystemBufferPoison, systemSize);
        if (in && inLength) std::memcpy(request.system, in, inLength);
    }
    PDEVICE_OBJECT target = Target(file->object);
    ULONG_PTR info = 0;
    NTSTATUS status = SendFileRequest(target, IRP_MJ_DEVICE_CONTROL, file->object, SetupControl, &request, &info);
    ObfDereferenceObject(target);
    // The driver's count may exceed the caller's buffer: 100 reported against an output length of
    // 32 gives 32, which bounds both the copy and the reported size.
    const ULONG_PTR count = std::min<ULONG_PTR>(info, outLength);
    // NT_ERROR rejects error statuses only, so a warning such as STATUS_BUFFER_OVERFLOW still
    // delivers its partial data.
    if (method == METHOD_BUFFERED && !NT_ERROR(status) && out && count) std::memcpy(out, request.system, count);
    if (request.system) ExFreePoolWithTag(request.system, kUserBufferTag);
    if (information) *information = count;
    return status;
}

int32_t Close(File* file) {
    const Site site = Site::current();
    IrqlAbove(PASSIVE_LEVEL, "CloseHandle", site);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT object = file->object;
    // Read up front because the stack count is adjusted after `file` is deleted.
    PDEVICE_OBJECT device = object->DeviceObject;
    PDEVICE_OBJECT target = Target(object);
    {
        // Closing a handle never fails for want of memory on Windows.
        internal::MustSucceedAllocations mustSucceed;
        // Cleanup must precede close. Both statuses are ignored, so a driver cannot make Close
        // fail.
        SendFileRequest(target, IRP_MJ_CLEANUP, object, nullptr, nullptr, nullptr);
        SendFileRequest(target, IRP_MJ_CLOSE, object, nullptr, nullptr, nullptr);
    }
    ObfDereferenceObject(target);
    delete file;
    NoteStackFile(device, -1);
    // Dropped last, since both requests and the device lookup go through this object.
    ObfDereferenceObject(object);
    return STATUS_SUCCESS;
}

// Returns a borrowed pointer without adding a reference; a null file gives null.
void* FileObject(File* file) { return file ? file->object : nullptr; }

}  // namespace kvsim::usermode
