// Requests the I/O manager sends on behalf of user mode: they go to a device on a file object
// and the calling thread waits for their completion.
#pragma once

#include "io_internal.h"

namespace kvsim::io_detail {

// Sends `major` with `file` to `target` at PASSIVE_LEVEL (requestor mode UserMode), lets
// `setup` fill the IRP and its stack location, and waits until the IRP completes.
// *information (optional) receives IoStatus.Information.
NTSTATUS SendFileRequest(PDEVICE_OBJECT target, UCHAR major, PFILE_OBJECT file,
                         void (*setup)(PIRP, PIO_STACK_LOCATION, void*), void* context, ULONG_PTR* information);

// Counts the files open on a device's stack; the last close lets a surprise-removed stack go.
void NoteStackFile(PDEVICE_OBJECT device, int delta);

}  // namespace kvsim::io_detail
