// Kernel-streaming media types: the music (MIDI) formats and ranges, the audio category and
// the node types, with the Windows names and x64 layouts.
#pragma once

#include "ks.h"

#define STATIC_KSCATEGORY_AUDIO \
    0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT_STATIC(KSCATEGORY_AUDIO);

#define STATIC_KSCATEGORY_SYNTHESIZER STATIC_KSNODETYPE_SYNTHESIZER
#define STATIC_KSNODETYPE_SYNTHESIZER \
    0xDFF220F3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
DEFINE_GUIDSTRUCT_STATIC(KSNODETYPE_SYNTHESIZER);
DEFINE_GUIDSTRUCT_STATIC(KSCATEGORY_SYNTHESIZER);

// ---- Music formats -------------------------------------------------------------------------
#define STATIC_KSDATAFORMAT_TYPE_MUSIC \
    0xE725D360, 0x62CC, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_TYPE_MUSIC);

#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI \
    0x1D262760, 0xE957, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_SUBTYPE_MIDI);

#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI_BUS \
    0x2CA15FA0, 0x6CFE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(KSDATAFORMAT_SUBTYPE_MIDI_BUS);

// Technologies of a music range.
#define STATIC_KSMUSIC_TECHNOLOGY_PORT \
    0x86C92E60, 0x62E8, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
DEFINE_GUIDSTRUCT_STATIC(KSMUSIC_TECHNOLOGY_PORT);

// A MIDI stream range: the common range, then what the music device offers.
typedef struct {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;

// One event of a MIDI stream with its time stamp, as the port driver moves it.
typedef struct {
    ULONG TimeDeltaMs;
    ULONG ByteCount;
} KSMUSICFORMAT, *PKSMUSICFORMAT;

static_assert(sizeof(KSDATARANGE_MUSIC) == 96, "x64 KSDATARANGE_MUSIC");
static_assert(offsetof(KSDATARANGE_MUSIC, Technology) == 64, "Technology after the range");
static_assert(offsetof(KSDATARANGE_MUSIC, ChannelMask) == 88, "ChannelMask");
