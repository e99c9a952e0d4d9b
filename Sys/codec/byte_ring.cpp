#include "codec/byte_ring.h"

_Use_decl_annotations_
ULONG ByteRing::TakeBytes(PUCHAR Buffer, LONG Length) {
    ULONG taken = 0;
    // At most two runs: from read to the end of the storage, then from its start.
    while (Length > 0 && read != write) {
        const PUCHAR stop = write > read ? write : end;
        LONG run = static_cast<LONG>(stop - read);
        if (run > Length) {
            run = Length;
        }
        RtlCopyMemory(Buffer + taken, read, static_cast<SIZE_T>(run));
        taken += static_cast<ULONG>(run);
        Length -= run;
        read += run;
        if (read == end) {
            read = bytes;
        }
    }
    return taken;
}
