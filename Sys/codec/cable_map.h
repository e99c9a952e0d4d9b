// The cable tables between USB-MIDI cable numbers and the unit's MIDI ports (constant data).
// The unit has one IN port and two OUT ports, so only cable 0 is delivered on the way in and
// OUT ports 0 and 1 send on cables 0 and 1.
#pragma once

#include <wdm.h>

inline constexpr LONG kInPortCount = 1;
inline constexpr LONG kOutPortCount = 2;

// Received cable number -> IN port index: entry c is c.
inline constexpr LONG InCableMap[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// OUT port index -> cable number sent: entry p is p.
inline constexpr UCHAR OutCableMap[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
