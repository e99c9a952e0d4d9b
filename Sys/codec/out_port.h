// OutPortEntry: one OUT port of the unit (two per unit, inside the OutPipeWriter). Its open
// count is guarded by the writer's spin lock.
#pragma once

#include <wdm.h>

#include "codec/cable_map.h"

struct OutPipeWriter;

struct OutPortEntry {
    // No stream open; the cable comes from OutCableMap for OUT port index Port (0..15).
    // Called when the writer is set up, before anything can reach the entry; any IRQL.
    VOID Initialize(ULONG Port, OutPipeWriter* Writer) {
        openCount = 0;
        cable = OutCableMap[Port & 0x0F];
        writer = Writer;
    }

    LONG openCount;         // open render streams on this port, 0..4
    ULONG cable;            // cable number this port's packets carry
    OutPipeWriter* writer;  // holds the entry and the unit's PacketRing
};
