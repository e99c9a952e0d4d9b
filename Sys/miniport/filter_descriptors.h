// The three constant filter descriptions of the MIDI subdevices: render only (a render stream
// pin and its bridge pin), capture only (a capture stream pin and its bridge pin), and both.
#pragma once

#include <portcls.h>

extern const PCFILTER_DESCRIPTOR FilterDescriptorOut;
extern const PCFILTER_DESCRIPTOR FilterDescriptorIn;
extern const PCFILTER_DESCRIPTOR FilterDescriptorInOut;
