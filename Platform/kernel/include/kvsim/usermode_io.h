// The user-mode gateway of the I/O manager: what the Win32 layer's CreateFileW,
// DeviceIoControl and CloseHandle do in kernel mode. Calls come from an ordinary thread at
// PASSIVE_LEVEL and wait until the driver completes the request (inside IoCallDriver or
// later from another thread).
//
// This header uses plain types so that user-mode code can include it beside windows.h.
#pragma once

#include <cstdint>

namespace kvsim::usermode {

struct File;

// What a METHOD_BUFFERED system buffer holds past the input when the driver gets it (Windows
// leaves those bytes uninitialised). A reply whose bytes equal it returned something the driver
// never wrote. 0xF4 is an undefined MIDI status byte, so it never passes for a message byte.
inline constexpr uint8_t kSystemBufferPoison = 0xF4;

// Opens a device by name: "\DosDevices\X" (or "\??\X") resolves through its symbolic link;
// "\Device\Y" names the device directly; the part after the device's name (e.g. "\pin0")
// becomes the file object's FileName. Sends IRP_MJ_CREATE with a new file object to the top
// of the device's stack. STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034) for a missing name;
// otherwise the driver's status. `related` becomes the file object's RelatedFileObject.
int32_t Open(const wchar_t* name, File** file, File* related = nullptr);

// IRP_MJ_DEVICE_CONTROL. METHOD_BUFFERED: one system buffer of max(inLength, outLength) bytes
// holds the input, the rest kSystemBufferPoison; at completion IoStatus.Information bytes of
// it, at most outLength, are copied back, unless the status is an error. METHOD_NEITHER passes the caller's buffers;
// the direct methods pass the input buffered and the output as the IRP's UserBuffer.
// *information (optional) receives IoStatus.Information, limited to outLength.
int32_t DeviceIoControl(File* file, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                        uintptr_t* information);

// IRP_MJ_CLEANUP then IRP_MJ_CLOSE; the file object goes when its last reference does.
int32_t Close(File* file);

// The kernel's FILE_OBJECT behind the handle (a PFILE_OBJECT).
void* FileObject(File* file);

}  // namespace kvsim::usermode
