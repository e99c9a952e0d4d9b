// The room arithmetic shared by the PacketRing and the ByteRing: used = write - read in
// elements, taken as a signed 32-bit value, plus the capacity when negative. Any IRQL.
#pragma once

#include <wdm.h>

FORCEINLINE LONG RingUsed(LONG WriteMinusRead, LONG Capacity) {
    return WriteMinusRead < 0 ? WriteMinusRead + Capacity : WriteMinusRead;
}
